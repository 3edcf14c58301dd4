#include "host_function.hpp"

#include "gil.hpp"
#include "program_object.hpp"

#include <optional>
#include <string>

namespace kivkit_engine {
namespace {

// Initial-exec: every evaluation sets it and puts it back.
[[gnu::tls_model("initial-exec")]] constinit thread_local RunControl* active_run = nullptr;

// The engine's answer to a host call: counted against the run on this thread, if any, and a
// failure kept whole as HostFailed, but for a Ctrl-C or an exit request, which ends the whole
// operation as itself.
struct KeepForKivkit {
  const std::string& host;
  RunControl* run;

  void before_call() const {
    if (run) run->before_host_call();
  }
  void after_call() const {
    if (run) run->after_host_call();
  }
  // As an input is: a result nested deep converts however close to Python's recursion limit the
  // caller is.
  tolm::Extracted<tolm::PyValue> convert(PyObject* result) const { return input_value(result); }
  void checked(kiv::Value& value) const {
    if (!run) return;
    try {
      run->check_host_result(value);
    } catch (LimitReached& limit) {
      limit.host = host;
      throw;
    }
  }
  [[noreturn]] void raised(tolm::PyRef exception) const {
    if (tolm::ends_the_operation(exception.get())) tolm::raise_exception(std::move(exception));
    // Normalised, with its traceback, for kivkit to raise as the cause of its own error.
    throw HostFailed(HostFailed::Kind::Raised, host, std::move(exception), {});
  }
  [[noreturn]] void unconvertible(std::string message, tolm::PyRef cause) const {
    throw HostFailed(HostFailed::Kind::Unconvertible, host, std::move(cause), std::move(message));
  }
};

}  // namespace

ActiveRun::ActiveRun(RunControl& control) noexcept : previous_(active_run) {
  active_run = &control;
}

ActiveRun::~ActiveRun() {
  active_run = previous_;
}

RunControl* ActiveRun::current() noexcept {
  return active_run;
}

void HostFunction::debug(std::string& out) const {
  out += "HostFunction { host: ";
  out += host_;
  out += " }";
}

kiv::Value HostFunction::call(kiv::Value argument) const {
  return tolm::call_host(callable_.get(), std::move(argument), KeepForKivkit{host_, active_run});
}

void LookupFunction::debug(std::string& out) const {
  out += "LookupFunction { host: ";
  out += host_;
  out += " }";
}

kiv::Value LookupFunction::call(kiv::Value argument) const {
  if (const std::optional<LookupKey> key = key_of(argument)) {
    if (const kiv::Value* found = table_->find(*key)) {
      RunControl* run = active_run;
      kiv::Value value = *found;
      if (run) {
        run->before_host_call();
        run->after_host_call();
        KeepForKivkit{host_, run}.checked(value);
      }
      return value;
    }
  }
  // A key the mapping does not hold: its own call raises what it raises.
  if (!tolm::gil_held()) throw NeedsPython{};
  return python_.call(std::move(argument));
}

namespace {

using tolm::PyRef;
using tolm::require;

// A mapping's key in its one form, or nothing for a key no Kiv value can equal; false when the
// key's type compares in its own way, so that the mapping must be asked itself.
bool key_from_python(PyObject* key, std::optional<LookupKey>& out) {
  out.reset();
  if (key == Py_None) {
    out = LookupKey::null();
  } else if (PyBool_Check(key)) {
    out = LookupKey::integer(key == Py_True ? 1 : 0);
  } else if (PyLong_CheckExact(key)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(key, &overflow);
    if (n == -1 && PyErr_Occurred()) throw tolm::PythonErrorSet{};
    if (overflow == 0) {
      out = LookupKey::integer(n);
    } else {
      // Past int64: only a float can equal it, and only one that is exactly it.
      const double x = PyLong_AsDouble(key);
      if (x == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw tolm::PythonErrorSet{};
        PyErr_Clear();
        return true;
      }
      PyRef back = require(PyLong_FromDouble(x));
      const int same = PyObject_RichCompareBool(back.get(), key, Py_EQ);
      tolm::require_status(same);
      if (same == 1) out = LookupKey::number(x);
    }
  } else if (PyFloat_CheckExact(key)) {
    out = LookupKey::number(PyFloat_AS_DOUBLE(key));
  } else if (PyUnicode_CheckExact(key)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) {
      // A lone surrogate: no Kiv text holds one.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw tolm::PythonErrorSet{};
      PyErr_Clear();
      return true;
    }
    out = LookupKey::of_text(std::string(text, static_cast<std::size_t>(size)));
  } else if (PyTuple_CheckExact(key) || PyBytes_CheckExact(key) || PyFrozenSet_CheckExact(key)) {
    // Built-in keys that no value a Kiv value becomes (None, a bool, a number, a text, a list)
    // can equal.
    return true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const LookupTable> lookup_table_from_python(PyObject* items, PyObject* fallback) {
  auto table = std::make_shared<LookupTable>();
  PyRef pairs = require(PySequence_Fast(items, "a lookup's entries are a sequence of pairs"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(pairs.get()); ++i) {
    PyObject* pair = PySequence_Fast_GET_ITEM(pairs.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      PyErr_SetString(PyExc_TypeError, "a lookup's entry is a (key, value) pair");
      throw tolm::PythonErrorSet{};
    }
    std::optional<LookupKey> key;
    if (!key_from_python(PyTuple_GET_ITEM(pair, 0), key)) return nullptr;
    if (!key) continue;
    tolm::Extracted<tolm::PyValue> value = input_value(PyTuple_GET_ITEM(pair, 1));
    if (!value.value) return nullptr;
    table->add(std::move(*key), std::move(*value.value));
  }
  if (!PyTuple_Check(fallback) || PyTuple_GET_SIZE(fallback) > 1) {
    PyErr_SetString(PyExc_TypeError, "a lookup's default is () or (value,)");
    throw tolm::PythonErrorSet{};
  }
  if (PyTuple_GET_SIZE(fallback) == 1) {
    tolm::Extracted<tolm::PyValue> value = input_value(PyTuple_GET_ITEM(fallback, 0));
    if (!value.value) return nullptr;
    table->set_default(std::move(*value.value));
  }
  return table;
}

}  // namespace kivkit_engine
