// tessrez-tree: the one writer of the report's rows and of the journal's records. Text that jobs
// hand in while another job writes waits here and goes in the next write, whole and in the order
// handed in, so that many jobs do not queue on the file one write each. Every hold of its lock is
// as short as an append to a string, so it is waited for on the processor, not in the system.
#ifndef TESSREZ_TREE_BATCHED_WRITER_H
#define TESSREZ_TREE_BATCHED_WRITER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "tree/system/spin_lock.h"

class batched_writer
{
  public:
    // put writes one batch to its file whole: false, with errno set, when the file refused it.
    explicit batched_writer(std::function<bool(const std::string &)> writes)
        : put(std::move(writes))
    {
    }

    // Hands text in: its ticket, which wait_for waits on; 0, with errno set, when an earlier
    // write was refused, as no text is written after one.
    std::uint64_t hand_in(const std::string &text);

    // Writes what waits, unless another job is writing now: then that job writes it. With
    // until_none_waits, the text handed in during each write goes in a further one, so that
    // nothing is left waiting once this returns or another job writes.
    void write_waiting(bool until_none_waits);

    // Waits until the text of ticket is written, writing what waits when no other job is: false,
    // with errno set, when it was refused.
    bool wait_for(std::uint64_t ticket);

    // Whether a write was refused, and its error.
    bool refused() const { return was_refused; }
    int error() const { return refusal_error; }

  private:
    std::function<bool(const std::string &)> put;
    spin_lock waiting_lock; // over waiting, handed_in and being_written
    std::string waiting;
    std::uint64_t handed_in = 0;
    bool being_written = false;
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> was_refused{false};
    std::atomic<int> refusal_error{0};
};

#endif
