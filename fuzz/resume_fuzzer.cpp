// libFuzzer target over the reader of a report that a run resumes. Each input is a report: the
// reader must take it or refuse it, and a report it takes must read back, once the resume has
// added to it, as the records it held (a row that the end cut short cut off) and nothing else.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_files.h"
#include "tree/records/report.h"
#include "tree/rules/settings.h"

namespace
{

std::string report_path;
int null_fd = -1, fuzzer_err_fd = -1;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/tessrez-resume-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    report_path = std::string(dir) + "/r.csv";
    std::atexit([] {
        unlink(report_path.c_str());
        rmdir(report_path.substr(0, report_path.rfind('/')).c_str());
    });
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    fuzzer_err_fd = dup(2);
    if (null_fd < 0 || fuzzer_err_fd < 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::FILE *f = std::fopen(report_path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();
    tree_options settings;
    settings.resume_path = report_path.c_str();
    settings.new_dpi = 300;
    std::fflush(stderr);
    dup2(null_fd, 2);
    bool taken = false, closed = true;
    bool done = false;
    {
        run_report report;
        taken = report.open_resumed(settings);
        if (taken) {
            // a path it holds as done, or not: asked either way, it must answer
            done = report.done_by_earlier_run(std::string("a.djvu"));
            closed = report.close();
        }
    }
    std::fflush(stderr);
    dup2(fuzzer_err_fd, 2);
    (void)done;
    const std::string after = read_whole(report_path);
    if (!taken && after != input) {
        std::fprintf(stderr, "a report refused was changed\n");
        std::abort();
    }
    // A report of JSON Lines is one whose first byte is '{': its records end in a line end alone.
    const bool json = !input.empty() && input[0] == '{';
    const std::string record_end = json ? "\n" : "\r\n";
    // what a resume cuts off is a row that the end cut short: what it keeps ends a whole record
    const bool cut_at_a_record =
        after == input ||
        (after.size() >= record_end.size() &&
         after.compare(after.size() - record_end.size(), record_end.size(), record_end) == 0);
    // a start that a crash tore (its header, or the rows under a whole header, each read past),
    // with nothing done under it, is begun again: a header and a folder row, or the folder's
    // object of JSON Lines; the tests tell which starts are
    const std::string header =
        json ? "{\"folder\":" : "path,result,pages,report,kept,old,new,reason,from\r\n";
    const std::string folder_mark = json ? "" : ",folder,";
    const bool begun_again =
        after.compare(0, header.size(), header) == 0 &&
        after.find(record_end, header.size()) + record_end.size() == after.size() &&
        after.find(folder_mark, header.size()) != std::string::npos &&
        input.size() <= 65536 + header.size();
    if (taken && !begun_again &&
        (!closed || after.size() > input.size() || input.compare(0, after.size(), after) != 0 ||
         !cut_at_a_record)) {
        std::fprintf(stderr, "a report resumed was not kept as it was, or cut short at its end\n");
        std::abort();
    }
    return 0;
}
