#include "gil.hpp"

#include <mutex>
#include <new>
#include <vector>

#include "module_state.hpp"
#include "pending_error.hpp"
#include "reference.hpp"

namespace tolm {

namespace detail {
constinit thread_local long gil_holds = 0;
}  // namespace detail

using detail::gil_holds;

bool gil_held() noexcept {
  return gil_holds > 0 && !python_off_limits();
}

void abandon_thread() noexcept {
  thread_abandoned = true;
}

void release_later(PyObject* object) noexcept {
  if (object == nullptr) return;
  ModuleState& state = module_state;
  const std::lock_guard lock(state.deferred_mutex);
  try {
    state.deferred_releases.push_back(object);
  } catch (const std::bad_alloc&) {
    return;  // No room to queue it: the object is leaked, which is safer than dropping it here.
  }
  state.releases_deferred.store(true, std::memory_order_release);
}

void work_off_pending_releases() {
  ModuleState& state = module_state;
  if (!state.releases_deferred.load(std::memory_order_acquire)) return;
  // Only a thread that may touch Python releases anything; the others leave the list as it is.
  if (python_off_limits()) return;
  // Releasing runs finalizers, which must neither see nor clear the caller's pending exception.
  PendingError kept;
  // Finalizers may queue more: the list is taken again until it stays empty.
  for (;;) {
    std::vector<PyObject*> releases;
    {
      const std::lock_guard lock(state.deferred_mutex);
      releases.swap(state.deferred_releases);
      state.releases_deferred.store(false, std::memory_order_relaxed);
    }
    if (releases.empty()) break;
    // Dropping is not noexcept: a finalizer it runs may end the thread by a forced unwind.
    for (PyObject* object : releases) consuming(object).reset();
  }
  kept.restore();
}

namespace detail {

void retake_gil(PyThreadState* saved, long holds) {
  gil_holds = holds;
  try {
    PyEval_RestoreThread(saved);
  } catch (...) {
    abandon_thread();
    throw;
  }
}

}  // namespace detail

void GilHold::ensure() {
  try {
    state_ = PyGILState_Ensure();
  } catch (...) {
    // The forced unwind of a thread that CPython ends while it waits for the GIL.
    abandon_thread();
    throw;
  }
  ensured_ = true;
  ++gil_holds;
  work_off_pending_releases();
}

void GilHold::let_go() noexcept {
  if (!thread_abandoned) PyGILState_Release(state_);
}

}  // namespace tolm
