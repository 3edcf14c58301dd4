// Whole blocks of rows at a time, for the programs that allow it: straight-line code over numbers
// and booleans. Every register holds a lane per row, each instruction runs over the whole block
// in one tight loop, and the same program on a block of 256 rows costs little more than a few
// row-at-a-time instructions.
//
// The block executor only takes the plain path: every row's operands of one kind, no failure.
// Where a block meets anything else (a string, a divisor of zero, a comparison of a boolean with
// a number), it gives the block up before writing any output, and the block's rows are run one
// at a time, which fails each row exactly as an evaluation of it alone would. Rows never share
// anything and such programs call no host, so running a block twice changes nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "flat_program.hpp"

namespace kivkit_engine {

inline constexpr std::size_t kBlockRows = 256;

enum class Lane : std::uint8_t { Int, Float, Bool, Other };

// One register over a block of rows.
struct LaneColumn {
  Lane lane = Lane::Other;
  union {
    std::int64_t ints[kBlockRows];
    double floats[kBlockRows];
  };
  LaneColumn() : ints{} {}
};

// Whether `program` can run a block at a time, and with how many steps a row.
bool runs_in_blocks(const FlatProgram& program, std::uint64_t& steps);

class BlockExecutor {
 public:
  explicit BlockExecutor(const FlatProgram& program);

  // The lanes of input `variable` for the block about to run: set by the caller.
  LaneColumn& input(std::uint32_t variable) {
    set_[variable] = 1;
    return registers_[variable];
  }

  // Runs the first `rows` rows of the block; false when the block must go row by row instead.
  bool run(std::size_t rows);

  // After a run that succeeded: whether `variable` was written, and its lanes.
  bool is_set(std::uint32_t variable) const noexcept { return set_[variable] != 0; }
  const LaneColumn& column(std::uint32_t variable) const noexcept { return registers_[variable]; }

  // Forgets every variable, for the next block.
  void clear() noexcept;

 private:
  bool arithmetic(const Instruction& in, std::size_t rows);
  bool compare(const Instruction& in, std::size_t rows);
  bool equals(const Instruction& in, std::size_t rows);

  const FlatProgram& program_;
  std::vector<LaneColumn> registers_;
  std::vector<std::uint8_t> set_;
};

// The lane a value takes, and its bits there (Other for anything but a number or a boolean).
Lane lane_of(const kiv::Value& value, std::int64_t& bits) noexcept;

}  // namespace kivkit_engine
