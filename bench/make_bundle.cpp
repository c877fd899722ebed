// Makes bundled DjVu documents for the benchmark: "AT&T", FORM:DJVM, a DIRM, then per page a
// FORM:DJVU holding an INFO chunk and one BG44 chunk of DATA_BYTES bytes.
//
//   make_bundle directory PAGES DATA_BYTES > dir.raw
//       writes the directory's part that the format keeps BZZ-compressed (component sizes, flags
//       and names); compress it with the reference tools' `bzz -e dir.raw dir.bzz`
//   make_bundle document PAGES DATA_BYTES dir.bzz OUT
//       writes the document and prints the number of chunks in it
//
// The page data is not a decodable image: the documents exist to measure a walk over chunks.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

std::string be(std::uint64_t v, int bytes)
{
    std::string s;
    for (int i = bytes - 1; i >= 0; --i)
        s += static_cast<char>(v >> (8 * i) & 0xFF);
    return s;
}

std::string header(const char *id, std::uint64_t length)
{
    return std::string(id, 4) + be(length, 4);
}

std::string read_all(const char *path)
{
    std::string s;
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::perror(path);
        std::exit(1);
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

} // namespace

int main(int argc, char *argv[])
{
    const bool directory = argc == 4 && std::strcmp(argv[1], "directory") == 0;
    const bool document = argc == 6 && std::strcmp(argv[1], "document") == 0;
    if (!directory && !document) {
        std::fputs("usage: make_bundle directory PAGES DATA_BYTES\n"
                   "       make_bundle document PAGES DATA_BYTES DIR_BZZ OUT\n",
                   stderr);
        return 2;
    }
    const std::uint64_t pages = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t data_bytes = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t pad = data_bytes % 2;
    const std::uint64_t page_length = 4 + (8 + 10) + (8 + data_bytes + pad);
    if (pages == 0 || pages > 0xFFFF) {
        std::fputs("make_bundle: 1 to 65535 pages\n", stderr);
        return 2;
    }

    if (directory) {
        // Sizes (24-bit, each page form with its header), flags (1: a page), then names.
        std::string meta;
        for (std::uint64_t i = 0; i < pages; ++i)
            meta += be(8 + page_length, 3);
        meta += std::string(pages, '\x01');
        for (std::uint64_t i = 0; i < pages; ++i)
            meta += "p" + std::to_string(i + 1) + ".djvu" + '\0';
        std::fwrite(meta.data(), 1, meta.size(), stdout);
        return 0;
    }

    const std::string compressed = read_all(argv[4]);
    const std::uint64_t dirm_length = 3 + 4 * pages + compressed.size();
    const std::uint64_t dirm_total = 8 + dirm_length + dirm_length % 2;
    const std::uint64_t document_length = 4 + dirm_total + pages * (8 + page_length);
    if (12 + document_length > 0x7FFFFFFFu) {
        std::fputs("make_bundle: document too large\n", stderr);
        return 2;
    }
    std::FILE *out = std::fopen(argv[5], "wb");
    if (out == nullptr) {
        std::perror(argv[5]);
        return 1;
    }
    // A bundled directory: flags (bundled, version 1), the component count, each component's
    // absolute offset, then the compressed part.
    std::string head = "AT&T" + header("FORM", document_length) + "DJVM" +
                       header("DIRM", dirm_length) + '\x81' + be(pages, 2);
    const std::uint64_t first_page = 12 + 4 + dirm_total;
    for (std::uint64_t i = 0; i < pages; ++i)
        head += be(first_page + i * (8 + page_length), 4);
    head += compressed;
    if (dirm_length % 2 != 0)
        head += '\0';
    std::fwrite(head.data(), 1, head.size(), out);

    std::vector<char> data(data_bytes + pad);
    for (std::size_t i = 0; i < data_bytes; ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13 & 0xFF);
    // INFO: 2550x3300, version 24, 600 dpi (least significant byte first), gamma 2.2, upright
    const std::string info =
        header("INFO", 10) + std::string("\x09\xf6\x0c\xe4\x18\x00\x58\x02\x16\x01", 10);
    const std::string page =
        header("FORM", page_length) + "DJVU" + info + header("BG44", data_bytes);
    for (std::uint64_t i = 0; i < pages; ++i) {
        std::fwrite(page.data(), 1, page.size(), out);
        std::fwrite(data.data(), 1, data.size(), out);
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[5]);
        return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(2 + 3 * pages));
    return 0;
}
