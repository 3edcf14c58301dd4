// A Kiv program in flat form: instructions over numbered registers, run by a loop with no name
// lookup, no lock and no hashing.
//
// Registers [0, variables) are the program's variables, one per name; registers from
// `variables` up are temporaries of the frame that runs. An evaluation starts with every
// variable unset, binds its inputs, runs, and reads its outputs.
//
// The program is compiled from kivkit's nodes, which may share subtrees: a node reached along
// several paths is compiled once, as a block of its own that the instruction Enter runs in a
// new frame, so the code is as large as the distinct nodes, not the unfolded tree. A frame's
// temporaries are numbered from `variables` up, relative to its base in the register file.
//
// Every instruction that stands for a node carries its site (what kivkit knows of the node:
// where it sits in its block); a failure is located by the sites of the Enter instructions
// active and the one that failed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "kiv/identifier.hpp"
#include "kiv/value.hpp"
#include "lookup_table.hpp"
#include "run_control.hpp"

namespace kivkit_engine {

// Every instruction, once, in the order of its number: its name here, its name in kivkit's
// lowering (which must number them alike, as a test checks), and what it does. The enum, the
// table of names the engine gives kivkit, and the check of each switch over them (no default:
// the compiler names a missing case) all come from this list.
#define KIVKIT_OPCODES(X)                                                            \
  X(Constant, CONSTANT) /* a = constants[b] */                                       \
  X(Read, READ)         /* a = variable b, which must be set */                      \
  X(Add, ADD)           /* a = b + c */                                              \
  X(Subtract, SUBTRACT)                                                              \
  X(Multiply, MULTIPLY)                                                              \
  X(Divide, DIVIDE)                                                                  \
  X(Equals, EQUALS)   /* a = b == c */                                               \
  X(Greater, GREATER) /* a = b > c */                                                \
  X(Less, LESS)       /* a = b < c */                                                \
  X(Not, NOT)         /* a = !b */                                                   \
  X(Call, CALL)       /* a = (variable c)(b) */                                      \
  X(Vector, VECTOR)   /* a = [b, b + 1, ..., b + c - 1] */                           \
  X(Let, LET)         /* variable a = b */                                           \
  X(Fn, FN)           /* variable a = hosts[b] */                                    \
  X(Branch, BRANCH)   /* on a false: go to b (a must be a Boolean) */                \
  X(Jump, JUMP)       /* go to b */                                                  \
  X(Enter, ENTER)     /* run the block at b in a frame whose first temporary is a */ \
  X(Return, RETURN)   /* end the frame (the outermost: end the run) */

enum class Op : std::uint8_t {
#define KIVKIT_OPCODE_ENUMERATOR(name, lowered) name,
  KIVKIT_OPCODES(KIVKIT_OPCODE_ENUMERATOR)
#undef KIVKIT_OPCODE_ENUMERATOR
};

// Each instruction's name in kivkit's lowering, by number.
inline constexpr const char* kOpcodeNames[] = {
#define KIVKIT_OPCODE_NAME(name, lowered) #lowered,
    KIVKIT_OPCODES(KIVKIT_OPCODE_NAME)
#undef KIVKIT_OPCODE_NAME
};

inline constexpr std::uint32_t kNoSite = 0xffffffff;

struct Instruction {
  Op op;
  std::uint32_t site;
  std::uint32_t a;
  std::uint32_t b;
  std::uint32_t c;
};

struct FlatProgram {
  std::vector<Instruction> code;  // The main block starts at 0.
  std::vector<kiv::Value> constants;
  std::vector<kiv::Value> hosts;  // Function values.
  // For each host, its lookup table when it is a lookup held natively, else null; the tables
  // live in the hosts' function values.
  std::vector<const LookupTable*> host_tables;
  std::vector<kiv::Identifier> variable_names;  // One per variable register.
  std::uint32_t register_count = 0;             // Variables and every frame's temporaries.
  std::uint32_t frame_depth = 0;                // Blocks nested at most.
  bool calls_hosts = false;  // Hosts that are Python code, which runs with the GIL.

  std::uint32_t variables() const noexcept {
    return static_cast<std::uint32_t>(variable_names.size());
  }
};

// Where a run failed: the Enter instructions active, outermost first, then the failing one.
using Location = std::vector<std::uint32_t>;

// Every node a run evaluated, with its value, for explaining the run.
struct Trace {
  struct Step {
    std::uint32_t instruction;
    std::uint32_t frame;  // Index into frames.
    kiv::Value value;
  };
  struct Frame {
    std::uint32_t parent;  // kNoSite for the main block.
    std::uint32_t entered_at;
  };
  std::vector<Step> steps;
  std::vector<Frame> frames;
};

// One evaluation's registers, all unset. A small program's live inside the object, so that an
// evaluation allocates nothing for them.
class Registers {
 public:
  explicit Registers(const FlatProgram& program)
      : values_(program.register_count), set_(program.variables(), 0) {}

  void bind(std::uint32_t variable, kiv::Value value) {
    values_[variable] = std::move(value);
    set_[variable] = 1;
  }
  bool is_set(std::uint32_t variable) const noexcept { return set_[variable] != 0; }
  const kiv::Value& operator[](std::uint32_t index) const noexcept { return values_[index]; }
  // Back to all unset, for the next row of a batch.
  void clear() noexcept {
    for (kiv::Value& value : values_) value = kiv::Value();
    std::fill(set_.begin(), set_.end(), std::uint8_t{0});
  }

  kiv::Value* values() noexcept { return values_.data(); }
  std::uint8_t* set_flags() noexcept { return set_.data(); }

 private:
  absl::InlinedVector<kiv::Value, 16> values_;
  absl::InlinedVector<std::uint8_t, 32> set_;
};

// Runs `program` over `registers`. Whatever ends the run early (a KivError, a bound passed, a
// host function's failure) passes through, with `failed_at` holding where it happened. With
// `trace`, every node's value is kept as it is computed.
void execute(const FlatProgram& program, Registers& registers, RunControl& control,
             Location& failed_at, Trace* trace = nullptr);

}  // namespace kivkit_engine
