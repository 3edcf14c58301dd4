#include "boundary.hpp"

#include <cstdio>
#include <new>

#include "texts.hpp"

namespace tolm {
namespace {

PyObject* abort_error = nullptr;  // Created once under the GIL, never released.

// Writes a notice to the C-level stderr, where failure reports go too.
void notice(const char* text) noexcept {
  std::fprintf(stderr, "tolm: %s\n", text);
  std::fflush(stderr);
}

}  // namespace

PyObject* abort_error_type() noexcept {
  if (abort_error) return abort_error;
  PyObject* created = PyErr_NewExceptionWithDoc(texts::kAbortErrorName, texts::kAbortErrorDoc,
                                                PyExc_BaseException, nullptr);
  if (!created) {
    notice("could not create the AbortError class; it will be tried again at the next failure");
    return nullptr;
  }
  // Creating a class can run Python code and let another thread in: the first one stored wins.
  if (abort_error) {
    PyRef discarded = consuming(created);
    return abort_error;
  }
  abort_error = created;
  return abort_error;
}

void set_abort_error(std::string_view message) noexcept {
  PyObject* type = abort_error_type();
  if (!type) return;  // The failed creation's exception is set instead.
  // Sized: a message may hold NUL characters, which must not cut it short.
  PyRef text = consuming(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) {
    notice("a failure escaped the boundary: its message could not be turned into a str");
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
    PyErr_Clear();
    return fallback;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

namespace {

// The three parts of a pending exception, taken out of the interpreter.
struct Pending {
  PyRef type;
  PyRef value;
  PyRef traceback;
};

// Takes the pending exception; an AbortError resumes its failure as a KivError instead.
Pending take_pending() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Pending pending{consuming(type), consuming(value), consuming(traceback)};
  if (!pending.type) return pending;

  PyObject* abort_class = abort_error_type();
  if (!abort_class) {
    // Nothing can have raised a class that does not exist yet: the exception is an ordinary one.
    PyErr_Clear();
    return pending;
  }
  if (pending.type.get() != abort_class) return pending;

  PyObject *t = pending.type.release(), *v = pending.value.release(),
           *tb = pending.traceback.release();
  PyErr_NormalizeException(&t, &v, &tb);
  std::string message = v ? text_of(v, texts::kAbortMessageFallback) : texts::kAbortMessageFallback;
  notice("resuming an aborted call after an AbortError was fetched from Python");
  std::fputs("Python stack trace below:\n", stderr);
  std::fflush(stderr);
  PyErr_Restore(t, v, tb);
  PyErr_PrintEx(0);
  throw kiv::KivError::resumed(std::move(message));
}

constexpr const char* kNoneSet = "attempted to fetch exception but none was set";

}  // namespace

PyRef fetch_exception() {
  Pending pending = take_pending();
  if (!pending.type) return require(PyObject_CallFunction(PyExc_SystemError, "s", kNoneSet));
  PyObject *type = pending.type.release(), *value = pending.value.release(),
           *traceback = pending.traceback.release();
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = consuming(type);
  PyRef exception = consuming(value);
  PyRef owned_traceback = consuming(traceback);
  if (owned_traceback) PyException_SetTraceback(exception.get(), owned_traceback.get());
  return exception;
}

void raise_exception(PyRef exception) {
  PyRef type = owning(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
  PyRef traceback = consuming(PyException_GetTraceback(exception.get()));
  PyErr_Restore(type.release(), exception.release(), traceback.release());
  throw PythonErrorSet{};
}

PyRef new_exception(PyObject* type, std::string_view message) {
  PyRef text =
      require(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  return require(PyObject_CallOneArg(type, text.get()));
}

void raise_pending() {
  Pending pending = take_pending();
  if (!pending.type) {
    PyErr_SetString(PyExc_SystemError, kNoneSet);
  } else {
    PyErr_Restore(pending.type.release(), pending.value.release(), pending.traceback.release());
  }
  throw PythonErrorSet{};
}

namespace detail {

PyObject* fail_from_native(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const PythonErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kNoneSet);
  } catch (const kiv::KivError& error) {
    set_abort_error(error.message());
  } catch (const std::exception& error) {
    set_abort_error(error.what());
  } catch (...) {
    set_abort_error(texts::kNativeFailure);
  }
  return nullptr;
}

}  // namespace detail
}  // namespace tolm
