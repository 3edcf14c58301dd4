// evaluate_columns: one compiled program over whole columns of inputs.
//
// Inputs come as columns: Arrow columns (ArrowColumn, which kivkit makes of anything that exports
// Arrow data) and buffers of int64, float64 or bool (a numpy array, say) are read in place, with
// no Python object per element; any other sequence is converted element by element first, while
// the GIL is held. A program that calls no Python host function (a lookup held by the engine is
// none) then runs its rows with the GIL released, split across threads; one that does runs them
// on the calling thread, with the GIL, since every such call needs it. Outputs come back as
// numpy arrays where every row that succeeded gave the same scalar kind and numpy is installed,
// and as lists otherwise. A failing row never ends the batch: its failure is returned beside the
// columns.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "arrow_import.hpp"
#include "batch_rows.hpp"
#include "block_executor.hpp"
#include "boundary.hpp"
#include "extract.hpp"
#include "gil.hpp"
#include "host_function.hpp"
#include "kiv/error.hpp"
#include "kiv/memory.hpp"
#include "kiv/work.hpp"
#include "program_object.hpp"
#include "protocol.hpp"
#include "row_buffer.hpp"
#include "to_python.hpp"
#include "worker_pool.hpp"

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

// Whether any of `rows` doubles' bits is a NaN: x != x only for a NaN, which compares as one
// vector instruction for several rows at once (no 64-bit integer compare before AVX2).
KIVKIT_BLOCK_LOOPS bool any_nan(const std::int64_t* bits, std::size_t rows) noexcept {
  std::uint64_t found = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const double x = std::bit_cast<double>(bits[i]);
    found |= static_cast<std::uint64_t>(x != x);
  }
  return found != 0;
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
        arrow_(std::move(other.arrow_)),
        nan_is_null_(other.nan_is_null_),
        refused_(std::move(other.refused_)) {}
  ~InputColumn() {
    // A thread that CPython ends by force leaves the view, and the object it holds, alone.
    if (viewed_ && !tolm::python_off_limits()) PyBuffer_Release(&view_);
  }

  // Reads `column` of `rows` elements; a row whose element cannot be converted goes into
  // `refused` with its exception.
  void read(PyObject* column, std::size_t rows) {
    arrow_ = arrow_column_of(column);
    if (arrow_) {
      if (arrow_->rows() != rows) wrong_length();
      if (arrow_->kind() == ArrowKind::Unsupported) refuse_every_row(rows);
      return;
    }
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
    // A snapshot that holds the items: converting one runs code that could change the column.
    PyRef sequence = require(PySequence_Fast(column, "a column must be a sequence"));
    if (PyList_Check(sequence.get())) sequence = require(PyList_AsTuple(sequence.get()));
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
      tolm::Extracted<tolm::PyValue> extracted = record_input_value(item);
      if (extracted.value) {
        values_[row] = std::move(*extracted.value);
      } else {
        refused_.emplace_back(row, refusal_of(item, std::move(extracted.error)));
      }
    }
  }

  // May throw a KivError: an Arrow string is copied into Kiv's memory, within its limit.
  kiv::Value at(std::size_t row) const {
    if (arrow_) return arrow_->at(row);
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
        if (nan_is_null_ && std::isnan(x)) return kiv::Value::null();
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

  // A buffer of doubles whose NaN means a missing value, as a pandas column's does: such a row
  // is null.
  void read_nan_as_null() noexcept { nan_is_null_ = scalar_ == Scalar::Float64; }

  // Rows [begin, begin + rows) as input `variable` of a block, marking the rows whose value has
  // no lane there (a null among numbers, a number among strings), which run alone; false when
  // no row has one (vectors, say).
  bool fill(BlockExecutor& blocks, std::uint32_t variable, std::size_t begin,
            std::size_t rows) const {
    // Asked for only where rows may be marked: a block of plain rows never looks at marks.
    if (arrow_) {
      std::uint8_t* marks = blocks.marks();
      if (arrow_->kind() == ArrowKind::Null) {
        std::fill_n(blocks.input_storage(variable, Lane::Null), rows, 0);
        return true;
      }
      if (arrow_->kind() == ArrowKind::String) {
        return arrow_->fill_texts(begin, rows, blocks.input_texts(variable), marks);
      }
      const std::int64_t* in_place = nullptr;
      Lane lane = Lane::Other;
      if (!arrow_->fill(begin, rows, blocks.input_storage(variable, Lane::Other), in_place, lane,
                        marks)) {
        return false;
      }
      if (in_place) {
        blocks.input_in_place(variable, lane, in_place);
      } else {
        blocks.input_storage(variable, lane);
      }
      return true;
    }
    const char* at = viewed_ ? static_cast<const char*>(view_.buf) +
                                   static_cast<Py_ssize_t>(begin) * view_.strides[0]
                             : nullptr;
    const Py_ssize_t stride = viewed_ ? view_.strides[0] : 0;
    switch (scalar_) {
      case Scalar::Int64:
      case Scalar::Float64: {
        const Lane lane = scalar_ == Scalar::Int64 ? Lane::Int : Lane::Float;
        const std::int64_t* bits = nullptr;
        if (stride == 8 && reinterpret_cast<std::uintptr_t>(at) % alignof(std::int64_t) == 0) {
          // Read where it lies: the buffer is held, and unchanged, while the batch runs.
          bits = reinterpret_cast<const std::int64_t*>(at);
          blocks.input_in_place(variable, lane, bits);
        } else {
          std::int64_t* out = blocks.input_storage(variable, lane);
          for (std::size_t i = 0; i < rows; ++i) std::memcpy(&out[i], at + i * stride, 8);
          bits = out;
        }
        // Most blocks hold no NaN: they are looked over without touching the marks, which a
        // block of plain rows then never reads.
        if (nan_is_null_ && any_nan(bits, rows)) mark_nans(bits, rows, blocks.marks());
        return true;
      }
      case Scalar::Bool: {
        std::int64_t* out = blocks.input_storage(variable, Lane::Bool);
        for (std::size_t i = 0; i < rows; ++i) out[i] = at[i * stride] != 0;
        return true;
      }
      case Scalar::None:
        break;
    }
    // Converted values: the lane of the first row that has one is the block's, and rows of any
    // other, or of none (a null, a vector), run alone.
    std::uint8_t* marks = blocks.marks();
    std::string_view* texts = blocks.input_texts(variable);
    std::int64_t* out = blocks.input_storage(variable, Lane::Other);
    Lane common = Lane::Other;
    for (std::size_t i = 0; i < rows; ++i) {
      const kiv::Value& value = values_[begin + i];
      Lane lane = lane_of(value, out[i]);
      if (lane == Lane::Other && value.kind() == kiv::Value::Kind::String) lane = Lane::String;
      if (common == Lane::Other) common = lane;
      texts[i] = lane == Lane::String ? std::string_view(value.as_string()) : std::string_view();
      if (lane != common || lane == Lane::Other) marks[i] = 1;
    }
    if (common == Lane::Other) return false;
    if (common == Lane::String) {
      blocks.input_texts(variable);
    } else {
      blocks.input_storage(variable, common);
    }
    return true;
  }

 private:
  // A column of a type Kiv cannot hold: each row is refused, with one exception for all of them.
  void refuse_every_row(std::size_t rows) {
    PyRef refusal = require(PyObject_CallFunction(
        PyExc_TypeError, "s",
        ("an Arrow column of type " + arrow_->type_name() + ", which Kiv cannot hold").c_str()));
    refused_.reserve(rows);
    for (std::size_t row = 0; row < rows; ++row) {
      refused_.emplace_back(row, tolm::owning(refusal.get()));
    }
  }

  // Rows whose double is a NaN, a missing value here: each runs alone, as null.
  static void mark_nans(const std::int64_t* bits, std::size_t rows, std::uint8_t* marks) {
    for (std::size_t i = 0; i < rows; ++i) {
      const double x = std::bit_cast<double>(bits[i]);
      marks[i] |= static_cast<std::uint8_t>(x != x);
    }
  }

  [[noreturn]] static void wrong_length() {
    PyErr_SetString(PyExc_ValueError, "every column must have one element per row");
    throw tolm::PythonErrorSet{};
  }

  Scalar scalar_ = Scalar::None;
  Py_buffer view_{};
  bool viewed_ = false;
  std::vector<kiv::Value> values_;
  std::shared_ptr<const ArrowColumn> arrow_;
  bool nan_is_null_ = false;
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
  // Rows whose inputs were refused, by row; empty when none was, as in most batches.
  const std::vector<std::uint8_t>& skip;
  RunLimits limits;
  const std::atomic<bool>* cancel;
  std::size_t rows;
  std::vector<OutputColumn> outputs;
  bool in_blocks = false;  // Whether the program can run a block of rows at a time.
  RowSchedule schedule;
  alignas(64) std::mutex failures_mutex;
  std::vector<RowFailure> failures;
  // Rows a lookup left for the thread with the GIL (a key its table lacks), by the same lock.
  std::vector<std::size_t> deferred;
};

// Row `row` of a block's column, as a value.
kiv::Value value_in(const LaneView& column, std::size_t row) {
  switch (column.lane) {
    case Lane::Int:
      return kiv::Value::integer(column.data[row]);
    case Lane::Float:
      return kiv::Value::floating(std::bit_cast<double>(column.data[row]));
    case Lane::Bool:
      return kiv::Value::boolean(column.data[row] != 0);
    case Lane::String:
      kiv::ensure_memory_for(column.text[row].size());
      return kiv::Value::string(std::string(column.text[row]));
    case Lane::Null:
    case Lane::Host:
    case Lane::Other:
      break;
  }
  return kiv::Value::null();
}

bool is_scalar(Lane lane) noexcept {
  return lane == Lane::Int || lane == Lane::Float || lane == Lane::Bool;
}

// Runs rows [begin, begin + rows) as one block; false when they must all go one at a time.
// Otherwise the rows that must run alone (their inputs had no lane in the block, or they failed
// in it) are left in `alone`, but those whose inputs were refused, which fail already.
KIVKIT_BLOCK_LOOPS bool run_block(Batch& batch, BlockExecutor& blocks, std::size_t begin,
                                  std::size_t rows, WorkerOutputs& written,
                                  std::vector<std::size_t>& alone) {
  const std::vector<Binding>& inputs = *batch.self.inputs;
  const std::vector<Binding>& outputs = *batch.self.outputs;
  blocks.clear();
  for (const auto& [variable, host] : *batch.self.prebound) blocks.input_host(variable, host);
  const bool skips =
      !batch.skip.empty() && std::memchr(batch.skip.data() + begin, 1, rows) != nullptr;
  if (skips) std::memcpy(blocks.marks(), batch.skip.data() + begin, rows);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!batch.inputs[i].fill(blocks, inputs[i].variable, begin, rows)) return false;
  }
  if (!blocks.run(rows)) return false;
  const std::uint8_t* marked = blocks.marked();
  // Rows whose outputs turn out to need running alone; zeroed only once a block needs it.
  std::uint8_t rerun[kBlockRows];
  bool rerun_zeroed = false;
  bool any_rerun = false;
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    const std::uint32_t variable = outputs[o].variable;
    const LaneView column = blocks.column(variable);
    if (is_scalar(column.lane) && blocks.is_set_in_unmarked(variable, rows)) {
      // The whole block at once: a marked row's lane is written over when it runs alone, and
      // one that fails there is no output's.
      written.block(o, begin, rows, &column);
      continue;
    }
    if (!rerun_zeroed) {
      std::memset(rerun, 0, rows);
      rerun_zeroed = true;
    }
    for (std::size_t i = 0; i < rows; ++i) {
      if (marked[i] || rerun[i]) continue;
      if (!blocks.is_set(variable, i)) {
        written.unwritten(o, begin + i);
        continue;
      }
      if (column.lane == Lane::Host) {
        rerun[i] = 1;  // a function for an output: its row alone says what becomes of it
        any_rerun = true;
        continue;
      }
      try {
        written.write(o, begin + i, value_in(column, i));
      } catch (const kiv::KivError&) {
        rerun[i] = 1;  // a string past the memory limit: its row alone fails as it should
        any_rerun = true;
      }
    }
  }
  alone.clear();
  // Most blocks leave no row to run alone: memchr says so without a loop over the rows.
  if (!any_rerun && !blocks.any_marked(rows)) return true;
  for (std::size_t i = 0; i < rows; ++i) {
    if ((marked[i] || (any_rerun && rerun[i])) && !(skips && batch.skip[begin + i])) {
      alone.push_back(begin + i);
    }
  }
  return true;
}

// Binds row `row` of every input; false, with `failure` filled, when an input's value cannot be
// made (a string past the memory limit).
bool bind_inputs(const Batch& batch, Registers& registers, std::size_t row, RunFailure& failure) {
  const std::vector<Binding>& inputs = *batch.self.inputs;
  try {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      registers.bind(inputs[i].variable, batch.inputs[i].at(row));
    }
    return true;
  } catch (const kiv::KivError& error) {
    failure.kind = RunFailure::Kind::Evaluation;
    failure.message = error.message();
    return false;
  }
}

bool cancelled(const Batch& batch) noexcept {
  return batch.cancel && batch.cancel->load(std::memory_order_relaxed);
}

// What a worker needs to run rows one at a time: its own registers and bounds, the outputs it
// writes, and the rows that failed or that it must leave for the thread with the GIL.
class RowRunner {
 public:
  RowRunner(Batch& batch, RunControl& control, WorkerOutputs& written)
      : batch_(batch), registers_(*batch.self.program), control_(control), written_(written) {}
  RowRunner(const RowRunner&) = delete;
  RowRunner& operator=(const RowRunner&) = delete;
  ~RowRunner() { registers_.clear(); }

  void run(std::size_t row) {
    if (!batch_.skip.empty() && batch_.skip[row]) return;
    RunFailure failure;
    // Looked at before every row: a host function of an earlier row may have tripped it, and
    // every later row is then cancelled, as evaluations one at a time would be.
    if (cancelled(batch_)) {
      failure.kind = RunFailure::Kind::Cancelled;
      failures_.push_back({row, std::move(failure)});
      return;
    }
    registers_.clear();
    prepare(batch_.self, registers_);
    control_.restart();
    if (!bind_inputs(batch_, registers_, row, failure) ||
        !run_row_in_scope(*batch_.self.program, registers_, control_, failure)) {
      if (failure.kind == RunFailure::Kind::Deferred) {
        deferred_.push_back(row);
      } else {
        failures_.push_back({row, std::move(failure)});
      }
      return;
    }
    const std::vector<Binding>& outputs = *batch_.self.outputs;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      const std::uint32_t variable = outputs[o].variable;
      if (registers_.is_set(variable)) {
        written_.write(o, row, registers_[variable]);
      } else {
        written_.unwritten(o, row);
      }
    }
  }

  // Hands what the rows gave over to the batch: under its lock, as a worker ends.
  void fold_into_batch() {
    registers_.clear();
    const std::lock_guard lock(batch_.failures_mutex);
    for (RowFailure& failure : failures_) batch_.failures.push_back(std::move(failure));
    batch_.deferred.insert(batch_.deferred.end(), deferred_.begin(), deferred_.end());
    written_.fold_into();
  }

 private:
  Batch& batch_;
  Registers registers_;
  RunControl& control_;
  WorkerOutputs& written_;
  std::vector<RowFailure> failures_;
  std::vector<std::size_t> deferred_;
};

// Runs chunks of rows until none is left: a block at a time where the program and the rows
// allow it (with the rows the block could not take one at a time), else row by row.
void work(Batch& batch) {
  RunControl control(batch.limits, batch.cancel);
  const kiv::SilentFailureReports silent;
  const ActiveRun active(control);
  std::optional<BlockExecutor> blocks;
  if (batch.in_blocks) {
    blocks.emplace(*batch.self.program);
    if (batch.limits.max_value_size != kNoLimit) {
      blocks->limit_values(static_cast<std::size_t>(batch.limits.max_value_size));
    }
  }
  WorkerOutputs written(batch.outputs);
  RowRunner rows(batch, control, written);
  std::vector<std::size_t> alone;
  std::size_t at = batch.schedule.first_range();
  std::size_t begin = 0;
  std::size_t end = 0;
  while (batch.schedule.take(at, begin, end)) {
    for (std::size_t block = begin; block < end; block += kBlockRows) {
      const std::size_t block_end = std::min(block + kBlockRows, end);
      if (blocks && !cancelled(batch) &&
          run_block(batch, *blocks, block, block_end - block, written, alone)) {
        for (std::size_t row : alone) rows.run(row);
        continue;
      }
      for (std::size_t row = block; row < block_end; ++row) rows.run(row);
    }
  }
  rows.fold_into_batch();
}

// The rows the workers left for this thread, which holds the GIL: each runs again, its lookups
// calling their hosts where their tables lack the key, in the order of the rows.
void run_deferred(Batch& batch) {
  std::vector<std::size_t> deferred = std::exchange(batch.deferred, {});
  std::sort(deferred.begin(), deferred.end());
  RunControl control(batch.limits, batch.cancel, tolm::check_signals);
  const kiv::SilentFailureReports silent;
  const ActiveRun active(control);
  WorkerOutputs written(batch.outputs);
  RowRunner rows(batch, control, written);
  for (std::size_t row : deferred) rows.run(row);
  rows.fold_into_batch();
}

// The periodic check of a thread that runs rows without the GIL: the bounds of its row only.
void look_without_python() {
  if (RunControl* run = ActiveRun::current()) run->look();
}

// Runs every row on `threads` threads (this one among them), with the GIL released.
void work_in_parallel(Batch& batch, std::size_t threads) {
  tolm::without_gil([&] {
    run_workers(batch.schedule, threads, [&] {
      const kiv::PeriodicCheckScope checks(kiv::work_meter(), look_without_python);
      work(batch);
    });
  });
}

// The numpy array for a column whose rows that did not fail are all of `lane`, or null when
// numpy is not installed. A failed row holds 0, NaN or False. The array takes the column's own
// rows, without a copy: the column holds none afterwards.
PyRef numpy_column(OutputColumn& column, const std::vector<std::uint8_t>& failed, Lane lane) {
  PyRef numpy = tolm::consuming(PyImport_ImportModule("numpy"));
  if (!numpy) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw tolm::PythonErrorSet{};
    PyErr_Clear();
    return {};
  }
  const std::size_t rows = column.rows;
  PyRef buffer;
  if (lane == Lane::Bool) {
    std::uint8_t* bytes = column.bytes.get();
    for (std::size_t row = 0; row < failed.size(); ++row) {
      if (failed[row]) bytes[row] = 0;
    }
    buffer = row_buffer(std::unique_ptr<void, FreeRows>(column.bytes.release()), rows, '?', 1);
  } else {
    std::int64_t* bits = column.bits.get();
    const std::int64_t filler =
        lane == Lane::Int ? 0
                          : std::bit_cast<std::int64_t>(std::numeric_limits<double>::quiet_NaN());
    for (std::size_t row = 0; row < failed.size(); ++row) {
      if (failed[row]) bits[row] = filler;
    }
    buffer = row_buffer(std::unique_ptr<void, FreeRows>(column.bits.release()), rows,
                        lane == Lane::Int ? 'q' : 'd', sizeof(std::int64_t));
  }
  const char* dtype = lane == Lane::Int ? "int64" : lane == Lane::Float ? "float64" : "bool";
  return require(PyObject_CallMethod(numpy.get(), "frombuffer", "Os", buffer.get(), dtype));
}

// A scalar lane's value as a Python object.
PyRef lane_to_python(Lane lane, std::int64_t bits) {
  switch (lane) {
    case Lane::Int:
      return require(PyLong_FromLongLong(bits));
    case Lane::Float:
      return require(PyFloat_FromDouble(std::bit_cast<double>(bits)));
    default:
      return tolm::owning(bits != 0 ? Py_True : Py_False);
  }
}

// Values kept aside, in the order of their rows. They come as runs already in order (a worker
// keeps them as it runs its chunks, each chunk's rows in order), a few per worker: the runs are
// merged, two by two, rather than the whole sorted afresh.
void sort_by_row(std::vector<std::pair<std::size_t, kiv::Value>>& others) {
  const auto by_row = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < others.size(); ++i) {
    if (others[i].first < others[i - 1].first) starts.push_back(i);
  }
  starts.push_back(others.size());
  while (starts.size() > 2) {
    std::vector<std::size_t> merged{0};
    for (std::size_t k = 0; k + 2 < starts.size(); k += 2) {
      const auto begin = others.begin();
      std::inplace_merge(begin + static_cast<std::ptrdiff_t>(starts[k]),
                         begin + static_cast<std::ptrdiff_t>(starts[k + 1]),
                         begin + static_cast<std::ptrdiff_t>(starts[k + 2]), by_row);
      merged.push_back(starts[k + 2]);
    }
    if (starts.size() % 2 == 0) merged.push_back(starts.back());  // an odd run out, as it was
    starts = std::move(merged);
  }
}

// The Python form of every value an output kept aside (a string, a vector, a function), in the
// order of its `others`. A row whose value has none fails, and with it every output of that row,
// as its evaluation alone would: so all of them are converted before any column is built. Outputs
// are converted in order, so a row's failure names the first output that has no Python form.
std::vector<std::vector<PyRef>> convert_others(Batch& batch, std::vector<std::uint8_t>& failed) {
  std::vector<std::vector<PyRef>> converted(batch.outputs.size());
  for (std::size_t o = 0; o < batch.outputs.size(); ++o) {
    OutputColumn& column = batch.outputs[o];
    sort_by_row(column.others);
    converted[o].resize(column.others.size());
    for (std::size_t i = 0; i < column.others.size(); ++i) {
      const std::size_t row = column.others[i].first;
      if (!failed.empty() && failed[row]) continue;
      RunFailure failure;
      // The row's bounds hold for its value's conversion too.
      RunControl control(batch.limits, batch.cancel, tolm::check_signals);
      converted[o][i] = output_to_python(column.others[i].second, static_cast<std::uint32_t>(o),
                                         control, failure);
      if (!converted[o][i]) {
        if (failed.empty()) failed.resize(batch.rows);
        failed[row] = 1;
        batch.failures.push_back({row, std::move(failure)});
      }
    }
  }
  return converted;
}

// Output `o` as a column, with `converted`, its values kept aside in Python form; a failed row
// gives None (or 0, NaN or False in an array).
PyRef output_column(Batch& batch, std::size_t o, std::vector<PyRef>& converted,
                    const std::vector<std::uint8_t>& failed) {
  OutputColumn& column = batch.outputs[o];
  // A row of a value kept aside made the column mixed already, failed or not.
  const std::uint8_t common = column.common;
  const bool scalar = common == static_cast<std::uint8_t>(Lane::Int) ||
                      common == static_cast<std::uint8_t>(Lane::Float) ||
                      common == static_cast<std::uint8_t>(Lane::Bool);
  if (scalar) {
    if (PyRef array = numpy_column(column, failed, static_cast<Lane>(common))) {
      return array;
    }
  }
  std::size_t other = 0;
  PyRef list = require(PyList_New(static_cast<Py_ssize_t>(batch.rows)));
  for (std::size_t row = 0; row < batch.rows; ++row) {
    PyRef item;
    while (other < column.others.size() && column.others[other].first < row) ++other;
    // A failed row may have written nothing, not even its lane.
    const bool row_failed = !failed.empty() && failed[row];
    const std::uint8_t lane = row_failed ? kUnwritten : column.lane(row);
    if (lane != kUnwritten) {
      if (lane != static_cast<std::uint8_t>(Lane::Other)) {
        item = lane_to_python(static_cast<Lane>(lane), column.scalar(row));
      } else {
        item = std::move(converted[other]);
      }
    }
    if (!item) item = tolm::owning(Py_None);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(row), item.release());
  }
  return list;
}

// Rows [begin, end) of `batch`. A program that calls host functions runs them on this thread,
// with the GIL that every host call needs (which also keeps Ctrl-C working), in order, as the
// host functions would see them called one evaluation at a time. Any other runs with the GIL
// released, on up to `threads` threads.
void run_slice(Batch& batch, std::size_t begin, std::size_t end, std::size_t threads) {
  if (batch.self.program->calls_hosts) {
    batch.schedule.share_among(begin, end, 1);
    work(batch);
    return;
  }
  // A thread is worth waking for some tens of thousands of rows, not for a few chunks.
  const std::size_t useful = std::max<std::size_t>(1, (end - begin) / kRowsPerThread);
  batch.schedule.share_among(begin, end, std::min(threads, useful));
  work_in_parallel(batch, batch.schedule.parts());
  if (!batch.deferred.empty()) run_deferred(batch);
}

// Whether every row of a block is sure to stay within `limits`, which blocks do not count as they
// go: its steps, its host calls (lookups, one a call at most), and what a lookup gives (the
// largest value of each table), as a row alone would count them. Prebound hosts must be lookups.
bool within_limits_in_blocks(const PyProgram& self, const RunLimits& limits, std::uint64_t steps) {
  const FlatProgram& program = *self.program;
  for (const auto& [variable, host] : *self.prebound) {
    if (program.host_tables[host] == nullptr) return false;
  }
  const auto calls = static_cast<std::uint64_t>(
      std::count_if(program.code.begin(), program.code.end(),
                    [](const Instruction& in) { return in.op == Op::Call; }));
  std::uint64_t largest = 0;
  for (const LookupTable* table : program.host_tables) {
    if (table) largest = std::max(largest, table->largest_value());
  }
  const auto within = [](std::uint64_t amount, std::int64_t limit) {
    return limit == kNoLimit || amount <= static_cast<std::uint64_t>(limit);
  };
  const std::int64_t result_limit =
      limits.max_host_result_size != kNoLimit ? limits.max_host_result_size : limits.max_value_size;
  return within(steps, limits.max_steps) && within(calls, limits.max_host_calls) &&
         within(largest, result_limit) && within(largest, limits.max_value_size);
}

// Rows [begin, end) fail as cancelled, but those whose inputs were refused already.
void cancel_rows(Batch& batch, std::size_t begin, std::size_t end) {
  for (std::size_t row = begin; row < end; ++row) {
    if (!batch.skip.empty() && batch.skip[row]) continue;
    RunFailure failure;
    failure.kind = RunFailure::Kind::Cancelled;
    batch.failures.push_back({row, std::move(failure)});
  }
}

// How many rows each slice of a batch takes. Between two slices the batch reports its progress
// and sees a Ctrl-C or its token, so a slice should take a short while: the first is small,
// and each next one is sized from the time the last one took per row to take about `seconds`,
// growing at most `growth` times a slice, so that a slow program still reports often and a
// fast one runs nearly all its rows in one slice, on every thread.
class SliceSizes {
 public:
  SliceSizes(std::size_t first, std::size_t most, std::size_t growth, double seconds)
      : first_(first), most_(most), growth_(growth), seconds_(seconds), next_(first) {
    if (first_ < 1 || most_ < first_ || growth_ < 1 || !(seconds_ > 0)) {
      PyErr_SetString(PyExc_ValueError,
                      "slices must be first_slice >= 1, most_slice >= first_slice, "
                      "slice_growth >= 1, slice_seconds > 0");
      throw tolm::PythonErrorSet{};
    }
  }

  std::size_t next() const noexcept { return next_; }

  void took(std::size_t rows, std::chrono::steady_clock::duration elapsed) noexcept {
    const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 1e-9);
    const double wanted = static_cast<double>(rows) * seconds_ / seconds;
    const double grown = static_cast<double>(rows) * static_cast<double>(growth_);
    const double most = std::min(grown, static_cast<double>(most_));
    next_ = static_cast<std::size_t>(std::max(static_cast<double>(first_), std::min(wanted, most)));
    // Whole blocks: a slice then starts on a block's first row, as its lanes are kept.
    if (next_ > kBlockRows) next_ = next_ / kBlockRows * kBlockRows;
  }

 private:
  std::size_t first_;
  std::size_t most_;
  std::size_t growth_;
  double seconds_;
  std::size_t next_;
};

}  // namespace

// evaluate_columns(columns, rows, *, limits, cancel, threads, progress, first_slice, most_slice,
// slice_growth, slice_seconds, missing_nan=None) -> (columns, failures): the outputs in the
// program's order, and a list of (row, failure record) sorted by row. `progress` is None or called
// with the rows done after each slice; the slices are sized as SliceSizes says.
PyObject* evaluate_columns(PyObject* self, PyObject* const* arguments, Py_ssize_t count,
                           PyObject* keywords) {
  return tolm::call_boundary([&]() -> PyRef {
    static constexpr const char* positional[] = {"columns", "rows"};
    static constexpr tolm::KeywordOnly named[] = {
        {"limits", true},       {"cancel", true},        {"threads", true},
        {"progress", true},     {"first_slice", true},   {"most_slice", true},
        {"slice_growth", true}, {"slice_seconds", true}, {"missing_nan", false}};
    static constexpr tolm::ArgumentSpec spec{.class_name = "Program",
                                             .function_name = "evaluate_columns",
                                             .positional_names = positional,
                                             .required_count = 2,
                                             .keyword_only = named};
    PyObject* given[11] = {};
    tolm::parse_arguments(spec, arguments, PyVectorcall_NARGS(count), keywords, given);
    // The inputs whose float buffer means NaN as missing (a pandas column's), or None.
    PyObject* missing_nan = given[10] != nullptr ? given[10] : Py_None;
    const auto& program = *reinterpret_cast<PyProgram*>(self);
    PyObject* columns = given[0];
    const std::size_t rows = count_argument(given[1], "rows", std::size_t{1} << 40);
    const std::size_t threads = std::max<std::size_t>(1, count_argument(given[4], "threads", 1024));
    PyObject* progress = given[5];
    constexpr std::uint64_t kMostRows = std::uint64_t{1} << 40;
    const double seconds = PyFloat_AsDouble(given[9]);
    if (seconds == -1.0 && PyErr_Occurred()) throw tolm::PythonErrorSet{};
    SliceSizes sizes(count_argument(given[6], "first_slice", kMostRows),
                     count_argument(given[7], "most_slice", kMostRows),
                     count_argument(given[8], "slice_growth", kMostRows), seconds);

    std::vector<InputColumn> inputs(program.inputs->size());
    std::vector<std::uint8_t> skip;
    std::vector<RowFailure> refused;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      PyObject* key = (*program.inputs)[i].key.get();
      PyRef column = require(PyObject_GetItem(columns, key));
      inputs[i].read(column.get(), rows);
      if (missing_nan != Py_None) {
        const int nan_is_null = PySequence_Contains(missing_nan, key);
        tolm::require_status(nan_is_null);
        if (nan_is_null == 1) inputs[i].read_nan_as_null();
      }
      for (auto& [row, exception] : inputs[i].refused()) {
        if (skip.empty()) skip.resize(rows);
        if (skip[row]) continue;
        skip[row] = 1;
        RunFailure failure;
        failure.kind = RunFailure::Kind::Input;
        failure.index = static_cast<std::uint32_t>(i);
        failure.exception = std::move(exception);
        refused.push_back({row, std::move(failure)});
      }
    }

    Batch batch(program, inputs, skip, limits_from_python(given[2]), flag_from_python(given[3]),
                rows);
    std::uint64_t steps = 0;
    batch.in_blocks = !program.program->calls_hosts && runs_in_blocks(*program.program, steps) &&
                      within_limits_in_blocks(program, batch.limits, steps);
    batch.outputs.reserve(program.outputs->size());
    for (std::size_t o = 0; o < program.outputs->size(); ++o) batch.outputs.emplace_back(rows);
    for (std::size_t begin = 0; begin < rows;) {
      if (cancelled(batch)) {
        // Raised between two slices: the rows left are cancelled at once.
        cancel_rows(batch, begin, rows);
        break;
      }
      const std::size_t end = begin + std::min(sizes.next(), rows - begin);
      const auto started = std::chrono::steady_clock::now();
      run_slice(batch, begin, end, threads);
      sizes.took(end - begin, std::chrono::steady_clock::now() - started);
      begin = end;
      if (progress != Py_None) {
        require(PyObject_CallOneArg(progress, require(PyLong_FromSize_t(begin)).get()));
      }
      // A Ctrl-C waits no longer than a slice: the rows done so far go with it.
      if (begin < rows) tolm::require_status(PyErr_CheckSignals());
    }
    if (rows == 0 && progress != Py_None) {
      require(PyObject_CallOneArg(progress, require(PyLong_FromSize_t(0)).get()));
    }
    for (RowFailure& failure : refused) batch.failures.push_back(std::move(failure));

    // Empty when no row failed, which spares a pass over a large batch.
    std::vector<std::uint8_t> failed;
    if (!batch.failures.empty()) {
      failed.resize(rows);
      for (const RowFailure& failure : batch.failures) failed[failure.row] = 1;
    }
    std::vector<std::vector<PyRef>> converted = convert_others(batch, failed);
    PyRef outputs = require(PyList_New(static_cast<Py_ssize_t>(batch.outputs.size())));
    for (std::size_t o = 0; o < batch.outputs.size(); ++o) {
      PyList_SET_ITEM(outputs.get(), static_cast<Py_ssize_t>(o),
                      output_column(batch, o, converted[o], failed).release());
    }
    std::sort(batch.failures.begin(), batch.failures.end(),
              [](const RowFailure& a, const RowFailure& b) { return a.row < b.row; });
    PyRef failures = require(PyList_New(0));
    for (RowFailure& failure : batch.failures) {
      PyRef record = failure_record_of(program, failure.failure);
      PyRef entry =
          require(Py_BuildValue("(nO)", static_cast<Py_ssize_t>(failure.row), record.get()));
      tolm::require_status(PyList_Append(failures.get(), entry.get()));
    }
    // The values go before the columns are returned, while the GIL is held.
    batch.outputs.clear();
    return require(PyTuple_Pack(2, outputs.get(), failures.get()));
  });
}

}  // namespace kivkit_engine
