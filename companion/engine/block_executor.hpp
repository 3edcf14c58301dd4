// Whole blocks of rows at a time, for the programs that allow it: code over numbers, booleans,
// strings and nulls, with if/else. Every register holds a lane per row, each instruction runs
// over the whole block in one tight loop, and the same program on a block of 1024 rows costs
// little more than a few row-at-a-time instructions.
//
// A block keeps one lane (one kind of value) per register, and takes the plain path only: a row
// that meets anything else (a null input, a divisor of zero, a comparison of a string with a
// number, a variable its branch left unset) is marked for the row-at-a-time executor, which
// fails it exactly as an evaluation of it alone would, and the rest of the block goes on. An
// if/else runs both of its branches over the block, each for the rows its condition chose (as
// vectorised engines do with selection vectors); a variable written in a branch takes the new
// rows of the rows that ran it and keeps the others'. Rows never share anything and such
// programs call no host, so what a marked row computed in the block is simply dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "flat_program.hpp"

namespace kivkit_engine {

// Long enough that what a block costs once (clearing it, binding its inputs, its instructions'
// dispatch) is a small part of each row's cost, short enough that a program's registers stay in
// a core's cache: 8 KB a register.
inline constexpr std::size_t kBlockRows = 1024;

// The loops over a block's rows, compiled three times on x86-64: for any processor, for those
// with AVX2, and for those with AVX-512 (x86-64-v4), picked once when the module loads. The
// baseline instruction set compares and multiplies 64-bit lanes one at a time; AVX2 compares
// four at once, and AVX-512 eight, and multiplies them too. Nothing changes what a lane
// computes: integer operations are exact, and each float operation is one IEEE operation
// either way (the engine is built with -ffp-contract=off, so that no multiply and add are ever
// fused into one rounding where the processor could). ThreadSanitizer's runtime is not up yet
// when the loader picks a clone, and the pick crashes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KIVKIT_BLOCK_LOOPS __attribute__((target_clones("default", "avx2", "arch=x86-64-v4")))
#else
#define KIVKIT_BLOCK_LOOPS
#endif

// What a register's rows hold. Other is what a block cannot hold (a vector, a function) and
// never gets past an input; a String's rows are views of texts that stay put while the block
// runs (an input's, a constant's); a Null register is null in every row.
enum class Lane : std::uint8_t { Int, Float, Bool, Other, String, Null, Host };

// One register over a block of rows: its lane, and its rows' bits (a Float's as its double's
// bits), which are wherever the register's value is: its own storage, a constant's lanes, an
// input's buffer or another register's storage. A String's rows are in `text` instead.
struct LaneView {
  Lane lane = Lane::Other;
  const std::int64_t* data = nullptr;
  const std::string_view* text = nullptr;
};

// Whether `program` can run a block at a time, and with how many steps a row at most.
bool runs_in_blocks(const FlatProgram& program, std::uint64_t& steps);

class BlockExecutor {
 public:
  explicit BlockExecutor(const FlatProgram& program);
  ~BlockExecutor();
  BlockExecutor(const BlockExecutor&) = delete;
  BlockExecutor& operator=(const BlockExecutor&) = delete;

  // The largest value a row may make: a text joined counts its bytes and one, and a row whose
  // join would pass it is joined alone, where it fails as it should.
  void limit_values(std::size_t size) noexcept { most_value_size_ = size; }

  // Input `variable` for the block about to run, read in place from `rows`, which stay put and
  // unchanged while it runs.
  void input_in_place(std::uint32_t variable, Lane lane, const std::int64_t* rows);
  // Input `variable` for the block about to run, in storage of the executor's that the caller
  // fills.
  std::int64_t* input_storage(std::uint32_t variable, Lane lane);
  // A function bound before the run, in every row: host `host`, a lookup held natively.
  void input_host(std::uint32_t variable, std::uint32_t host);
  // A String input, in storage the caller fills with views that stay valid while the block runs
  // (an empty one for a marked row).
  std::string_view* input_texts(std::uint32_t variable);
  // The rows that must run alone (1), for the caller to mark those whose inputs have no lane
  // here (a null among numbers); it still fills them, with any value of the lane.
  std::uint8_t* marks() noexcept {
    marking_ = true;
    return marked_.data();
  }

  // Runs the first `rows` rows of the block; false when every row must go row by row instead.
  bool run(std::size_t rows);

  // After a run that succeeded: the rows to run one at a time (1) and those done here (0).
  const std::uint8_t* marked() const noexcept { return marked_.data(); }
  // Whether any of the first `rows` rows is marked.
  bool any_marked(std::size_t rows) const noexcept {
    return marking_ && std::memchr(marked_.data(), 1, rows) != nullptr;
  }
  // Whether `variable` was written in every row of the block (rows marked aside), and, when not
  // in all, in row `row`.
  bool is_set(std::uint32_t variable) const noexcept { return set_[variable] == kAllRows; }
  bool is_set(std::uint32_t variable, std::size_t row) const noexcept {
    return set_[variable] == kAllRows ||
           (set_[variable] == kSomeRows && row_set_[std::size_t{variable} * kBlockRows + row]);
  }
  // Whether `variable` was written in every row the block ran to its end (every row not marked).
  bool is_set_in_unmarked(std::uint32_t variable, std::size_t rows) const noexcept;
  LaneView column(std::uint32_t variable) const noexcept {
    const Register& r = registers_[variable];
    return {r.lane, r.data, r.text};
  }

  // Forgets every variable and mark, for the next block.
  void clear() noexcept;

 private:
  // A register reads its rows through `data` (or `text`) and writes them to `own` (`own_text`),
  // its storage. A read of a variable points the temporary at the variable's rows, copying
  // nothing; `stable` rows (an input's, a constant's) can be pointed at for as long as the block
  // runs.
  struct Register {
    Lane lane = Lane::Other;
    const std::int64_t* data = nullptr;
    std::int64_t* own = nullptr;
    const std::string_view* text = nullptr;
    std::string_view* own_text = nullptr;
    std::uint32_t host = 0;  // of a Host register
    bool stable = false;
  };
  // Of a variable: written in no row, in every row, or in the rows its row mask says.
  static constexpr std::uint8_t kNoRows = 0;
  static constexpr std::uint8_t kAllRows = 1;
  static constexpr std::uint8_t kSomeRows = 2;

  // An if/else under way: where its otherwise-branch starts, where it ends (known at the jump
  // that closes its then-branch), and the rows of each.
  struct Choice {
    std::uint32_t otherwise = 0;
    std::uint32_t end = 0;
    std::vector<std::uint8_t> before;  // the rows that ran the if
    std::vector<std::uint8_t> otherwise_rows;
  };

  KIVKIT_BLOCK_LOOPS bool arithmetic(const Instruction& in, std::size_t rows);
  KIVKIT_BLOCK_LOOPS bool join(const Instruction& in, const LaneView& left, const LaneView& right,
                               std::size_t rows);
  KIVKIT_BLOCK_LOOPS bool compare(const Instruction& in, std::size_t rows);
  KIVKIT_BLOCK_LOOPS bool equals(const Instruction& in, std::size_t rows);
  KIVKIT_BLOCK_LOOPS bool branch(const Instruction& in, std::size_t rows, std::uint32_t& pc);
  void let(const Instruction& in, std::size_t rows);
  KIVKIT_BLOCK_LOOPS void let_some(const Instruction& in, std::size_t rows);
  KIVKIT_BLOCK_LOOPS bool read(const Instruction& in, std::size_t rows);
  KIVKIT_BLOCK_LOOPS bool call(const Instruction& in, std::size_t rows);
  // Marks every row that runs now; false when no row is left for the block.
  bool mark_running(std::size_t rows) noexcept;
  bool any_running(std::size_t rows) const noexcept;
  // Whether `column` is a constant's lane, every row of it the same.
  bool is_constant(const LaneView& column) const noexcept {
    // std::less: a total order even over pointers into different arrays.
    const std::less<const std::int64_t*> before;
    return !before(column.data, constants_.data()) &&
           before(column.data, constants_.data() + constants_.size());
  }
  bool running(std::size_t row) const noexcept {
    return !marked_[row] && (!masked_ || active_[row]);
  }
  Register& written(std::uint32_t index, Lane lane) noexcept;
  // Makes every register's text storage, if it is not made yet.
  void hold_texts();
  // `bytes` of storage for texts joined in this block, held against the memory limit until the
  // block is cleared; throws kiv::MemoryLimitExceeded.
  char* joined_texts(std::size_t bytes);
  void drop_joined() noexcept;

  const FlatProgram& program_;
  std::unique_ptr<std::int64_t[]> storage_;  // kBlockRows a register
  // kBlockRows a register, made when the first String comes: most programs never hold one.
  std::vector<std::string_view> texts_;
  std::vector<std::int64_t> constants_;  // kBlockRows a constant, filled once
  std::vector<std::string_view> constant_texts_;
  std::vector<Lane> constant_lanes_;
  std::vector<std::unique_ptr<char[]>> joined_;
  std::array<const std::int64_t*, 8> streamed_{};  // the inputs read in place, the first few
  std::size_t streams_ = 0;
  std::size_t joined_bytes_ = 0;
  std::size_t most_value_size_ = SIZE_MAX;
  std::vector<Register> registers_;
  std::vector<std::uint8_t> set_;      // kNoRows, kAllRows or kSomeRows, by variable
  std::vector<std::uint8_t> row_set_;  // kBlockRows a variable, read when kSomeRows
  std::array<std::uint8_t, kBlockRows> marked_{};
  // Whether a row may have been marked since the last clear: while not, every mark is 0, and
  // a block of plain rows (most blocks) never looks at them.
  bool marking_ = false;
  // The rows the current branch runs, when it runs fewer than all (masked_).
  std::vector<std::uint8_t> active_;
  bool masked_ = false;
  std::vector<Choice> choices_;
  std::size_t depth_ = 0;  // choices_ in use
  // The last keys looked up, for the few distinct keys a column mostly holds (country codes,
  // tiers): by table and key, a number or a text of up to 8 bytes, what the table gave.
  struct Remembered {
    const LookupTable* table = nullptr;
    std::uint64_t key = 0;
    std::uint8_t kind = 0xff;  // a LookupKey::Kind, plus a text's size times 4
    const kiv::Value* found = nullptr;
  };
  std::array<Remembered, 64> remembered_{};
  const kiv::Value* find(const LookupTable& table, const LaneView& argument, std::size_t row);
};

// The lane a value takes, and its bits there (Other for anything but a number or a boolean).
Lane lane_of(const kiv::Value& value, std::int64_t& bits) noexcept;

}  // namespace kivkit_engine
