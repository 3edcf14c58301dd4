/*
 * Interprets a FlatProgram: a loop fetches the instruction at the program counter, counts it if it
 * stands for a node, carries it out on the registers and moves on. Entering a block pushes a frame
 * and shifts the base its temporaries are counted from; returning undoes both. An instruction that
 * throws leaves the counter and the frame stack as they were, so the failure can be turned into a
 * Location before the exception goes on. Tracing is a template parameter, chosen once per run.
 */
#include "flat_program.hpp"

#include <new>
#include <stdexcept>

#include "kiv/error.hpp"
#include "kiv/operators.hpp"
#include "kiv/step_failures.hpp"

namespace kivkit_engine {
namespace {

// What Return needs to put the caller back. trace_frame stays 0 when nothing is traced.
struct Frame {
  std::uint32_t return_to;
  std::uint32_t base;
  std::uint32_t trace_frame;
};

template <bool kTracing>
class Executor {
 public:
  Executor(const FlatProgram& program, Registers& registers, RunControl& control, Trace* trace)
      : program_(program),
        code_(program.code.data()),
        values_(registers.values()),
        set_(registers.set_flags()),
        variables_(program.variables()),
        control_(control),
        trace_(trace) {
    // enter refuses to go past frame_depth, so this reservation is never outgrown and pushing a
    // frame does not allocate.
    frames_.reserve(program.frame_depth);
    // Entry 0 is the main block and trace_frame_ starts at 0 to match, so the trace must come in
    // without frames.
    if constexpr (kTracing) trace_->frames.push_back({kNoSite, kNoSite});
  }

  void run() {
    for (;;) {
      const Instruction& in = code_[pc_];
      // Counted before the instruction runs, so a limit or cancellation thrown here is located at
      // an instruction that has not taken effect.
      if (in.site != kNoSite) control_.step();
      switch (in.op) {
        case Op::Constant:
          reg(in.a) = program_.constants[in.b];
          break;
        case Op::Read:
          if (!set_[in.b]) [[unlikely]]
            kiv::fail_value_not_found(program_.variable_names[in.b]);
          reg(in.a) = values_[in.b];
          break;
        case Op::Add:
          arithmetic(in, kiv::BinaryOperator::Add);
          break;
        case Op::Subtract:
          arithmetic(in, kiv::BinaryOperator::Subtract);
          break;
        case Op::Multiply:
          arithmetic(in, kiv::BinaryOperator::Multiply);
          break;
        case Op::Divide:
          arithmetic(in, kiv::BinaryOperator::Divide);
          break;
        case Op::Equals:
          reg(in.a) = kiv::Value::boolean(kiv::values_equal(reg(in.b), reg(in.c)));
          break;
        case Op::Greater:
          reg(in.a) = kiv::Value::boolean(kiv::greater_than(reg(in.b), reg(in.c)));
          break;
        case Op::Less:
          reg(in.a) = kiv::Value::boolean(kiv::less_than(reg(in.b), reg(in.c)));
          break;
        case Op::Not:
          reg(in.a) = kiv::logical_not(reg(in.b));
          break;
        case Op::Call:
          call(in);
          break;
        case Op::Vector:
          vector(in);
          break;
        case Op::Let:
          values_[in.a] = reg(in.b);
          set_[in.a] = 1;
          break;
        case Op::Fn:
          values_[in.a] = program_.hosts[in.b];
          set_[in.a] = 1;
          break;
        case Op::Branch: {
          const kiv::Value& condition = reg(in.a);
          if (condition.kind() != kiv::Value::Kind::Boolean) [[unlikely]]
            kiv::fail_condition_not_boolean();
          // Must come before pc_ moves, since record stores pc_. Cases that continue skip the
          // shared record and increment below the switch.
          if constexpr (kTracing) record(in, condition);
          pc_ = condition.as_boolean() ? pc_ + 1 : in.b;
          continue;
        }
        case Op::Jump:
          pc_ = in.b;
          continue;
        case Op::Enter:
          enter(in);
          continue;
        case Op::Return:
          if (frames_.empty()) return;
          pc_ = frames_.back().return_to;
          base_ = frames_.back().base;
          if constexpr (kTracing) trace_frame_ = frames_.back().trace_frame;
          frames_.pop_back();
          continue;
      }
      if constexpr (kTracing) record(in, result_of(in));
      ++pc_;
    }
  }

  // Where the run is: the Enter instructions of the frames open, then the current one.
  void locate(Location& failed_at) const {
    failed_at.clear();
    // enter saved the index after its own: an Enter at 7 saves 8 and is reported as 7.
    for (const Frame& frame : frames_) failed_at.push_back(frame.return_to - 1);
    failed_at.push_back(pc_);
  }

 private:
  // Variables keep their place in every frame; temporaries move with base_. With 3 variables and
  // base_ 2, index 1 is register 1 and index 3 is register 5.
  kiv::Value& reg(std::uint32_t index) noexcept {
    return values_[index < variables_ ? index : index + base_];
  }

  void arithmetic(const Instruction& in, kiv::BinaryOperator op) {
    reg(in.a) = kiv::binary_operation(reg(in.b), op, reg(in.c));
    if (control_.sizes_checked() && reg(in.a).kind() == kiv::Value::Kind::String) [[unlikely]]
      control_.check_made(reg(in.a));
  }

  [[gnu::noinline]] void call(const Instruction& in) {
    kiv::Value argument = reg(in.b);
    if (!set_[in.c]) kiv::fail_value_not_found(program_.variable_names[in.c]);
    // The callee is held for the call: nothing in a frozen evaluation can replace it, but the
    // value must outlive a host function that drops every other holder.
    const kiv::Value callee = values_[in.c];
    if (callee.kind() != kiv::Value::Kind::Function) kiv::fail_callee_not_function();
    reg(in.a) = callee.as_function().call(std::move(argument));
    if (control_.sizes_checked()) control_.check_made(reg(in.a));
  }

  [[gnu::noinline]] void vector(const Instruction& in) {
    kiv::VectorItems items(in.c);
    // Gathered apart before register a is written, so a may be one of the registers read. With c
    // at 0 the vector is empty.
    for (std::uint32_t i = 0; i < in.c; ++i) items[i] = reg(in.b + i);
    reg(in.a) = kiv::vector_of(std::move(items));
    if (control_.sizes_checked()) control_.check_made(reg(in.a));
  }

  [[gnu::noinline]] void enter(const Instruction& in) {
    // The register file has room for this many frames, and no more.
    if (frames_.size() >= program_.frame_depth) throw std::length_error("frames nested too deep");
    std::uint32_t trace_frame = 0;
    if constexpr (kTracing) {
      // The new entry names the caller as its parent. Entries outlive Return, so a block entered
      // twice has two.
      trace_->frames.push_back({trace_frame_, pc_});
      trace_frame = trace_frame_;
      trace_frame_ = static_cast<std::uint32_t>(trace_->frames.size() - 1);
    }
    // Saves the caller's base_ before it changes. With 3 variables, base_ 2 and a 4, the new base
    // is 4 + 2 - 3 = 3, so the block's register 3 is the caller's register 6 and Return has
    // nothing to copy. When a is a variable, say 1, the subtraction 1 - 3 wraps around, and adding
    // 3 in reg wraps back to 1.
    frames_.push_back({pc_ + 1, base_, trace_frame});
    // The block's first temporary, `variables`, lands on register a of this frame.
    base_ = (in.a < variables_ ? in.a : in.a + base_) - variables_;
    pc_ = in.b;
  }

  const kiv::Value& result_of(const Instruction& in) noexcept {
    return in.op == Op::Let || in.op == Op::Fn ? values_[in.a] : reg(in.a);
  }

  void record(const Instruction& in, const kiv::Value& value) {
    if (in.site == kNoSite) return;
    trace_->steps.push_back({pc_, trace_frame_, value});
  }

  const FlatProgram& program_;
  const Instruction* code_;
  kiv::Value* values_;
  std::uint8_t* set_;
  std::uint32_t variables_;
  RunControl& control_;
  Trace* trace_;
  std::vector<Frame> frames_;
  std::uint32_t pc_ = 0;
  std::uint32_t base_ = 0;
  std::uint32_t trace_frame_ = 0;
};

template <bool kTracing>
void execute_with(const FlatProgram& program, Registers& registers, RunControl& control,
                  Location& failed_at, Trace* trace) {
  // Lives outside the try so that the handlers can still ask it where the run stopped.
  Executor<kTracing> executor(program, registers, control, trace);
  try {
    executor.run();
  } catch (const std::bad_alloc& failure) {
    executor.locate(failed_at);
    kiv::fail_out_of_memory(failure);
  } catch (...) {
    // A forced unwind (CPython ending the thread inside a host call) goes on untouched.
    if (std::current_exception()) executor.locate(failed_at);
    throw;
  }
}

}  // namespace

void execute(const FlatProgram& program, Registers& registers, RunControl& control,
             Location& failed_at, Trace* trace) {
  if (trace) {
    execute_with<true>(program, registers, control, failed_at, trace);
  } else {
    execute_with<false>(program, registers, control, failed_at, trace);
  }
}

}  // namespace kivkit_engine
