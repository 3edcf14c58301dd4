#include "to_python.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "absl/container/flat_hash_map.h"

#include "describe_error.hpp"
#include "kiv/error.hpp"
#include "kiv/limits.hpp"
#include "kiv/memory.hpp"
#include "kiv/work.hpp"
#include "pending_error.hpp"
#include "texts.hpp"

namespace tolm {

// The error is shown as the default hook shows it; a sys.excepthook could end the process in the
// middle of a run.
void python_api_failed() {
  PendingError failure;
  failure.normalize();
  display_error(failure.type(), failure.value(), failure.traceback());
  throw kiv::KivError(texts::kPythonApiFailed);
}

namespace {

// A new Python object made by a CPython constructor that should not fail.
PyRef new_object_or_fail(PyObject* object) {
  if (!object) [[unlikely]]
    python_api_failed();
  return consuming(object);
}

// Converts `value`, counting the work as it goes so that Ctrl-C can end a long conversion.
class Conversion {
 public:
  PyRef of(const kiv::Value& value, bool nested) {
    switch (value.kind()) {
      case kiv::Value::Kind::Null:
        return owning(Py_None);
      case kiv::Value::Kind::Boolean:
        return owning(value.as_boolean() ? Py_True : Py_False);
      case kiv::Value::Kind::String: {
        const std::string& text = value.as_string();
        kiv::count_work(meter_, text.size() / kiv::kBytesPerUnit);
        return new_object_or_fail(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      }
      case kiv::Value::Kind::Number:
        if (value.is_int()) return new_object_or_fail(PyLong_FromLongLong(value.as_int()));
        return new_object_or_fail(PyFloat_FromDouble(value.as_float()));
      case kiv::Value::Kind::Vector: {
        kiv::ensure_stack_headroom();
        const kiv::VectorItems& items = value.as_vector();
        kiv::count_work(meter_, items.size());
        PyRef list = new_object_or_fail(PyList_New(static_cast<Py_ssize_t>(items.size())));
        // Making the items can start a collection, whose callbacks may look at every tracked
        // object: the list joins them only once no slot of it is empty.
        PyObject_GC_UnTrack(list.get());
        for (std::size_t i = 0; i < items.size(); ++i) {
          PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), of(items[i], true).release());
        }
        PyObject_GC_Track(list.get());
        return list;
      }
      case kiv::Value::Kind::Function:
        if (nested) throw kiv::KivError(std::string(texts::kNestedFunctionConversion.view()));
        PyErr_SetString(PyExc_TypeError, texts::kFunctionConversion);
        throw PythonErrorSet{};
    }
    throw PythonErrorSet{};
  }

 private:
  kiv::detail::WorkMeter& meter_ = kiv::work_meter();
};

// Converts `value` to its canonical form, each distinct vector and string once: a value that
// holds one string a million times holds one str a million times.
class CanonicalConversion {
 public:
  PyRef of(const kiv::Value& value) {
    const kiv::HeapValue* heap = value.heap();
    if (heap != nullptr) {
      if (const auto known = made_.find(heap); known != made_.end()) {
        return owning(known->second);
      }
    }
    PyRef made;
    switch (value.kind()) {
      case kiv::Value::Kind::Vector:
        made = vector(value.as_vector());
        break;
      case kiv::Value::Kind::Function:
        PyErr_SetString(PyExc_TypeError, texts::kFunctionConversion);
        throw PythonErrorSet{};
      case kiv::Value::Kind::Null:
      case kiv::Value::Kind::Boolean:
      case kiv::Value::Kind::String:
      case kiv::Value::Kind::Number:
        made = Conversion().of(value, false);
        break;
    }
    // Held by the tuples that hold it, which live as long as the whole result.
    if (heap != nullptr) made_.emplace(heap, made.get());
    return made;
  }

 private:
  PyRef vector(const kiv::VectorItems& items) {
    kiv::ensure_stack_headroom();
    kiv::count_work(meter_, items.size());
    PyRef tuple = new_object_or_fail(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    // Making the items can start a collection, whose callbacks may look at every tracked
    // object: the tuple joins them only once no slot of it is empty (the empty tuple is shared,
    // and stays as it is).
    const bool filled_later = !items.empty();
    if (filled_later) PyObject_GC_UnTrack(tuple.get());
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), of(items[i]).release());
    }
    if (filled_later) PyObject_GC_Track(tuple.get());
    return tuple;
  }

  absl::flat_hash_map<const kiv::HeapValue*, PyObject*> made_;
  kiv::detail::WorkMeter& meter_ = kiv::work_meter();
};

// Bounds on the memory of the Python objects a conversion makes, with the allocator's own words:
// a list's header (with the collector's) and its array of item pointers, a number, a str's header.
constexpr std::uint64_t kListBytes = 96;
constexpr std::uint64_t kItemPointerBytes = 8;
constexpr std::uint64_t kNumberBytes = 48;
constexpr std::uint64_t kStrBytes = 96;

// The memory of the objects for one value, without a list's items.
std::uint64_t python_leaf_size(const kiv::Value& value) {
  switch (value.kind()) {
    case kiv::Value::Kind::Number:
      return kNumberBytes;
    case kiv::Value::Kind::String:
      return python_str_size(value.as_string());
    case kiv::Value::Kind::Null:
    case kiv::Value::Kind::Boolean:
    case kiv::Value::Kind::Vector:
    case kiv::Value::Kind::Function:
      break;
  }
  return 0;
}

std::uint64_t python_list_size(std::size_t count) {
  return kListBytes + kItemPointerBytes * count;
}

}  // namespace

std::uint64_t python_str_size(std::string_view utf8) {
  // A str keeps one, two or four bytes per character, as its widest character needs: the lead
  // byte of a UTF-8 sequence tells which.
  std::uint64_t characters = 0;
  unsigned char widest_lead = 0;
  kiv::for_each_piece_counted(utf8, [&](std::string_view piece) {
    for (const char c : piece) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte & 0xc0) != 0x80) {
        ++characters;
        widest_lead = std::max(widest_lead, byte);
      }
    }
  });
  // Below 0xc4 the characters are Latin-1, below 0xf0 they fit two bytes.
  const std::uint64_t width = widest_lead < 0xc4 ? 1 : (widest_lead < 0xf0 ? 2 : 4);
  return kStrBytes + (characters + 1) * width;
}

PyRef value_to_python_in_full(const kiv::Value& value) {
  // Refused before it starts when the objects could never be held: a value shared many times
  // over converts to far more than it holds. Small values need no look at the total, which is
  // only exact to within that much anyway; the objects take at most four times the bytes the
  // value unfolds to, and only when that bound is too large is the need measured exactly.
  const std::uint64_t unfolded = value.unfolded_bytes();
  if (unfolded > kiv::kFoldBytes) {
    const std::uint64_t bound = unfolded > UINT64_MAX / 4 ? UINT64_MAX : unfolded * 4;
    if (!kiv::memory_available_for(bound)) {
      kiv::ensure_memory_for(kiv::measure_unfolded(value, {python_leaf_size, python_list_size}));
    }
  }
  return Conversion().of(value, false);
}

PyRef value_to_canonical(const kiv::Value& value) {
  return CanonicalConversion().of(value);
}

}  // namespace tolm
