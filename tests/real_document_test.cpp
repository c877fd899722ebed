// Documents made by the reference DjVu encoders and bundler, edited by the built tool and read back
// by the reference dumper and renderer.

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "support.h"

namespace
{

// The documents, made once for all tests.
const scratch_dir &documents()
{
    static const scratch_dir dir;
    static const bool made = [] {
        const run_result r = sh(dir.path, R"(
            pbmmake -gray 800 600 > g.pbm &&
            ppmmake rgb:80/a0/c0 640 480 > c.ppm &&
            pgmramp -lr 500 400 > r.pgm &&
            cjb2 -dpi 600 g.pbm bitonal.djvu &&
            c44 -dpi 150 c.ppm colour.djvu &&
            c44 -dpi 72 r.pgm grey.djvu &&
            djvm -c book.djvu bitonal.djvu colour.djvu grey.djvu bitonal.djvu &&
            cp book.djvu rich.djvu &&
            djvused rich.djvu -e 'create-shared-ant; set-thumbnails 32' -s &&
            mkdir ind && djvmcvt -i book.djvu ind index.djvu)");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0;
    }();
    EXPECT_TRUE(made);
    return dir;
}

// The resolution of every page, in file order, as the reference dumper reads it.
std::vector<int> dumped_resolutions(const std::string &path)
{
    const run_result r = run_command({"djvudump", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<int> values;
    const std::regex info_line(R"(INFO \[\d+\].* (\d+) dpi)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), info_line), end; it != end; ++it)
        values.push_back(std::stoi((*it)[1]));
    return values;
}

int page_count(const std::string &path)
{
    const run_result r = run_command({"djvused", path, "-e", "n"});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::stoi(r.out);
}

std::string render(const std::string &path, int page)
{
    const std::string out = path + ".page.pnm";
    const run_result r =
        run_command({"ddjvu", "-format=pnm", "-page=" + std::to_string(page), path, out});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(out);
}

// The document with the resolution field of every 10-byte INFO chunk set to dpi, and how many
// such chunks it holds. The encoders write exactly 10 bytes of INFO for every page.
std::string with_resolution(std::string doc, int dpi, int &info_chunks)
{
    const std::string header = std::string("INFO") + be32(10);
    info_chunks = 0;
    for (std::size_t at = doc.find(header); at != std::string::npos;
         at = doc.find(header, at + 1)) {
        doc[at + 8 + 6] = static_cast<char>(dpi & 0xFF);
        doc[at + 8 + 7] = static_cast<char>(dpi >> 8);
        ++info_chunks;
    }
    return doc;
}

TEST(RealDocuments, EveryPageGetsTheNewResolutionAndNothingElseChanges)
{
    NEED_REFERENCE_TOOLS();
    const scratch_dir &docs = documents();
    const struct {
        const char *name;
        std::vector<int> resolutions; // as made above, in file order
    } cases[] = {
        {"bitonal.djvu", {600}},
        {"colour.djvu", {150}},
        {"book.djvu", {600, 150, 72, 600}},
        {"rich.djvu", {600, 150, 72, 600}}, // with DJVI, THUM and odd-length chunks
        {"ind/colour.djvu", {150}},         // a page file of an indirect document
        {"ind/index.djvu", {}},             // its index: a directory of the page files only
    };
    for (const auto &c : cases) {
        const std::string original = docs.path + "/" + c.name;
        const std::string before = read_file(original);
        const int pages = c.resolutions.empty() ? 0 : page_count(original);
        ASSERT_EQ(dumped_resolutions(original), c.resolutions);
        std::vector<std::string> pixels;
        for (int page = 1; page <= pages; ++page)
            pixels.push_back(render(original, page));

        for (int dpi : {25, 300, 1200}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(dpi));
            scratch_dir work;
            const std::string path = work.file("doc.djvu", before);
            const run_result r = run_tessrez({path, std::to_string(dpi)});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, change_lines(path, c.resolutions, dpi));
            EXPECT_EQ(r.err, "");

            // Only the page INFO fields differ: the shared-data and thumbnail forms, the directory
            // and every image chunk keep each byte.
            int info_chunks = 0;
            EXPECT_EQ(read_file(path), with_resolution(before, dpi, info_chunks));
            EXPECT_EQ(info_chunks, pages);
            EXPECT_EQ(dumped_resolutions(path), std::vector<int>(c.resolutions.size(), dpi));
            for (int page = 1; page <= pages; ++page)
                EXPECT_TRUE(render(path, page) == pixels[static_cast<std::size_t>(page - 1)])
                    << "page " << page << " renders differently";
        }
    }
}

} // namespace
