// The module's own fixed sentences, each used wherever its situation arises.
#pragma once

namespace tolm::texts {

inline constexpr const char* kAbortErrorName = "kiv_runtime.AbortError";
inline constexpr const char* kAbortErrorDoc =
    "Raised when the native code of tolm fails, for example when a Kiv program aborts.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so it typically "
    "propagates all the way up the stack and makes the Python interpreter exit.";

// A native failure that carries no text of its own.
inline constexpr const char* kNativeFailure = "The native code of tolm failed without a message";

// Stands for the message of a fetched AbortError whose str() failed.
inline constexpr const char* kAbortMessageFallback = "<the AbortError message could not be read>";

inline constexpr const char* kSubinterpreterRefusal =
    "tolm does not support sub-interpreters: it is already in use by another interpreter of "
    "this process";

// A str refused where a sequence of items is expected.
inline constexpr const char* kStringRefusal = "A str cannot be taken as a sequence of items";

// A Kiv function value where a Python object is required.
inline constexpr const char* kFunctionConversion =
    "A Kiv function value cannot be converted into a Python object";

// An operation's error result used where its value was required.
inline constexpr const char* kUnexpectedError = "An operation failed where its value was required";

// The result of a bound Python function could not be taken back into Kiv.
inline constexpr const char* kGilCallFailure =
    "Running the Python call while holding the GIL failed";

inline constexpr const char* kPythonFunctionFailed =
    "Failed while executing Python function with Kiv: ";

inline constexpr const char* kPythonApiFailed = "Python API call failed";

}  // namespace tolm::texts
