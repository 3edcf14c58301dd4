// Describing a Python exception as text, for the message of a KivError that it caused.
#pragma once

#include <Python.h>

#include <string>

namespace tolm {

// Return "PythonError { type: <repr of its class>, value: <repr>, traceback: <quoted text> }",
// or "traceback: none" when it has none. Takes the GIL itself; a repr() or a traceback that
// cannot be formatted gets a fixed stand-in text.
std::string describe_error(PyObject* exception);

}  // namespace tolm
