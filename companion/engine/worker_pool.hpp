// Threads kept for the work of whole batches, so that a batch does not pay for starting and
// joining threads: started on first need, they wait between batches, and a batch's work is taken
// by whichever of them are free.
//
// The work handed over must share itself out: every run of it takes what is left (rows from a
// common counter, say) and returns when nothing is. The calling thread runs it too, and runs
// that no pool thread has started by the time the caller's own run returns are withdrawn, since
// the caller then did what they would have; so a batch never waits for threads that other
// batches keep busy.
//
// A process that forks gets a pool of its own in the child, where the parent's threads do not
// exist. The pool is never torn down: its threads wait, holding nothing, until the process ends.
#pragma once

#include <cstddef>
#include <functional>

namespace kivkit_engine {

// Runs `work` on up to `threads` threads at once, this one among them, and returns once every
// run started has returned. `work` must not throw; a run started on a pool thread finishes
// before this returns, so whatever `work` refers to can live on the caller's stack. Throws
// std::bad_alloc, having run nothing, when the pool has no memory to take the job.
void run_shared(std::size_t threads, const std::function<void()>& work);

// How many threads the pool has started so far (for tests).
std::size_t pool_threads() noexcept;

}  // namespace kivkit_engine
