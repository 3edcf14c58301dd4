/*
 * Wraps a block of row memory in a Python object that lends it out through the buffer protocol.
 * make_row_buffer_class must run before row_buffer, which allocates from the type it sets.
 * row_buffer moves the block into the object, each view points into it, and deallocation frees it.
 */
#include "row_buffer.hpp"

#include "boundary.hpp"
#include "lifecycle.hpp"

namespace kivkit_engine {
namespace {

struct PyRowBuffer {
  PyObject_HEAD void* rows;
  // Views point their shape and strides at count and itemsize, so neither may change while a view
  // is out.
  Py_ssize_t count;
  Py_ssize_t itemsize;
  char format[2];
};

PyTypeObject* row_buffer_type = nullptr;

int row_buffer_get(PyObject* self, Py_buffer* view, int flags) {
  auto* buffer = reinterpret_cast<PyRowBuffer*>(self);
  // One dimension, contiguous: whatever the consumer asks of its shape, this one is it.
  if (PyBuffer_FillInfo(view, self, buffer->rows, buffer->count * buffer->itemsize, 0, flags) < 0) {
    return -1;
  }
  view->itemsize = buffer->itemsize;
  if ((flags & PyBUF_FORMAT) == PyBUF_FORMAT) view->format = buffer->format;
  if ((flags & PyBUF_ND) == PyBUF_ND) view->shape = &buffer->count;
  if ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) view->strides = &buffer->itemsize;
  return 0;
}

void row_buffer_dealloc(PyObject* self) {
  // Must come first, as the pointer lives in the instance freed next.
  free_row_memory(reinterpret_cast<PyRowBuffer*>(self)->rows);
  tolm::free_instance(self);
}

}  // namespace

void make_row_buffer_class() {
  PyType_Slot slots[] = {
      {Py_bf_getbuffer, reinterpret_cast<void*>(row_buffer_get)},
      {Py_tp_dealloc, reinterpret_cast<void*>(row_buffer_dealloc)},
      {0, nullptr},
  };
  // No constructor: only the engine makes them.
  PyType_Spec spec = {"kivkit._engine.RowBuffer", sizeof(PyRowBuffer), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  row_buffer_type =
      reinterpret_cast<PyTypeObject*>(tolm::require(PyType_FromSpec(&spec)).release());
}

tolm::PyRef row_buffer(std::unique_ptr<void, FreeRows> rows, std::size_t count, char format,
                       std::size_t itemsize) {
  // If this throws, `rows` still owns the block and frees it.
  tolm::PyRef self = tolm::require(row_buffer_type->tp_alloc(row_buffer_type, 0));
  auto* buffer = reinterpret_cast<PyRowBuffer*>(self.get());
  buffer->rows = rows.release();
  buffer->count = static_cast<Py_ssize_t>(count);
  buffer->itemsize = static_cast<Py_ssize_t>(itemsize);
  buffer->format[0] = format;
  buffer->format[1] = '\0';
  return self;
}

}  // namespace kivkit_engine
