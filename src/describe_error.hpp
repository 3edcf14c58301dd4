// Describing a Python exception as text, for the message of a KivError that it caused.
#pragma once

#include <Python.h>

#include <string>

namespace tolm {

// Return "PythonError { type: <repr of its class>, value: <repr>, traceback: <quoted text> }",
// or "traceback: none" when it has none. Takes the GIL itself; a failed repr() becomes
// "<repr() failed>"; an unformattable traceback becomes "unformattable <its repr>", and its
// error goes to sys.unraisablehook.
std::string describe_error(PyObject* exception);

}  // namespace tolm
