// PyRef: an owned reference to a Python object.
//
// Ownership rules of the module:
// - A PyRef owns exactly one strong reference, or nothing. It is move-only and has no implicit
//   conversion to PyObject*: `get()` lends the object, `release()` hands the reference back to
//   CPython (the return value of an entry point, a slot of a list being filled).
// - It is built by a named constructor that says what happens to the count at the call site:
//   `consuming(p)` takes over a new reference that a CPython call returned ("steals"),
//   `owning(p)` takes a new reference to a borrowed object (increments).
// - `require(p)` checks a CPython result: NULL means the call failed, and the pending exception
//   is taken up at once by raise_pending() (boundary.cpp): normally it stays set and travels as a
//   PythonErrorSet exception, which call_boundary turns back into NULL.
// - Dropping a reference can run any Python code (a finalizer), and CPython may end a daemon
//   thread inside it by a forced unwind when the interpreter shuts down. So dropping is never
//   declared noexcept: the unwind must be free to leave through it.
// - A thread that CPython ends by force (a daemon thread that wants the GIL back while the
//   interpreter shuts down) unwinds without the GIL, while the interpreter is being torn down:
//   its references are left alone instead of dropped. Such a thread is any thread but the one
//   ending the interpreter, once the interpreter says it is ending (python_off_limits()).
// No Py_INCREF / Py_DECREF appears anywhere else in the module.
#pragma once

#include <Python.h>

#include <pthread.h>

#include <atomic>
#include <utility>

namespace tolm {

// Thrown when the Python error indicator is set and the current operation ends with it.
struct PythonErrorSet {};

// True on a thread that CPython is ending by force: it no longer holds the GIL, and never will.
// Read by every destructor of a reference, so it lives in the static TLS block (one load).
[[gnu::tls_model("initial-exec")]] inline constinit thread_local bool thread_abandoned = false;

namespace detail {
// Set (by an exit function the module registers) when the interpreter starts to end, before it
// ends its daemon threads; `ending_thread` is the thread that ends it, written before the flag.
inline constinit std::atomic<bool> interpreter_ending{false};
inline constinit pthread_t ending_thread{};
}  // namespace detail

// Records that the interpreter is ending, on the thread that ends it.
inline void mark_interpreter_ending() noexcept {
  detail::ending_thread = pthread_self();
  detail::interpreter_ending.store(true, std::memory_order_release);
}

// True when this thread must not touch any Python object: CPython is ending it by force, or the
// interpreter is ending and this is not the thread that ends it. Such a thread may be unwinding
// through the module while the interpreter it would touch is being freed; what it holds is left
// for the process's end to reclaim.
inline bool python_off_limits() noexcept {
  if (thread_abandoned) [[unlikely]]
    return true;
  if (detail::interpreter_ending.load(std::memory_order_acquire)) [[unlikely]]
    return pthread_equal(detail::ending_thread, pthread_self()) == 0;
  return false;
}

class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // Drops what it held, which may run a finalizer: not noexcept (see above).
  PyRef& operator=(PyRef other) noexcept(false) {
    std::swap(object_, other.object_);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  ~PyRef() noexcept(false) {
    if (object_ && !python_off_limits()) Py_DECREF(object_);
  }

  // Takes over a new reference (which may be NULL).
  static PyRef consuming(PyObject* object) noexcept { return PyRef(object); }
  // Takes a new reference to a borrowed object (which may be NULL).
  static PyRef owning(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept(false) { PyRef().swap(*this); }
  void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

inline PyRef consuming(PyObject* object) noexcept {
  return PyRef::consuming(object);
}
inline PyRef owning(PyObject* object) noexcept {
  return PyRef::owning(object);
}

// Ends the current operation after a CPython call reported failure. The pending exception stays
// set and travels as PythonErrorSet; an AbortError resumes its failure as a KivError instead;
// no pending exception at all becomes a SystemError.
[[noreturn]] void raise_pending();

// Return the new reference `object`, or end the operation by raise_pending()'s rule when the
// CPython call that made it failed (NULL: its exception is already set): PythonErrorSet, or a
// resumed KivError for an AbortError.
inline PyRef require(PyObject* object) {
  if (object == nullptr) raise_pending();
  return consuming(object);
}

// Throws PythonErrorSet when a CPython call returning a status reported failure.
inline void require_status(int status) {
  if (status < 0) raise_pending();
}

}  // namespace tolm
