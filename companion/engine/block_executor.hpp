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

// The loops over a block's rows, compiled twice on x86-64: for any processor, and for those with
// AVX2, picked once when the module loads. The baseline instruction set compares and multiplies
// 64-bit lanes one at a time; AVX2 compares four at once. Nothing changes what a lane computes:
// integer operations are exact, and each float operation is one IEEE operation either way.
// ThreadSanitizer's runtime is not up yet when the loader picks a clone, and the pick crashes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KIVKIT_BLOCK_LOOPS __attribute__((target_clones("default", "avx2")))
#else
#define KIVKIT_BLOCK_LOOPS
#endif

enum class Lane : std::uint8_t { Int, Float, Bool, Other };

// One register over a block of rows: its lane, and its rows' bits (a Float's as its double's
// bits), which are wherever the register's value is: its own storage, a constant's lanes, an
// input's buffer or another register's storage.
struct LaneView {
  Lane lane = Lane::Other;
  const std::int64_t* data = nullptr;
};

// Whether `program` can run a block at a time, and with how many steps a row.
bool runs_in_blocks(const FlatProgram& program, std::uint64_t& steps);

class BlockExecutor {
 public:
  explicit BlockExecutor(const FlatProgram& program);

  // Input `variable` for the block about to run, read in place from `rows`, which stay put and
  // unchanged while it runs.
  void input_in_place(std::uint32_t variable, Lane lane, const std::int64_t* rows);
  // Input `variable` for the block about to run, in storage of the executor's that the caller
  // fills.
  std::int64_t* input_storage(std::uint32_t variable, Lane lane);

  // Runs the first `rows` rows of the block; false when the block must go row by row instead.
  bool run(std::size_t rows);

  // After a run that succeeded: whether `variable` was written, and its lanes.
  bool is_set(std::uint32_t variable) const noexcept { return set_[variable] != 0; }
  LaneView column(std::uint32_t variable) const noexcept {
    return {registers_[variable].lane, registers_[variable].data};
  }

  // Forgets every variable, for the next block.
  void clear() noexcept;

 private:
  // A register reads its rows through `data` and writes them to `own`, its storage. A read of
  // a variable points the temporary at the variable's rows, copying nothing; `stable` rows (an
  // input's, a constant's) can be pointed at for as long as the block runs.
  struct Register {
    Lane lane = Lane::Other;
    const std::int64_t* data = nullptr;
    std::int64_t* own = nullptr;
    bool stable = false;
  };

  KIVKIT_BLOCK_LOOPS bool arithmetic(const Instruction& in, std::size_t rows);
  KIVKIT_BLOCK_LOOPS bool compare(const Instruction& in, std::size_t rows);
  KIVKIT_BLOCK_LOOPS bool equals(const Instruction& in, std::size_t rows);
  void let(const Instruction& in, std::size_t rows);
  Register& written(std::uint32_t index, Lane lane) noexcept;

  const FlatProgram& program_;
  std::vector<std::int64_t> storage_;    // kBlockRows a register
  std::vector<std::int64_t> constants_;  // kBlockRows a constant, filled once
  std::vector<Lane> constant_lanes_;
  std::vector<Register> registers_;
  std::vector<std::uint8_t> set_;
};

// The lane a value takes, and its bits there (Other for anything but a number or a boolean).
Lane lane_of(const kiv::Value& value, std::int64_t& bits) noexcept;

}  // namespace kivkit_engine
