// libFuzzer target over tessrez-tree's run of one file: its first pass, read-only over the whole
// file, and its second, which writes the fields that change. Each input is a file taken as an
// operand is. The oracle is the walk written apart (model_walk.h) under tessrez-tree's rules: a
// file that fails anywhere keeps every byte, with the runner's line for the failure; any other
// file ends with every field at 300 and no line.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chunk_walk.h"
#include "fuzz_files.h"
#include "model_walk.h"
#include "tree/rules/settings.h"
#include "tree/run/run.h"

namespace
{

std::string document_path, errors_path;
tree_options settings;
int errors_fd = -1, fuzzer_errors_fd = -1;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/tessrez-tree-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    document_path = std::string(dir) + "/f.djvu";
    errors_path = std::string(dir) + "/errors";
    std::atexit([] {
        unlink(document_path.c_str());
        unlink(errors_path.c_str());
        rmdir(document_path.substr(0, document_path.rfind('/')).c_str());
    });
    settings.kind = run_kind::rewrite;
    settings.new_dpi = 300;
    // The lines are not the property under test; the reports are, on standard error, which goes
    // to a file of its own while a file is taken, and to libFuzzer's otherwise.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    errors_fd = open(errors_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fuzzer_errors_fd = dup(2);
    if (errors_fd < 0 || fuzzer_errors_fd < 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::FILE *f = std::fopen(document_path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();
    if (ftruncate(errors_fd, 0) != 0 || lseek(errors_fd, 0, SEEK_SET) != 0)
        std::abort();
    std::fflush(stderr);
    dup2(errors_fd, 2);
    found_file file;
    file.path = document_path;
    {
        // a fresh run for every input: nothing one input leaves is seen by the next
        run each(settings);
        take_file(each, file);
    }
    std::fflush(stderr);
    dup2(fuzzer_errors_fd, 2);

    const prediction expected = predict(data, size, true);
    const std::string after = read_whole(document_path);
    const std::string errors = read_whole(errors_path);
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string want_bytes = expected.failure.empty()
                                       ? std::string(expected.bytes.begin(), expected.bytes.end())
                                       : input;
    const std::string want_errors = expected.failure.empty() ? ""
                                                             : "tessrez-tree: " + document_path +
                                                                   ": " + expected.failure + "\n";
    if (after != want_bytes) {
        std::fprintf(stderr, "bytes differ; expected failure: \"%s\"\n", expected.failure.c_str());
        std::abort();
    }
    if (errors != want_errors) {
        std::fprintf(stderr, "reports differ: \"%s\", expected \"%s\"\n", errors.c_str(),
                     want_errors.c_str());
        std::abort();
    }
    return 0;
}
