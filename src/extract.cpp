#include "extract.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "arguments.hpp"
#include "boundary.hpp"
#include "kiv/limits.hpp"
#include "kiv/memory.hpp"
#include "sequence.hpp"
#include "texts.hpp"

namespace tolm {
namespace {

// Why one variant refused an object. Refusals that need no exception object are kept as plain
// facts and only made into exceptions when every variant has refused.
struct Refusal {
  enum class Kind {
    Mismatch,       // type_mismatch with `target`
    Raised,         // `raised`: an exception fetched from CPython or made by us
    NotAnInteger,   // a type with no __index__: CPython's conversion can only refuse it
    NotAFloat,      // likewise for __float__ and __index__
    StringRefused,  // a str offered as a vector
  };
  Kind kind = Kind::Mismatch;
  const char* target = nullptr;
  PyRef raised;
};

Refusal mismatch(const char* target) {
  return {Refusal::Kind::Mismatch, target, {}};
}
Refusal raised(PyRef exception) {
  return {Refusal::Kind::Raised, nullptr, std::move(exception)};
}
// Takes the pending exception (an AbortError resumes its failure instead).
// A KeyboardInterrupt or SystemExit ends the conversion as itself: it is no refusal to list.
Refusal raised_pending() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
  return raised(fetch_exception());
}

// True when converting an object of `type` to an integer can only fail, running no user code.
bool never_an_integer(PyTypeObject* type) {
  return !PyType_HasFeature(type, Py_TPFLAGS_LONG_SUBCLASS) &&
         (!type->tp_as_number || !type->tp_as_number->nb_index);
}

bool never_a_float(PyTypeObject* type) {
  return !PyType_IsSubtype(type, &PyFloat_Type) &&
         (!type->tp_as_number || (!type->tp_as_number->nb_float && !type->tp_as_number->nb_index));
}

// Built-in types whose instances can never be numpy booleans.
bool exact_builtin(PyTypeObject* type) {
  return type == &PyLong_Type || type == &PyFloat_Type || type == &PyUnicode_Type ||
         type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type ||
         type == &PyBytes_Type || type == &PySet_Type || type == &PyFrozenSet_Type;
}

// Return the inner error object that `refusal` stands for.
PyRef inner_error(PyObject* object, Refusal& refusal) {
  switch (refusal.kind) {
    case Refusal::Kind::Mismatch:
      return require(type_mismatch(object, refusal.target));
    case Refusal::Kind::Raised:
      return std::move(refusal.raised);
    // CPython's own messages for these refusals, made here rather than by calling the conversion
    // again: user code run since the trial may have given the class the method it lacked.
    case Refusal::Kind::NotAnInteger:
      PyErr_Format(PyExc_TypeError, texts::kNotAnInteger, Py_TYPE(object)->tp_name);
      return fetch_exception();
    case Refusal::Kind::NotAFloat:
      PyErr_Format(PyExc_TypeError, texts::kNotAFloat, Py_TYPE(object)->tp_name);
      return fetch_exception();
    case Refusal::Kind::StringRefused:
      return new_exception(PyExc_TypeError, texts::kStringRefusal);
  }
  return fetch_exception();
}

// "<qualified class name>: <str(error)>".
std::string error_text(PyObject* error) {
  PyRef name = consuming(PyType_GetQualName(Py_TYPE(error)));
  if (!name) drop_ordinary_error();
  std::string text =
      name ? text_of(name.get(), texts::kTypeNameUnreadable) : texts::kTypeNameUnreadable;
  PyRef str = consuming(PyObject_Str(error));
  Py_ssize_t size = 0;
  const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (!utf8) {
    drop_ordinary_error();
    return text + ": " + texts::kStrUnreadable;
  }
  return text + ": " + std::string(utf8, static_cast<std::size_t>(size));
}

// The error's text, then ", caused by " and the text of each cause in turn.
std::string error_chain_text(PyObject* error) {
  // The chain is taken as it stands before any text is made: str() is user code, which could
  // add a cause every time it runs and so make the walk endless. A chain made into a loop ends
  // where it comes back.
  std::vector<PyRef> chain;
  chain.push_back(owning(error));
  for (PyRef cause = consuming(PyException_GetCause(error)); cause;
       cause = consuming(PyException_GetCause(chain.back().get()))) {
    const auto same = [&cause](const PyRef& seen) { return seen.get() == cause.get(); };
    if (std::any_of(chain.begin(), chain.end(), same)) break;
    chain.push_back(std::move(cause));
  }
  std::string text = error_text(error);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    text += ", caused by ";
    text += error_text(chain[i].get());
  }
  return text;
}

// TypeError("failed to extract field <qualified variant>.0") caused by `inner`.
PyRef field_extraction_error(PyRef inner, const std::string& qualified_variant) {
  const std::string message = texts::kFieldExtraction + qualified_variant + ".0";
  PyRef error = new_exception(PyExc_TypeError, message);
  PyException_SetCause(error.get(), inner.release());
  return error;
}

// One TypeError listing every variant's wrapped error.
PyRef enum_extraction_error(PyObject* object, const char* type_name,
                            std::span<const char* const> variants, std::span<Refusal> refusals) {
  std::string message = std::string(texts::kEnumExtraction) + type_name + " ('";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) message += " | ";
    message += variants[i];
  }
  message += "')";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    PyRef wrapped = field_extraction_error(inner_error(object, refusals[i]),
                                           std::string(type_name) + "::" + variants[i]);
    message += "\n- variant ";
    message += variants[i];
    message += " (";
    message += variants[i];
    message += "): ";
    message += error_chain_text(wrapped.get());
  }
  return new_exception(PyExc_TypeError, message);
}

constexpr std::array<const char*, 6> kValueVariants = {"Null", "Boolean", "String",
                                                       "I64",  "F64",     "Vector"};
constexpr std::array<const char*, 2> kIdentifierVariants = {"U", "S"};

// Return the text of a str (or subclass) as UTF-8, or nullopt with the encoding error pending.
std::optional<std::string_view> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) return std::nullopt;
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

bool is_numpy_bool_type(PyTypeObject* type) {
  PyRef module = consuming(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    drop_ordinary_error();  // Not a numpy boolean.
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy")) {
    return false;
  }
  PyRef name = consuming(PyType_GetName(type));
  if (!name) {
    drop_ordinary_error();
    return false;
  }
  return PyUnicode_Check(name.get()) &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

std::optional<PyValue> try_boolean(PyObject* object, Refusal& refusal) {
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyBool_Type) return kiv::Value::boolean(object == Py_True);
  if (exact_builtin(type) || !is_numpy_bool_type(type)) {
    refusal = mismatch("PyBool");
    return std::nullopt;
  }
  inquiry truth = type->tp_as_number ? type->tp_as_number->nb_bool : nullptr;
  if (!truth) {
    PyRef message = require(PyUnicode_FromFormat(texts::kNoBoolConversion, type));
    refusal = raised(require(PyObject_CallOneArg(PyExc_TypeError, message.get())));
    return std::nullopt;
  }
  const int result = truth(object);
  if (result == 0 || result == 1) return kiv::Value::boolean(result == 1);
  refusal = raised_pending();
  return std::nullopt;
}

std::optional<PyValue> try_string(PyObject* object, Refusal& refusal) {
  if (!PyUnicode_Check(object)) {
    refusal = mismatch("PyString");
    return std::nullopt;
  }
  if (const auto text = utf8_of(object)) {
    kiv::ensure_memory_for(text->size());
    return kiv::Value::string(std::string(*text));
  }
  refusal = raised_pending();
  return std::nullopt;
}

std::optional<PyValue> try_i64(PyObject* object, Refusal& refusal) {
  if (never_an_integer(Py_TYPE(object))) {
    refusal = {Refusal::Kind::NotAnInteger, nullptr, {}};
    return std::nullopt;
  }
  const long long n = PyLong_AsLongLong(object);
  if (n == -1 && PyErr_Occurred()) {
    refusal = raised_pending();
    return std::nullopt;
  }
  return kiv::Value::integer(n);
}

std::optional<PyValue> try_f64(PyObject* object, Refusal& refusal) {
  if (PyFloat_CheckExact(object)) return kiv::Value::floating(PyFloat_AS_DOUBLE(object));
  if (never_a_float(Py_TYPE(object))) {
    refusal = {Refusal::Kind::NotAFloat, nullptr, {}};
    return std::nullopt;
  }
  const double x = PyFloat_AsDouble(object);
  if (x == -1.0 && PyErr_Occurred()) {
    refusal = raised_pending();
    return std::nullopt;
  }
  return kiv::Value::floating(x);
}

// What one conversion remembers of the exact lists and tuples it has converted while no user code
// could have run, so that a list held many times over (the same list twice, forty times over)
// converts once and the conversion is linear in the distinct objects. Sharing their results
// cannot be seen: converting them ran nothing that could notice. Any step that may run user
// code (a method of another type) forgets them all, since from then on any of them could have
// changed. Each remembered object is held, so that its address cannot pass to a new object while
// it is remembered: making an object (an exception, say) can start a collection whose callbacks
// and finalizers free others, and nobody sees every such step coming.
class SharedSequences {
 public:
  explicit SharedSequences(Nesting nesting)
      : counted_by_python_(nesting == Nesting::CountedByPython) {}

  static bool plain(PyTypeObject* type) { return type == &PyList_Type || type == &PyTuple_Type; }

  const PyValue* find(PyObject* sequence) const {
    const auto found = converted_.find(sequence);
    return found == converted_.end() ? nullptr : &found->second.value;
  }

  // Remembers `value` for `sequence` when no user code could have run since `steps` was read.
  void remember(PyObject* sequence, const PyValue& value, std::uint64_t steps) {
    if (steps == user_code_steps_)
      converted_.try_emplace(sequence, Remembered{owning(sequence), value});
  }

  void user_code_may_run() {
    ++user_code_steps_;
    if (!converted_.empty()) converted_.clear();
  }

  std::uint64_t user_code_steps() const { return user_code_steps_; }
  bool counted_by_python() const { return counted_by_python_; }

 private:
  struct Remembered {
    PyRef held;
    PyValue value;
  };
  absl::flat_hash_map<PyObject*, Remembered> converted_;
  std::uint64_t user_code_steps_ = 0;
  bool counted_by_python_;
};

Extracted<PyValue> extract_value(PyObject* object, std::uint32_t depth, SharedSequences& shared);

// Enters one level of Python's own recursion accounting for the life of a scope, when the
// conversion counts its levels there.
class RecursionGuard {
 public:
  RecursionGuard(const char* where, bool counted) : counted_(counted) {
    if (counted_ && Py_EnterRecursiveCall(where)) throw PythonErrorSet{};
  }
  // The thread state is not this thread's to change once the interpreter is ending it.
  ~RecursionGuard() {
    if (counted_ && !python_off_limits()) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

 private:
  bool counted_;
};

// The items of an exact list or tuple, read slot by slot as its iterator would: the length is
// read again before each slot, since converting an item can run code that changes a list. Plain
// scalars, the common case of a list of numbers, convert in place, without a reference taken.
bool items_of_plain_sequence(PyObject* sequence, std::uint32_t depth, SharedSequences& shared,
                             kiv::VectorItems& items, Refusal& refusal) {
  const bool list = PyList_CheckExact(sequence);
  const auto size = [sequence, list] {
    return list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
  };
  items.reserve(static_cast<std::size_t>(size()));
  // Items one level down must themselves be within the height bound, scalars included.
  const bool scalars_fit = depth + 1 <= kiv::kMaxHeight;
  for (Py_ssize_t i = 0; i < size(); ++i) {
    PyObject* item = list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i);
    if (scalars_fit) {
      if (std::optional<PyValue> scalar = plain_scalar(item)) {
        items.push_back(*scalar);
        continue;
      }
    }
    const PyRef held = owning(item);
    Extracted<PyValue> extracted = extract_value(held.get(), depth + 1, shared);
    if (!extracted.value) {
      refusal = raised(std::move(extracted.error));
      return false;
    }
    items.push_back(std::move(*extracted.value));
  }
  return true;
}

PyValue finished_vector(PyObject* sequence, kiv::VectorItems items, std::uint64_t steps,
                        SharedSequences& shared) {
  // Depth is checked on the way down, so the height is within bounds.
  const std::uint32_t height = kiv::Value::vector_height(items);
  PyValue value = kiv::Value::vector(std::move(items), height);
  if (SharedSequences::plain(Py_TYPE(sequence))) shared.remember(sequence, value, steps);
  return value;
}

std::optional<PyValue> try_vector(PyObject* object, std::uint32_t depth, SharedSequences& shared,
                                  Refusal& refusal) {
  if (PyUnicode_Check(object)) {
    refusal = {Refusal::Kind::StringRefused, nullptr, {}};
    return std::nullopt;
  }
  if (!PySequence_Check(object)) {
    refusal = mismatch("Sequence");
    return std::nullopt;
  }
  check_native_stack();
  const RecursionGuard guard(texts::kWhileConvertingSequence, shared.counted_by_python());
  const std::uint64_t steps = shared.user_code_steps();
  kiv::VectorItems items;
  if (SharedSequences::plain(Py_TYPE(object))) {
    if (!items_of_plain_sequence(object, depth, shared, items, refusal)) return std::nullopt;
    return finished_vector(object, std::move(items), steps, shared);
  }
  items.reserve(reservation_for(object));
  PyRef iterator = consuming(PyObject_GetIter(object));
  if (!iterator) {
    refusal = raised_pending();
    return std::nullopt;
  }
  while (PyRef item = consuming(PyIter_Next(iterator.get()))) {
    Extracted<PyValue> extracted = extract_value(item.get(), depth + 1, shared);
    if (!extracted.value) {
      refusal = raised(std::move(extracted.error));
      return std::nullopt;
    }
    items.push_back(std::move(*extracted.value));
  }
  if (PyErr_Occurred()) {
    refusal = raised_pending();
    return std::nullopt;
  }
  return finished_vector(object, std::move(items), steps, shared);
}

[[noreturn]] void too_deep() {
  PyErr_Format(PyExc_RecursionError, texts::kValueTooDeep, static_cast<unsigned>(kiv::kMaxHeight));
  throw PythonErrorSet{};
}

Extracted<PyValue> extract_value(PyObject* object, std::uint32_t depth, SharedSequences& shared) {
  // Any part at depth d makes the whole value at least d tall.
  if (depth > kiv::kMaxHeight) too_deep();

  if (std::optional<PyValue> value = plain_scalar(object)) return {std::move(value), {}};
  PyTypeObject* type = Py_TYPE(object);
  if (SharedSequences::plain(type)) {
    if (const PyValue* known = shared.find(object)) {
      if (depth + known->height() - 1 > kiv::kMaxHeight) too_deep();
      return {*known, {}};
    }
  } else if (type != &PyUnicode_Type && type != &PyLong_Type) {
    shared.user_code_may_run();
  }

  std::array<Refusal, kValueVariants.size()> refusals;
  refusals[0] = mismatch("NoneType");
  if (auto value = try_boolean(object, refusals[1])) return {std::move(value), {}};
  if (auto value = try_string(object, refusals[2])) return {std::move(value), {}};
  if (auto value = try_i64(object, refusals[3])) return {std::move(value), {}};
  if (auto value = try_f64(object, refusals[4])) return {std::move(value), {}};
  if (auto value = try_vector(object, depth, shared, refusals[5])) return {std::move(value), {}};
  return {std::nullopt, enum_extraction_error(object, "PyValue", kValueVariants, refusals)};
}

std::optional<PyIdentifier> try_u(PyObject* object, Refusal& refusal) {
  PyRef index;
  PyObject* integer = object;
  if (!PyLong_Check(object)) {
    if (never_an_integer(Py_TYPE(object))) {
      refusal = {Refusal::Kind::NotAnInteger, nullptr, {}};
      return std::nullopt;
    }
    index = consuming(PyNumber_Index(object));
    if (!index) {
      refusal = raised_pending();
      return std::nullopt;
    }
    integer = index.get();
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(integer);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    refusal = raised_pending();
    return std::nullopt;
  }
  return kiv::Identifier::number(n);
}

// Throws PythonErrorSet with the extraction's TypeError set when it failed.
template <class T>
T value_or_raise(Extracted<T> extracted) {
  if (extracted.value) return std::move(*extracted.value);
  PyErr_SetObject(PyExc_TypeError, extracted.error.get());
  throw PythonErrorSet{};
}

}  // namespace

namespace {

// pd.NA or pd.NaT, known by its type's names: pandas need not be importable, nor imported.
bool is_pandas_missing(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  const char* name = type->tp_name;
  if (std::strcmp(name, "NAType") != 0 && std::strcmp(name, "NaTType") != 0) return false;
  PyRef module = consuming(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  const char* text = PyUnicode_AsUTF8(module.get());
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::strncmp(text, "pandas.", 7) == 0;
}

// The conversion with pandas' markers as null: a frame of its own, so that tolm's conversion,
// which may run on a thread of a few KiB, keeps the frame it had.
[[gnu::noinline]] Extracted<PyValue> value_or_pandas_missing(PyObject* object, Nesting nesting) {
  SharedSequences shared(nesting);
  Extracted<PyValue> extracted = extract_value(object, 1, shared);
  if (!extracted.value && is_pandas_missing(object)) return {kiv::Value::null(), {}};
  return extracted;
}

}  // namespace

Extracted<PyValue> py_value_from_python(PyObject* object, Nesting nesting, Missing missing) {
  if (std::optional<PyValue> value = plain_scalar(object)) return {std::move(value), {}};
  if (missing == Missing::PandasMarkers) return value_or_pandas_missing(object, nesting);
  SharedSequences shared(nesting);
  return extract_value(object, 1, shared);
}

namespace {

// Names recently made, by their text. Nodes built from the same name (a literal in a loop, a
// name spelled out in every statement that reads it) then share one name object, which a
// store recognises by address alone, and the name costs no new allocation. Direct-mapped by the
// str's own hash, which CPython keeps in the object once computed: a newcomer replaces whatever
// had its place. Used with the GIL held; made once and never freed, like the classes. Only
// names up to kLongestName bytes are kept: the cache lives as long as the process, and 4096
// long names used once would otherwise hold their text for good (hundreds of MiB at 100 kB
// each), while reading a long name already costs as much as the copy that caching would save.
class NameCache {
 public:
  static constexpr std::size_t kLongestName = 256;

  static NameCache& instance() {
    static NameCache* const cache = new NameCache;
    return *cache;
  }

  struct Entry {
    kiv::Identifier ident = kiv::Identifier::number(0);
    // Where a lookup by this name (Kiv.get) remembers its variable.
    kiv::SlotCache slot;
  };

  // The entry for `text`, the UTF-8 of `str`, an exact str; made if it is not there.
  Entry& entry(PyObject* str, std::string_view text) {
    const Py_hash_t str_hash = PyObject_Hash(str);  // Cannot fail for an exact str.
    Entry& entry = entries_[static_cast<std::size_t>(str_hash) % kPlaces];
    if (entry.ident.kind() != kiv::Identifier::Kind::S || entry.ident.as_text() != text) {
      entry.ident = kiv::Identifier::text(text);
      entry.slot = kiv::SlotCache();  // Forgets the place of the name it stood for.
    }
    return entry;
  }

 private:
  static constexpr std::size_t kPlaces = 4096;

  std::vector<Entry> entries_ = std::vector<Entry>(kPlaces);
};

// The cache entry of an exact str, or null for any other object, for a name too long to keep
// (converted afresh each time) and for a str without UTF-8, which the full trial then refuses
// again, with its error.
NameCache::Entry* cached_name(PyObject* object) {
  if (!PyUnicode_CheckExact(object)) return nullptr;
  if (const auto text = utf8_of(object)) {
    if (text->size() > NameCache::kLongestName) return nullptr;
    return &NameCache::instance().entry(object, *text);
  }
  drop_ordinary_error();
  return nullptr;
}

}  // namespace

Extracted<PyIdentifier> py_identifier_from_python(PyObject* object) {
  if (const NameCache::Entry* name = cached_name(object)) return {name->ident, {}};
  std::array<Refusal, kIdentifierVariants.size()> refusals;
  if (auto ident = try_u(object, refusals[0])) return {std::move(ident), {}};
  if (PyUnicode_Check(object)) {
    if (const auto text = utf8_of(object)) return {kiv::Identifier::text(*text), {}};
    refusals[1] = raised_pending();
  } else {
    refusals[1] = mismatch("PyString");
  }
  return {std::nullopt,
          enum_extraction_error(object, "PyIdentifier", kIdentifierVariants, refusals)};
}

kiv::Value value_from_python(PyObject* object) {
  return value_from_python_nested(object, Nesting::CountedByPython);
}

kiv::Value value_from_python_nested(PyObject* object, Nesting nesting) {
  if (std::optional<PyValue> value = plain_scalar(object)) return *std::move(value);
  return value_or_raise(py_value_from_python(object, nesting));
}

kiv::Identifier identifier_from_python(PyObject* object) {
  return value_or_raise(py_identifier_from_python(object));
}

VariableName variable_name_from_python(PyObject* object) {
  if (const NameCache::Entry* name = cached_name(object)) return {name->ident, &name->slot};
  return {identifier_from_python(object), nullptr};
}

}  // namespace tolm
