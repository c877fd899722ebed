// libFuzzer target over tessrez-tree's CSV report. Each input is split at its first NUL byte into
// a path and a failure report, which are written as one row of a report; the report is read back
// with a CSV reader written apart from the tool, which must give the header and exactly that row:
// the path byte for byte and the report without its line ends at the end. Each run replaces the
// last one's report, as --force allows.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "tree/records/report.h"
#include "tree/rules/settings.h"

namespace
{

std::string report_path;
tree_options settings;

// RFC 4180: records end in CR LF; a field is quoted when it starts with a quote, and inside the
// quotes a doubled quote stands for one. Returns false on text that is not such a file.
bool read_csv(const std::string &text, std::vector<std::vector<std::string>> &records)
{
    std::size_t i = 0;
    while (i < text.size()) {
        std::vector<std::string> record;
        for (;;) {
            std::string field;
            if (i < text.size() && text[i] == '"') {
                for (++i;; ++i) {
                    if (i >= text.size())
                        return false;
                    if (text[i] == '"') {
                        if (i + 1 < text.size() && text[i + 1] == '"') {
                            field += '"';
                            ++i;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    field += text[i];
                }
            } else {
                while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '"' &&
                       text[i] != '\n')
                    field += text[i++];
            }
            record.push_back(field);
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            if (text.compare(i, 2, "\r\n") != 0)
                return false;
            i += 2;
            break;
        }
        records.push_back(record);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    settings.force = true;
    char name[] = "/tmp/tessrez-report-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        std::abort();
    close(fd);
    report_path = name;
    settings.report_path = report_path.c_str();
    std::atexit([] { unlink(report_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string path = input.substr(0, cut);
    const std::string report = cut == std::string::npos ? "" : input.substr(cut + 1);
    const auto pages = static_cast<std::int32_t>(size % 1201);

    // an earlier report, or the empty file of the first run, is replaced
    run_report written;
    if (!written.open(settings))
        std::abort();
    written.write_rows(
        report_row(file_row{path, "failed", pages, 0, "", "300", "Cannot read", report}, ""));
    if (!written.close())
        std::abort();

    std::vector<std::vector<std::string>> records;
    if (!read_csv(read_whole(report_path), records)) {
        std::fprintf(stderr, "the report is no CSV file\n");
        std::abort();
    }
    std::string expected_report = report;
    while (!expected_report.empty() && expected_report.back() == '\n')
        expected_report.pop_back();
    const std::vector<std::vector<std::string>> expected = {
        {"path", "result", "pages", "report", "kept", "old", "new", "reason", "from"},
        {run_folder(), "folder", "", "", "", "", "", "", ""},
        {path, "failed", std::to_string(pages), expected_report, "0", "", "300", "Cannot read",
         ""}};
    if (records != expected) {
        std::fprintf(stderr, "the report reads back as %zu records, not the row written\n",
                     records.size());
        std::abort();
    }
    return 0;
}
