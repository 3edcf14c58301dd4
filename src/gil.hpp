// GIL bookkeeping shared by every entry point and every callback into Python.
//
// Each thread counts the GIL holds the module knows of. Entry points are called by CPython with
// the GIL held and only raise the count; code that may run on any thread (a Kiv function called
// from another thread) takes the GIL through GilHold, which only calls PyGILState_Ensure when the
// count is zero.
//
// A Python function bound into Kiv is released by the core, on any thread, from destructors that
// cannot let an exception (or the forced unwind by which CPython ends a daemon thread at exit)
// pass. So its reference is never dropped there: it waits in a process-wide list that the module
// works off at its next safe point, a frame that any unwind may leave: the start and the end of
// every entry, and every GIL taking.
#pragma once

#include <Python.h>

#include <exception>
#include <utility>

#include "module_state.hpp"

namespace tolm {

// True when this thread holds the GIL through the module.
bool gil_held() noexcept;

// Marks this thread as ended by CPython while it waited for the GIL (see thread_abandoned).
void abandon_thread() noexcept;

// Queues a strong reference to be dropped at the module's next safe point. Takes no GIL and runs
// no Python code, so any destructor may call it.
void release_later(PyObject* object) noexcept;

// Releases every queued reference, including those its finalizers queue. Requires the GIL; keeps
// a pending exception intact. Runs Python code, so it may be where CPython ends the thread.
void work_off_pending_releases();

namespace detail {
// The GIL holds this thread has through the module. Initial-exec: read on every entry.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local long gil_holds;
// Whether releases wait in the queue. Nearly never: checked without taking its mutex.
inline bool releases_waiting() noexcept {
  return module_state.releases_deferred.load(std::memory_order_acquire);
}
// Takes the GIL back after without_gil let it go, with the thread's count as it was. May be
// where CPython ends the thread, by a forced unwind: the thread is marked abandoned first.
void retake_gil(PyThreadState* saved, long holds);
}  // namespace detail

// True in a catch handler whose exception is no C++ one: the forced unwind by which CPython ends
// a thread (or another language's exception), which must go on untouched. The C++ runtime has no
// handle to give for such an exception. Tested this way rather than by catching
// abi::__forced_unwind, whose handler binds a reference to no object.
inline bool foreign_exception_in_flight() noexcept {
  return !std::current_exception();
}

// Raises this thread's count for the lifetime of an entry point (the GIL is held already).
class EntryHold {
 public:
  // Works off the releases waiting, which may run Python code: not noexcept.
  EntryHold() : holds_(detail::gil_holds) {
    ++holds_;
    if (detail::releases_waiting()) [[unlikely]]
      work_off_pending_releases();
  }
  ~EntryHold() { --holds_; }
  EntryHold(const EntryHold&) = delete;
  EntryHold& operator=(const EntryHold&) = delete;

 private:
  long& holds_;  // This thread's count, looked up once per entry.
};

// Takes the GIL re-entrantly for a scope: only the count changes when this thread holds it.
class GilHold {
 public:
  // May be where CPython ends the thread, by a forced unwind: not noexcept. Inline: a thread
  // that holds the GIL through the module already (every call from a running program) only
  // counts one more hold.
  GilHold() {
    if (detail::gil_holds == 0) [[unlikely]] {
      ensure();
      return;
    }
    ++detail::gil_holds;
  }
  ~GilHold() {
    --detail::gil_holds;
    if (ensured_) [[unlikely]]
      let_go();
  }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  // Takes the GIL for a thread that does not hold it, and counts the hold.
  void ensure();
  void let_go() noexcept;

  bool ensured_ = false;
  PyGILState_STATE state_{};
};

// Runs `work`, which must touch no Python object, with the GIL let go, and takes it back after.
// The GIL is taken back outside of any destructor: CPython may end the thread right there (a
// daemon thread while the interpreter ends), by a forced unwind that must leave through frames
// that let it, never through a noexcept one. While the GIL is let go this thread counts no hold,
// so that whatever `work` drops waits for a safe point instead of being dropped here. A failure
// of `work` is rethrown once the GIL is held again.
template <class Work>
void without_gil(Work&& work) {
  const long holds = detail::gil_holds;
  PyThreadState* saved = PyEval_SaveThread();
  detail::gil_holds = 0;
  std::exception_ptr failed;
  try {
    std::forward<Work>(work)();
  } catch (...) {
    if (foreign_exception_in_flight()) {  // nothing here is ours to give back
      abandon_thread();
      throw;
    }
    failed = std::current_exception();
  }
  detail::retake_gil(saved, holds);
  if (failed) std::rethrow_exception(failed);
}

}  // namespace tolm
