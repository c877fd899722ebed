// tessrez-tree: a lock for holds of a few instructions (an append to a string), which waits on the
// processor rather than in the system: with many jobs, a mutex's hand-overs cost more than such
// holds do.
#ifndef TESSREZ_TREE_SPIN_LOCK_H
#define TESSREZ_TREE_SPIN_LOCK_H

#include <atomic>
#include <thread>

class spin_lock
{
  public:
    void lock()
    {
        while (held.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
    }
    void unlock() { held.clear(std::memory_order_release); }

  private:
    std::atomic_flag held = ATOMIC_FLAG_INIT;
};

#endif
