// Helpers for tests: a tiny DjVu chunk builder, files in a scratch directory, and a runner for the
// built tool that captures everything a run produces.
#ifndef TESSREZ_TEST_SUPPORT_H
#define TESSREZ_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

// --- Chunk builder: documents are byte strings. ---

std::string be32(std::uint32_t value);

// A chunk with its true length; a pad byte follows odd-length data.
std::string chunk(const std::string &id, const std::string &data);

// A chunk header with any declared length, followed by whatever data is given (no pad).
std::string raw_chunk(const std::string &id, std::uint32_t length, const std::string &data);

// FORM of the given type holding the given chunks.
std::string form(const std::string &type, const std::string &children);

// INFO data of a page: 200x100, version 24, the resolution little-endian, gamma 2.2, upright.
std::string info_data(std::uint16_t dpi);
std::string info(std::uint16_t dpi);

// "AT&T" then the body.
std::string djvu_file(const std::string &body);

// A one-page document: FORM:DJVU with INFO and one other chunk. Its INFO data starts at 24, so the
// resolution bytes are at offsets 30 and 31.
std::string single_page(std::uint16_t dpi);

// A bundled document: FORM:DJVM with DIRM, one FORM:DJVU per resolution, a FORM:DJVI holding an
// INFO that is not a page's, and a FORM:THUM.
std::string bundle(const std::vector<std::uint16_t> &dpis);

// gadgets document forms one after the other, each holding the header of a second one that
// claims the rest of the file: a walk that entered each form and then walked the same bytes again
// after it would do twice the work for each gadget.
std::string doubling_document(int gadgets);

// Offsets of every occurrence of the INFO resolution field (data offset + 6) of pages, found by
// scanning for INFO headers; used to state which bytes a run may change.
std::vector<std::size_t> info_field_offsets(const std::string &document);

// What is wrong with a document after a run that may have stopped early, given the document
// before and after a complete run: a change of size, a byte changed outside the INFO resolution
// fields, or a field holding neither its old nor its complete-run value. Empty when undamaged.
std::string damage(const std::string &before, const std::string &complete,
                   const std::string &after);

// --- What the tool prints ---

// The change lines for a run over path that rewrites pages holding old_values, in order, to dpi.
std::string change_lines(const std::string &path, const std::vector<int> &old_values, int dpi);

// The failure report for a failure that sets no error number.
std::string report(const std::string &message, const std::string &path);

// The failure report for a failure with an error number: the doubled separator, the error text
// and an empty line.
std::string report(const std::string &message, const std::string &path, int error);

// --- Files ---

// A fresh directory, removed with its contents when the object goes.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    // Writes the file name, which may lie in subdirectories that are made for it.
    std::string file(const std::string &name, const std::string &content) const;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

// --- Running the tool ---

struct run_result {
    int status = -1; // exit status, or 128 + signal number, or 124 when it ran out of time
    std::string out;
    std::string err;
};

// How a command is started. By default its standard input is /dev/null and its standard output
// and error are captured.
struct run_options {
    std::vector<int> closed; // descriptors among 0, 1 and 2 that it starts without
    int out_fd = -1;         // a descriptor to give it as standard output instead of capturing
    int seconds = 10;        // after this it is killed and its status is 124
    bool own_group = false;  // started in a process group of its own, whose id is its pid
};

// A command that has been started and not yet waited for.
struct started_command {
    int pid = -1;
    std::string out_name, err_name;
    int seconds = 10;
};

// Starts argv[0] with the given arguments (no shell).
started_command start_command(const std::vector<std::string> &argv,
                              const run_options &options = {});

// Waits for a started command, killing it when it runs out of time, and collects what it wrote.
run_result finish_command(const started_command &command);

// Runs argv[0] with the given arguments (no shell) and waits for it.
run_result run_command(const std::vector<std::string> &argv, const run_options &options = {});

// Runs the built tessrez with the given arguments.
run_result run_tessrez(const std::vector<std::string> &args, const run_options &options = {});

// The same in two steps, for a test that works with the tool while it runs.
started_command start_tessrez(const std::vector<std::string> &args,
                              const run_options &options = {});
run_result finish_tessrez(const started_command &command);

// Runs the built tessrez-tree with the given arguments, and the same in two steps.
run_result run_tessrez_tree(const std::vector<std::string> &args, const run_options &options = {});
started_command start_tessrez_tree(const std::vector<std::string> &args,
                                   const run_options &options = {});

// Runs the built tessrez under strace with the given options (-o, -P, injections), and stops it
// after 10 seconds (status 124). LeakSanitizer cannot run under ptrace, so a sanitizer build runs
// without it.
run_result run_tessrez_traced(const std::vector<std::string> &strace_options,
                              const std::vector<std::string> &args);

// The same for any program.
run_result run_traced(const std::string &binary, const std::vector<std::string> &strace_options,
                      const std::vector<std::string> &args);

// The paths of the built programs.
std::string tessrez_binary();
std::string tessrez_tree_binary();

// The program that runs the tool: wine64 for tessrez.exe, qemu-user for another Linux
// architecture; empty for a native build.
std::string tessrez_launcher();

// True when the tool under test is a Windows build, run through its launcher. Its output lines end
// in CRLF, which run_tessrez turns into LF.
bool tool_is_windows();

// True when the programs under test run through a launcher: wine, or qemu-user for a Linux build
// of another architecture.
bool tool_is_emulated();

// A case that needs the program to run natively (traced, or on a terminal of the test's own) is
// skipped under an emulator, with the reason.
#define NATIVE_ONLY(reason)                                                                        \
    do {                                                                                           \
        if (tool_is_emulated())                                                                    \
            GTEST_SKIP() << "native programs only: " << (reason);                                  \
    } while (0)

// A case that cannot exist on Windows is skipped there, with the reason.
#define LINUX_ONLY(reason)                                                                         \
    do {                                                                                           \
        if (tool_is_windows())                                                                     \
            GTEST_SKIP() << "Linux only: " << (reason);                                            \
    } while (0)

// Names in several scripts, all of which a Windows file name holds in UTF-16 and a Linux one in
// UTF-8 bytes: Cyrillic, CJK with a space, Greek, accented Latin, and a character beyond the Basic
// Multilingual Plane.
extern const char *const names_of_every_script[5];

// A case that exists only on Windows is skipped on Linux, with the reason.
#define WINDOWS_ONLY(reason)                                                                       \
    do {                                                                                           \
        if (!tool_is_windows())                                                                    \
            GTEST_SKIP() << "Windows only: " << (reason);                                          \
    } while (0)

// True when the program is on PATH. When it is missing, a test that needs it fails under CI=true
// and is skipped elsewhere; need_program does that and says what to install.
bool have_program(const std::string &name);
#define NEED_PROGRAM(name, package)                                                                \
    do {                                                                                           \
        if (!have_program(name)) {                                                                 \
            if (running_in_ci())                                                                   \
                FAIL() << (name) << " is missing: apt-get install -y " << (package);               \
            GTEST_SKIP() << (name) << " is missing: apt-get install -y " << (package);             \
        }                                                                                          \
    } while (0)
bool running_in_ci();

// The reference DjVu encoders and the image tools that feed them, for tests that make real
// documents.
#define NEED_REFERENCE_TOOLS()                                                                     \
    do {                                                                                           \
        NEED_PROGRAM("cjb2", "djvulibre-bin");                                                     \
        NEED_PROGRAM("pbmmake", "netpbm");                                                         \
    } while (0)

// Runs a shell script in dir; the scripts of the tests are fixed text.
run_result sh(const std::string &dir, const std::string &script);

#endif
