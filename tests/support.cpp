/*
 * Builds small DjVu documents byte by byte, runs programs in child processes and gives the text a
 * run should print. Each run goes through start_command, which sends output to temporary files
 * unless the caller supplies a descriptor, and finish_command, which waits, reads the files and
 * removes them, so a started command must be finished exactly once. The tessrez variants put the
 * launcher in front and drop carriage returns afterwards, and run_tessrez also repeats a run that
 * wine spoiled. A global test environment prepares the launcher before the first test and hands
 * its settings to the children through the process environment.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

std::string be32(std::uint32_t value)
{
    std::string s(4, '\0');
    // The shifts are 24, 16, 8 and 0, so the most significant byte comes first: 600 becomes 00 00
    // 02 58.
    for (int i = 0; i < 4; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i) & 0xFFu);
    return s;
}

// Takes the length as given, without comparing it with the data or adding a pad byte, so that a
// test can declare a length that does not fit.
std::string raw_chunk(const std::string &id, std::uint32_t length, const std::string &data)
{
    return id + be32(length) + data;
}

std::string chunk(const std::string &id, const std::string &data)
{
    std::string c = raw_chunk(id, static_cast<std::uint32_t>(data.size()), data);
    // Chunks start at even offsets. The pad byte is not counted in the length: "directory" is
    // stored with length 9 but takes 10 bytes after its header.
    if (data.size() % 2 != 0)
        c += '\0';
    return c;
}

// The four type bytes count towards the length, and children made by chunk are already padded, so
// nesting keeps the offsets even.
std::string form(const std::string &type, const std::string &children)
{
    return chunk("FORM", type + children);
}

std::string info_data(std::uint16_t dpi)
{
    std::string d = {'\x00', '\xc8', '\x00', '\x64', '\x18', '\x00'};
    // The resolution sits at offset 6 with the low byte first, unlike the big-endian chunk
    // lengths: 600 is stored as 58 02. Two more bytes bring the data to 10.
    d += static_cast<char>(dpi & 0xFFu);
    d += static_cast<char>(dpi >> 8);
    d += '\x16';
    d += '\x01';
    return d;
}

std::string info(std::uint16_t dpi)
{
    return chunk("INFO", info_data(dpi));
}

std::string djvu_file(const std::string &body)
{
    return "AT&T" + body;
}

std::string single_page(std::uint16_t dpi)
{
    return djvu_file(form("DJVU", info(dpi) + chunk("Sjbz", "bitonal image data")));
}

// The shared DJVI form holds an INFO chunk of its own, with 77, which belongs to no page and must
// survive a run. It comes before the pages, so info_field_offsets lists it first: two pages give
// three offsets.
std::string bundle(const std::vector<std::uint16_t> &dpis)
{
    std::string pages;
    for (std::uint16_t dpi : dpis)
        pages += form("DJVU", info(dpi) + chunk("INCL", "shared.iff") + chunk("BG44", "wavelets"));
    return djvu_file(form("DJVM", chunk("DIRM", "directory") + form("DJVI", info(77)) + pages +
                                      form("THUM", chunk("TH44", "thumbnail"))));
}

// Each gadget is 24 bytes: an outer FORM of length 16 that ends right after the header of the FORM
// inside it, while that inner FORM claims everything up to the end of the document. A walk that
// trusts both lengths reaches the next gadget twice, once inside the inner form and once after the
// outer one, so the work doubles with each gadget.
std::string doubling_document(int gadgets)
{
    const std::size_t size = 4 + 24 * static_cast<std::size_t>(gadgets);
    std::string doc = "AT&T";
    for (int k = 0; k < gadgets; ++k) {
        // The inner data starts after the 12 bytes of outer header and type and the 8 bytes of
        // inner header. With two gadgets the size is 52, and the inner lengths are 52 - 24 = 28
        // and 52 - 48 = 4.
        const std::size_t inner_data = doc.size() + 12 + 8;
        doc += raw_chunk("FORM", 16, "DJVM") +
               raw_chunk("FORM", static_cast<std::uint32_t>(size - inner_data), "DJVM");
    }
    return doc;
}

std::vector<std::size_t> info_field_offsets(const std::string &document)
{
    std::vector<std::size_t> offsets;
    // A plain text search, so the letters INFO inside other data would match as well. The field
    // lies 8 header bytes and 6 data bytes further on: in single_page INFO is at 16 and the field
    // at 30. In a document that was cut short an offset can lie past the end.
    for (std::size_t at = document.find("INFO"); at != std::string::npos;
         at = document.find("INFO", at + 1))
        offsets.push_back(at + 8 + 6);
    return offsets;
}

// Returns an empty string when after could be the state of a run stopped between two fields: each
// field is wholly old or wholly new and all other bytes are as before. The complete document must
// be laid out like before, because both are read at the same offsets.
std::string damage(const std::string &before, const std::string &complete, const std::string &after)
{
    // The checks below compare by position, so they mean nothing once the sizes differ.
    if (after.size() != before.size())
        return "size " + std::to_string(before.size()) + " became " + std::to_string(after.size()) +
               "; ";
    std::string wrong;
    std::vector<bool> in_field(before.size(), false);
    for (std::size_t o : info_field_offsets(before)) {
        // A field cut off by the end of the document is not a field to rewrite; a byte left of it
        // counts as outside and must stay unchanged.
        if (o + 2 > before.size())
            continue;
        in_field[o] = in_field[o + 1] = true;
        const std::string now = after.substr(o, 2);
        // Both bytes are compared together, which catches a half-written field: going from 600 (58
        // 02) to 300 (2C 01), the mixture 2C 02 is neither value.
        if (now != before.substr(o, 2) && now != complete.substr(o, 2))
            wrong += "field at " + std::to_string(o) + " holds neither old nor new value; ";
    }
    // Every bad field is named, but only the first stray byte, so that shifted content does not
    // produce one message per byte.
    for (std::size_t i = 0; i < before.size(); ++i)
        if (!in_field[i] && after[i] != before[i]) {
            wrong += "byte " + std::to_string(i) + " outside a field changed; ";
            break;
        }
    return wrong;
}

// Gives one line per old value, even for one that equals dpi, and an empty string for an empty
// list.
std::string change_lines(const std::string &path, const std::vector<int> &old_values, int dpi)
{
    std::string lines;
    for (int old : old_values)
        lines +=
            path + ": converting DPI " + std::to_string(old) + " to " + std::to_string(dpi) + "\n";
    return lines;
}

std::string report(const std::string &message, const std::string &path)
{
    return "tessrez: " + message + ": " + path + "\n";
}

std::string report(const std::string &message, const std::string &path, int error)
{
    return "tessrez: " + message + ": " + path + ": : " + std::strerror(error) + "\n\n";
}

scratch_dir::scratch_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tessrez-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern holds the real name only after
    // this call.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

scratch_dir::~scratch_dir()
{
    std::error_code ignored;
    // The overload with an error code does not report a failed removal by throwing, which in a
    // destructor would end the test program.
    std::filesystem::remove_all(path, ignored);
}

std::string scratch_dir::file(const std::string &name, const std::string &content) const
{
    std::string p = path + "/" + name;
    // The name may contain directories, which are made here. An existing file of that name is
    // overwritten, so a test can put a document back under the same path.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    write_file(p, content);
    return p;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Returns while the command may still be running. The result carries the process id, the names of
// the output files and the time limit that finish_command needs.
started_command start_command(const std::vector<std::string> &argv, const run_options &options)
{
    started_command c;
    c.seconds = options.seconds;
    auto is_closed = [&](int fd) {
        return std::find(options.closed.begin(), options.closed.end(), fd) != options.closed.end();
    };
    char out_name[] = "/tmp/tessrez-out-XXXXXX";
    char err_name[] = "/tmp/tessrez-err-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    if (out_fd < 0 || err_fd < 0)
        throw std::runtime_error("mkstemp failed");
    c.out_name = out_name;
    c.err_name = err_name;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With a descriptor from the caller the temporary output file stays empty, so run_result::out
    // is empty too. The copy made as descriptor 1 loses the close-on-exec flag, so the caller may
    // set that flag on its own end.
    posix_spawn_file_actions_adddup2(&actions, options.out_fd >= 0 ? options.out_fd : out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they were added. The closes come last, since a dup2 or open
    // after them would fill the descriptor again.
    for (int fd : {0, 1, 2})
        if (is_closed(fd))
            posix_spawn_file_actions_addclose(&actions, fd);

    // The pointers refer to the strings in argv, which outlive the spawn call, and a null pointer
    // must end the list.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    // SIGPIPE at its default disposition, whatever this test program inherited: a command that
    // must cope with a broken pipe has to ignore it itself. So are the signals that stop a run,
    // which a shell ignores for a job it starts in the background. A command may get a process
    // group of its own, for a test that stops the whole group.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (options.own_group) {
        // Group 0 means a new group whose number is the child's own process id, so the caller can
        // signal the group through that id.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    // The signal set and the group above take effect only through these flags.
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = 0;
    // The error comes back as the return value, not in errno. A name without a slash is looked up
    // in PATH, and environ includes whatever launcher_environment has set.
    const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child has its own copies, and the files are read back by name. A descriptor supplied in
    // the options is left open, because it belongs to the caller.
    close(out_fd);
    close(err_fd);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    c.pid = pid;
    return c;
}

run_result finish_command(const started_command &c)
{
    // Polled rather than blocked on, so that a run that never ends fails its own case in time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.seconds);
    int wstatus = 0;
    bool timed_out = false;
    // The pause doubles from 50 microseconds up to 10 milliseconds, so a short run is noticed
    // almost at once and a long one costs little polling.
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        const pid_t done = waitpid(c.pid, &wstatus, WNOHANG);
        if (done == c.pid)
            break;
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("waitpid failed");
        if (!timed_out && std::chrono::steady_clock::now() > deadline) {
            // The loop goes on after the kill until waitpid has collected the child, so no zombie
            // remains and the output files are complete. The flag keeps the signal from being sent
            // again.
            kill(c.pid, SIGKILL);
            timed_out = true;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
    run_result r;
    // A death by signal is reported as a shell does it: SIGTERM, number 15, gives 143.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(c.out_name);
    r.err = read_file(c.err_name);
    unlink(c.out_name.c_str());
    unlink(c.err_name.c_str());
    if (timed_out) {
        // The time limit replaces the status with 124, the value timeout(1) uses, so it is not
        // mistaken for a kill from elsewhere, which would give 137.
        r.status = 124;
        r.err += "[killed after " + std::to_string(c.seconds) + " seconds]\n";
    }
    return r;
}

run_result run_command(const std::vector<std::string> &argv, const run_options &options)
{
    return finish_command(start_command(argv, options));
}

std::string tessrez_binary()
{
    return TESSREZ_BINARY;
}

std::string tessrez_tree_binary()
{
    return TESSREZ_TREE_BINARY;
}

std::string tessrez_launcher()
{
    return TESSREZ_LAUNCHER;
}

// Two of the names contain a space, and the last starts with a character that takes four bytes in
// UTF-8 and a surrogate pair in UTF-16.
const char *const names_of_every_script[5] = {"книга.djvu", "文書 第一巻.djvu", "βιβλίο.djvu",
                                              "café.djvu", "📘 scan.djvu"};

bool tool_is_windows()
{
    return TESSREZ_TARGET_WINDOWS != 0;
}

// An empty launcher means that the tool runs directly. Both wine and qemu count as emulation here,
// so this can be true when tool_is_windows is false.
bool tool_is_emulated()
{
    return !tessrez_launcher().empty();
}

static std::string without_carriage_returns(const std::string &text)
{
    std::string lf;
    // Only a carriage return directly before a line feed is dropped. A lone one stays, and CR CR
    // LF becomes CR LF, so stray ones still show up in a comparison.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lf += text[i];
    return lf;
}

static started_command start_program(const std::string &binary,
                                     const std::vector<std::string> &args,
                                     const run_options &options)
{
    std::vector<std::string> argv;
    // The launcher becomes the program to start, and the tool's binary its first argument.
    if (tool_is_emulated())
        argv.push_back(tessrez_launcher());
    argv.push_back(binary);
    argv.insert(argv.end(), args.begin(), args.end());
    return start_command(argv, options);
}

started_command start_tessrez(const std::vector<std::string> &args, const run_options &options)
{
    return start_program(tessrez_binary(), args, options);
}

started_command start_tessrez_tree(const std::vector<std::string> &args, const run_options &options)
{
    return start_program(tessrez_tree_binary(), args, options);
}

// Makes a single attempt: unlike run_tessrez, it neither keeps copies of the documents nor repeats
// a run.
run_result run_tessrez_tree(const std::vector<std::string> &args, const run_options &options)
{
    return finish_tessrez(start_tessrez_tree(args, options));
}

// Commands begun with start_tessrez or start_tessrez_tree should end here and not in
// finish_command, so that tests can compare against plain line feeds for either build.
run_result finish_tessrez(const started_command &command)
{
    run_result r = finish_command(command);
    if (tool_is_windows()) {
        r.out = without_carriage_returns(r.out);
        r.err = without_carriage_returns(r.err);
    }
    return r;
}

// Wine itself now and then fails to start a program (status 1 with no output at all), loses its
// server, or crashes in its loader after the program has ended. tessrez ends only with 0, 10 or
// 255 and always says why, so these are told apart from the tool's own results.
static bool wine_failed(const run_result &r)
{
    return r.err.find("wine client error") != std::string::npos ||
           r.err.find("Inconsistency detected by ld.so") != std::string::npos ||
           (r.status == 1 && r.out.empty() && r.err.empty());
}

run_result run_tessrez(const std::vector<std::string> &args, const run_options &options)
{
    // Output sent to the caller's descriptor cannot be taken back, so such a run is never
    // repeated.
    if (!tool_is_windows() || options.out_fd >= 0)
        return finish_tessrez(start_tessrez(args, options));
    // A run that wine spoiled is made again on the documents as they were before it.
    scratch_dir kept;
    std::vector<std::pair<std::string, std::string>> documents;
    for (const std::string &a : args) {
        std::error_code ignored;
        // Arguments that name no regular file, such as a resolution or a missing path, have
        // nothing to restore.
        if (!std::filesystem::is_regular_file(a, ignored))
            continue;
        const std::string copy = kept.path + "/" + std::to_string(documents.size());
        // The copies are named 0, 1 and so on, so equal file names from different directories do
        // not collide. Sparse copying keeps a large, mostly empty document from filling the disk.
        if (run_command({"cp", "--sparse=always", a, copy}).status != 0)
            throw std::runtime_error("cannot keep a copy of " + a);
        documents.emplace_back(a, copy);
    }
    for (int attempt = 1;; ++attempt) {
        run_result r = finish_tessrez(start_tessrez(args, options));
        // The third result is returned even if wine failed again, so the calling test sees the
        // failure instead of looping.
        if (!wine_failed(r) || attempt == 3)
            return r;
        std::cerr << "wine failed to run the tool (status " << r.status << ", standard error \""
                  << r.err << "\"); running it again on the documents as they were\n";
        for (const auto &[document, copy] : documents)
            if (run_command({"cp", "--sparse=always", copy, document}).status != 0)
                throw std::runtime_error("cannot restore " + document);
    }
}

namespace
{

// Before any test of a Windows build: the launcher must be there, and wine gets a prefix of its
// own, made once (wine's first start in a new prefix prints on standard error). Wine's own
// diagnostics are turned off so that standard error holds only the tool's, and the prefix is
// kept from offering to install Mono and Gecko, which a console tool never needs.
class launcher_environment : public testing::Environment
{
  public:
    void SetUp() override
    {
        if (!tool_is_emulated())
            return;
        const std::string launcher = tessrez_launcher();
        // A launcher given with a slash is checked as a path; a bare name is searched for in PATH,
        // as posix_spawnp will do.
        const bool present = launcher.find('/') != std::string::npos
                                 ? access(launcher.c_str(), X_OK) == 0
                                 : have_program(launcher);
        const char *package = tool_is_windows() ? "wine64" : "qemu-user";
        if (!present) {
            // In CI a missing launcher has to fail, because a skip there could go unnoticed.
            if (running_in_ci())
                FAIL() << launcher << " is missing: apt-get install -y " << package;
            // CTest counts status 77 as skipped, where gtest would report every test as passed.
            std::cout << launcher << " is missing, so the tests of the emulated programs are "
                      << "skipped: apt-get install -y " << package << std::endl;
            std::exit(77);
        }
        if (!tool_is_windows())
            return;
        // A final argument of 0 keeps a value the user has already set, while the locale below is
        // forced with 1. The prefix may therefore come from outside, which is why its name is read
        // back from the environment for the lock.
        setenv("WINEDEBUG", "-all", 0);
        // Wine maps the host's file names to Windows names in the host's character set.
        setenv("LC_ALL", "C.UTF-8", 1);
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 0);
        setenv("WINEPREFIX", TESSREZ_WINEPREFIX, 0);
        // Test programs may start together; one makes the prefix while the others wait.
        const std::string lock_name = std::string(std::getenv("WINEPREFIX")) + ".lock";
        // The lock file stands beside the prefix, which may not exist yet. Close-on-exec matters:
        // the wine server started below outlives this function, and an inherited descriptor would
        // keep the lock held.
        const int lock = open(lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0) << lock_name;
        ASSERT_EQ(flock(lock, LOCK_EX), 0) << lock_name;
        // A wine server that outlives each run by a minute: one that ends between two runs can
        // reset the connection of the next one ("wine client error"). It fails harmlessly when
        // another test program has started it already.
        const std::size_t slash = launcher.rfind('/');
        const std::string server =
            slash == std::string::npos ? "wineserver" : launcher.substr(0, slash) + "/wineserver";
        run_command({server, "-p60"});
        // The first start in a new prefix can be slow, hence 300 seconds. No descriptor is closed
        // and none is supplied.
        const run_result r = run_command({launcher, "wineboot", "--init"}, {{}, -1, 300});
        // Closed before the status is checked, so that a failed start does not leave the other
        // test programs waiting.
        close(lock); // and with it the lock
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

// The initialiser registers the environment before main runs; the variable exists only for that
// call. Googletest takes ownership of the object and deletes it.
const testing::Environment *const launcher_check =
    testing::AddGlobalTestEnvironment(new launcher_environment);

} // namespace

run_result run_tessrez_traced(const std::vector<std::string> &strace_options,
                              const std::vector<std::string> &args)
{
    return run_traced(tessrez_binary(), strace_options, args);
}

// Starts the binary directly under strace, without the launcher, so it suits only native builds.
// Leak detection is off because LeakSanitizer cannot work under ptrace.
run_result run_traced(const std::string &binary, const std::vector<std::string> &strace_options,
                      const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"timeout", "10", "env", "ASAN_OPTIONS=detect_leaks=0",
                                  "strace",  "-qq"};
    argv.insert(argv.end(), strace_options.begin(), strace_options.end());
    argv.push_back(binary);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, {{}, -1, 20}); // timeout(1) ends it first
}

bool have_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    // Empty PATH entries, which a shell would take as the current directory, are passed over.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

bool running_in_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

run_result sh(const std::string &dir, const std::string &script)
{
    // The directory stands in single quotes, so it must not contain one. The && covers only the
    // first command of the script, so the script should chain its own steps with && for a failure
    // to reach the status.
    return run_command({"sh", "-c", "cd '" + dir + "' && " + script});
}
