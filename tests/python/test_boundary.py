"""How native failures, arguments and references cross the Python boundary."""

import datetime
import errno
import gc
import re
import sys
import types
import weakref

import pytest

import _npu_testing as t
import _npu_testing_peer

LOCATION = r"tests/pyboundary/testing_modules\.cpp:\d+:\d+"


# --- aborts -------------------------------------------------------------------


@pytest.mark.parametrize("message", ["boom", "assertion failed: `x < y`\nsecond line", "ünïcode"])
def test_panic_raises_panic_exception_with_its_message(message, capfd):
    with pytest.raises(BaseException) as info:
        t.panic(message)
    error = info.value
    assert type(error).__name__ == "PanicException"
    assert str(error) == message
    assert error.args == (message,)
    assert re.fullmatch(rf"panicked at {LOCATION}:\n{re.escape(message)}\n", capfd.readouterr().err)


def test_panic_exception_is_a_base_exception_but_not_an_exception():
    panic_type = t.panic_type()
    assert issubclass(panic_type, BaseException)
    assert not issubclass(panic_type, Exception)

    def catch_exceptions():
        try:
            t.panic("not caught")
        except Exception:
            return "caught"

    with pytest.raises(panic_type):
        catch_exceptions()


def test_every_module_raises_the_one_panic_exception_class():
    raised = []
    for module in (t, _npu_testing_peer):
        with pytest.raises(BaseException) as info:
            module.panic("x")
        raised.append(type(info.value))
    assert raised[0] is raised[1] is t.panic_type()


@pytest.mark.parametrize(
    "kind, exception, message",
    [
        ("bad_alloc", MemoryError, ""),
        ("runtime_error", None, "unexpected C++ exception: boom"),
        ("other", None, "unexpected C++ exception"),
    ],
)
def test_no_cpp_exception_escapes(kind, exception, message):
    with pytest.raises(BaseException) as info:
        t.cpp_exception(kind)
    assert type(info.value) is (exception or t.panic_type())
    assert str(info.value) == message


# --- error reports ------------------------------------------------------------


@pytest.mark.parametrize(
    "causes, text",
    [
        ([], "top"),
        (["inner"], "top\n\nCaused by:\n    inner"),
        (["middle", "bottom"], "top\n\nCaused by:\n   0: middle\n   1: bottom"),
    ],
)
def test_report_raises_runtime_error_with_its_long_text(causes, text):
    with pytest.raises(RuntimeError) as info:
        t.report("top", causes)
    assert type(info.value) is RuntimeError
    assert re.fullmatch(re.escape(text) + rf"\n\nLocation:\n    {LOCATION}", str(info.value)), str(info.value)


@pytest.mark.parametrize("context, message", [(None, "bad option"), ("fail to convert config: x", "fail to convert config: x")])
def test_value_error_mark_raises_value_error_with_the_message(context, message):
    with pytest.raises(ValueError) as info:
        t.value_error("bad option", context)
    assert type(info.value) is ValueError
    assert str(info.value) == message


@pytest.mark.parametrize("context, message", [(None, "not a constant"), ("fail to import: x", "fail to import: x")])
def test_type_error_mark_raises_type_error_with_the_message(context, message):
    with pytest.raises(TypeError) as info:
        t.type_error("not a constant", context)
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize("context, message", [(None, "underneath"), ("fail to compile: x", "fail to compile: x")])
def test_runtime_error_mark_raises_runtime_error_with_the_message_alone(context, message):
    # The marked report holds an OS error, yet neither its errno nor a
    # location shows.
    with pytest.raises(RuntimeError) as info:
        t.runtime_error(errno.EACCES, context)
    assert type(info.value) is RuntimeError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "code, exception",
    [
        (errno.ENOENT, FileNotFoundError),
        (errno.EACCES, PermissionError),
        (errno.EEXIST, FileExistsError),
        (errno.ENOTDIR, NotADirectoryError),
        (errno.EINVAL, OSError),
    ],
)
def test_os_error_raises_the_matching_subclass(code, exception):
    with pytest.raises(OSError) as info:
        t.os_error(code, "read m.dfg")
    error = info.value
    assert type(error) is exception
    assert error.errno == code
    assert error.strerror == f"read m.dfg: {__import__('os').strerror(code)} (os error {code})"


def test_os_error_under_context_keeps_its_errno_and_takes_the_outer_message():
    with pytest.raises(FileNotFoundError) as info:
        t.os_error(errno.ENOENT, "", "fail to read the model")
    assert info.value.errno == errno.ENOENT
    assert info.value.strerror == "fail to read the model"


class CustomError(Exception):
    pass


class CustomBaseError(BaseException):
    pass


@pytest.mark.parametrize("exception", [KeyError("k"), CustomError("c", 2), CustomBaseError()])
@pytest.mark.parametrize("call", [t.call, t.call_with_pybind11, lambda f: t.call_with_pybind11(f, as_report=True)])
def test_wrapped_python_exception_is_raised_unchanged(call, exception):
    def raising():
        raise exception

    with pytest.raises(BaseException) as info:
        call(raising)
    assert info.value is exception
    # The traceback still reaches the frame that raised.
    assert any(entry.name == "raising" for entry in info.traceback)


def test_call_returns_the_result():
    assert t.call(lambda: 42) == 42
    assert t.call_with_pybind11(lambda: "x") == "x"


def test_python_exception_under_context_raises_runtime_error():
    def raising():
        raise KeyError("k")

    with pytest.raises(RuntimeError) as info:
        t.call(raising, "fail to compile")
    assert re.fullmatch(rf"fail to compile\n\nCaused by:\n    KeyError: 'k'\n\nLocation:\n    {LOCATION}", str(info.value))


# --- argument conversion ------------------------------------------------------


class Holder:
    class Inner:
        pass


class Index:
    def __index__(self):
        return 7


CONVERSION_FAILURES = [
    (t.as_str, [1], TypeError, "argument 'text': 'list' object cannot be converted to 'PyString'"),
    (t.as_str, b"x", TypeError, "argument 'text': 'bytes' object cannot be converted to 'PyString'"),
    (t.as_bytes, "x", TypeError, "argument 'data': 'str' object cannot be converted to 'PyBytes'"),
    (t.as_bytes, bytearray(b"x"), TypeError, "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
    (t.as_dict, [], TypeError, "argument 'mapping': 'list' object cannot be converted to 'PyDict'"),
    (t.as_dict, Holder.Inner(), TypeError, "argument 'mapping': 'Holder.Inner' object cannot be converted to 'PyDict'"),
    (t.as_bool, 1, TypeError, "argument 'flag': 'int' object cannot be converted to 'PyBool'"),
    (t.as_bool, None, TypeError, "argument 'flag': 'NoneType' object cannot be converted to 'PyBool'"),
    (t.as_capsule, b"", TypeError, "argument 'capsule': 'bytes' object cannot be converted to 'PyCapsule'"),
    (t.as_sequence, 5, TypeError, "argument 'items': 'int' object cannot be converted to 'Sequence'"),
    (t.as_sequence, {1, 2}, TypeError, "argument 'items': 'set' object cannot be converted to 'Sequence'"),
    (t.as_sequence, {"a": 1}, TypeError, "argument 'items': 'dict' object cannot be converted to 'Sequence'"),
    (t.as_u64, -1, OverflowError, "can't convert negative int to unsigned"),
    (t.as_u64, 2**64, OverflowError, "int too big to convert"),
    (t.as_u64, "1", TypeError, "argument 'count': 'str' object cannot be interpreted as an integer"),
    (t.as_u64, 1.0, TypeError, "argument 'count': 'float' object cannot be interpreted as an integer"),
    (t.as_u32, 2**32, OverflowError, "int too big to convert"),
    (t.as_u32, -5, OverflowError, "can't convert negative int to unsigned"),
    (t.as_i64, 2**63, OverflowError, "int too big to convert"),
]


@pytest.mark.parametrize("convert, value, exception, message", CONVERSION_FAILURES)
def test_conversion_failures_name_the_argument(convert, value, exception, message):
    with pytest.raises(exception) as info:
        convert(value)
    assert type(info.value) is exception
    assert str(info.value) == message


class OrderedDictLike(dict):
    pass


class OrderedListLike(list):
    pass


def test_conversions_that_succeed():
    assert t.as_str("héllo") == "héllo"
    assert t.as_bytes(b"\x00\xff") == b"\x00\xff"
    mapping = OrderedDictLike(a=1)
    assert t.as_dict(mapping) is mapping
    assert t.as_bool(True) is True and t.as_bool(False) is False
    capsule = datetime.datetime_CAPI
    assert t.as_capsule(capsule) is capsule
    # Sequences pass through unchanged: a str is one too.
    for items in ((1, "x"), [2], range(3), "ab", OrderedListLike([1]), b"xy"):
        assert t.as_sequence(items) is items
    assert t.as_u64(2**64 - 1) == 2**64 - 1
    assert t.as_u64(Index()) == 7
    assert t.as_u32(2**32 - 1) == 2**32 - 1
    assert t.as_i64(-(2**63)) == -(2**63)


def test_numpy_booleans_are_switches():
    numpy = pytest.importorskip("numpy")
    assert t.as_bool(numpy.True_) is True and t.as_bool(numpy.False_) is False
    assert t.as_bool(numpy.array([True])[0]) is True
    for value in (numpy.int8(1), numpy.array([True]), numpy.float64(0.0)):
        with pytest.raises(TypeError, match="cannot be converted to 'PyBool'"):
            t.as_bool(value)


def test_a_python_class_named_like_numpys_bool_is_no_switch():
    class bool_:  # noqa: N801
        pass

    bool_.__module__ = "numpy"
    with pytest.raises(TypeError, match="bool_' object cannot be converted to 'PyBool'$"):
        t.as_bool(bool_())


def test_a_tensor_is_no_sequence():
    torch = pytest.importorskip("torch")
    with pytest.raises(TypeError, match="^argument 'items': 'Tensor' object cannot be converted to 'Sequence'$"):
        t.as_sequence(torch.zeros(2))


def test_str_that_is_not_utf8_raises_the_interpreters_error():
    with pytest.raises(UnicodeEncodeError):
        t.as_str("\ud800")


@pytest.mark.parametrize(
    "args, kwargs, given",
    [
        ((1, 2), {"d": 3}, {"a": 1, "b": 2, "d": 3}),
        ((), {"a": 1, "b": 2, "d": 3}, {"a": 1, "b": 2, "d": 3}),
        ((1, 2, 3), {"d": 4, "e": 5}, {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5}),
        ((1, 2), {"d": 3, "z": 9, "y": 8}, {"a": 1, "b": 2, "d": 3, "kwargs": {"z": 9, "y": 8}}),
    ],
)
def test_arguments_are_matched_like_python_matches_them(args, kwargs, given):
    assert t.signature_probe(*args, **kwargs) == given


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {"d": 1}, "signature_probe() missing 2 required positional arguments: 'a' and 'b'"),
        ((1,), {"d": 1}, "signature_probe() missing 1 required positional argument: 'b'"),
        ((1, 2), {}, "signature_probe() missing 1 required keyword-only argument: 'd'"),
        ((1, 2, 3, 4), {"d": 1}, "signature_probe() takes from 2 to 3 positional arguments but 4 were given"),
        ((1, 2), {"a": 1, "d": 1}, "signature_probe() got multiple values for argument 'a'"),
        ((), {}, "as_str() missing 1 required positional argument: 'text'"),
        (("x",), {"other": 1}, "as_str() got an unexpected keyword argument 'other'"),
        (("x", "y"), {}, "as_str() takes 1 positional argument but 2 were given"),
    ],
)
def test_argument_matching_failures(args, kwargs, message):
    function = t.as_str if message.startswith("as_str") else t.signature_probe
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    assert str(info.value) == message


def test_signature_text_reaches_inspect():
    import inspect

    assert str(inspect.signature(t.signature_probe)) == "(a, b, c='x', *, d, e=None, **kwargs)"
    assert t.raw_doc(t.signature_probe) == 'signature_probe(a, b, c="x", *, d, e=None, **kwargs)\n--\n\n'


def test_class_without_constructor():
    with pytest.raises(TypeError) as info:
        t.Sealed()
    assert str(info.value) == "No constructor defined for Sealed"


def test_add_member_keeps_all_in_step():
    module = types.ModuleType("m")
    t.add_member(module, "first", 1)
    t.add_member(module, "second", 2)
    assert module.__all__ == ["first", "second"]
    assert list(vars(module))[-3:] == ["__all__", "first", "second"]
    assert (module.first, module.second) == (1, 2)


def test_add_member_refuses_an_all_that_is_not_a_list():
    module = types.ModuleType("m")
    module.__all__ = ("x",)
    with pytest.raises(TypeError) as info:
        t.add_member(module, "y", 1)
    assert str(info.value) == "'tuple' object cannot be converted to 'PyList'"
    assert not hasattr(module, "y")


# --- references ---------------------------------------------------------------


class Probe:
    pass


def test_reference_dropped_without_the_lock_is_released_on_the_next_entry():
    obj = Probe()
    alive = weakref.ref(obj)
    assert t.drop_in_thread(obj) == 1
    del obj
    gc.collect()
    assert alive() is not None, "the queued reference keeps the object alive"
    assert t.pending_releases() == 0
    assert alive() is None


def test_reference_dropped_under_a_gil_guard_is_released_at_once():
    obj = Probe()
    alive = weakref.ref(obj)
    before = sys.getrefcount(obj)
    assert t.drop_in_thread(obj, take_lock=True) == 0
    assert sys.getrefcount(obj) == before
    del obj
    assert alive() is None


# --- module initialisation ----------------------------------------------------


def test_failed_initialisation_raises_and_the_next_import_tries_again():
    assert "_npu_testing_flaky" not in sys.modules
    with pytest.raises(RuntimeError) as info:
        import _npu_testing_flaky  # noqa: F401
    assert str(info.value).startswith("the first initialisation fails\n\nLocation:\n    ")
    assert "_npu_testing_flaky" not in sys.modules
    import _npu_testing_flaky

    assert _npu_testing_flaky.attempts == 2
    assert _npu_testing_flaky.__all__ == ["attempts"]
