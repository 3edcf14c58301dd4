#include "block_executor.hpp"

#include <bit>
#include <cstring>

#include "kiv/number_rules.hpp"
#include "kiv/operators.hpp"

namespace kivkit_engine {
namespace {

inline bool is_number(Lane lane) noexcept {
  return lane == Lane::Int || lane == Lane::Float;
}

// The kind of Kiv value a scalar lane holds.
constexpr kiv::Value::Kind kind_of(Lane lane) noexcept {
  switch (lane) {
    case Lane::Int:
    case Lane::Float:
      return kiv::Value::Kind::Number;
    case Lane::Bool:
      return kiv::Value::Kind::Boolean;
    case Lane::Other:
      break;
  }
  return kiv::Value::Kind::Function;  // compares with nothing: the block goes row by row
}

// A number lane as doubles, in `out`: an Int as the double nearest to it.
[[gnu::always_inline]] inline void as_doubles(LaneView column, std::size_t rows, double* out) {
  if (column.lane == Lane::Float) {
    std::memcpy(out, column.data, rows * sizeof(double));
    return;
  }
  for (std::size_t i = 0; i < rows; ++i) out[i] = kiv::int_as_double(column.data[i]);
}

// The loops of one operator, with the operator fixed at compile time so that each is one tight
// loop over the core's scalar rule. Inlined into the executor's loops, which are compiled once
// for each instruction set they are cloned for.
template <kiv::BinaryOperator op>
[[gnu::always_inline]] inline void int_rows(const std::int64_t* a, const std::int64_t* b,
                                            std::int64_t* r, std::size_t rows) {
  for (std::size_t i = 0; i < rows; ++i) {
    if constexpr (op == kiv::BinaryOperator::Divide) {
      r[i] = kiv::int_division(a[i], b[i]);
    } else {
      r[i] = kiv::wrapping_int_operation(a[i], op, b[i]);
    }
  }
}

template <kiv::BinaryOperator op>
[[gnu::always_inline]] inline void float_rows(const double* a, const double* b, std::int64_t* r,
                                              std::size_t rows) {
  for (std::size_t i = 0; i < rows; ++i) {
    r[i] = std::bit_cast<std::int64_t>(kiv::float_operation(a[i], op, b[i]));
  }
}

kiv::BinaryOperator binary_operator(Op op) noexcept {
  switch (op) {
    case Op::Subtract:
      return kiv::BinaryOperator::Subtract;
    case Op::Multiply:
      return kiv::BinaryOperator::Multiply;
    case Op::Divide:
      return kiv::BinaryOperator::Divide;
    default:
      return kiv::BinaryOperator::Add;
  }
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
    bits = value.as_boolean() ? 1 : 0;
    return Lane::Bool;
  }
  return Lane::Other;
}

bool runs_in_blocks(const FlatProgram& program, std::uint64_t& steps) {
  steps = 0;
  for (const Instruction& in : program.code) {
    if (in.site != kNoSite) ++steps;
    switch (in.op) {
      case Op::Constant: {
        std::int64_t bits = 0;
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
      // Calls, vectors and jumps take the row path.
      case Op::Call:
      case Op::Vector:
      case Op::Fn:
      case Op::Branch:
      case Op::Jump:
      case Op::Enter:
        return false;
    }
  }
  // Only the main block's closing Return may end the code: anything after it would be a block
  // entered, which these programs never have.
  return program.code.back().op == Op::Return;
}

BlockExecutor::BlockExecutor(const FlatProgram& program)
    : program_(program),
      storage_(std::size_t{program.register_count} * kBlockRows),
      constants_(program.constants.size() * kBlockRows),
      constant_lanes_(program.constants.size(), Lane::Other),
      registers_(program.register_count),
      set_(program.variables(), 0) {
  for (std::size_t r = 0; r < registers_.size(); ++r) {
    registers_[r].own = storage_.data() + r * kBlockRows;
    registers_[r].data = registers_[r].own;
  }
  for (std::size_t c = 0; c < program.constants.size(); ++c) {
    std::int64_t bits = 0;
    constant_lanes_[c] = lane_of(program.constants[c], bits);
    std::fill_n(constants_.data() + c * kBlockRows, kBlockRows, bits);
  }
}

void BlockExecutor::clear() noexcept {
  std::fill(set_.begin(), set_.end(), std::uint8_t{0});
}

void BlockExecutor::input_in_place(std::uint32_t variable, Lane lane, const std::int64_t* rows) {
  set_[variable] = 1;
  registers_[variable] = {lane, rows, registers_[variable].own, true};
}

std::int64_t* BlockExecutor::input_storage(std::uint32_t variable, Lane lane) {
  set_[variable] = 1;
  Register& input = registers_[variable];
  input = {lane, input.own, input.own, false};
  return input.own;
}

BlockExecutor::Register& BlockExecutor::written(std::uint32_t index, Lane lane) noexcept {
  Register& out = registers_[index];
  out.lane = lane;
  out.data = out.own;
  out.stable = false;
  return out;
}

bool BlockExecutor::run(std::size_t rows) {
  for (const Instruction& in : program_.code) {
    switch (in.op) {
      case Op::Constant: {
        Register& out = registers_[in.a];
        out.lane = constant_lanes_[in.b];
        out.data = constants_.data() + std::size_t{in.b} * kBlockRows;
        out.stable = true;
        break;
      }
      case Op::Read: {
        if (!set_[in.b]) return false;
        const Register& variable = registers_[in.b];
        Register& out = registers_[in.a];
        out.lane = variable.lane;
        out.data = variable.data;
        out.stable = variable.stable;
        break;
      }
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
        const Register& item = registers_[in.b];
        if (item.lane != Lane::Bool) return false;
        const std::int64_t* a = item.data;
        std::int64_t* r = written(in.a, Lane::Bool).own;
        for (std::size_t i = 0; i < rows; ++i) r[i] = a[i] ^ 1;
        break;
      }
      case Op::Let:
        let(in, rows);
        break;
      case Op::Return:
        return true;
      case Op::Call:
      case Op::Vector:
      case Op::Fn:
      case Op::Branch:
      case Op::Jump:
      case Op::Enter:
        return false;  // runs_in_blocks refused the program
    }
  }
  return true;
}

// A variable takes the rows of the temporary its statement computed. Temporaries live within one
// statement, and a variable is written only by its statement's last instruction, so nothing
// still reads what the variable held.
void BlockExecutor::let(const Instruction& in, std::size_t rows) {
  Register& source = registers_[in.b];
  Register& variable = registers_[in.a];
  set_[in.a] = 1;
  variable.lane = source.lane;
  if (source.stable) {
    variable.data = source.data;  // an input's or a constant's rows, unchanged all block long
    variable.stable = true;
  } else if (source.data == source.own) {
    std::swap(variable.own, source.own);  // the temporary's storage becomes the variable's
    variable.data = variable.own;
    source.data = source.own;
    variable.stable = false;
  } else {
    // Another variable's rows, which its next write replaces.
    if (variable.own != source.data) {
      std::memcpy(variable.own, source.data, rows * sizeof(std::int64_t));
    }
    variable.data = variable.own;
    variable.stable = false;
  }
}

bool BlockExecutor::arithmetic(const Instruction& in, std::size_t rows) {
  const LaneView left = column(in.b);
  const LaneView right = column(in.c);
  if (!is_number(left.lane) || !is_number(right.lane)) return false;
  const kiv::BinaryOperator op = binary_operator(in.op);
  if (left.lane == Lane::Int && right.lane == Lane::Int) {
    const std::int64_t* a = left.data;
    const std::int64_t* b = right.data;
    if (op == kiv::BinaryOperator::Divide) {
      // A division that fails fails its row: that is for the row-at-a-time executor to say.
      for (std::size_t i = 0; i < rows; ++i) {
        if (kiv::int_division_fails(a[i], b[i])) return false;
      }
    }
    std::int64_t* r = written(in.a, Lane::Int).own;
    switch (op) {
      case kiv::BinaryOperator::Add:
        int_rows<kiv::BinaryOperator::Add>(a, b, r, rows);
        break;
      case kiv::BinaryOperator::Subtract:
        int_rows<kiv::BinaryOperator::Subtract>(a, b, r, rows);
        break;
      case kiv::BinaryOperator::Multiply:
        int_rows<kiv::BinaryOperator::Multiply>(a, b, r, rows);
        break;
      case kiv::BinaryOperator::Divide:
        int_rows<kiv::BinaryOperator::Divide>(a, b, r, rows);
        break;
    }
    return true;
  }
  double a[kBlockRows];
  double b[kBlockRows];
  as_doubles(left, rows, a);
  as_doubles(right, rows, b);
  std::int64_t* r = written(in.a, Lane::Float).own;
  switch (op) {
    case kiv::BinaryOperator::Add:
      float_rows<kiv::BinaryOperator::Add>(a, b, r, rows);
      break;
    case kiv::BinaryOperator::Subtract:
      float_rows<kiv::BinaryOperator::Subtract>(a, b, r, rows);
      break;
    case kiv::BinaryOperator::Multiply:
      float_rows<kiv::BinaryOperator::Multiply>(a, b, r, rows);
      break;
    case kiv::BinaryOperator::Divide:
      float_rows<kiv::BinaryOperator::Divide>(a, b, r, rows);
      break;
  }
  return true;
}

bool BlockExecutor::compare(const Instruction& in, std::size_t rows) {
  const LaneView left = column(in.b);
  const LaneView right = column(in.c);
  if (!is_number(left.lane) || !is_number(right.lane)) return false;
  const bool greater = in.op == Op::Greater;
  std::int64_t* r = written(in.a, Lane::Bool).own;
  if (left.lane == Lane::Int && right.lane == Lane::Int) {
    const std::int64_t* a = left.data;
    const std::int64_t* b = right.data;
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
      const std::int64_t x = kiv::total_order_key(a[i]);
      const std::int64_t y = kiv::total_order_key(b[i]);
      r[i] = greater ? x > y : x < y;
    }
  }
  return true;
}

bool BlockExecutor::equals(const Instruction& in, std::size_t rows) {
  const LaneView left = column(in.b);
  const LaneView right = column(in.c);
  if (!kiv::equality_compares(kind_of(left.lane), kind_of(right.lane))) return false;
  std::int64_t* r = written(in.a, Lane::Bool).own;
  if (left.lane != right.lane) {
    for (std::size_t i = 0; i < rows; ++i) r[i] = kiv::kIntEqualsFloat;
  } else if (left.lane == Lane::Float) {
    for (std::size_t i = 0; i < rows; ++i) {
      r[i] = kiv::floats_equal(std::bit_cast<double>(left.data[i]),
                               std::bit_cast<double>(right.data[i]));
    }
  } else {
    for (std::size_t i = 0; i < rows; ++i) r[i] = kiv::ints_equal(left.data[i], right.data[i]);
  }
  return true;
}

}  // namespace kivkit_engine
