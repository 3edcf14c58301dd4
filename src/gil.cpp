#include "gil.hpp"

#include "reference.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tolm {
namespace {

thread_local long gil_holds = 0;

std::mutex pending_mutex;
std::vector<PyObject*> pending_releases;  // Guarded by pending_mutex.
// Lets every entry skip the mutex while the list is empty, which is nearly always.
std::atomic<bool> releases_pending{false};

}  // namespace

bool gil_held() noexcept {
  return gil_holds > 0;
}

void release_when_safe(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (gil_held()) {
    consuming(object).reset();
    return;
  }
  const std::lock_guard lock(pending_mutex);
  try {
    pending_releases.push_back(object);
  } catch (const std::bad_alloc&) {
    return;  // No room to queue it: the object is leaked, which is safer than dropping it here.
  }
  releases_pending.store(true, std::memory_order_release);
}

void work_off_pending_releases() noexcept {
  if (!releases_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> releases;
  {
    const std::lock_guard lock(pending_mutex);
    releases.swap(pending_releases);
    releases_pending.store(false, std::memory_order_relaxed);
  }
  // Releasing runs finalizers, which must neither see nor clear the caller's pending exception.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  for (PyObject* object : releases) consuming(object).reset();
  PyErr_Restore(type, value, traceback);
}

EntryHold::EntryHold() noexcept : holds_(gil_holds) {
  ++holds_;
  work_off_pending_releases();
}

EntryHold::~EntryHold() {
  --holds_;
}

GilHold::GilHold() noexcept {
  if (gil_holds == 0) {
    state_ = PyGILState_Ensure();
    ensured_ = true;
  }
  ++gil_holds;
  if (ensured_) work_off_pending_releases();
}

GilHold::~GilHold() {
  --gil_holds;
  if (ensured_) PyGILState_Release(state_);
}

}  // namespace tolm
