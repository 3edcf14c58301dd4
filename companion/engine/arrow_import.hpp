// Arrow data from Python, through the Arrow PyCapsule interface: any object with
// __arrow_c_stream__ or __arrow_c_array__ (a pyarrow Table, RecordBatch, Array or ChunkedArray,
// a pandas or polars DataFrame or Series, a DuckDB relation...) hands over its arrays, which the
// engine then owns and reads in place as ArrowColumns. The Python class ArrowColumn holds one.
#pragma once

#include <Python.h>

#include <memory>

#include "arrow_column.hpp"

namespace kivkit_engine {

// Makes the ArrowColumn class and adds it to `module`; called once, when the module is made.
void add_arrow_classes(PyObject* module);

// The column that `object` holds when it is an ArrowColumn, else null.
std::shared_ptr<const ArrowColumn> arrow_column_of(PyObject* object);

// arrow_table(table, threads=1) -> dict of column name to ArrowColumn, for a table's exporter,
// whose arrays are checked on up to `threads` threads.
PyObject* arrow_table(PyObject* self, PyObject* const* arguments, Py_ssize_t count);
// arrow_column(column, threads=1) -> ArrowColumn, for one column's exporter.
PyObject* arrow_column(PyObject* self, PyObject* const* arguments, Py_ssize_t count);

}  // namespace kivkit_engine
