// Python objects into Kiv values and identifiers, with the texts of every refusal.
//
// A PyValue is the Python-side image of a Kiv value: Null, Boolean, String, I64, F64 or Vector,
// never a Function. We build it directly as an immutable core value, with no intermediate form,
// so a PyValue, like any core value, holds no Python reference and can outlive the GIL hold
// that made it.
//
// Extraction tries the variants in a fixed order (Null, Boolean, String, I64, F64, Vector for
// values; U, S for identifiers) and the first that accepts the object wins. When none does, the
// caller gets one TypeError that lists every variant's failure. Those texts are built only then:
// the success path of an int builds no error at all.
//
// Some failures never become part of such a text and travel as C++ exceptions instead: the
// nesting guards' own RecursionError (PythonErrorSet), the native stack check (a KivError), an
// AbortError that user code let escape (KivError, resumed), a failure to build the refusal
// objects themselves (PythonErrorSet), and std::bad_alloc.
#pragma once

#include <Python.h>

#include <optional>

#include "kiv/identifier.hpp"
#include "kiv/slot_cache.hpp"
#include "kiv/value.hpp"
#include "reference.hpp"

namespace tolm {

using PyValue = kiv::Value;
using PyIdentifier = kiv::Identifier;

// The outcome of an extraction: the value, or the enumeration TypeError (an exception object).
template <class T>
struct Extracted {
  std::optional<T> value;
  PyRef error;
};

// How deep a conversion may nest: tolm's conversions count every level of a sequence against
// Python's own recursion limit too (Py_EnterRecursiveCall), as its callers expect; kivkit's
// engine takes any value up to the height bound, however close to Python's limit its caller is.
// Both check the native stack at every level.
enum class Nesting { CountedByPython, HeightOnly };

// What stands for a missing value besides None: nothing else (tolm's values), or pandas' own
// markers too, pd.NA and pd.NaT, which kivkit's inputs read as null, as pandas means them. The
// markers are looked for only once every variant has refused the object, so that no other value
// pays for them.
enum class Missing { NoneOnly, PandasMarkers };

Extracted<PyValue> py_value_from_python(PyObject* object,
                                        Nesting nesting = Nesting::CountedByPython,
                                        Missing missing = Missing::NoneOnly);

// The common exact types (None, bool, float, an int that fits), answered at once, or nothing.
// Every variant before theirs refuses them without running any code, so this gives the same
// result as the full trial. Inline: every value conversion tries it first.
inline std::optional<PyValue> plain_scalar(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyLong_Type) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (!overflow) return kiv::Value::integer(n);
    return std::nullopt;
  }
  if (type == &PyFloat_Type) return kiv::Value::floating(PyFloat_AS_DOUBLE(object));
  if (object == Py_None) return kiv::Value::null();
  if (type == &PyBool_Type) return kiv::Value::boolean(object == Py_True);
  return std::nullopt;
}
Extracted<PyIdentifier> py_identifier_from_python(PyObject* object);

// The same, with the TypeError set as the current exception and thrown as PythonErrorSet.
kiv::Value value_from_python(PyObject* object);
kiv::Value value_from_python_nested(PyObject* object, Nesting nesting);
kiv::Identifier identifier_from_python(PyObject* object);

// A variable's name, with the place where a lookup by it may remember the variable for the next
// lookup by the same name (null when there is none): for Kiv.get, which has no node of its own.
struct VariableName {
  kiv::Identifier ident;
  const kiv::SlotCache* slot;
};
VariableName variable_name_from_python(PyObject* object);

}  // namespace tolm
