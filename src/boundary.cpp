#include "boundary.hpp"

#include <cstdio>
#include <new>
#include <utility>

#include "describe_error.hpp"
#include "kiv/limits.hpp"
#include "kiv/memory.hpp"
#include "module_state.hpp"
#include "pending_error.hpp"
#include "texts.hpp"

namespace tolm {
namespace {

// Writes a notice to the C-level stderr, where failure reports go too. Without formatting: the
// formatted functions put a buffer of kilobytes on the stack for an unbuffered stream, and a
// notice may be written where a deep recursion left little stack.
void notice(const char* text) noexcept {
  std::fputs("tolm: ", stderr);
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

PyObject* abort_error_type() {
  PyObject*& stored = module_state.abort_error;
  if (stored) return stored;
  PyObject* created = PyErr_NewExceptionWithDoc(texts::kAbortErrorName, texts::kAbortErrorDoc,
                                                PyExc_BaseException, nullptr);
  if (!created) {
    notice(texts::kAbortErrorNotCreated);
    return nullptr;
  }
  // Creating a class can run Python code and let another thread in: the first one stored wins.
  if (stored) {
    PyRef discarded = consuming(created);
    return stored;
  }
  stored = created;
  return stored;
}

void set_abort_error(std::string_view message) {
  PyObject* type = abort_error_type();
  if (!type) return;  // The failed creation's exception is set instead.
  // Sized: a message may hold NUL characters, which must not cut it short.
  PyRef text = consuming(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) {
    notice(texts::kUnconvertibleFailure);
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return;
  }
  PyErr_SetObject(type, text.get());
}

std::string text_of(PyObject* object, const char* fallback) {
  PyRef text = consuming(PyObject_Str(object));
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (!utf8) {
    drop_ordinary_error();
    return fallback;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

namespace {

// Takes the pending exception; an AbortError resumes its failure as a KivError instead.
PendingError take_pending() {
  PendingError pending;
  if (!pending) return pending;

  PyObject* abort_class = abort_error_type();
  if (!abort_class) {
    // Nothing can have raised a class that does not exist yet: the exception is an ordinary one.
    // What failed is the class's creation, which its notice has told.
    const PendingError creation_failure;
    return pending;
  }
  if (pending.type() != abort_class) return pending;

  PyObject* value = pending.value();
  std::string message =
      value ? text_of(value, texts::kAbortMessageFallback) : texts::kAbortMessageFallback;
  notice(texts::kResumingAbort);
  std::fputs(texts::kStackTraceBelow, stderr);
  std::fflush(stderr);
  display_error(pending.type(), value, pending.traceback());
  throw kiv::KivError::resumed(std::move(message));
}

}  // namespace

PyRef fetch_exception() {
  PendingError pending = take_pending();
  if (!pending) return require(PyObject_CallFunction(PyExc_SystemError, "s", texts::kNoneSet));
  return pending.take();
}

void raise_exception(PyRef exception) {
  PendingError::of(std::move(exception)).restore();
  throw PythonErrorSet{};
}

PyRef new_exception(PyObject* type, std::string_view message) {
  PyRef text =
      require(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  return require(PyObject_CallOneArg(type, text.get()));
}

void raise_pending() {
  PendingError pending = take_pending();
  if (!pending) {
    PyErr_SetString(PyExc_SystemError, texts::kNoneSet);
  } else {
    pending.restore();
  }
  throw PythonErrorSet{};
}

void drop_ordinary_error() {
  if (!PyErr_Occurred()) return;
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    const PendingError dropped;
    return;
  }
  raise_pending();
}

void check_signals() {
  if (PyErr_CheckSignals() < 0) throw PythonErrorSet{};
}

void check_native_stack() {
  if (kiv::stack_headroom_left()) return;
  PyErr_SetString(PyExc_RecursionError, texts::kNativeStackExhausted);
  throw PythonErrorSet{};
}

namespace detail {

PyObject* fail_from_native(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const PythonErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, texts::kNoneSet);
  } catch (const kiv::KivError& error) {
    set_abort_error(error.message());
  } catch (const kiv::MemoryLimitExceeded& error) {
    PyErr_SetString(PyExc_MemoryError, error.what());
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, texts::kOutOfMemory);
  } catch (const std::exception& error) {
    set_abort_error(error.what());
  } catch (...) {
    set_abort_error(texts::kNativeFailure);
  }
  return nullptr;
}

}  // namespace detail
}  // namespace tolm
