// tessrez-tree's calls of the system, which differ between Windows and POSIX systems: identities
// of files, directories walked without following the links in them and the files opened in them,
// positioned reads, file times, stop signals, patterns, report files and limits.
#ifndef TESSREZ_TREE_PLATFORM_H
#define TESSREZ_TREE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"

// Writes text to standard output by itself, past the stream, in one write where the system takes
// it whole: each thread's line stays whole and its failure is its own, with errno set. A Windows
// console gets it as UTF-16 text.
bool write_output(const char *text, std::size_t size);

// One write of text to the descriptor, retried when a signal interrupts it: the bytes written, or
// -1 with errno set.
long write_descriptor(int fd, const char *text, std::size_t size);

// True when standard error is a terminal.
bool standard_error_is_terminal();

// What tells files apart: two names of one file give the same identity.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

inline bool same_file(const file_identity &a, const file_identity &b)
{
    return a.device == b.device && a.inode == b.inode;
}

// The identity of the file a path names, following links; false with errno set when it has none.
// is_directory tells whether it is a directory.
bool identify_path(const char *path, file_identity *identity, bool *is_directory);

// A directory opened for the walk: its entries are read, and the directories and files in it are
// opened, relative to it, so that a directory moved or replaced by a link since it was opened
// takes the walk nowhere else.
struct directory;

// A directory named by an operand: a link is followed here, and only here. Null with errno set.
directory *open_directory(const char *path);

// The directory name inside parent, never through a link; null with errno set (ELOOP or ENOTDIR
// for a link or for an entry that is no directory).
directory *open_subdirectory(directory *parent, const char *name);

// The directory that holds child, which must be the one whose identity is expected; null with
// errno set, ESTALE (ENOENT on Windows) when it is another one: child was moved during the walk.
directory *open_parent_directory(directory *child, const file_identity &expected);

// The directory that holds child, whichever it is now; null with errno set. The error number
// that tells a directory moved during the walk: ESTALE, or ENOENT on Windows, which has none.
directory *open_parent_as_it_is(directory *child);
extern const int moved_directory;

void close_directory(directory *d);

file_identity directory_identity(const directory *d);

// The kinds of entry the walk tells apart. A link is "other": it is never followed.
enum class entry_kind { directory, regular, other };

// The kind of the entry name inside dir, a link never followed; false with errno set.
bool kind_of_entry(directory *dir, const char *name, entry_kind *kind);

// The folder the run was started in, as an absolute path; empty when it cannot be told.
std::string run_folder();

// The separator of a path's parts on this system, besides '/'.
bool is_separator(char c);

// The next entry of d (never "." or ".."): true with its name and kind, false at the end or on a
// failure, with errno set to 0 at the end. name stays valid until the next call. A kind that cannot
// be read gives true with *error set to the errno of the failure.
bool read_entry(directory *d, const char **name, entry_kind *kind, int *error);

// A file's access and modification times, as the system keeps them.
struct file_times {
    std::int64_t access[2];
    std::int64_t modification[2];
};

// What the system tells of an open file, in one call.
struct file_facts {
    file_identity identity;
    std::uint64_t links = 0; // its number of names
    bool regular = false;
    bool fifo = false;
    std::int64_t size = 0;
    file_times times{};
    bool times_settable = true; // whether this process may give the file times of its choosing
};
bool describe_descriptor(int descriptor, file_facts *facts);

// What the run opens a file for.
enum class open_purpose {
    read,   // reading: a document, a list, a journal or a report to resume
    look,   // reading a document that a check reads: its time of access stays, where it may
    update, // reading and writing: a document to rewrite, or to give back
    add,    // writing a report or a journal: made when missing, never emptied by the open
};

// The one way the run opens a file. With dir, the file name inside it, never through a link;
// with dir null, the path name, a link followed as an operand's is. It never waits for the other
// end of a FIFO, and never makes a terminal the process's own. facts, when not null, gets what
// the system tells of the file opened (its identity, its kind), for the checks that need them.
// The descriptor, read and written at offsets (read_at, write_at) and closed with
// close_descriptor, or -1 with errno set.
int open_file_for_run(directory *dir, const char *name, open_purpose purpose,
                      file_facts *facts = nullptr);

// The opener's call of the system, which differs between systems; the same rules, no facts.
int open_on_system(directory *dir, const char *name, open_purpose purpose);

// The file at relative, a path below folder, opened from folder a part at a time as a walk opens
// what it finds, never through a link, by open_file_for_run; -1 with errno set.
int open_beneath(const std::string &folder, const std::string &relative, open_purpose purpose,
                 file_facts *facts = nullptr);

// A file named by the command line (a list, a journal, a report) opened by open_file_for_run and
// read or written as a stream, which waits as any other once open. Null with errno set.
std::FILE *open_stream(const char *path, open_purpose purpose, file_facts *facts = nullptr);

// The stream over a descriptor of open_on_system, which from now on waits for what it reads or
// writes; per system. Null with errno set, the descriptor left open.
std::FILE *stream_of_descriptor(int descriptor, open_purpose purpose);

// Waits, for a stream that reads a FIFO, until a writer has come: the open waits for none, and
// until one comes a read finds the end. Returns at once for anything else.
void wait_for_a_writer(std::FILE *stream);

// Takes the advisory lock that every run which rewrites a file holds on it, from its check to its
// last write, and that --undo takes too; it goes with the descriptor's close. False, with errno
// set to EWOULDBLOCK, when another run holds it; true where the file system keeps no such locks.
bool lock_for_run(int descriptor);

// Whether a path starts from the root (or a drive), not from the folder the run is in.
bool is_absolute_path(const std::string &path);

// The parts of a path between its separators, leaving out empty ones and ".".
std::vector<std::string> path_parts(const std::string &path);

// Closes a descriptor of open_file_for_run: false, with errno set, when the system reports a
// failure of what was written. The descriptor is gone either way.
bool close_descriptor(int descriptor);

// The system's close, per system: 0, or -1 with errno set.
int close_on_system(int descriptor);

// Whether the file could be opened for writing, asked without opening it: true, or false with
// errno set to what the open would fail with. dir null asks for path itself; else for the name in
// dir, never through a link.
bool could_open_for_writing(directory *dir, const char *name);

// Gives the file open on descriptor the times it had; false with errno set.
bool give_times_back(int descriptor, const file_times &times);

// What puts writes on the disk, for a run that orders its writes so that a crash of the machine
// leaves no record or row that is not true. Each is false with errno set when the system reports
// a failure, which proves nothing of the writes if asked again.
// - sync_data: what was written through descriptor, and what reading it back needs (fdatasync;
//   FlushFileBuffers on Windows);
// - sync_before_close: a written document, before its close, where the system has no call that
//   syncs a group of files at once (Windows); elsewhere nothing, as sync_file_system does it;
// - sync_file_system: everything written to the file system that holds the file open on
//   descriptor (syncfs on Linux, sync on other systems; nothing on Windows, whose documents were
//   synced before their close);
// - sync_directory_of: the entry of a file just made, in the directory that holds path (nothing
//   on Windows, whose file systems put it on the disk with the file).
bool sync_data(int descriptor);
bool sync_before_close(int descriptor);
bool sync_file_system(int descriptor);
bool sync_directory_of(const char *path);
// Everything written, on every file system, on the disk (sync, which tells no failure); nothing on
// Windows, where an undo's writes are left to the system.
void sync_all_file_systems();

// Stop signals: SIGINT, SIGTERM and SIGHUP (those not ignored when the program started), or
// Ctrl-C and Ctrl-Break on a Windows console. hold_stop_signals, called first thing, keeps them
// waiting, so that one that comes before the watcher starts is not lost; watch_stop_signals
// starts the watcher: the first calls on_stop, on a thread of its own, with context, the
// signal's number and its name; a second ends the process at once, as the signal does by default.
// Both are called before any other thread is started.
void hold_stop_signals();
void watch_stop_signals(void (*on_stop)(void *context, int signal, const char *name),
                        void *context);

// A thread between these calls takes files: after a stop, a write of its own that waits (on a
// pipe that nobody reads, a terminal held) is ended and fails with EINTR, so that the run ends
// with its files in progress whatever they wait on.
void begin_job_thread();
void end_job_thread();

// Whether text matches a shell pattern: fnmatch's patterns (*, ?, [...]), where * and ? also
// match a slash; on Windows, * and ? alone.
bool matches_pattern(const char *pattern, const char *text);

// What an open stream is, for the files a run writes its report and journal to.
enum class stream_kind {
    regular,     // a file
    pipe,        // a pipe, a FIFO or a socket
    terminal,    // a terminal or a console
    null_device, // /dev/null, or NUL
    other,       // a block device, any other device, a directory
};
stream_kind kind_of_stream(std::FILE *stream);

// The descriptor beneath a stream of open_stream for open_purpose::add, set to add each write to
// the end of the file, whole beside the writes of other threads; -1 with errno set.
int descriptor_adding_to_end(std::FILE *stream);

// The descriptor beneath a stream, as it is, for writes at offsets.
int descriptor_of_stream(std::FILE *stream);

// The position of a stream in its file, or -1 with errno set.
std::int64_t stream_position(std::FILE *stream);

// Moves a stream to position in its file; false with errno set.
bool seek_stream(std::FILE *stream, std::int64_t position);

// Cuts the file open on stream to its first size bytes; false with errno set.
bool cut_file_at(std::FILE *stream, std::int64_t size);

// Empties a report file opened by open_stream; false with errno set.
bool empty_report_file(std::FILE *stream);

// Removes a file by name; false with errno set.
bool remove_file(const char *path);

// Raises the number of files the process may hold open to the most it is allowed, for a walk
// that holds directories open beside the files it takes; returns the limit now.
long raise_open_file_limit();

#endif
