// The failures of evaluation steps other than the operators: a variable read before it is
// written, a condition or a callee of the wrong kind, a vector built too tall, memory running
// out. Every evaluator of Kiv (the machine's tree walk, a host's own compiled form) fails with
// these, so that one program fails with the same message whichever runs it.
//
// Each is kept out of line: the evaluators' hot frames only hold a call to it.
#pragma once

#include <new>

#include "kiv/identifier.hpp"
#include "kiv/value.hpp"

namespace kiv {

// "Value cannot be found: <ident>".
[[noreturn, gnu::noinline, gnu::cold]] void fail_value_not_found(const Identifier& ident);

// A condition that is no Boolean.
[[noreturn, gnu::noinline, gnu::cold]] void fail_condition_not_boolean();

// A call of a value that is no Function.
[[noreturn, gnu::noinline, gnu::cold]] void fail_callee_not_function();

// The vector of `items`, or a failure when it would nest deeper than kMaxHeight.
[[gnu::noinline]] Value vector_of(VectorItems items);

// Memory running out in a run (past the limit for values, or refused by the system), as the
// KivError that says which.
[[noreturn, gnu::noinline, gnu::cold]] void fail_out_of_memory(const std::bad_alloc& failure);

}  // namespace kiv
