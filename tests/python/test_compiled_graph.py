"""CompiledGraph instances, the compiled-IR capsule and check_norvane_ir, over
IR bytes made by the test module _npu_compile_testing."""

import ctypes
import gc
import json
import struct

import pytest

import _npu_compile_testing as ct
import _npu_fx_testing as fxt
import _npu_testing
import native_compiler
from encapsulating import Giving

CompiledGraph = native_compiler.CompiledGraph
PANIC = _npu_testing.panic_type()
PREFIX = "norvane_compiler.CompiledIr "
KINDS = ["dfg", "ldfg", "cdfg", "gir", "lir", "edf"]


def graph(kind, tag="t", **kwargs):
    return CompiledGraph.deserialize(ct.ir_bytes(kind, **kwargs), tag)


# --- the methods ------------------------------------------------------------------


def test_task_counts_of_an_edf():
    g = graph("edf", npu=2, cpu=1, copy=3)
    assert g.is_edf() is True
    assert (g.task_num(), g.npu_task_num(), g.cpu_task_num()) == (6, 2, 1)
    empty = graph("edf", npu=0, cpu=0, copy=0)
    assert empty.is_edf() is True
    assert (empty.task_num(), empty.npu_task_num(), empty.cpu_task_num()) == (0, 0, 0)


@pytest.mark.parametrize("kind", ["dfg", "lir", "ldfg", "cdfg"])
def test_every_other_ir_has_no_task_counts(kind):
    g = graph(kind)
    assert g.is_edf() is False
    assert (g.task_num(), g.npu_task_num(), g.cpu_task_num()) == (None, None, None)


@pytest.mark.parametrize("kind", ["dfg", "ldfg", "cdfg", "lir", "edf"])
def test_serialize_and_deserialize_keep_bytes_and_variant(kind):
    data = ct.ir_bytes(kind, data_bytes=100)
    g = CompiledGraph.deserialize(data, "t")
    again = g.serialize()
    assert type(again) is bytes
    assert again == data
    assert g.serialize() == data  # the object is not changed
    h = g.deserialize(again, "u")  # callable on an object too
    assert h.serialize() == data
    assert ct.extract_compiled_ir(h) == (ct.extract_compiled_ir(g)[0], "u")


def test_deserialize_failures():
    with pytest.raises(RuntimeError) as info:
        CompiledGraph.deserialize(b"", "t")
    assert type(info.value) is RuntimeError
    assert str(info.value) == "fail to deserialize: io error: unexpected end of file"
    # A resource LIR reads and keeps its variant.
    assert ct.extract_compiled_ir(CompiledGraph.deserialize(ct.ir_bytes("rlir"), "t")) == ("ResourceLir", "t")
    with pytest.raises(TypeError):
        CompiledGraph.deserialize(bytearray(ct.ir_bytes("edf")), "t")


def test_methods_check_their_object():
    with pytest.raises(TypeError):
        CompiledGraph.is_edf(5)


# --- the capsule ------------------------------------------------------------------

PyCapsule_New = ctypes.pythonapi.PyCapsule_New
PyCapsule_New.restype = ctypes.py_object
PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
PyCapsule_GetName = ctypes.pythonapi.PyCapsule_GetName
PyCapsule_GetName.restype = ctypes.c_char_p
PyCapsule_GetName.argtypes = [ctypes.py_object]

ZEROS = ctypes.create_string_buffer(256)
NAMES = []  # a capsule keeps a pointer to its name, not the name


def foreign_capsule(name):
    """A capsule of ctypes over zero bytes, named `name` (None for no name)."""
    if name is not None:
        name = ctypes.create_string_buffer(name)
        NAMES.append(name)
    return PyCapsule_New(ctypes.addressof(ZEROS), None if name is None else ctypes.cast(name, ctypes.c_char_p), None)


def test_the_capsule_is_named_by_the_build():
    capsule = graph("lir").encapsulate()
    assert type(capsule).__name__ == "PyCapsule"
    assert PyCapsule_GetName(capsule).decode() == PREFIX + native_compiler.__git_short_hash__


def test_each_encapsulate_gives_an_independent_capsule_of_a_copy():
    g = graph("lir", tag="tag")
    first, second = g.encapsulate(), g.encapsulate()
    assert first is not second
    assert ct.extract_compiled_ir(Giving(first)) == ("Lir", "tag")
    assert ct.extract_compiled_ir(Giving(second)) == ("Lir", "tag")
    assert ct.extract_compiled_ir(g) == ("Lir", "tag")  # the object keeps its own
    assert g.is_edf() is False


def test_a_capsule_is_taken_once():
    once = Giving(graph("lir").encapsulate())
    assert ct.extract_compiled_ir(once)[0] == "Lir"
    with pytest.raises(ValueError) as info:
        ct.extract_compiled_ir(once)
    assert str(info.value) == "This capsule has been already used"


def test_dropping_capsules_releases_them():
    g = graph("lir", data_bytes=1 << 20)
    for _ in range(3):
        g.encapsulate()
    taken = g.encapsulate()
    ct.extract_compiled_ir(Giving(taken))
    del taken
    gc.collect()


@pytest.mark.parametrize(
    "value, error, message",
    [
        (5, TypeError, "'int' object cannot be converted to 'PyCapsule'"),
        (foreign_capsule(None), TypeError, "Capsule name is null"),
        (foreign_capsule(b"norvane_compiler.CompiledIr"), TypeError, "Unexpected capsule name"),
        (foreign_capsule(b"other.Module"), TypeError, "Unexpected capsule name"),
        (ValueError("boom"), ValueError, "boom"),
    ],
)
def test_extraction_failures(value, error, message):
    with pytest.raises(error) as info:
        ct.extract_compiled_ir(Giving(value))
    assert str(info.value) == message


def test_no_encapsulate_method():
    with pytest.raises(AttributeError):
        ct.extract_compiled_ir(graph("lir").encapsulate())  # a bare capsule


def test_a_capsule_of_another_build_is_reported_once_per_hash_and_never_read():
    own = native_compiler.__git_short_hash__
    # Hashes this process has not seen before.
    hashes = ["f00dfeed1", "f00dfeed2", ""]

    def extract(h):
        with pytest.raises(TypeError) as info:
            ct.extract_compiled_ir(Giving(foreign_capsule((PREFIX + h).encode())))
        assert str(info.value) == "Unexpected capsule name"

    _, events = fxt.capture_events(lambda: [extract(h) for h in [hashes[0], hashes[0], hashes[1], hashes[2], hashes[2]]])
    assert events == [
        ("WARN", "norvane_compiler_ir", f"CompiledIr capsule was made with a different compiler version: expected {own}, got {h}")
        for h in hashes
    ]
    assert ZEROS.raw == bytes(256)


def test_a_capsule_named_like_ours_but_made_elsewhere_is_refused_unread():
    capsule = foreign_capsule((PREFIX + native_compiler.__git_short_hash__).encode())
    with pytest.raises(TypeError) as info:
        ct.extract_compiled_ir(Giving(capsule))
    assert str(info.value) == "Unexpected capsule name"
    assert ZEROS.raw == bytes(256)


# --- check_norvane_ir -------------------------------------------------------------


def test_check_norvane_ir_answers_by_variant():
    dfg = ct.ir_bytes("dfg")
    assert [native_compiler.check_norvane_ir(dfg, k) for k in KINDS] == [True, False, False, False, False, False]
    assert [native_compiler.check_norvane_ir(ct.ir_bytes("lir"), k) for k in KINDS] == [False] * 4 + [True, False]
    assert [native_compiler.check_norvane_ir(ct.ir_bytes("edf"), k) for k in KINDS] == [False] * 5 + [True]
    for kind in ["ldfg", "cdfg"]:
        assert not any(native_compiler.check_norvane_ir(ct.ir_bytes(kind), k) for k in KINDS)


@pytest.mark.parametrize("model", [b"", b"garbage", None])
@pytest.mark.parametrize("kind", ["EDF", "Edf", "edf ", ""])
def test_the_kind_is_checked_before_the_bytes(model, kind):
    model = ct.ir_bytes("edf") if model is None else model
    with pytest.raises(ValueError) as info:
        native_compiler.check_norvane_ir(model, kind)
    assert str(info.value) == "Matching variant not found"


def test_check_norvane_ir_failures():
    with pytest.raises(ValueError) as info:
        native_compiler.check_norvane_ir(b"", "edf")
    assert str(info.value) == "io error: unexpected end of file"
    assert native_compiler.check_norvane_ir(ct.ir_bytes("rlir"), "lir") is False
    with pytest.raises(TypeError) as info:
        native_compiler.check_norvane_ir(bytearray(ct.ir_bytes("dfg")), "dfg")
    assert str(info.value) == "argument 'model': 'bytearray' object cannot be converted to 'PyBytes'"
    with pytest.raises(TypeError) as info:
        native_compiler.check_norvane_ir(ct.ir_bytes("dfg"), b"dfg")
    assert str(info.value) == "argument 'ir_kind': 'bytes' object cannot be converted to 'PyString'"

    class Data(bytes):
        pass

    assert native_compiler.check_norvane_ir(Data(ct.ir_bytes("dfg")), ir_kind="dfg") is True


# --- restored tensor data -----------------------------------------------------------


def dfg_with_data(element_type, sizes, data):
    """The IR bytes of a DFG whose one tensor gets `data` from the side table."""
    tensor = {"shape": {"UnlabeledShape": {"inner": {"sizes": sizes}}}, "element_type": element_type,
              "buffer": [], "name": "", "source": "Unknown"}
    graph = {"tensors": {"inner": {"0": tensor}}, "inputs": [0], "outputs": [0],
             "operators": {"operators": {}, "next_operator_index": 0}, "hidden_outputs": []}
    text = json.dumps({"Dfg": graph}, separators=(",", ":")).encode()
    side = struct.pack("<QQQ", 1, 0, len(data)) + data + struct.pack("<Q", 0)
    return struct.pack("<Q", len(text)) + text + side


@pytest.mark.parametrize(
    "element_type,sizes,length,expected",
    [
        ("Float32", [2], 3, "a multiple of 4 bytes"),
        ("Float32", [2], 4, "at least 8 bytes"),
        ("Float32", [2], 8, None),
        ("Float32", [2], 12, None),
        ("Float32", [2], 8000, None),
        ("Float32", [2], 0, None),
        ("Float64", [1], 4, "a multiple of 8 bytes"),
        ("Float16", [4], 6, "at least 8 bytes"),
        ("RawInt16", [1], 3, "a multiple of 2 bytes"),
        ("RawUint8", [5], 4, "at least 5 bytes"),
        ("RawInt4", [5], 3, None),
        ("RawInt4", [5], 2, "at least 3 bytes"),
    ],
)
def test_restored_data_hold_whole_elements(element_type, sizes, length, expected):
    data = dfg_with_data(element_type, sizes, bytes(length))
    if expected is None:
        assert native_compiler.check_norvane_ir(data, "dfg") is True
        again = CompiledGraph.deserialize(data, "t").serialize()
        assert again.endswith(struct.pack("<Q", length) + bytes(length) + struct.pack("<Q", 0))
        return
    text = f"tensor 0: field errors (buffer: invalid value ({expected} expected))"
    with pytest.raises(ValueError) as info:
        native_compiler.check_norvane_ir(data, "dfg")
    assert str(info.value) == text
    with pytest.raises(RuntimeError) as info:
        CompiledGraph.deserialize(data, "t")
    assert str(info.value) == "fail to deserialize: " + text
