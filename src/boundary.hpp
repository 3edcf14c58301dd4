// The failure boundary: the one place where native failures become Python exceptions.
//
// Every entry point (module init, tp_new, tp_repr, methods, tp_dealloc) runs its body through
// call_boundary, which has exactly one catch site for each kind of failure:
// - PythonErrorSet: the Python error indicator is set already; return NULL.
// - kiv::KivError: raise AbortError with its message.
// - running out of memory (past the limit for Kiv values, or refused by the system): MemoryError
//   with a text that says which.
// - any other native exception: raise AbortError with its text, or a generic text.
// AbortError derives from BaseException directly. When one comes back out of Python code that
// the module called (a nested run inside a bound function), the fetch rule (behind
// fetch_exception, raise_pending and drop_ordinary_error) turns it back into the same failure, so
// it reaches the outermost caller with its message unchanged.
#pragma once

#include <Python.h>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "gil.hpp"
#include "kiv/error.hpp"
#include "reference.hpp"

namespace tolm {

// The AbortError class, created on first need; NULL with an exception set if it cannot be
// made (it is tried again at the next need).
PyObject* abort_error_type();

// Sets AbortError(message) as the current exception.
void set_abort_error(std::string_view message);

// Takes the pending exception out of the interpreter by the module's one rule: an AbortError
// resumes its failure (a notice and its traceback go to stderr, then KivError without a
// report); no exception at all is a SystemError; anything else is returned, normalised, with its
// traceback attached, and the indicator cleared.
PyRef fetch_exception();

// Lets go of the pending exception where the caller has a fixed answer for what failed (a
// stand-in text, "not a numpy boolean"), but only of an ordinary one, an Exception: an AbortError
// still resumes its failure, and a KeyboardInterrupt or SystemExit still ends the operation
// (PythonErrorSet), since swallowing them would hide a Ctrl-C or an exit request.
void drop_ordinary_error();

// Sets `exception` (an exception object, with its traceback) as the current exception and throws
// PythonErrorSet.
[[noreturn]] void raise_exception(PyRef exception);

// Return a new exception object: `type(message)`.
PyRef new_exception(PyObject* type, std::string_view message);

// Return str(object) as UTF-8, or `fallback` when that fails (the failure is cleared).
std::string text_of(PyObject* object, const char* fallback);

// Runs the pending signal handlers (only the main thread has any); one that raises, Ctrl-C's
// KeyboardInterrupt for one, ends the current operation with its exception. The periodic check
// of every Kiv run, so that a long run can be interrupted.
void check_signals();

// Raises RecursionError when this thread's native stack is nearly exhausted. Conversions of
// Python objects recurse through user code (__iter__ may call the same constructor again), and
// a constructor's depth failure is a RecursionError, never a Kiv failure.
void check_native_stack();

namespace detail {
// Turns a failure caught by call_boundary into the current Python exception; returns NULL.
PyObject* fail_from_native(std::exception_ptr failure);
}  // namespace detail

// Runs an entry point's body and returns its result (a new reference) to CPython, or NULL with
// an exception set. `body` returns a PyRef, or nothing for deallocation. Releases that the body
// left waiting (functions the core let go of) are worked off before it returns.
//
// The one thing that passes through is the forced unwind of a thread that CPython ends (a daemon
// thread at shutdown): it must be rethrown untouched, so this is not noexcept, and the thread is
// marked so that no frame it unwinds through afterwards touches Python.
template <class Body>
auto call_boundary(Body&& body) {
  const EntryHold hold;
  if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
    try {
      body();
      if (detail::releases_waiting()) [[unlikely]]
        work_off_pending_releases();
    } catch (...) {
      if (foreign_exception_in_flight()) {
        abandon_thread();
        throw;
      }
      // Deallocation has no result: a failure there is reported as unraisable.
      detail::fail_from_native(std::current_exception());
      PyErr_WriteUnraisable(nullptr);
    }
  } else {
    try {
      PyRef result = body();
      if (detail::releases_waiting()) [[unlikely]]
        work_off_pending_releases();
      return result.release();
    } catch (...) {
      if (foreign_exception_in_flight()) {
        abandon_thread();
        throw;
      }
      return detail::fail_from_native(std::current_exception());
    }
  }
}

}  // namespace tolm
