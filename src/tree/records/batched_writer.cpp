/*
 * Gathers text from many threads into batches: each hand-in takes a ticket, one thread at a time
 * writes what waits with the lock released, and waiters watch written reach their ticket.
 */
#include "tree/records/batched_writer.h"

#include <cerrno>
#include <mutex>
#include <thread>

std::uint64_t batched_writer::hand_in(const std::string &text)
{
    const std::lock_guard<spin_lock> hold(waiting_lock);
    if (was_refused) {
        errno = refusal_error;
        return 0;
    }
    waiting += text;
    return ++handed_in;
}

void batched_writer::write_waiting(bool until_none_waits)
{
    std::unique_lock<spin_lock> hold(waiting_lock);
    if (being_written)
        return;
    being_written = true;
    do {
        if (waiting.empty() || was_refused)
            break;
        std::string batch;
        batch.swap(waiting);
        // Read under the same hold as the swap, so it is the batch's last ticket: with 4 to 6
        // waiting, written becomes 6 and frees all three.
        const std::uint64_t through = handed_in;
        hold.unlock();
        const bool put_whole = put(batch);
        const int error = errno;
        hold.lock();
        if (put_whole) {
            written = through;
        } else {
            // Set before the flag, so a thread that sees the flag finds the error.
            refusal_error = error;
            was_refused = true;
            waiting.clear();
        }
    } while (until_none_waits);
    being_written = false;
}

bool batched_writer::wait_for(std::uint64_t ticket)
{
    while (written < ticket) {
        if (was_refused) {
            errno = refusal_error;
            return false;
        }
        // One batch at most, so that this job rechecks its own ticket before writing more.
        write_waiting(false);
        // a write takes a few microseconds: looked for a while before the processor is given up
        int look = 0;
        while (look < 1000 && written < ticket && !was_refused)
            ++look;
        if (written < ticket && !was_refused)
            std::this_thread::yield();
    }
    return true;
}
