/*
 * Turns Python objects that export the Arrow C data interface into Python-visible columns: one for
 * an array, or a dict from name to column for a table. Both entry points read an export into a
 * schema and a list of checked batches, gather each column's chunks across those batches, and wrap
 * the result in a Python object that shares ownership of the column. The type and exception
 * objects are globals that add_arrow_classes sets, so it has to run before the rest. Failures
 * travel as C++ exceptions with the Python error already set, so owned schemas and streams are
 * released while unwinding.
 */
#include "arrow_import.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "boundary.hpp"
#include "lifecycle.hpp"

namespace kivkit_engine {
namespace {

using tolm::PyRef;
using tolm::require;

struct PyArrowColumn {
  // Lives in memory that Python allocates, so no constructor or destructor runs by itself: wrap
  // constructs it in place and arrow_column_dealloc destroys it.
  PyObject_HEAD std::shared_ptr<const ArrowColumn> column;
};

PyTypeObject* arrow_column_type = nullptr;
// What the engine raises for Arrow data it refuses to read, apart from the producer's own errors.
PyObject* arrow_data_error = nullptr;

// A schema the producer handed over, released once.
struct OwnedSchema {
  OwnedSchema() = default;
  OwnedSchema(const OwnedSchema&) = delete;
  OwnedSchema& operator=(const OwnedSchema&) = delete;
  ~OwnedSchema() {
    if (schema.release != nullptr) schema.release(&schema);
  }
  // Zeroed, so a destructor that runs before anything was moved in finds a null release and does
  // nothing.
  ArrowSchema schema{};
};

struct OwnedStream {
  OwnedStream() = default;
  OwnedStream(const OwnedStream&) = delete;
  OwnedStream& operator=(const OwnedStream&) = delete;
  ~OwnedStream() {
    if (stream.release != nullptr) stream.release(&stream);
  }
  ArrowArrayStream stream{};
};

[[noreturn]] void refuse(PyObject* exception, PyObject* object, const std::string& reason) {
  PyErr_Format(exception, "the Arrow data of a %s: %s", Py_TYPE(object)->tp_name, reason.c_str());
  throw tolm::PythonErrorSet{};
}

// The struct a capsule of the interface carries, moved out of it: the capsule's copy is marked
// released, so that only ours is released, once.
template <typename Struct>
void move_out_of(PyObject* capsule, const char* name, Struct& into, PyObject* object) {
  auto* carried = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
  if (carried == nullptr) throw tolm::PythonErrorSet{};
  if (carried->release == nullptr) refuse(arrow_data_error, object, "it was released already");
  // The interface allows a bytewise copy as a move, provided the source's release is then nulled;
  // otherwise the capsule's destructor would release the same struct again.
  std::memcpy(&into, carried, sizeof into);
  carried->release = nullptr;
}

// Refuses a schema that is not well formed, before anything reads its fields.
void check(const OwnedSchema& schema, PyObject* object) {
  ArrowSchemaView view{};
  ArrowError reason{};
  if (ArrowSchemaViewInit(&view, &schema.schema, &reason) != NANOARROW_OK) {
    refuse(arrow_data_error, object, reason.message);
  }
}

// Every array `object` exports, checked against its schema, which goes into `schema`: a stream's
// arrays in order, or the one array of __arrow_c_array__.
std::vector<std::shared_ptr<const ArrowBatch>> batches_of(PyObject* object, OwnedSchema& schema,
                                                          std::size_t threads) {
  std::vector<std::shared_ptr<const ArrowBatch>> batches;
  std::string reason;
  if (PyObject_HasAttrString(object, "__arrow_c_stream__")) {
    PyRef capsule = require(PyObject_CallMethod(object, "__arrow_c_stream__", nullptr));
    OwnedStream owned;
    move_out_of(capsule.get(), "arrow_array_stream", owned.stream, object);
    ArrowArrayStream& stream = owned.stream;
    // The text from get_last_error belongs to the stream, so it is copied into the reason while
    // `owned` is still alive.
    auto failed = [&](int code) {
      const char* said = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
      refuse(arrow_data_error, object,
             said ? said : "its stream failed with error " + std::to_string(code));
    };
    if (const int code = stream.get_schema(&stream, &schema.schema); code != 0) failed(code);
    check(schema, object);
    for (;;) {
      // Zeroed anew for each call. A stream ends with a successful get_next that leaves release
      // null; a stream with no arrays therefore gives an empty list, and later a column of no
      // rows.
      ArrowArray array{};
      if (const int code = stream.get_next(&stream, &array); code != 0) failed(code);
      if (array.release == nullptr) break;
      // take moves the array into the batch before checking it, so a refused array is released by
      // the batch and must not be released here.
      std::shared_ptr<const ArrowBatch> batch =
          ArrowBatch::take(schema.schema, array, reason, threads);
      if (!batch) refuse(arrow_data_error, object, reason);
      batches.push_back(std::move(batch));
    }
    return batches;
  }
  PyRef pair = require(PyObject_CallMethod(object, "__arrow_c_array__", nullptr));
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    refuse(PyExc_TypeError, object, "__arrow_c_array__ did not return two capsules");
  }
  move_out_of(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema", schema.schema, object);
  // Checked before the array is moved out: if this throws, the array still belongs to its capsule.
  check(schema, object);
  ArrowArray array{};
  move_out_of(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array", array, object);
  std::shared_ptr<const ArrowBatch> batch = ArrowBatch::take(schema.schema, array, reason, threads);
  if (!batch) refuse(arrow_data_error, object, reason);
  batches.push_back(std::move(batch));
  return batches;
}

bool exports_arrow(PyObject* object) {
  return PyObject_HasAttrString(object, "__arrow_c_stream__") ||
         PyObject_HasAttrString(object, "__arrow_c_array__");
}

// Allocates through tp_alloc directly, as the type cannot be instantiated by a call from Python.
// The column moves into a shared_ptr, so engine code that got it from arrow_column_of can outlive
// the Python object.
PyRef wrap(ArrowColumn column) {
  PyRef self = require(arrow_column_type->tp_alloc(arrow_column_type, 0));
  new (&reinterpret_cast<PyArrowColumn*>(self.get())->column)
      std::shared_ptr<const ArrowColumn>(std::make_shared<const ArrowColumn>(std::move(column)));
  return self;
}

void arrow_column_dealloc(PyObject* self) {
  tolm::call_boundary([self] {
    // The producer's release callback may be Python code's: it runs here, with the GIL.
    std::destroy_at(&reinterpret_cast<PyArrowColumn*>(self)->column);
    tolm::free_instance(self);
  });
}

Py_ssize_t arrow_column_length(PyObject* self) {
  return static_cast<Py_ssize_t>(reinterpret_cast<PyArrowColumn*>(self)->column->rows());
}

PyObject* arrow_column_type_name(PyObject* self, void*) {
  const std::string& name = reinterpret_cast<PyArrowColumn*>(self)->column->type_name();
  // ArrowColumn cuts the name at 255 bytes, which may fall inside a multi-byte character;
  // "replace" yields a substitute character there instead of an exception.
  return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
}

// Static because the type keeps pointing at this table after it is created.
PyGetSetDef arrow_column_getset[] = {
    {"type", arrow_column_type_name, nullptr, "The column's Arrow type.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void add_arrow_classes(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(arrow_column_dealloc)},
      {Py_sq_length, reinterpret_cast<void*>(arrow_column_length)},
      {Py_tp_getset, arrow_column_getset},
      {Py_tp_doc, const_cast<char*>("A column of Arrow arrays, read in place.")},
      {0, nullptr},
  };
  // Instantiation from Python is disallowed because such an object would hold a null column, which
  // len() and `type` dereference.
  PyType_Spec spec = {"kivkit._engine.ArrowColumn", sizeof(PyArrowColumn), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  // The global keeps the reference released here; the module takes one of its own.
  arrow_column_type = reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&spec)).release());
  tolm::require_status(
      PyModule_AddObjectRef(module, "ArrowColumn", reinterpret_cast<PyObject*>(arrow_column_type)));
  arrow_data_error =
      require(PyErr_NewException("kivkit._engine.ArrowDataError", PyExc_ValueError, nullptr))
          .release();
  tolm::require_status(PyModule_AddObjectRef(module, "ArrowDataError", arrow_data_error));
}

// Null for any other object, with no Python error set, so the caller decides what that means.
std::shared_ptr<const ArrowColumn> arrow_column_of(PyObject* object) {
  if (!Py_IS_TYPE(object, arrow_column_type)) return nullptr;
  return reinterpret_cast<PyArrowColumn*>(object)->column;
}

namespace {

// (data, threads): the exporter, and how many threads may check what it hands over.
std::size_t checking_threads(PyObject* const* arguments, Py_ssize_t count, PyObject*& data) {
  if (count < 1 || count > 2) {
    PyErr_SetString(PyExc_TypeError, "takes the data and, optionally, the threads to check it on");
    throw tolm::PythonErrorSet{};
  }
  data = arguments[0];
  if (count == 1) return 1;
  // -1 is both a possible argument and the error result, so PyErr_Occurred tells them apart.
  const Py_ssize_t threads = PyLong_AsSsize_t(arguments[1]);
  if (threads == -1 && PyErr_Occurred()) throw tolm::PythonErrorSet{};
  // 0 or -3 becomes 1, and 5000 becomes 1024.
  return static_cast<std::size_t>(std::clamp<Py_ssize_t>(threads, 1, 1024));
}

// What an exporter handed over: its schema and its arrays, checked on the threads asked for.
struct Export {
  // Borrowed from the call's arguments, which outlive this struct.
  PyObject* object = nullptr;
  OwnedSchema schema;
  std::vector<std::shared_ptr<const ArrowBatch>> batches;
};

// `method` only words the error: either kind of export is accepted, and batches_of prefers the
// stream when an object has both.
void read_export(PyObject* const* arguments, Py_ssize_t count, const char* method, Export& into) {
  const std::size_t threads = checking_threads(arguments, count, into.object);
  if (!exports_arrow(into.object)) {
    refuse(PyExc_TypeError, into.object, std::string("it exports no Arrow data (") + method + ")");
  }
  into.batches = batches_of(into.object, into.schema, threads);
}

// The column of `field` across every batch: each batch's child `child`, or the whole batch
// when `child` is -1.
ArrowColumn gathered(const Export& from, const ArrowSchema& field, std::int64_t child) {
  ArrowColumn column(field);
  std::string reason;
  for (const std::shared_ptr<const ArrowBatch>& batch : from.batches) {
    if (!column.append(batch, child, reason)) refuse(arrow_data_error, from.object, reason);
  }
  return column;
}

}  // namespace

PyObject* arrow_table(PyObject*, PyObject* const* arguments, Py_ssize_t count) {
  return tolm::call_boundary([&]() -> PyRef {
    Export table;
    read_export(arguments, count, "__arrow_c_stream__", table);
    const ArrowSchema& schema = table.schema.schema;
    // "+s" is Arrow's format string for a struct, the shape in which tables and record batches are
    // exported.
    if (std::strcmp(schema.format, "+s") != 0) {
      refuse(PyExc_TypeError, table.object,
             "it is not a table of named columns (its type is " + ArrowColumn(schema).type_name() +
                 ")");
    }
    PyRef columns = require(PyDict_New());
    for (std::int64_t child = 0; child < schema.n_children; ++child) {
      const ArrowSchema& field = *schema.children[child];
      // A missing name becomes the empty string, so two unnamed columns count as duplicates.
      PyRef name = require(PyUnicode_FromString(field.name ? field.name : ""));
      // Setting the key twice would silently drop the earlier column. The result is -1 on error,
      // so the status is handled before the test for 1.
      const int seen = PyDict_Contains(columns.get(), name.get());
      tolm::require_status(seen);
      if (seen == 1) {
        refuse(arrow_data_error, table.object,
               std::string("two of its columns are named ") + (field.name ? field.name : "''"));
      }
      // The dict takes its own reference, and the temporary's goes at the end of the statement.
      tolm::require_status(
          PyDict_SetItem(columns.get(), name.get(), wrap(gathered(table, field, child)).get()));
    }
    return columns;
  });
}

PyObject* arrow_column(PyObject*, PyObject* const* arguments, Py_ssize_t count) {
  return tolm::call_boundary([&]() -> PyRef {
    Export column;
    read_export(arguments, count, "__arrow_c_array__", column);
    // -1 selects the array itself, not a child. A struct array is not refused here: it becomes a
    // column of kind Unsupported.
    return wrap(gathered(column, column.schema.schema, -1));
  });
}

}  // namespace kivkit_engine
