// tessrez-tree: finding the files. With one job, one thread walks the operands and hands each file
// it finds to the job through a queue of bounded length, so the first file is taken while the walk
// goes on, in the walk's order. With more, that thread only lists each operand and reads the file
// list, and the jobs list the directories they meet themselves, taking the entries of the newest
// first: the walk goes as fast as the jobs take files.
// Every directory is read and every file opened relative to the directory that holds it, so that
// no link met inside a walk is followed, whatever changes in the tree meanwhile.
#ifndef TESSREZ_TREE_FINDER_H
#define TESSREZ_TREE_FINDER_H

#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tree/find/found_file.h"
#include "tree/rules/settings.h"
#include "tree/system/system.h"

struct finder_parts;

// The finding of one run's files: the walk, the queue of the files it found, the entries of each
// directory listed and the directories seen, and the walk the jobs share. The run owns it, and
// nothing outside it sees its parts. Its walk's thread, once left to end with the process after a
// stop, keeps what it uses alive.
class finder
{
  public:
    finder();
    ~finder();
    finder(const finder &) = delete;
    finder &operator=(const finder &) = delete;

    // Files a job has taken from the walk and not yet begun: with the walk that the jobs share, a
    // job takes a few at once, under one hold of the walk's lock. One for each job; a stop leaves
    // them untaken.
    class hand
    {
        friend class finder;
        std::deque<found_file> files;
    };

    // Walks the operands of settings in order on a thread of its own. An operand that is a
    // directory, or a link to one, is walked depth first, the entries of each directory in the
    // byte order of their names; links inside are neither followed nor taken, and only regular
    // files with a DjVu suffix are. Any other operand is handed on as a file, whatever its name.
    //
    // The paths of list, one a line (or ending in NUL bytes with --null), are then taken as
    // operands, each as soon as it is read; a failure to read it names settings' files_from. The
    // list is closed at its end, unless it is standard input. settings stay the run's until the
    // walk is over. Once only.
    void start(const tree_options &settings, std::FILE *list = nullptr,
               long open_file_limit = 1024);

    // For a resume, before start: whether an earlier run did the file at a path, as printed. A
    // walk leaves such documents out as it lists their directory, and counts them, so that the
    // files done before cost no memory.
    void leave_out_done(std::function<bool(const std::string &)> done);

    // Before start: note is told the path, as printed, of each document that the walk leaves out
    // as another shard's or as done before. It may be called from several threads at once.
    void tell_files_not_taken(std::function<void(const std::string &)> note);

    // Ends the walk where it is, for a run that is stopped: what it has not found stays
    // uncounted.
    void abandon();
    bool was_abandoned() const;

    // Waits for the next file of the walk: false when the walk is over and every file handed on.
    // Without wait, false also when the walk has no file ready now. With in_hand, the job's files
    // in hand come first, and more are taken into it.
    bool next_file(found_file &file, bool wait = true, hand *in_hand = nullptr);

    // Ends the handing on: the walk goes on only to count the files it finds.
    void stop_handing_on();

    // Waits for the walk to end.
    void finish();

    // The directories listed and gone before the walk could open them: each is handed on as a
    // failure of its own (vanished_reason), for the job to name and give its row.
    std::size_t entries_gone() const;

    // The documents that the walk left out as done by an earlier run; among the files found.
    std::size_t files_done_before() const;

    // The files (and failures) the walk has found so far, and whether it is over.
    std::size_t files_found() const;
    bool is_over() const;

    // The --exclude patterns that left out nothing in the whole run, as given.
    std::vector<std::string> excludes_that_matched_nothing() const;

  private:
    std::shared_ptr<finder_parts> parts;
};

// Whether the --exclude pattern given would leave out the file at path (as printed), whose path
// below its PATH starts at below (0 for a path not walked to): the pattern matches the file, or a
// directory it is in, as the walk and a list match them. A * matches across slashes, so that **
// (or *) stands for any depth of folders.
bool pattern_takes_file(const std::string &pattern, const std::string &path, std::size_t below);

#endif
