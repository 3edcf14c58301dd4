// PendingError: the Python error indicator, taken out of the interpreter and owned.
//
// CPython keeps a raised exception as three loose references (type, value, traceback) that
// PyErr_Fetch hands out and PyErr_Restore takes back. Moved by hand, they leak on every path
// that throws in between (a text that cannot be allocated, say). Here they live in one object:
// - constructing it fetches the pending exception, leaving the indicator clear;
// - normalize() makes the value an instance of its class, on demand (CPython may defer it);
// - restore() puts the exception back as the current one, and take() turns it into one
//   exception object carrying its traceback; either leaves the PendingError empty;
// - on every other path the destructor drops the three references.
// This is the module's only use of PyErr_Fetch, PyErr_Restore and PyErr_NormalizeException.
// Every use requires the GIL.
#pragma once

#include <Python.h>

#include "reference.hpp"

namespace tolm {

class PendingError {
 public:
  // Fetches the pending exception, if any.
  PendingError() noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    type_ = consuming(type);
    value_ = consuming(value);
    traceback_ = consuming(traceback);
  }

  // Holds `exception` (an exception object) with the traceback it carries, ready to restore.
  static PendingError of(PyRef exception) noexcept {
    PendingError pending(Empty{});
    pending.type_ = owning(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
    pending.traceback_ = consuming(PyException_GetTraceback(exception.get()));
    pending.value_ = std::move(exception);
    return pending;
  }

  PendingError(PendingError&&) noexcept = default;
  PendingError& operator=(PendingError&&) = default;

  // True when an exception was pending.
  explicit operator bool() const noexcept { return static_cast<bool>(type_); }

  // The exception's class (borrowed), or NULL when none was pending.
  PyObject* type() const noexcept { return type_.get(); }

  // Its traceback (borrowed), or NULL.
  PyObject* traceback() const noexcept { return traceback_.get(); }

  // The exception object, normalised (borrowed).
  PyObject* value() {
    normalize();
    return value_.get();
  }

  // Runs the exception class's constructor, which is Python code: not noexcept.
  void normalize() {
    if (!type_) return;
    PyObject *type = type_.release(), *value = value_.release(), *traceback = traceback_.release();
    PyErr_NormalizeException(&type, &value, &traceback);
    type_ = consuming(type);
    value_ = consuming(value);
    traceback_ = consuming(traceback);
  }

  // Makes the exception the current one again.
  void restore() noexcept {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  }

  // Return the exception object, normalised, with its traceback attached.
  PyRef take() {
    normalize();
    if (traceback_ && value_) PyException_SetTraceback(value_.get(), traceback_.get());
    type_.reset();
    traceback_.reset();
    return std::move(value_);
  }

 private:
  struct Empty {};
  explicit PendingError(Empty) noexcept {}

  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

}  // namespace tolm
