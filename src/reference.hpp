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
// - A thread that CPython ends by force (a daemon thread that wants the GIL back while the
//   interpreter shuts down) unwinds without the GIL: once marked abandoned, its references are
//   left alone instead of dropped.
// No Py_INCREF / Py_DECREF appears anywhere else in the module.
#pragma once

#include <Python.h>

#include <utility>

namespace tolm {

// Thrown when the Python error indicator is set and the current operation ends with it.
struct PythonErrorSet {};

// True on a thread that CPython is ending by force: it no longer holds the GIL, and never will.
// Read by every destructor of a reference, so it lives in the static TLS block (one load).
[[gnu::tls_model("initial-exec")]] inline constinit thread_local bool thread_abandoned = false;

class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  ~PyRef() {
    if (object_ && !thread_abandoned) Py_DECREF(object_);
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
  void reset() noexcept { PyRef().swap(*this); }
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
