// libFuzzer target over tessrez-tree's journal reader and the undo that follows it. Each input is
// a journal: the reader must take it or refuse it with a reason, never act on what it cannot
// read; a journal it takes holds only records the undo can act on (a field's offset past its
// INFO's header, and values of two bytes). The undo then rehearses it, opening read-only
// whatever files it names and writing nothing, and must end with one of its statuses.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tree/records/journal_reader.h"
#include "tree/rules/settings.h"
#include "tree/run/undo.h"
#include "tree/text/status.h"

namespace
{

std::string journal_path;
int null_fd = -1, fuzzer_out_fd = -1, fuzzer_err_fd = -1;

void check(bool holds, const char *what)
{
    if (!holds) {
        dup2(fuzzer_err_fd, 2);
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/tessrez-journal-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    journal_path = std::string(dir) + "/j.csv";
    std::atexit([] {
        unlink(journal_path.c_str());
        rmdir(journal_path.substr(0, journal_path.rfind('/')).c_str());
    });
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    fuzzer_out_fd = dup(1);
    fuzzer_err_fd = dup(2);
    if (null_fd < 0 || fuzzer_out_fd < 0 || fuzzer_err_fd < 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::FILE *f = std::fopen(journal_path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();

    const journal_contents read = read_journal(journal_path.c_str());
    check(read.records_cut_between >= 0 && read.records_torn >= 0,
          "a negative count of cut or torn records");
    check(!read.torn_before_any_record || read.records.empty(),
          "records of a journal torn before its first record");
    if (read.refusal == journal_refusal::none) {
        for (const journal_record &r : read.records) {
            if (r.kind != journal_record::field)
                continue;
            check(r.offset >= 14, "a field's offset inside its INFO's header");
            check(r.from >= 0 && r.from <= 65535 && r.to >= 0 && r.to <= 65535,
                  "a value of more than two bytes");
        }
    } else {
        check(read.records.empty() || read.refusal != journal_refusal::not_a_header,
              "records of a journal without its header");
    }

    // the rehearsal of its undo, its lines and reports out of the fuzzer's way
    tree_options settings;
    settings.kind = run_kind::undo;
    settings.undo_path = journal_path.c_str();
    settings.rehearsal = true;
    std::fflush(nullptr);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    const int status = undo_journal(settings);
    std::fflush(nullptr);
    dup2(fuzzer_out_fd, 1);
    dup2(fuzzer_err_fd, 2);
    check(status == status_done || status == status_failed_files || status == status_refused ||
              status == status_ended_early,
          "the undo ended with a status of no meaning");
    check(read.refusal == journal_refusal::none || status == status_refused,
          "a journal the reader refuses was undone");
    return 0;
}
