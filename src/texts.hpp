// The module's own fixed sentences, each named for what it says and used wherever its situation
// arises. Texts with a %-directive are formats for PyErr_Format / PyUnicode_FromFormat.
#pragma once

#include "fixed_text.hpp"

namespace tolm::texts {

// --- AbortError and the failure boundary --------------------------------------------------

inline constexpr const char* kAbortErrorName = "kiv_runtime.AbortError";
inline constexpr const char* kAbortErrorDoc =
    "Raised when the native code of tolm fails, for example when a Kiv program aborts.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so it typically "
    "propagates all the way up the stack and makes the Python interpreter exit.";

// A native failure that carries no text of its own.
inline constexpr const char* kNativeFailure = "The native code of tolm failed without a message";

// Stands for the message of a fetched AbortError whose str() failed.
inline constexpr const char* kAbortMessageFallback = "<the AbortError message could not be read>";

// The SystemError of a CPython call that failed without setting an exception.
inline constexpr const char* kNoneSet = "attempted to fetch exception but none was set";

// A native allocation failed outside a run (inside one, the run fails with the core's text).
inline constexpr const char* kOutOfMemory = "Out of memory: the system refused an allocation";

// Notices written to the C-level stderr, after "tolm: ".
inline constexpr const char* kAbortErrorNotCreated =
    "could not create the AbortError class; it will be tried again at the next failure";
inline constexpr const char* kUnconvertibleFailure =
    "a failure escaped the boundary: its message could not be turned into a str";
inline constexpr const char* kResumingAbort =
    "resuming an aborted call after an AbortError was fetched from Python";
// Follows the resume notice, before the AbortError's traceback.
inline constexpr const char* kStackTraceBelow = "Python stack trace below:\n";

// --- The module and its classes -------------------------------------------------------------

inline constexpr const char* kSubinterpreterRefusal =
    "tolm does not support sub-interpreters: it is already in use by another interpreter of "
    "this process";
inline constexpr const char* kNoConstructor = "No constructor defined for %s";
inline constexpr const char* kClassNotCreated = "An error occurred while initializing class ";
// Stands for a type's name that cannot be read.
inline constexpr const char* kUnknownName = "<unknown>";

// --- Argument passing: CPython's own wording --------------------------------------------------

inline constexpr const char* kUnexpectedKeyword = "%s got an unexpected keyword argument '%S'";
inline constexpr const char* kMultipleValues = " got multiple values for argument '";
inline constexpr const char* kPositionalOnlyAsKeyword =
    " got some positional-only arguments passed as keyword arguments: ";
inline constexpr const char* kArgumentPrefix = "argument '%s': %U";
inline constexpr const char* kTypeMismatch = "'%U' object cannot be converted to '%s'";
inline constexpr const char* kTypeNameUnreadable = "<failed to extract type name>";

// --- Building syntax trees --------------------------------------------------------------------

inline constexpr const char* kTreeTooTall = "Kiv syntax tree would nest deeper than %u levels";
inline constexpr const char* kTreeTooLarge =
    "Kiv syntax tree would unfold to more than 2**32 nodes";
inline constexpr const char* kUnknownOperator = "Expected one of: +, -, *, /";

// --- Python objects into Kiv values and identifiers -------------------------------------------

// A str refused where a sequence of items is expected.
inline constexpr const char* kStringRefusal = "A str cannot be taken as a sequence of items";
// A conversion that would nest deeper than this thread's native stack allows.
inline constexpr const char* kNativeStackExhausted =
    "Nesting too deep: the native stack of this thread is nearly exhausted";
inline constexpr const char* kValueTooDeep =
    "Python value nested deeper than %u levels cannot become a Kiv value";
// Python's own recursion limit, entered once per nested sequence.
inline constexpr const char* kWhileConvertingSequence = " while converting a Python sequence";
inline constexpr const char* kFieldExtraction = "failed to extract field ";
inline constexpr const char* kEnumExtraction = "failed to extract enum ";
inline constexpr const char* kStrUnreadable = "<exception str() failed>";
// CPython's own refusals, made without calling the conversion again.
inline constexpr const char* kNoBoolConversion =
    "object of type '%S' does not define a '__bool__' conversion";
inline constexpr const char* kNotAnInteger = "'%.200s' object cannot be interpreted as an integer";
inline constexpr const char* kNotAFloat = "must be real number, not %.50s";

// --- Kiv values into Python objects -----------------------------------------------------------

// A Kiv function value where a Python object is required.
inline constexpr const char* kFunctionConversion =
    "A Kiv function value cannot be converted into a Python object";
// An operation's error result used where its value was required.
inline constexpr const char* kUnexpectedError = "An operation failed where its value was required";
// A function value that must become a Python object inside a vector or as a bound function's
// argument fails the operation with a KivError whose text is what describe_error would say of
// the TypeError above; that TypeError is never made.
inline constexpr auto kNestedFunctionConversion =
    join<256>({kUnexpectedError, ": PythonError { type: <class 'TypeError'>, value: TypeError('",
               kFunctionConversion, "'), traceback: none }"});
inline constexpr const char* kPythonApiFailed = "Python API call failed";

// --- Calling Python functions from Kiv ---------------------------------------------------------

inline constexpr const char* kPythonFunctionFailed =
    "Failed while executing Python function with Kiv: ";
// The result of a bound Python function could not be taken back into Kiv.
inline constexpr const char* kGilCallFailure =
    "Running the Python call while holding the GIL failed";

// --- Describing a Python error ------------------------------------------------------------------

inline constexpr const char* kReprFailed = "<repr() failed>";
// Stands for an error's display where the stack is too short to format it.
inline constexpr const char* kTracebackNotShown =
    "(the error is not shown: the native stack of this thread is nearly exhausted)\n";

}  // namespace tolm::texts
