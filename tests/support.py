"""Helpers and fixed texts shared by the module's tests."""

from tolm import Expr, Kiv

STRING_REFUSAL = "A str cannot be taken as a sequence of items"
FUNCTION_CONVERSION = "A Kiv function value cannot be converted into a Python object"
UNEXPECTED_ERROR = "An operation failed where its value was required"
PYTHON_FAILED = "Failed while executing Python function with Kiv: "
GIL_CALL_FAILED = "Running the Python call while holding the GIL failed: "


def abort_error_class():
    try:
        Kiv().get("missing")
    except BaseException as error:  # noqa: BLE001 - AbortError is reachable no other way
        return type(error)
    raise AssertionError("get of a missing name did not fail")


AbortError = abort_error_class()


def lit(value):
    return Expr.literal(value)
