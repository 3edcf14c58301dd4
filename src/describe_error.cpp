/*
 * Renders a Python exception as text or prints it to stderr. For the text, CPython prints the
 * traceback into an in-memory io.StringIO, whose contents are then quoted between the reprs and
 * the closing brace. Both paths check for stack room before CPython formats a traceback.
 */
#include "describe_error.hpp"

#include <cstdio>

#include "boundary.hpp"
#include "gil.hpp"
#include "kiv/limits.hpp"
#include "kiv/text.hpp"
#include "texts.hpp"

namespace tolm {
namespace {

// The repr() of an object as UTF-8, or a fixed text when repr() fails.
std::string repr_text(PyObject* object) {
  PyRef repr = consuming(PyObject_Repr(object));
  if (!repr) {
    drop_ordinary_error();
    return texts::kReprFailed;
  }
  return text_of(repr.get(), texts::kReprFailed);
}

// The traceback field of describe_error: quoted text, or "unformattable <repr>".
std::string traceback_field(PyObject* traceback) {
  kiv::ensure_stack_room(kTracebackFormattingStack);
  PyRef io = consuming(PyImport_ImportModule("io"));
  PyRef buffer = io ? consuming(PyObject_CallMethod(io.get(), "StringIO", nullptr)) : PyRef();
  PyRef text;
  // A failed step leaves its exception pending and skips the later ones, so the null check on utf8
  // handles them all.
  if (buffer && PyTraceBack_Print(traceback, buffer.get()) == 0) {
    text = consuming(PyObject_CallMethod(buffer.get(), "getvalue", nullptr));
  }
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (!utf8) {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
    // Reports and clears the pending error, so that the repr() below starts with none set.
    PyErr_WriteUnraisable(traceback);
    return "unformattable <" + repr_text(traceback) + ">";
  }
  std::string field;
  kiv::append_quoted(std::string_view(utf8, static_cast<std::size_t>(size)), field);
  return field;
}

}  // namespace

std::string describe_error(PyObject* exception) {
  const GilHold gil;
  std::string out = "PythonError { type: ";
  out += repr_text(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
  out += ", value: ";
  out += repr_text(exception);
  out += ", traceback: ";
  // Null here means no traceback, not a failure, so no error needs dropping.
  PyRef traceback = consuming(PyException_GetTraceback(exception));
  out += traceback ? traceback_field(traceback.get()) : "none";
  out += " }";
  return out;
}

void display_error(PyObject* type, PyObject* value, PyObject* traceback) {
  // Only asks for room, where traceback_field insists on it: a short stack costs the traceback but
  // throws nothing.
  if (!kiv::stack_room_for(kTracebackFormattingStack)) {
    std::fputs(texts::kTracebackNotShown, stderr);
    std::fflush(stderr);
    return;
  }
  PyErr_Display(type, value, traceback);
}

}  // namespace tolm
