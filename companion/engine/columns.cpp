// evaluate_columns: one compiled program over whole columns of inputs.
//
// Inputs come as columns: a buffer of int64, float64 or bool (a numpy array, say) is read in
// place, with no Python object per element; any other sequence is converted element by element
// first, while the GIL is held. A program that calls no host function then runs its rows with
// the GIL released, split across threads; one that does runs them on the calling thread, with
// the GIL, since every host call needs it. Outputs come back as numpy arrays where every row
// that succeeded gave the same scalar kind and numpy is installed, and as lists otherwise. A
// failing row never ends the batch: its failure is returned beside the columns.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "boundary.hpp"
#include "extract.hpp"
#include "host_function.hpp"
#include "kiv/work.hpp"
#include "program_object.hpp"
#include "to_python.hpp"

namespace kivkit_engine {
namespace {

using tolm::PyRef;
using tolm::require;

// A buffer's element type, as the struct module spells it, with a byte order or none.
enum class Scalar { Int64, Float64, Bool, None };

Scalar scalar_of(const Py_buffer& view) {
  const char* format = view.format ? view.format : "B";
  if (*format == '@' || *format == '=' || *format == '<') ++format;
  if (format[0] == '\0' || format[1] != '\0') return Scalar::None;
  switch (format[0]) {
    case 'q':
    case 'l':
      return view.itemsize == 8 ? Scalar::Int64 : Scalar::None;
    case 'd':
      return view.itemsize == 8 ? Scalar::Float64 : Scalar::None;
    case '?':
      return view.itemsize == 1 ? Scalar::Bool : Scalar::None;
    default:
      return Scalar::None;
  }
}

class InputColumn {
 public:
  InputColumn() = default;
  InputColumn(const InputColumn&) = delete;
  InputColumn& operator=(const InputColumn&) = delete;
  InputColumn(InputColumn&& other) noexcept
      : scalar_(other.scalar_),
        view_(other.view_),
        viewed_(std::exchange(other.viewed_, false)),
        values_(std::move(other.values_)),
        refused_(std::move(other.refused_)) {}
  ~InputColumn() {
    if (viewed_) PyBuffer_Release(&view_);
  }

  // Reads `column` of `rows` elements; a row whose element cannot be converted goes into
  // `refused` with its exception.
  void read(PyObject* column, std::size_t rows) {
    if (PyObject_CheckBuffer(column) &&
        PyObject_GetBuffer(column, &view_, PyBUF_FORMAT | PyBUF_STRIDES) == 0) {
      viewed_ = true;
      scalar_ = view_.ndim == 1 ? scalar_of(view_) : Scalar::None;
      if (scalar_ != Scalar::None) {
        if (static_cast<std::size_t>(view_.shape[0]) != rows) wrong_length();
        return;
      }
      PyBuffer_Release(&view_);
      viewed_ = false;
    } else {
      PyErr_Clear();
    }
    PyRef sequence = require(PySequence_Fast(column, "a column must be a sequence"));
    if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence.get())) != rows) {
      wrong_length();
    }
    values_.resize(rows);
    for (std::size_t row = 0; row < rows; ++row) {
      PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), static_cast<Py_ssize_t>(row));
      if (std::optional<tolm::PyValue> plain = tolm::plain_scalar(item)) {
        values_[row] = *std::move(plain);
        continue;
      }
      tolm::Extracted<tolm::PyValue> extracted;
      try {
        extracted = tolm::py_value_from_python(item);
      } catch (const tolm::PythonErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        extracted.error = tolm::fetch_exception();
      }
      if (extracted.value) {
        values_[row] = std::move(*extracted.value);
      } else {
        refused_.emplace_back(row, std::move(extracted.error));
      }
    }
  }

  kiv::Value at(std::size_t row) const noexcept {
    const char* at = viewed_ ? static_cast<const char*>(view_.buf) +
                                   static_cast<Py_ssize_t>(row) * view_.strides[0]
                             : nullptr;
    switch (scalar_) {
      case Scalar::Int64: {
        std::int64_t n = 0;
        std::memcpy(&n, at, sizeof n);
        return kiv::Value::integer(n);
      }
      case Scalar::Float64: {
        double x = 0;
        std::memcpy(&x, at, sizeof x);
        return kiv::Value::floating(x);
      }
      case Scalar::Bool:
        return kiv::Value::boolean(*at != 0);
      case Scalar::None:
        break;
    }
    return values_[row];
  }

  std::vector<std::pair<std::size_t, PyRef>>& refused() noexcept { return refused_; }

 private:
  [[noreturn]] static void wrong_length() {
    PyErr_SetString(PyExc_ValueError, "every column must have one element per row");
    throw tolm::PythonErrorSet{};
  }

  Scalar scalar_ = Scalar::None;
  Py_buffer view_{};
  bool viewed_ = false;
  std::vector<kiv::Value> values_;
  std::vector<std::pair<std::size_t, PyRef>> refused_;
};

struct RowFailure {
  std::size_t row;
  RunFailure failure;
};

// What every worker shares: the program, the inputs, the outputs it writes (each row by one
// worker only), and the rows not yet taken.
struct Batch {
  Batch(const PyProgram& self, const std::vector<InputColumn>& inputs,
        const std::vector<std::uint8_t>& skip, RunLimits limits, const std::atomic<bool>* cancel,
        std::size_t rows)
      : self(self), inputs(inputs), skip(skip), limits(limits), cancel(cancel), rows(rows) {}

  const PyProgram& self;
  const std::vector<InputColumn>& inputs;
  const std::vector<std::uint8_t>& skip;  // Rows whose inputs were refused.
  RunLimits limits;
  const std::atomic<bool>* cancel;
  std::size_t rows;
  std::vector<std::vector<kiv::Value>> outputs;
  std::vector<std::vector<std::uint8_t>> written;
  std::atomic<std::size_t> next{0};
  std::mutex failures_mutex;
  std::vector<RowFailure> failures;
};

constexpr std::size_t kRowsPerChunk = 1024;

// Runs chunks of rows until none is left.
void work(Batch& batch) {
  const FlatProgram& program = *batch.self.program;
  const std::vector<Binding>& inputs = *batch.self.inputs;
  const std::vector<Binding>& outputs = *batch.self.outputs;
  Registers registers(program);
  RunControl control(batch.limits, batch.cancel);
  const kiv::SilentFailureReports silent;
  const ActiveRun active(control);
  std::vector<RowFailure> failures;
  for (;;) {
    const std::size_t begin = batch.next.fetch_add(kRowsPerChunk, std::memory_order_relaxed);
    if (begin >= batch.rows) break;
    const std::size_t end = std::min(begin + kRowsPerChunk, batch.rows);
    const bool cancelled = batch.cancel && batch.cancel->load(std::memory_order_relaxed);
    for (std::size_t row = begin; row < end; ++row) {
      if (batch.skip[row]) continue;
      RunFailure failure;
      if (cancelled) {
        failure.kind = RunFailure::Kind::Cancelled;
        failures.push_back({row, std::move(failure)});
        continue;
      }
      registers.clear();
      prepare(batch.self, registers);
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        registers.bind(inputs[i].variable, batch.inputs[i].at(row));
      }
      control.restart();
      if (!run_row_in_scope(program, registers, control, failure)) {
        failures.push_back({row, std::move(failure)});
        continue;
      }
      for (std::size_t o = 0; o < outputs.size(); ++o) {
        const std::uint32_t variable = outputs[o].variable;
        if (!registers.is_set(variable)) continue;
        batch.outputs[o][row] = registers[variable];
        batch.written[o][row] = 1;
      }
    }
  }
  registers.clear();
  const std::lock_guard lock(batch.failures_mutex);
  for (RowFailure& failure : failures) batch.failures.push_back(std::move(failure));
}

// The periodic check of a thread that runs rows without the GIL: the bounds of its row only.
void look_without_python() {
  if (RunControl* run = ActiveRun::current()) run->look();
}

// Runs every row on `threads` threads (this one among them), with the GIL released.
void work_in_parallel(Batch& batch, std::size_t threads) {
  std::exception_ptr failed;
  std::mutex failed_mutex;
  auto worker = [&] {
    const kiv::PeriodicCheckScope checks(kiv::work_meter(), look_without_python);
    try {
      work(batch);
    } catch (...) {
      const std::lock_guard lock(failed_mutex);
      if (!failed) failed = std::current_exception();
      batch.next.store(batch.rows);
    }
  };
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back(worker);
      } catch (const std::system_error&) {
        break;  // Fewer threads than asked: the rows are shared among those that started.
      }
    }
    worker();
  }
  PyEval_RestoreThread(saved);
  if (failed) std::rethrow_exception(failed);
}

// The numpy array for a column of one scalar kind, or null when numpy is not installed.
PyRef numpy_column(const std::vector<kiv::Value>& values, const std::vector<std::uint8_t>& ok,
                   Scalar scalar) {
  PyRef numpy = tolm::consuming(PyImport_ImportModule("numpy"));
  if (!numpy) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw tolm::PythonErrorSet{};
    PyErr_Clear();
    return {};
  }
  const char* dtype = scalar == Scalar::Int64     ? "int64"
                      : scalar == Scalar::Float64 ? "float64"
                                                  : "bool";
  PyRef array = require(PyObject_CallMethod(numpy.get(), "empty", "ns",
                                            static_cast<Py_ssize_t>(values.size()), dtype));
  Py_buffer view;
  tolm::require_status(PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
  char* out = static_cast<char*>(view.buf);
  for (std::size_t row = 0; row < values.size(); ++row) {
    const kiv::Value& value = values[row];
    switch (scalar) {
      case Scalar::Int64: {
        const std::int64_t n = ok[row] ? value.as_int() : 0;
        std::memcpy(out + row * 8, &n, 8);
        break;
      }
      case Scalar::Float64: {
        const double x = ok[row] ? value.as_float() : std::numeric_limits<double>::quiet_NaN();
        std::memcpy(out + row * 8, &x, 8);
        break;
      }
      case Scalar::Bool:
        out[row] = ok[row] && value.as_boolean() ? 1 : 0;
        break;
      case Scalar::None:
        break;
    }
  }
  PyBuffer_Release(&view);
  return array;
}

Scalar scalar_of(const kiv::Value& value) {
  if (value.is_int()) return Scalar::Int64;
  if (value.is_float()) return Scalar::Float64;
  if (value.kind() == kiv::Value::Kind::Boolean) return Scalar::Bool;
  return Scalar::None;
}

// Output `o` as a column; rows whose value has no Python form join the failures.
PyRef output_column(Batch& batch, std::size_t o, std::vector<std::uint8_t>& failed) {
  const std::vector<kiv::Value>& values = batch.outputs[o];
  const std::vector<std::uint8_t>& written = batch.written[o];
  std::optional<Scalar> common;
  bool uniform = true;
  std::vector<std::uint8_t> ok(batch.rows);
  for (std::size_t row = 0; row < batch.rows && uniform; ++row) {
    if (failed[row]) continue;
    if (!written[row]) {
      uniform = false;
      break;
    }
    ok[row] = 1;
    const Scalar scalar = scalar_of(values[row]);
    if (scalar == Scalar::None || (common && *common != scalar)) uniform = false;
    common = scalar;
  }
  if (uniform && common) {
    if (PyRef array = numpy_column(values, ok, *common)) return array;
  }
  PyRef list = require(PyList_New(static_cast<Py_ssize_t>(batch.rows)));
  for (std::size_t row = 0; row < batch.rows; ++row) {
    PyRef item;
    if (!failed[row] && written[row]) {
      RunFailure failure;
      item = output_to_python(values[row], static_cast<std::uint32_t>(o), failure);
      if (!item) {
        failed[row] = 1;
        batch.failures.push_back({row, std::move(failure)});
      }
    }
    if (!item) item = tolm::owning(Py_None);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(row), item.release());
  }
  return list;
}

}  // namespace

// evaluate_columns(columns, rows, limits, cancel, threads) -> (columns, failures): the outputs
// in the program's order, and a list of (row, failure tuple) sorted by row.
PyObject* evaluate_columns(PyObject* self, PyObject* const* arguments, Py_ssize_t count) {
  return tolm::call_boundary([&]() -> PyRef {
    if (count != 5) {
      PyErr_SetString(PyExc_TypeError,
                      "evaluate_columns takes (columns, rows, limits, cancel, threads)");
      throw tolm::PythonErrorSet{};
    }
    const auto& program = *reinterpret_cast<PyProgram*>(self);
    PyObject* columns = arguments[0];
    const std::size_t rows = count_argument(arguments[1], "rows", std::size_t{1} << 40);
    const std::size_t threads =
        std::max<std::size_t>(1, count_argument(arguments[4], "threads", 1024));

    std::vector<InputColumn> inputs(program.inputs->size());
    std::vector<std::uint8_t> skip(rows);
    std::vector<RowFailure> refused;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      PyRef column = require(PyObject_GetItem(columns, (*program.inputs)[i].key.get()));
      inputs[i].read(column.get(), rows);
      for (auto& [row, exception] : inputs[i].refused()) {
        if (skip[row]) continue;
        skip[row] = 1;
        RunFailure failure;
        failure.kind = RunFailure::Kind::Input;
        failure.index = static_cast<std::uint32_t>(i);
        failure.exception = std::move(exception);
        refused.push_back({row, std::move(failure)});
      }
    }

    Batch batch(program, inputs, skip, limits_from_python(arguments[2]),
                flag_from_python(arguments[3]), rows);
    batch.outputs.assign(program.outputs->size(), std::vector<kiv::Value>(rows));
    batch.written.assign(program.outputs->size(), std::vector<std::uint8_t>(rows));
    if (program.program->calls_hosts) {
      // Host calls need the GIL, and the thread that evaluates keeps Ctrl-C working.
      work(batch);
    } else {
      const std::size_t useful = std::max<std::size_t>(1, rows / kRowsPerChunk);
      work_in_parallel(batch, std::min(threads, useful));
    }
    for (RowFailure& failure : refused) batch.failures.push_back(std::move(failure));

    std::vector<std::uint8_t> failed(rows);
    for (const RowFailure& failure : batch.failures) failed[failure.row] = 1;
    PyRef outputs = require(PyList_New(static_cast<Py_ssize_t>(batch.outputs.size())));
    for (std::size_t o = 0; o < batch.outputs.size(); ++o) {
      PyList_SET_ITEM(outputs.get(), static_cast<Py_ssize_t>(o),
                      output_column(batch, o, failed).release());
    }
    std::sort(batch.failures.begin(), batch.failures.end(),
              [](const RowFailure& a, const RowFailure& b) { return a.row < b.row; });
    PyRef failures = require(PyList_New(0));
    for (RowFailure& failure : batch.failures) {
      PyRef tuple = failure_tuple(program, failure.failure);
      PyRef entry =
          require(Py_BuildValue("(nO)", static_cast<Py_ssize_t>(failure.row), tuple.get()));
      tolm::require_status(PyList_Append(failures.get(), entry.get()));
    }
    // The values go before the columns are returned, while the GIL is held.
    batch.outputs.clear();
    return require(PyTuple_Pack(2, outputs.get(), failures.get()));
  });
}

}  // namespace kivkit_engine
