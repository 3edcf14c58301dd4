// The module's process-wide objects: the module, its classes and the queue of deferred releases.
// Definitions CPython points into (the module definition, the method tables) stay beside their
// code, and so does state that concerns one mechanism only (the per-thread GIL count in gil.cpp,
// whether Python may still be touched in reference.hpp).
//
// The module serves exactly one Python interpreter per process (the first that imports it), so
// its state is one static object rather than per-module state. Every field is written with the
// GIL held, except the deferred releases, which any thread may queue under their own mutex.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tolm {

struct ModuleState {
  // The id of the interpreter that imported the module first; -1 until then.
  std::atomic<std::int64_t> owning_interpreter{-1};

  // Objects created once and never released, so that they stay valid for every holder until
  // the process ends. Each is set only after it was made completely.
  PyObject* module = nullptr;
  PyTypeObject* kiv_class = nullptr;
  PyTypeObject* statement_class = nullptr;
  PyTypeObject* expr_class = nullptr;
  PyObject* abort_error = nullptr;  // Created on first need.

  // References dropped on a thread that does not hold the GIL, waiting for the next entry.
  std::mutex deferred_mutex;
  std::vector<PyObject*> deferred_releases;  // Guarded by deferred_mutex.
  // Lets every entry skip the mutex while the list is empty, which is nearly always.
  std::atomic<bool> releases_deferred{false};
};

extern constinit ModuleState module_state;

}  // namespace tolm
