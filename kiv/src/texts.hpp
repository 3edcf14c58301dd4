// The core's fixed sentences: every message of the core's own KivErrors, named for what it says
// (the host's are its own; a failure resumed from the host carries the text it had).
#pragma once

namespace kiv::texts {

// Evaluation.
inline constexpr const char* kValueNotFound = "Value cannot be found: ";  // + the identifier
inline constexpr const char* kConditionNotBoolean =
    "Expected deduced condition to be a bool, got other type";
inline constexpr const char* kCalleeNotFunction =
    "Expected a function value to call, but it is absent";
inline constexpr const char* kVectorTooTall = "Vector value would nest deeper than the limit of ";
inline constexpr const char* kVectorTooTallEnd = " levels";

// Operators.
inline constexpr const char* kDivideByZero = "attempt to divide by zero";
inline constexpr const char* kDivideOverflow = "attempt to divide with overflow";
inline constexpr const char* kComparedNotNumbers =
    "Both left-hand and right-hand side values must be a number";
inline constexpr const char* kOtherVariantExpected = "Expected other item to be ";  // + variant
inline constexpr const char* kUnknownOperandTypes = "Binary operator for unknown type";
inline constexpr const char* kStringOperatorNotAdd = "Unknown binary operation for Value::String";
inline constexpr const char* kFunctionsNotComparable = "Cannot perform PartialEq for Value::Fn";
inline constexpr const char* kNotOfNonBoolean =
    "The not expression must be used on a boolean value";

// Limits.
inline constexpr const char* kMemoryLimit = "Kiv values would exceed the memory limit of ";
inline constexpr const char* kMemoryLimitEnd = " bytes";
inline constexpr const char* kOutOfMemory =
    "Kiv ran out of memory: the system refused an allocation";
inline constexpr const char* kStackNearlyExhausted =
    "Nesting too deep: the native stack of this thread is nearly exhausted";

}  // namespace kiv::texts
