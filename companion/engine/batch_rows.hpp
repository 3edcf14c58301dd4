// A batch's rows shared among the threads that run them, and the outputs they write: what a
// batch of columns does with the GIL released, with no Python in it, so that its sharing is
// tested on its own (and under ThreadSanitizer).
//
// The rows come in chunks from one range per worker: each worker takes its own range's chunks
// in order before it helps with the others'. A worker then reads and writes memory in one
// stream, and in a series of batches over the same columns each part of the outputs tends to be
// written by the same thread each time, from that core's cache, rather than moved from another's.
//
// Each row is run by exactly one worker, which alone writes that row of every output column:
// the rows' memory is shared without a lock. What a worker gathers beyond its rows (values that
// are no scalar, the lanes it saw) it folds into the batch once, under the batch's lock, when it
// has no row left; the folding happens before run_workers returns, which is what makes all of it
// visible to the thread that reads the columns afterwards.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "block_executor.hpp"
#include "kiv/value.hpp"
#include "row_memory.hpp"

namespace kivkit_engine {

// A row's lane when its run left the output unset, and the lane of an output whose rows gave
// more than one.
inline constexpr std::uint8_t kUnwritten = 0xff;
inline constexpr std::uint8_t kMixed = 0xfe;

// What the rows of one worker gave an output, folded: their common lane, or kMixed.
inline std::uint8_t fold_lane(std::uint8_t seen, std::uint8_t lane) noexcept {
  if (seen == kUnwritten) return lane;
  return seen == lane ? seen : kMixed;
}

// A lane-block's lanes are each row's own, in `OutputColumn::lanes`.
inline constexpr std::uint8_t kPerRow = 0xfd;

// One output over the batch: each row's lane and value, as a block leaves them: a number's bits
// in `bits`, a boolean in `bytes` (an array of booleans then needs no pass that narrows it),
// and the values that are no number or boolean (a string, a vector, a function) aside by row.
// Nothing is initialised: every row that does not fail writes its lane (kUnwritten when its
// run left the output unset) and its value, and the workers touch the pages first, each its
// own rows, so that the page faults of a large batch are shared among the threads too.
//
// A lane is kept for each kBlockRows rows from the first (a lane-block) while all of them have
// the same one, as a block that ran whole gives them, and for each row only once one of them is
// written alone: most batches then never write (nor fault in) a byte a row of lanes. A
// lane-block is written whole by the one worker whose rows it is, and row by row otherwise.
struct OutputColumn {
  explicit OutputColumn(std::size_t rows)
      : rows(rows),
        bits(allocate_rows<std::int64_t>(rows)),
        bytes(allocate_rows<std::uint8_t>(rows)),
        lanes(allocate_rows<std::uint8_t>(rows)),
        block_lanes((rows + kBlockRows - 1) / kBlockRows, kPerRow) {}
  std::size_t rows;
  std::unique_ptr<std::int64_t[], FreeRows> bits;
  std::unique_ptr<std::uint8_t[], FreeRows> bytes;
  std::unique_ptr<std::uint8_t[], FreeRows> lanes;         // of the rows of kPerRow lane-blocks
  std::vector<std::uint8_t> block_lanes;                   // each lane-block's, or kPerRow
  std::vector<std::pair<std::size_t, kiv::Value>> others;  // Sorted by row once all ran.
  // The lane every row that ran gave, when they all gave the same one; kMixed when not.
  std::uint8_t common = kUnwritten;

  std::uint8_t lane(std::size_t row) const noexcept {
    const std::uint8_t whole = block_lanes[row / kBlockRows];
    return whole == kPerRow ? lanes[row] : whole;
  }
  // A scalar row's value: its bits, or its boolean as 0 or 1.
  std::int64_t scalar(std::size_t row) const noexcept {
    return lane(row) == static_cast<std::uint8_t>(Lane::Bool) ? bytes[row] : bits[row];
  }
  void set_lane(std::size_t row, std::uint8_t lane) noexcept {
    by_row(row / kBlockRows);
    lanes[row] = lane;
  }
  // Rows [begin, begin + count) are of `lane`.
  void set_lanes(std::size_t begin, std::size_t count, std::uint8_t lane) noexcept {
    if (begin % kBlockRows == 0 && (count == kBlockRows || begin + count == rows)) {
      block_lanes[begin / kBlockRows] = lane;
      return;
    }
    for (std::size_t block = begin / kBlockRows; block * kBlockRows < begin + count; ++block) {
      by_row(block);
    }
    std::fill_n(lanes.get() + begin, count, lane);
  }

 private:
  // Gives each row of lane-block `block` its lane of its own.
  void by_row(std::size_t block) noexcept {
    if (block_lanes[block] == kPerRow) return;
    const std::size_t first = block * kBlockRows;
    std::fill_n(lanes.get() + first, std::min(kBlockRows, rows - first), block_lanes[block]);
    block_lanes[block] = kPerRow;
  }
};

// A block's lanes into an output's rows: booleans narrowed to bytes, numbers as their bits.
// Inline, so that it is compiled into the caller's loops (and their clones).
[[gnu::always_inline]] inline void copy_block(OutputColumn& out, std::size_t begin,
                                              std::size_t rows, const LaneView& column) {
  if (column.lane == Lane::Bool) {
    // The output's bytes and the block's lanes never overlap: said, so that the narrowing is
    // vectorised wherever this is inlined.
    std::uint8_t* __restrict bytes = out.bytes.get() + begin;
    const std::int64_t* __restrict lanes = column.data;
    for (std::size_t i = 0; i < rows; ++i) bytes[i] = static_cast<std::uint8_t>(lanes[i]);
  } else {
    std::copy_n(column.data, rows, out.bits.get() + begin);
  }
  out.set_lanes(begin, rows, static_cast<std::uint8_t>(column.lane));
}

// What one worker writes into a batch's output columns: its rows directly, and what it gathers
// beside them until it folds that in (fold_into, under the batch's lock).
class WorkerOutputs {
 public:
  explicit WorkerOutputs(std::vector<OutputColumn>& columns)
      : columns_(columns), seen_(columns.size(), kUnwritten) {}

  // Row `row` of output `o` is `value`.
  void write(std::size_t o, std::size_t row, const kiv::Value& value);
  // Row `row` of output `o` was left unset.
  void unwritten(std::size_t o, std::size_t row);
  // Rows [begin, begin + rows) of output `o` are `column`'s, or were left unset (null).
  [[gnu::always_inline]] void block(std::size_t o, std::size_t begin, std::size_t rows,
                                    const LaneView* column) {
    OutputColumn& out = columns_[o];
    if (column == nullptr) {
      seen_[o] = kMixed;
      out.set_lanes(begin, rows, kUnwritten);
      return;
    }
    seen_[o] = fold_lane(seen_[o], static_cast<std::uint8_t>(column->lane));
    copy_block(out, begin, rows, *column);
  }

  // Folds what this worker gathered into the columns; the caller holds the batch's lock.
  void fold_into();

 private:
  std::vector<OutputColumn>& columns_;
  std::vector<std::uint8_t> seen_;
  std::vector<std::tuple<std::size_t, std::size_t, kiv::Value>> aside_;  // (output, row, value)
};

// Rows per chunk a worker takes at once, and rows that make a thread worth waking.
inline constexpr std::size_t kRowsPerChunk = 4096;
inline constexpr std::size_t kRowsPerThread = std::size_t{1} << 15;

// The rows of a batch (or of one slice of it) not yet taken.
class RowSchedule {
 public:
  // Splits rows [begin, end) into `parts` ranges, one for each worker.
  void share_among(std::size_t begin, std::size_t end, std::size_t parts);
  std::size_t parts() const noexcept { return ranges_.size(); }

  // The range a worker starting now begins with: each worker its own, in the order they start.
  std::size_t first_range() noexcept;
  // The next chunk for the worker now at range `at`, moving on to the next range when `at` has
  // none left; false when no range has.
  bool take(std::size_t& at, std::size_t& begin, std::size_t& end) noexcept;
  // Leaves no row for any worker to take: the batch has failed.
  void stop() noexcept;

 private:
  // On a cache line of its own: the workers take chunks from it, and would otherwise make each
  // other miss on what lies beside.
  struct alignas(64) RowRange {
    std::atomic<std::size_t> next{0};
    std::size_t end = 0;
  };
  std::vector<RowRange> ranges_;
  alignas(64) std::atomic<std::size_t> workers_{0};
};

// Runs `worker` on `threads` threads at once (this one among them) until `schedule` has no row
// left, and returns once every run has returned. A worker that throws stops the schedule, so
// that the others stop at their next chunk; the first failure is rethrown here.
void run_workers(RowSchedule& schedule, std::size_t threads, const std::function<void()>& worker);

}  // namespace kivkit_engine
