#include "block_executor.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "kiv/memory.hpp"
#include "kiv/number_rules.hpp"
#include "kiv/operators.hpp"

namespace kivkit_engine {
namespace {

inline bool is_number(Lane lane) noexcept {
  return lane == Lane::Int || lane == Lane::Float;
}

// The kind of Kiv value a lane holds.
constexpr kiv::Value::Kind kind_of(Lane lane) noexcept {
  switch (lane) {
    case Lane::Int:
    case Lane::Float:
      return kiv::Value::Kind::Number;
    case Lane::Bool:
      return kiv::Value::Kind::Boolean;
    case Lane::String:
      return kiv::Value::Kind::String;
    case Lane::Null:
      return kiv::Value::Kind::Null;
    case Lane::Host:
    case Lane::Other:
      break;
  }
  return kiv::Value::Kind::Function;  // compares with nothing: its rows go one at a time
}

// Whether two texts are the same, without a call for the short ones that rules compare most
// (codes, flags, names).
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  unsigned char differ = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    differ |= static_cast<unsigned char>(a[k] ^ b[k]);
  }
  return differ == 0;
}

// The lane a value takes in a block, and its bits there (a number's, a boolean's); Other for
// one a block cannot hold (a vector, a function).
Lane block_lane(const kiv::Value& value, std::int64_t& bits) noexcept {
  const Lane lane = lane_of(value, bits);
  if (lane != Lane::Other) return lane;
  switch (value.kind()) {
    case kiv::Value::Kind::String:
      return Lane::String;
    case kiv::Value::Kind::Null:
      return Lane::Null;
    default:
      return Lane::Other;
  }
}

// A number lane's rows as doubles' bits: a Float's where they lie, an Int's as the double
// nearest to each, in `scratch` (only the first, of a constant's lane, whose rows are all it).
[[gnu::always_inline]] inline const std::int64_t* double_bits(LaneView column, std::size_t rows,
                                                              std::int64_t* scratch, bool one) {
  if (column.lane == Lane::Float) return column.data;
  if (one) rows = 1;
  for (std::size_t i = 0; i < rows; ++i) {
    scratch[i] = std::bit_cast<std::int64_t>(kiv::int_as_double(column.data[i]));
  }
  return scratch;
}

// The loops of one operator, with the operator fixed at compile time so that each is one tight
// loop over the core's scalar rule. Inlined into the executor's loops, which are compiled once
// for each instruction set they are cloned for.
template <kiv::BinaryOperator op>
[[gnu::always_inline]] inline void int_rows(const std::int64_t* a, const std::int64_t* b,
                                            std::int64_t* r, std::size_t rows) {
  for (std::size_t i = 0; i < rows; ++i) {
    if constexpr (op == kiv::BinaryOperator::Divide) {
      // A row whose division fails is marked already; it divides by 1 here, so that no row
      // (one that does not run this branch included) divides by zero.
      const bool fails = kiv::int_division_fails(a[i], b[i]);
      r[i] = kiv::int_division(a[i], fails ? 1 : b[i]);
    } else {
      r[i] = kiv::wrapping_int_operation(a[i], op, b[i]);
    }
  }
}

// With `left_one` (`right_one`), that side is a constant, the same in every row, read once: a
// block then reads one lane instead of two, and keeps one less in the core's first cache. A
// constant that is no NaN leaves no NaN pair to order (`one_nan`).
template <kiv::BinaryOperator op, bool left_one = false, bool right_one = false,
          bool one_nan = false>
[[gnu::always_inline]] inline void float_rows(const std::int64_t* a, const std::int64_t* b,
                                              std::int64_t* r, std::size_t rows) {
  const double a0 = std::bit_cast<double>(a[0]);
  const double b0 = std::bit_cast<double>(b[0]);
  for (std::size_t i = 0; i < rows; ++i) {
    const double x = left_one ? a0 : std::bit_cast<double>(a[i]);
    const double y = right_one ? b0 : std::bit_cast<double>(b[i]);
    r[i] = std::bit_cast<std::int64_t>(one_nan ? kiv::float_operation_one_nan_at_most(x, op, y)
                                               : kiv::float_operation(x, op, y));
  }
}

template <kiv::BinaryOperator op>
[[gnu::always_inline]] inline void float_rows_of(const std::int64_t* a, bool left_one,
                                                 const std::int64_t* b, bool right_one,
                                                 std::int64_t* r, std::size_t rows) {
  const auto is_nan = [](const std::int64_t* bits) {
    const double x = std::bit_cast<double>(bits[0]);
    return x != x;
  };
  // A constant's lane holds only its first row where it was converted from an Int: with both
  // sides constant, both are read once.
  if (left_one && right_one) {
    float_rows<op, true, true>(a, b, r, rows);
  } else if (right_one) {
    if (is_nan(b)) {
      float_rows<op, false, true>(a, b, r, rows);
    } else {
      float_rows<op, false, true, true>(a, b, r, rows);
    }
  } else if (left_one) {
    if (is_nan(a)) {
      float_rows<op, true, false>(a, b, r, rows);
    } else {
      float_rows<op, true, false, true>(a, b, r, rows);
    }
  } else {
    float_rows<op>(a, b, r, rows);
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

// The longest text a block joins: a few pages, as long as a row's other work at most.
constexpr std::size_t kLongestJoin = 4096;

constexpr std::uint32_t kEndUnknown = std::numeric_limits<std::uint32_t>::max();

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
    if (in.site != kNoSite) ++steps;
    switch (in.op) {
      case Op::Constant:
        if (std::int64_t bits = 0; block_lane(program.constants[in.b], bits) == Lane::Other) {
          return false;
        }
        break;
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
      case Op::Branch:
      case Op::Jump:
      case Op::Call:
      case Op::Return:
        break;
      case Op::Fn:
        // A lookup's table is read in the block; any other host is Python's to call.
        if (program.host_tables[in.b] == nullptr) return false;
        break;
      // Vectors and shared blocks take the row path.
      case Op::Vector:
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
      // Every register's rows are written before they are read: none is zeroed first, which a
      // short batch would pay for in full.
      storage_(std::make_unique_for_overwrite<std::int64_t[]>(std::size_t{program.register_count} *
                                                              kBlockRows)),
      constants_(program.constants.size() * kBlockRows),
      constant_lanes_(program.constants.size(), Lane::Other),
      registers_(program.register_count),
      set_(program.variables(), kNoRows),
      row_set_(std::size_t{program.variables()} * kBlockRows),
      active_(kBlockRows) {
  for (std::size_t r = 0; r < registers_.size(); ++r) {
    registers_[r].own = storage_.get() + r * kBlockRows;
    registers_[r].data = registers_[r].own;
  }
  bool texts = false;
  for (std::size_t c = 0; c < program.constants.size(); ++c) {
    const kiv::Value& constant = program.constants[c];
    std::int64_t bits = 0;
    constant_lanes_[c] = block_lane(constant, bits);
    std::fill_n(constants_.data() + c * kBlockRows, kBlockRows, bits);
    texts = texts || constant_lanes_[c] == Lane::String;
  }
  if (!texts) return;
  hold_texts();
  constant_texts_.resize(program.constants.size() * kBlockRows);
  for (std::size_t c = 0; c < program.constants.size(); ++c) {
    if (constant_lanes_[c] != Lane::String) continue;
    // The program holds its constants for as long as any executor of it runs.
    std::fill_n(constant_texts_.data() + c * kBlockRows, kBlockRows,
                std::string_view(program.constants[c].as_string()));
  }
}

void BlockExecutor::hold_texts() {
  if (!texts_.empty()) return;
  texts_.resize(registers_.size() * kBlockRows);
  // No register holds a String yet (each one's first comes from here on), so each one's text
  // storage is simply its own part.
  for (std::size_t r = 0; r < registers_.size(); ++r) {
    registers_[r].own_text = texts_.data() + r * kBlockRows;
    if (registers_[r].lane != Lane::String) registers_[r].text = registers_[r].own_text;
  }
}

BlockExecutor::~BlockExecutor() {
  drop_joined();
}

void BlockExecutor::clear() noexcept {
  if (joined_bytes_ > 0) drop_joined();
  streams_ = 0;
  std::fill(set_.begin(), set_.end(), kNoRows);
  if (marking_) marked_.fill(0);
  marking_ = false;
}

void BlockExecutor::input_in_place(std::uint32_t variable, Lane lane, const std::int64_t* rows) {
  set_[variable] = kAllRows;
  Register& input = registers_[variable];
  input.lane = lane;
  input.data = rows;
  input.stable = true;
  if (streams_ < streamed_.size()) streamed_[streams_++] = rows;
}

std::int64_t* BlockExecutor::input_storage(std::uint32_t variable, Lane lane) {
  set_[variable] = kAllRows;
  Register& input = registers_[variable];
  input.lane = lane;
  input.data = input.own;
  input.stable = false;
  return input.own;
}

void BlockExecutor::input_host(std::uint32_t variable, std::uint32_t host) {
  set_[variable] = kAllRows;
  Register& input = registers_[variable];
  input.lane = Lane::Host;
  input.host = host;
  input.stable = true;
}

std::string_view* BlockExecutor::input_texts(std::uint32_t variable) {
  hold_texts();
  set_[variable] = kAllRows;
  Register& input = registers_[variable];
  input.lane = Lane::String;
  input.text = input.own_text;
  input.stable = false;
  return input.own_text;
}

BlockExecutor::Register& BlockExecutor::written(std::uint32_t index, Lane lane) noexcept {
  Register& out = registers_[index];
  out.lane = lane;
  out.data = out.own;
  out.text = out.own_text;
  out.stable = false;
  return out;
}

bool BlockExecutor::is_set_in_unmarked(std::uint32_t variable, std::size_t rows) const noexcept {
  if (set_[variable] != kSomeRows) return set_[variable] == kAllRows;
  const std::uint8_t* set = row_set_.data() + std::size_t{variable} * kBlockRows;
  for (std::size_t i = 0; i < rows; ++i) {
    if (!set[i] && !marked_[i]) return false;
  }
  return true;
}

bool BlockExecutor::any_running(std::size_t rows) const noexcept {
  // Unmasked, a row runs unless marked: memchr looks at many bytes at once, where a loop over
  // the rows costs as much as the instructions of a small program.
  if (!masked_) return !marking_ ? rows > 0 : std::memchr(marked_.data(), 0, rows) != nullptr;
  const std::uint8_t* active = active_.data();
  const std::uint8_t* marked = marked_.data();
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < rows; ++i)
    any |= active[i] & static_cast<std::uint8_t>(marked[i] ^ 1);
  return any != 0;
}

bool BlockExecutor::mark_running(std::size_t rows) noexcept {
  marking_ = true;
  bool left = false;
  for (std::size_t i = 0; i < rows; ++i) {
    if (running(i)) marked_[i] = 1;
    left = left || !marked_[i];
  }
  return left;
}

bool BlockExecutor::run(std::size_t rows) {
  if (streams_ > 1) {
    // The rows of each input read in place two blocks on, asked for while this block runs: a
    // block reads a few KB of each input in turn, too little for the processor to see several
    // streams and fetch ahead by itself (one it sees). A prefetch past a column's end is
    // harmless: it never faults.
    for (std::size_t s = 0; s < streams_; ++s) {
      const char* ahead = reinterpret_cast<const char*>(streamed_[s] + 2 * kBlockRows);
      for (std::size_t line = 0; line < kBlockRows * sizeof(std::int64_t); line += 64) {
        __builtin_prefetch(ahead + line);
      }
    }
  }
  masked_ = false;
  depth_ = 0;
  if (!any_running(rows)) return false;
  const std::vector<Instruction>& code = program_.code;
  for (std::uint32_t pc = 0; pc < code.size();) {
    // An if/else whose last branch has run: the rows that ran the if go on.
    while (depth_ > 0 && choices_[depth_ - 1].end == pc) {
      Choice& done = choices_[--depth_];
      masked_ = depth_ > 0 || std::memchr(done.before.data(), 0, rows) != nullptr;
      std::copy_n(done.before.begin(), rows, active_.begin());
    }
    const Instruction& in = code[pc];
    bool goes_on = true;
    switch (in.op) {
      case Op::Constant: {
        Register& out = registers_[in.a];
        out.lane = constant_lanes_[in.b];
        out.data = constants_.data() + std::size_t{in.b} * kBlockRows;
        // Texts are made only for a program with text constants.
        out.text = out.lane == Lane::String
                       ? constant_texts_.data() + std::size_t{in.b} * kBlockRows
                       : nullptr;
        out.stable = true;
        break;
      }
      case Op::Read:
        goes_on = read(in, rows);
        break;
      case Op::Add:
      case Op::Subtract:
      case Op::Multiply:
      case Op::Divide:
        goes_on = arithmetic(in, rows);
        break;
      case Op::Equals:
        goes_on = equals(in, rows);
        break;
      case Op::Greater:
      case Op::Less:
        goes_on = compare(in, rows);
        break;
      case Op::Not: {
        const Register& item = registers_[in.b];
        if (item.lane != Lane::Bool) {
          goes_on = mark_running(rows);
          written(in.a, Lane::Bool);
          break;
        }
        const std::int64_t* a = item.data;
        std::int64_t* r = written(in.a, Lane::Bool).own;
        for (std::size_t i = 0; i < rows; ++i) r[i] = a[i] ^ 1;
        break;
      }
      case Op::Let:
        if (masked_) {
          let_some(in, rows);
        } else {
          let(in, rows);
        }
        break;
      case Op::Branch:
        if (!branch(in, rows, pc)) return false;
        continue;
      case Op::Jump: {
        // The close of a then-branch: the otherwise-branch runs next, for its own rows.
        Choice& choice = choices_[depth_ - 1];
        choice.end = in.b;
        std::copy_n(choice.otherwise_rows.begin(), rows, active_.begin());
        masked_ = true;
        pc = any_running(rows) ? pc + 1 : in.b;
        continue;
      }
      case Op::Call:
        goes_on = call(in, rows);
        break;
      case Op::Fn: {
        Register& variable = registers_[in.a];
        set_[in.a] = kAllRows;
        variable.lane = Lane::Host;
        variable.host = in.b;
        if (masked_) {
          // Written in a branch: the rows of the others may hold anything else.
          std::uint8_t* set = row_set_.data() + std::size_t{in.a} * kBlockRows;
          std::copy_n(active_.begin(), rows, set);
          set_[in.a] = kSomeRows;
        }
        break;
      }
      case Op::Return:
        // Done, unless every row turned out to need running alone.
        return !marking_ || std::memchr(marked_.data(), 0, rows) != nullptr;
      case Op::Vector:
      case Op::Enter:
        return false;  // runs_in_blocks refused the program
    }
    if (!goes_on) return false;
    ++pc;
  }
  return true;
}

bool BlockExecutor::branch(const Instruction& in, std::size_t rows, std::uint32_t& pc) {
  const Register& condition = registers_[in.a];
  if (condition.lane != Lane::Bool && !mark_running(rows)) return false;
  if (depth_ == choices_.size()) {
    choices_.push_back({0, kEndUnknown, std::vector<std::uint8_t>(kBlockRows),
                        std::vector<std::uint8_t>(kBlockRows)});
  }
  Choice& choice = choices_[depth_++];
  choice.otherwise = in.b;
  choice.end = kEndUnknown;
  // Plain loops over bytes, with no branch in them: the rows that ran the if, those that run
  // each of its branches.
  std::uint8_t* before = choice.before.data();
  std::uint8_t* otherwise = choice.otherwise_rows.data();
  std::uint8_t* active = active_.data();
  const std::uint8_t* marked = marked_.data();
  if (masked_) {
    std::copy_n(active, rows, before);
  } else {
    std::fill_n(before, rows, std::uint8_t{1});
  }
  const std::int64_t* truth = condition.data;
  const std::uint8_t is_bool = condition.lane == Lane::Bool ? 1 : 0;
  std::uint8_t any_then = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint8_t runs = before[i] & static_cast<std::uint8_t>(marked[i] ^ 1);
    const std::uint8_t then = runs & is_bool & static_cast<std::uint8_t>(truth[i] != 0);
    otherwise[i] = runs & static_cast<std::uint8_t>(then ^ 1);
    active[i] = then;
    any_then |= then;
  }
  masked_ = true;
  // With no row for the then-branch, straight to the jump that closes it.
  pc = any_then ? pc + 1 : in.b - 1;
  return true;
}

bool BlockExecutor::read(const Instruction& in, std::size_t rows) {
  const std::uint8_t state = set_[in.b];
  const Register& variable = registers_[in.b];
  Register& out = registers_[in.a];
  if (state == kNoRows) {
    // Reading a variable no row wrote fails every row that reads it.
    written(in.a, Lane::Null);
    return mark_running(rows);
  }
  std::uint8_t unmarked = 1;
  if (state == kSomeRows) {
    // Plain loops over bytes: a running row the variable is unset in is marked.
    const std::uint8_t* set = row_set_.data() + std::size_t{in.b} * kBlockRows;
    const std::uint8_t* active = active_.data();
    std::uint8_t* marked = marked_.data();
    marking_ = true;
    const std::uint8_t all = masked_ ? 0 : 1;
    unmarked = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      const std::uint8_t runs = static_cast<std::uint8_t>(active[i] | all);
      marked[i] |= runs & static_cast<std::uint8_t>(set[i] ^ 1);
      unmarked |= static_cast<std::uint8_t>(marked[i] ^ 1);
    }
  }
  out.lane = variable.lane;
  out.data = variable.data;
  out.text = variable.text;
  out.host = variable.host;
  out.stable = variable.stable;
  return unmarked != 0;
}

// A variable takes the rows of the temporary its statement computed. Temporaries live within one
// statement, and a variable is written only by its statement's last instruction, so nothing
// still reads what the variable held.
void BlockExecutor::let(const Instruction& in, std::size_t rows) {
  Register& source = registers_[in.b];
  Register& variable = registers_[in.a];
  set_[in.a] = kAllRows;
  variable.lane = source.lane;
  variable.host = source.host;
  if (source.stable) {
    // An input's or a constant's rows, unchanged all block long.
    variable.data = source.data;
    variable.text = source.text;
    variable.stable = true;
  } else if (source.data == source.own && source.text == source.own_text) {
    // The temporary's storage becomes the variable's.
    std::swap(variable.own, source.own);
    std::swap(variable.own_text, source.own_text);
    variable.data = variable.own;
    variable.text = variable.own_text;
    source.data = source.own;
    source.text = source.own_text;
    variable.stable = false;
  } else {
    // Another variable's rows, which its next write replaces.
    if (variable.own != source.data) {
      std::memcpy(variable.own, source.data, rows * sizeof(std::int64_t));
    }
    if (source.lane == Lane::String && variable.own_text != source.text) {
      std::copy_n(source.text, rows, variable.own_text);
    }
    variable.data = variable.own;
    variable.text = variable.own_text;
    variable.stable = false;
  }
}

// A write in a branch: the rows that run it take the temporary's rows, the others keep theirs.
void BlockExecutor::let_some(const Instruction& in, std::size_t rows) {
  const Register& source = registers_[in.b];
  Register& variable = registers_[in.a];
  std::uint8_t* set = row_set_.data() + std::size_t{in.a} * kBlockRows;
  const std::uint8_t state = set_[in.a];
  bool keeps_rows = state == kAllRows;  // rows this write leaves alone that hold a value
  if (state == kSomeRows) {
    std::uint8_t kept = 0;
    for (std::size_t i = 0; i < rows; ++i)
      kept |= set[i] & static_cast<std::uint8_t>(active_[i] ^ 1);
    keeps_rows = kept != 0;
  }
  if (keeps_rows && (variable.lane != source.lane ||
                     (source.lane == Lane::Host && variable.host != source.host))) {
    // One register holds one lane: the rows of the other go one at a time.
    mark_running(rows);
    return;
  }
  const bool text = source.lane == Lane::String;
  if (!keeps_rows) {
    // Nothing to keep: the variable takes the temporary's lane and rows, wherever they are.
    if (text) {
      std::memmove(variable.own_text, source.text, rows * sizeof(std::string_view));
    } else {
      std::memmove(variable.own, source.data, rows * sizeof(std::int64_t));
    }
    variable.lane = source.lane;
    variable.host = source.host;
    std::copy_n(active_.begin(), rows, set);
  } else {
    if (text) {
      if (variable.text != variable.own_text) {
        std::memmove(variable.own_text, variable.text, rows * sizeof(std::string_view));
      }
      for (std::size_t i = 0; i < rows; ++i) {
        if (active_[i]) variable.own_text[i] = source.text[i];
      }
    } else {
      if (variable.data != variable.own) {
        std::memmove(variable.own, variable.data, rows * sizeof(std::int64_t));
      }
      std::int64_t* own = variable.own;
      const std::int64_t* from = source.data;
      const std::uint8_t* active = active_.data();
      for (std::size_t i = 0; i < rows; ++i) {
        // A select by mask: every bit from one side or the other, which vectorises.
        const std::int64_t take = -static_cast<std::int64_t>(active[i]);
        own[i] = (from[i] & take) | (own[i] & ~take);
      }
    }
    if (state == kSomeRows) {
      for (std::size_t i = 0; i < rows; ++i) set[i] = set[i] | active_[i];
    }
  }
  variable.data = variable.own;
  variable.text = variable.own_text;
  variable.stable = false;
  if (state != kAllRows) set_[in.a] = kSomeRows;
}

// Inlined into call's loop: most rows are answered from what the last rows found.
[[gnu::always_inline]] inline const kiv::Value* BlockExecutor::find(const LookupTable& table,
                                                                    const LaneView& argument,
                                                                    std::size_t row) {
  std::uint64_t key = 0;
  std::uint8_t kind = 0;
  switch (argument.lane) {
    case Lane::String: {
      const std::string_view text = argument.text[row];
      if (text.size() > sizeof key) {
        return table.find(LookupKeyView{LookupKey::Kind::Text, 0, text});
      }
      // Byte by byte: a call to memcpy for two bytes costs more than the lookup saved.
      for (std::size_t k = 0; k < text.size(); ++k) {
        key |= std::uint64_t{static_cast<unsigned char>(text[k])} << (8 * k);
      }
      kind =
          static_cast<std::uint8_t>(static_cast<unsigned>(LookupKey::Kind::Text) + 4 * text.size());
      break;
    }
    case Lane::Int:
    case Lane::Bool:
      key = static_cast<std::uint64_t>(argument.data[row]);
      kind = static_cast<std::uint8_t>(LookupKey::Kind::Integer);
      break;
    case Lane::Float: {
      const std::optional<LookupKey> number =
          LookupKey::number(std::bit_cast<double>(argument.data[row]));
      return number ? table.find(*number) : nullptr;
    }
    case Lane::Null:
      return table.find(LookupKeyView{LookupKey::Kind::Null, 0, {}});
    default:
      return nullptr;
  }
  Remembered& slot = remembered_[(key * 0x9e3779b97f4a7c15u + kind) >> 58];
  if (slot.table == &table && slot.key == key && slot.kind == kind) return slot.found;
  const kiv::Value* found =
      argument.lane == Lane::String
          ? table.find(LookupKeyView{LookupKey::Kind::Text, 0, argument.text[row]})
          : table.find(LookupKeyView{LookupKey::Kind::Integer, argument.data[row], {}});
  slot = {&table, key, kind, found};
  return found;
}

// a = (variable c)(b), for a lookup held natively: each row's argument found in the table. A row
// whose key the table lacks (its host says how that fails), or whose value is not of the lane
// the first row's is, runs alone.
bool BlockExecutor::call(const Instruction& in, std::size_t rows) {
  const Register& callee = registers_[in.c];
  const std::uint8_t* set =
      set_[in.c] == kSomeRows ? row_set_.data() + std::size_t{in.c} * kBlockRows : nullptr;
  const LookupTable* table = callee.lane == Lane::Host && set_[in.c] != kNoRows
                                 ? program_.host_tables[callee.host]
                                 : nullptr;
  if (table == nullptr) {
    written(in.a, Lane::Null);
    return mark_running(rows);
  }
  hold_texts();  // a table may give texts
  const LaneView argument = column(in.b);
  Lane lane = Lane::Other;
  Register& out = written(in.a, Lane::Null);
  marking_ = true;  // a key the table lacks marks its row
  for (std::size_t i = 0; i < rows; ++i) {
    out.own_text[i] = {};
    out.own[i] = 0;
    if (!running(i)) continue;
    // An unset callee's row runs alone, and fails as it should.
    const kiv::Value* found = set != nullptr && !set[i] ? nullptr : find(*table, argument, i);
    if (found == nullptr) {
      marked_[i] = 1;
      continue;
    }
    std::int64_t bits = 0;
    const Lane row_lane = block_lane(*found, bits);
    if (lane == Lane::Other) lane = row_lane;
    if (row_lane != lane || row_lane == Lane::Other) {
      marked_[i] = 1;
      continue;
    }
    out.own[i] = bits;
    // The table's texts stay put for as long as the program lives.
    if (row_lane == Lane::String) out.own_text[i] = found->as_string();
  }
  out.lane = lane == Lane::Other ? Lane::Null : lane;
  return std::memchr(marked_.data(), 0, rows) != nullptr;
}

bool BlockExecutor::arithmetic(const Instruction& in, std::size_t rows) {
  const LaneView left = column(in.b);
  const LaneView right = column(in.c);
  const kiv::BinaryOperator op = binary_operator(in.op);
  if (left.lane == Lane::String && right.lane == Lane::String && op == kiv::BinaryOperator::Add) {
    return join(in, left, right, rows);
  }
  if (!is_number(left.lane) || !is_number(right.lane)) {
    // A kind the operator takes not: its rows fail one at a time.
    written(in.a, Lane::Null);
    return mark_running(rows);
  }
  if (left.lane == Lane::Int && right.lane == Lane::Int) {
    const std::int64_t* a = left.data;
    const std::int64_t* b = right.data;
    if (op == kiv::BinaryOperator::Divide) {
      // A division that fails fails its row: that is for the row-at-a-time executor to say.
      marking_ = true;
      for (std::size_t i = 0; i < rows; ++i) {
        if (kiv::int_division_fails(a[i], b[i]) && running(i)) marked_[i] = 1;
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
    return op != kiv::BinaryOperator::Divide || std::memchr(marked_.data(), 0, rows) != nullptr;
  }
  std::int64_t left_scratch[kBlockRows];
  std::int64_t right_scratch[kBlockRows];
  const bool left_one = is_constant(left);
  const bool right_one = is_constant(right);
  const std::int64_t* a = double_bits(left, rows, left_scratch, left_one);
  const std::int64_t* b = double_bits(right, rows, right_scratch, right_one);
  std::int64_t* r = written(in.a, Lane::Float).own;
  switch (op) {
    case kiv::BinaryOperator::Add:
      float_rows_of<kiv::BinaryOperator::Add>(a, left_one, b, right_one, r, rows);
      break;
    case kiv::BinaryOperator::Subtract:
      float_rows_of<kiv::BinaryOperator::Subtract>(a, left_one, b, right_one, r, rows);
      break;
    case kiv::BinaryOperator::Multiply:
      float_rows_of<kiv::BinaryOperator::Multiply>(a, left_one, b, right_one, r, rows);
      break;
    case kiv::BinaryOperator::Divide:
      float_rows_of<kiv::BinaryOperator::Divide>(a, left_one, b, right_one, r, rows);
      break;
  }
  return true;
}

bool BlockExecutor::join(const Instruction& in, const LaneView& left, const LaneView& right,
                         std::size_t rows) {
  // A long join is copied a row at a time, counting its work so that it stays interruptible, and
  // a joined text past the largest value allowed fails its row: those rows are joined alone.
  marking_ = true;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    if (!running(i)) continue;
    const std::size_t a = left.text[i].size();
    const std::size_t b = right.text[i].size();
    if (a + b > kLongestJoin || a + b >= most_value_size_) {
      marked_[i] = 1;
      continue;
    }
    bytes += a + b;
  }
  char* at = nullptr;
  if (bytes > 0) {
    try {
      at = joined_texts(bytes);
    } catch (const kiv::MemoryLimitExceeded&) {
      // Each row alone says whether memory runs out for it.
      written(in.a, Lane::Null);
      return mark_running(rows);
    }
  }
  hold_texts();
  Register& out = written(in.a, Lane::String);
  for (std::size_t i = 0; i < rows; ++i) {
    if (!running(i)) {
      out.own_text[i] = {};
      continue;
    }
    // Read before the row is written: the result may be one of the two registers.
    const std::string_view a = left.text[i];
    const std::string_view b = right.text[i];
    std::memcpy(at, a.data(), a.size());
    std::memcpy(at + a.size(), b.data(), b.size());
    out.own_text[i] = std::string_view(at, a.size() + b.size());
    at += a.size() + b.size();
  }
  return std::memchr(marked_.data(), 0, rows) != nullptr;
}

char* BlockExecutor::joined_texts(std::size_t bytes) {
  kiv::hold_memory(bytes);
  joined_bytes_ += bytes;
  joined_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
  return joined_.back().get();
}

void BlockExecutor::drop_joined() noexcept {
  joined_.clear();
  kiv::free_memory(std::exchange(joined_bytes_, 0));
}

bool BlockExecutor::compare(const Instruction& in, std::size_t rows) {
  const LaneView left = column(in.b);
  const LaneView right = column(in.c);
  if (!is_number(left.lane) || !is_number(right.lane)) {
    written(in.a, Lane::Bool);
    return mark_running(rows);
  }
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
    std::int64_t left_scratch[kBlockRows];
    std::int64_t right_scratch[kBlockRows];
    const std::int64_t* a = double_bits(left, rows, left_scratch, false);
    const std::int64_t* b = double_bits(right, rows, right_scratch, false);
    for (std::size_t i = 0; i < rows; ++i) {
      const std::int64_t x = kiv::total_order_key(std::bit_cast<double>(a[i]));
      const std::int64_t y = kiv::total_order_key(std::bit_cast<double>(b[i]));
      r[i] = greater ? x > y : x < y;
    }
  }
  return true;
}

bool BlockExecutor::equals(const Instruction& in, std::size_t rows) {
  const LaneView left = column(in.b);
  const LaneView right = column(in.c);
  if (!kiv::equality_compares(kind_of(left.lane), kind_of(right.lane))) {
    written(in.a, Lane::Bool);
    return mark_running(rows);
  }
  std::int64_t* r = written(in.a, Lane::Bool).own;
  if (left.lane == Lane::Null) {
    // Null equals only null.
    std::fill_n(r, rows, right.lane == Lane::Null ? 1 : 0);
  } else if (left.lane == Lane::String) {
    for (std::size_t i = 0; i < rows; ++i) r[i] = same_text(left.text[i], right.text[i]);
  } else if (left.lane != right.lane) {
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
