/*
 * Evaluates a straight-line program one instruction at a time, looping over the rows of the block
 * inside each instruction. runs_in_blocks screens the program once; then, for each block, the
 * caller calls clear, fills the input lanes and calls run. Each register has one lane kind for the
 * whole block, so operand kinds are checked once per instruction and not per row. When run returns
 * false the registers may be partly updated, and the caller has to evaluate those rows another
 * way.
 */
#include "block_executor.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace kivkit_engine {
namespace {

// A key whose signed order is the IEEE 754 total order of doubles: Kiv orders numbers so once
// either side is a Float.
inline std::int64_t total_order_key(double x) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // The mask is 0 for a positive sign and all ones but the top bit for a negative one, so negative
  // doubles of larger magnitude get smaller keys. For -0.0 the key is -1, just below the 0 of
  // +0.0.
  const auto low_mask = static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits ^ low_mask;
}

inline bool is_number(Lane lane) noexcept {
  return lane == Lane::Int || lane == Lane::Float;
}

// A number lane as doubles, in `out` (an Int converts to the nearest double).
void as_doubles(const LaneColumn& column, std::size_t rows, double* out) {
  // Callers check is_number first: any lane but Float is read here as integers.
  if (column.lane == Lane::Float) {
    std::memcpy(out, column.floats, rows * sizeof(double));
    return;
  }
  // Integers beyond 2^53 can lose their low bits: 9007199254740993 becomes 9007199254740992.
  for (std::size_t i = 0; i < rows; ++i) out[i] = static_cast<double>(column.ints[i]);
}

}  // namespace

Lane lane_of(const kiv::Value& value, std::int64_t& bits) noexcept {
  if (value.is_int()) {
    bits = value.as_int();
    return Lane::Int;
  }
  if (value.is_float()) {
    bits = std::bit_cast<std::int64_t>(value.as_float());
    return Lane::Float;
  }
  if (value.kind() == kiv::Value::Kind::Boolean) {
    // Must be exactly 0 or 1: Not flips the lowest bit, and equals compares whole words.
    bits = value.as_boolean() ? 1 : 0;
    return Lane::Bool;
  }
  // `bits` keeps its earlier content here, so it means something only for the other lanes.
  return Lane::Other;
}

bool runs_in_blocks(const FlatProgram& program, std::uint64_t& steps) {
  steps = 0;
  for (const Instruction& in : program.code) {
    // With no jumps, an accepted program meets each instruction at most once per row, so one
    // static count serves all rows. After a false return the count is partial.
    if (in.site != kNoSite) ++steps;
    switch (in.op) {
      case Op::Constant: {
        std::int64_t bits = 0;
        // Refused here because run does not check the lane of a constant again.
        if (lane_of(program.constants[in.b], bits) == Lane::Other) return false;
        break;
      }
      case Op::Read:
      case Op::Add:
      case Op::Subtract:
      case Op::Multiply:
      case Op::Divide:
      case Op::Equals:
      case Op::Greater:
      case Op::Less:
      case Op::Not:
      case Op::Let:
      case Op::Return:
        break;
      default:
        return false;
    }
  }
  // Only the main block's closing Return may end the code: anything after it would be a block
  // entered, which these programs never have.
  return program.code.back().op == Op::Return;
}

// `set_` has flags for variables only, while `registers_` also has room for the rest; a variable's
// number indexes both. The program is held by reference and must outlive the executor.
BlockExecutor::BlockExecutor(const FlatProgram& program)
    : program_(program), registers_(program.register_count), set_(program.variables(), 0) {}

void BlockExecutor::clear() noexcept {
  // Only the flags are reset: old lanes stay in the registers, but Read refuses them until the
  // variable is set again. Clearing after the inputs are filled would drop their flags.
  std::fill(set_.begin(), set_.end(), std::uint8_t{0});
}

// `rows` must not exceed kBlockRows, the fixed size of every lane array.
bool BlockExecutor::run(std::size_t rows) {
  for (const Instruction& in : program_.code) {
    switch (in.op) {
      case Op::Constant: {
        std::int64_t bits = 0;
        LaneColumn& out = registers_[in.a];
        out.lane = lane_of(program_.constants[in.b], bits);
        // A Float constant is stored as its bit pattern, in the storage its lane later has read as
        // doubles.
        for (std::size_t i = 0; i < rows; ++i) out.ints[i] = bits;
        break;
      }
      case Op::Read:
        // Neither the caller nor an earlier Let has set this variable, so the block is given up.
        if (!set_[in.b]) return false;
        registers_[in.a].lane = registers_[in.b].lane;
        std::memcpy(registers_[in.a].ints, registers_[in.b].ints, rows * sizeof(std::int64_t));
        break;
      case Op::Add:
      case Op::Subtract:
      case Op::Multiply:
      case Op::Divide:
        if (!arithmetic(in, rows)) return false;
        break;
      case Op::Equals:
        if (!equals(in, rows)) return false;
        break;
      case Op::Greater:
      case Op::Less:
        if (!compare(in, rows)) return false;
        break;
      case Op::Not: {
        LaneColumn& out = registers_[in.a];
        const LaneColumn& item = registers_[in.b];
        if (item.lane != Lane::Bool) return false;
        for (std::size_t i = 0; i < rows; ++i) out.ints[i] = item.ints[i] ^ 1;
        out.lane = Lane::Bool;
        break;
      }
      case Op::Let:
        registers_[in.a].lane = registers_[in.b].lane;
        std::memcpy(registers_[in.a].ints, registers_[in.b].ints, rows * sizeof(std::int64_t));
        // From here a later Read accepts the variable, and is_set reports it to the caller.
        set_[in.a] = 1;
        break;
      case Op::Return:
        return true;
      default:
        return false;
    }
  }
  return true;
}

bool BlockExecutor::arithmetic(const Instruction& in, std::size_t rows) {
  const LaneColumn& left = registers_[in.b];
  const LaneColumn& right = registers_[in.c];
  LaneColumn& out = registers_[in.a];
  if (!is_number(left.lane) || !is_number(right.lane)) return false;
  if (left.lane == Lane::Int && right.lane == Lane::Int) {
    // Add, subtract and multiply wrap: done on the unsigned images, where wrapping is defined.
    const std::int64_t* a = left.ints;
    const std::int64_t* b = right.ints;
    std::int64_t* r = out.ints;
    switch (in.op) {
      case Op::Add:
        for (std::size_t i = 0; i < rows; ++i) {
          // The largest Int plus 1 gives the smallest Int.
          r[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(a[i]) +
                                           static_cast<std::uint64_t>(b[i]));
        }
        break;
      case Op::Subtract:
        for (std::size_t i = 0; i < rows; ++i) {
          r[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(a[i]) -
                                           static_cast<std::uint64_t>(b[i]));
        }
        break;
      case Op::Multiply:
        for (std::size_t i = 0; i < rows; ++i) {
          r[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(a[i]) *
                                           static_cast<std::uint64_t>(b[i]));
        }
        break;
      default:
        // A zero divisor, or the smallest Int divided by -1, fails its row: that is for the
        // row-at-a-time executor to say.
        for (std::size_t i = 0; i < rows; ++i) {
          // The whole block is scanned before the first division, since either case is undefined
          // behaviour in C++.
          if (b[i] == 0 || (b[i] == -1 && a[i] == std::numeric_limits<std::int64_t>::min())) {
            return false;
          }
        }
        // Division truncates toward zero: -7 / 2 gives -3.
        for (std::size_t i = 0; i < rows; ++i) r[i] = a[i] / b[i];
        break;
    }
    // The lane is set last: if the result register is also an operand, an earlier change would
    // alter the kind its data is read as.
    out.lane = Lane::Int;
    return true;
  }
  // One Float operand makes the result Float, as in 1 + 0.5 = 1.5. Both operands are copied out
  // before the result is written.
  double a[kBlockRows];
  double b[kBlockRows];
  as_doubles(left, rows, a);
  as_doubles(right, rows, b);
  double* r = out.floats;
  switch (in.op) {
    case Op::Add:
      for (std::size_t i = 0; i < rows; ++i) r[i] = a[i] + b[i];
      break;
    case Op::Subtract:
      for (std::size_t i = 0; i < rows; ++i) r[i] = a[i] - b[i];
      break;
    case Op::Multiply:
      for (std::size_t i = 0; i < rows; ++i) r[i] = a[i] * b[i];
      break;
    default:
      // A zero divisor does not give up the block here: 1.0 / 0.0 stores infinity and 0.0 / 0.0 a
      // NaN.
      for (std::size_t i = 0; i < rows; ++i) r[i] = a[i] / b[i];
      break;
  }
  out.lane = Lane::Float;
  return true;
}

bool BlockExecutor::compare(const Instruction& in, std::size_t rows) {
  const LaneColumn& left = registers_[in.b];
  const LaneColumn& right = registers_[in.c];
  LaneColumn& out = registers_[in.a];
  if (!is_number(left.lane) || !is_number(right.lane)) return false;
  const bool greater = in.op == Op::Greater;
  std::int64_t* r = out.ints;
  // Two Ints are compared as integers, since neighbours above 2^53 could become equal as doubles.
  if (left.lane == Lane::Int && right.lane == Lane::Int) {
    const std::int64_t* a = left.ints;
    const std::int64_t* b = right.ints;
    if (greater) {
      for (std::size_t i = 0; i < rows; ++i) r[i] = a[i] > b[i];
    } else {
      for (std::size_t i = 0; i < rows; ++i) r[i] = a[i] < b[i];
    }
  } else {
    double a[kBlockRows];
    double b[kBlockRows];
    as_doubles(left, rows, a);
    as_doubles(right, rows, b);
    for (std::size_t i = 0; i < rows; ++i) {
      // Comparing keys places every pair, so -0.0 is less than 0.0, and a NaN with a clear sign
      // bit is greater than infinity.
      const std::int64_t x = total_order_key(a[i]);
      const std::int64_t y = total_order_key(b[i]);
      r[i] = greater ? x > y : x < y;
    }
  }
  out.lane = Lane::Bool;
  return true;
}

bool BlockExecutor::equals(const Instruction& in, std::size_t rows) {
  const LaneColumn& left = registers_[in.b];
  const LaneColumn& right = registers_[in.c];
  LaneColumn& out = registers_[in.a];
  std::int64_t* r = out.ints;
  // A boolean compared with anything but a boolean fails, and so does a number compared with a
  // boolean; an Int never equals a Float.
  if (left.lane == Lane::Bool || right.lane == Lane::Bool) {
    if (left.lane != right.lane) return false;
    for (std::size_t i = 0; i < rows; ++i) r[i] = left.ints[i] == right.ints[i];
  } else if (left.lane == Lane::Int && right.lane == Lane::Int) {
    for (std::size_t i = 0; i < rows; ++i) r[i] = left.ints[i] == right.ints[i];
  } else if (left.lane == Lane::Float && right.lane == Lane::Float) {
    // Plain double equality, not the key order of compare: -0.0 equals 0.0, and a NaN does not
    // equal itself.
    for (std::size_t i = 0; i < rows; ++i) r[i] = left.floats[i] == right.floats[i];
  } else if (is_number(left.lane) && is_number(right.lane)) {
    for (std::size_t i = 0; i < rows; ++i) r[i] = 0;
  } else {
    // Neither side is Bool and at least one is Other, which has no bits to compare.
    return false;
  }
  out.lane = Lane::Bool;
  return true;
}

}  // namespace kivkit_engine
