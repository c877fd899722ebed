// tessrez-tree's calls of the system on POSIX systems: identities, directories walked by their
// descriptors, the files in them, times, stop signals, patterns, report files and limits.

#include "tree/system/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

// The error of a directory that is no longer where the walk left it.
const int moved_directory = ESTALE;

// Set once a stop is asked: a write that a signal interrupts is then given up. The writes made
// since tell the signal watcher whether the jobs still get on.
static std::atomic<bool> stop_asked{false};
static std::atomic<unsigned long> writes_since_stop{0};

long write_descriptor(int fd, const char *text, std::size_t size)
{
    for (;;) {
        const ssize_t n = write(fd, text, size);
        if (n >= 0 && stop_asked)
            ++writes_since_stop;
        if (n >= 0 || errno != EINTR || stop_asked)
            return static_cast<long>(n);
    }
}

bool standard_error_is_terminal()
{
    return isatty(STDERR_FILENO) != 0;
}

long raise_open_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            limit.rlim_cur = before;
    }
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1048576
               ? 1048576
               : static_cast<long>(limit.rlim_cur);
}

static void identity_of(const struct stat &s, file_identity *identity)
{
    identity->device = static_cast<std::uint64_t>(s.st_dev);
    identity->inode = static_cast<std::uint64_t>(s.st_ino);
}

bool identify_path(const char *path, file_identity *identity, bool *is_directory)
{
    struct stat s {
    };
    if (stat(path, &s) != 0)
        return false;
    identity_of(s, identity);
    *is_directory = S_ISDIR(s.st_mode);
    return true;
}

// A directory descriptor: entries are listed through a duplicate of it, and everything below it
// is opened relative to it with links refused, so no link in a walked tree is ever followed, and
// no path grows past the system's limit however deep the tree.
// cppcheck-suppress ctuOneDefinitionRuleViolation ; each system's branch has its own
struct directory {
    int fd;
    DIR *listing; // open while the entries are read, and closed at their end
    bool listed;
    file_identity identity;
};

static directory *directory_of(int fd)
{
    struct stat s {
    };
    auto *d = static_cast<directory *>(std::calloc(1, sizeof(directory)));
    if (d == nullptr || fstat(fd, &s) != 0) {
        const int error = d == nullptr ? ENOMEM : errno;
        std::free(d);
        close(fd);
        errno = error;
        return nullptr;
    }
    d->fd = fd;
    identity_of(s, &d->identity);
    return d;
}

directory *open_directory(const char *path)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    return fd < 0 ? nullptr : directory_of(fd);
}

directory *open_subdirectory(directory *parent, const char *name)
{
    const int fd =
        openat(parent->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    return fd < 0 ? nullptr : directory_of(fd);
}

directory *open_parent_as_it_is(directory *child)
{
    const int fd = openat(child->fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    return fd < 0 ? nullptr : directory_of(fd);
}

void close_directory(directory *d)
{
    if (d == nullptr)
        return;
    if (d->listing != nullptr)
        closedir(d->listing);
    close(d->fd);
    std::free(d);
}

file_identity directory_identity(const directory *d)
{
    return d->identity;
}

bool read_entry(directory *d, const char **name, entry_kind *kind, int *error)
{
    if (d->listed) {
        errno = 0;
        return false;
    }
    if (d->listing == nullptr) {
        const int copy = fcntl(d->fd, F_DUPFD_CLOEXEC, 0);
        d->listing = copy < 0 ? nullptr : fdopendir(copy);
        if (d->listing == nullptr) {
            if (copy >= 0) {
                const int e = errno;
                close(copy);
                errno = e;
            }
            return false;
        }
    }
    for (;;) {
        errno = 0;
        const dirent *e = readdir(d->listing);
        if (e == nullptr) {
            // The entries are read whole: the listing's descriptor goes now, so that a directory
            // held open by the walk costs one descriptor, not two.
            const int e_listing = errno;
            closedir(d->listing);
            d->listing = nullptr;
            d->listed = true;
            errno = e_listing;
            return false;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        *name = e->d_name;
        *error = 0;
        // Most file systems give each entry's kind in the listing; the others need a look at it,
        // which never follows a link either.
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat s {
            };
            if (fstatat(d->fd, e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue; // gone since it was listed
                *error = errno;
                *kind = entry_kind::other;
                return true;
            }
            type = S_ISDIR(s.st_mode) ? DT_DIR : S_ISREG(s.st_mode) ? DT_REG : DT_LNK;
        }
        *kind = type == DT_DIR   ? entry_kind::directory
                : type == DT_REG ? entry_kind::regular
                                 : entry_kind::other;
        return true;
    }
}

static void (*stop_requested)(void *, int, const char *) = nullptr;
static void *stop_context = nullptr; // what stop_requested is called with
static sigset_t stop_signals;

// The jobs taking files now. After a stop each is sent the interrupting signal, whose handler
// does nothing but end, with EINTR, a write that waits on a slow reader.
static std::mutex jobs_lock;
static std::vector<pthread_t> jobs_taking_files;
static const int interrupting_signal = SIGURG;

static void interrupted(int) {}

void begin_job_thread()
{
    const std::lock_guard<std::mutex> hold(jobs_lock);
    jobs_taking_files.push_back(pthread_self());
}

void end_job_thread()
{
    const std::lock_guard<std::mutex> hold(jobs_lock);
    const pthread_t self = pthread_self();
    for (std::size_t i = 0; i < jobs_taking_files.size(); ++i) {
        if (pthread_equal(jobs_taking_files[i], self) != 0) {
            jobs_taking_files.erase(jobs_taking_files.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
}

static void interrupt_jobs()
{
    const std::lock_guard<std::mutex> hold(jobs_lock);
    for (const pthread_t job : jobs_taking_files)
        pthread_kill(job, interrupting_signal);
}

// The signals are blocked in every thread and taken here, where the run may be stopped with
// locks and writes that a signal handler could not make. Once stopped, the jobs finish their
// files; when a second goes by with no write of theirs done (a pipe that nobody reads, a terminal
// held), they are interrupted every tenth of a second until they get on again or end.
static void *watch_signals(void *)
{
    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    stop_asked = true;
    stop_requested(stop_context, signal_number, strsignal(signal_number));
    unsigned long writes_seen = writes_since_stop;
    int tenths_without_a_write = 0;
    for (;;) {
        const struct timespec tenth {
            0, 100000000
        };
        signal_number = sigtimedwait(&stop_signals, nullptr, &tenth);
        if (signal_number > 0)
            break;
        const unsigned long writes = writes_since_stop;
        tenths_without_a_write = writes == writes_seen ? tenths_without_a_write + 1 : 0;
        writes_seen = writes;
        if (tenths_without_a_write >= 10)
            interrupt_jobs();
    }
    std::signal(signal_number, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    raise(signal_number);
    return nullptr;
}

void hold_stop_signals()
{
    sigemptyset(&stop_signals);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (const int s : signals) {
        // one ignored when the program starts (nohup, a background job) stays ignored
        struct sigaction current {
        };
        if (sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&stop_signals, s);
    }
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    struct sigaction interrupt {
    };
    interrupt.sa_handler = interrupted; // no SA_RESTART: the write waiting ends
    sigemptyset(&interrupt.sa_mask);
    sigaction(interrupting_signal, &interrupt, nullptr);
    sigset_t interrupting;
    sigemptyset(&interrupting);
    sigaddset(&interrupting, interrupting_signal);
    pthread_sigmask(SIG_UNBLOCK, &interrupting, nullptr);
}

void watch_stop_signals(void (*on_stop)(void *context, int signal, const char *name), void *context)
{
    stop_requested = on_stop;
    stop_context = context;
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, watch_signals, nullptr) == 0)
        pthread_detach(watcher);
    else
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
}

bool kind_of_entry(directory *dir, const char *name, entry_kind *kind)
{
    struct stat s {
    };
    if (fstatat(dir->fd, name, &s, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    *kind = S_ISDIR(s.st_mode)   ? entry_kind::directory
            : S_ISREG(s.st_mode) ? entry_kind::regular
                                 : entry_kind::other;
    return true;
}

std::string run_folder()
{
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

bool is_separator(char c)
{
    return c == '/';
}

bool matches_pattern(const char *pattern, const char *text)
{
    return fnmatch(pattern, text, 0) == 0;
}

bool could_open_for_writing(directory *dir, const char *name)
{
    // The same check of the effective user that an open makes, a read-only file system included.
    return faccessat(dir != nullptr ? dir->fd : AT_FDCWD, name, W_OK,
                     AT_EACCESS | (dir != nullptr ? AT_SYMLINK_NOFOLLOW : 0)) == 0;
}

bool give_times_back(int descriptor, const file_times &times)
{
    struct timespec t[2] = {};
    t[0].tv_sec = static_cast<time_t>(times.access[0]);
    t[0].tv_nsec = static_cast<long>(times.access[1]);
    t[1].tv_sec = static_cast<time_t>(times.modification[0]);
    t[1].tv_nsec = static_cast<long>(times.modification[1]);
    return futimens(descriptor, t) == 0;
}

bool sync_data(int descriptor)
{
    for (;;) {
        if (fdatasync(descriptor) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool sync_before_close(int)
{
    return true;
}

bool sync_file_system(int descriptor)
{
#ifdef __linux__
    for (;;) {
        if (syncfs(descriptor) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
#else
    // no call syncs one file system alone, and sync reports no failure
    static_cast<void>(descriptor);
    sync();
    return true;
#endif
}

void sync_all_file_systems()
{
    sync();
}

bool sync_directory_of(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const std::string folder = slash == nullptr ? "."
                               : slash == path  ? "/"
                                                : std::string(path, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int result = 0;
    do
        result = fsync(fd);
    while (result != 0 && errno == EINTR);
    const int error = errno;
    close(fd);
    errno = error;
    // a directory that cannot be synced (some file systems refuse it) holds its entries as well
    // as that file system can
    return result == 0 || errno == EINVAL;
}

int open_on_system(directory *dir, const char *name, open_purpose purpose)
{
    const int flags = purpose == open_purpose::read || purpose == open_purpose::look ? O_RDONLY
                      : purpose == open_purpose::update                              ? O_RDWR
                                                        : O_WRONLY | O_CREAT;
    // Never waiting: not for the writer of a FIFO, which a reader opening it would wait for, nor
    // for a reader, which a writer's open refuses at once when there is none.
    const int always = (dir != nullptr ? O_NOFOLLOW : 0) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    const int at = dir != nullptr ? dir->fd : AT_FDCWD;
#ifdef O_NOATIME
    // Only the file's owner may leave its time of access as it was: anyone else reads it as a
    // list does.
    if (purpose == open_purpose::look) {
        const int fd = openat(at, name, flags | always | O_NOATIME, 0666);
        if (fd >= 0 || errno != EPERM)
            return fd;
    }
#endif
    return openat(at, name, flags | always, 0666);
}

std::FILE *stream_of_descriptor(int descriptor, open_purpose purpose)
{
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1)
        return nullptr;
    return fdopen(descriptor, purpose == open_purpose::read ? "rb" : "wb");
}

void wait_for_a_writer(std::FILE *stream)
{
    struct stat s {
    };
    if (fstat(fileno(stream), &s) != 0 || !S_ISFIFO(s.st_mode))
        return;
    // A FIFO opened before any writer came shows neither data nor its end until one has.
    struct pollfd p {
        fileno(stream), POLLIN, 0
    };
    int ready = 0;
    do
        ready = poll(&p, 1, -1);
    while (ready < 0 && errno == EINTR);
}

bool lock_for_run(int descriptor)
{
    for (;;) {
        if (flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            return true; // a file system without locks: the run goes on without one
    }
}

int close_on_system(int descriptor)
{
    return close(descriptor);
}

bool describe_descriptor(int descriptor, file_facts *facts)
{
    struct stat s {
    };
    if (fstat(descriptor, &s) != 0)
        return false;
    identity_of(s, &facts->identity);
    facts->links = static_cast<std::uint64_t>(s.st_nlink);
    facts->regular = S_ISREG(s.st_mode);
    facts->fifo = S_ISFIFO(s.st_mode);
    facts->size = static_cast<std::int64_t>(s.st_size);
    facts->times =
        file_times{{s.st_atim.tv_sec, s.st_atim.tv_nsec}, {s.st_mtim.tv_sec, s.st_mtim.tv_nsec}};
    // Times of one's choosing are the owner's to set, or the superuser's. The user is asked once.
    static const uid_t user = geteuid();
    facts->times_settable = s.st_uid == user || user == 0;
    return true;
}

stream_kind kind_of_stream(std::FILE *stream)
{
    struct stat s {
    };
    if (fstat(fileno(stream), &s) != 0)
        return stream_kind::other;
    if (S_ISREG(s.st_mode))
        return stream_kind::regular;
    if (S_ISFIFO(s.st_mode) || S_ISSOCK(s.st_mode))
        return stream_kind::pipe;
    if (!S_ISCHR(s.st_mode))
        return stream_kind::other;
    if (isatty(fileno(stream)) != 0)
        return stream_kind::terminal;
    struct stat null_device {
    };
    if (stat("/dev/null", &null_device) == 0 && S_ISCHR(null_device.st_mode) &&
        null_device.st_rdev == s.st_rdev)
        return stream_kind::null_device;
    return stream_kind::other;
}

int descriptor_adding_to_end(std::FILE *stream)
{
    const int fd = fileno(stream);
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_APPEND) == -1)
        return -1;
    return fd;
}

int descriptor_of_stream(std::FILE *stream)
{
    return fileno(stream);
}

std::int64_t stream_position(std::FILE *stream)
{
    return static_cast<std::int64_t>(ftello(stream));
}

bool seek_stream(std::FILE *stream, std::int64_t position)
{
    return fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool cut_file_at(std::FILE *stream, std::int64_t size)
{
    return std::fflush(stream) == 0 && ftruncate(fileno(stream), static_cast<off_t>(size)) == 0;
}

bool empty_report_file(std::FILE *stream)
{
    struct stat s {
    };
    if (fstat(fileno(stream), &s) != 0)
        return false;
    return !S_ISREG(s.st_mode) || ftruncate(fileno(stream), 0) == 0;
}

bool remove_file(const char *path)
{
    return unlink(path) == 0;
}
