// Kiv values into Python objects: None, bool, str, int, float, and a new list for a vector.
#pragma once

#include <Python.h>

#include "kiv/value.hpp"
#include "reference.hpp"

namespace tolm {

// Return a new Python object for `value`. A top-level Function raises the function-conversion
// TypeError; a Function inside a vector fails the operation with a KivError, as any failure of
// an operation's value does.
PyRef value_to_python(const kiv::Value& value);

}  // namespace tolm
