"""Parameters and buffers as borrowed storage blocks, and host values read as
text, through the test module _npu_import_testing."""

import pytest
import torch

import _npu_fx_testing as fxt
import _npu_import_testing as t


class Counting:
    """Wraps an object, counting the calls of its methods by name."""

    def __init__(self, inner, calls):
        self._inner, self._calls = inner, calls

    def __getattr__(self, name):
        attr = getattr(self._inner, name)
        if not callable(attr):
            return attr

        def call(*args):
            self._calls.append(name)
            result = attr(*args)
            return Counting(result, self._calls) if name == "untyped_storage" else result

        return call


class FakeModule:
    def __init__(self, parameters=None, buffers=None):
        self._parameters = parameters if parameters is not None else {}
        self._buffers = buffers if buffers is not None else {}
        self.plain = torch.zeros(2)


def test_a_host_str_reads_as_text():
    assert t.read_text("tanh") == "tanh"
    with pytest.raises(RuntimeError, match=r"incompatible argument type for String, input is Value\(Py\(0x"):
        t.read_text(object())


def test_blocks_start_at_the_storage_and_views_share_one():
    weight = torch.arange(12, dtype=torch.float32)
    tied = weight[4:]  # a view of the same storage
    m = FakeModule(parameters={"w": weight, "v": tied})
    w, v = t.load([(m, "w"), (m, "v")])
    assert w[0] == weight.untyped_storage().data_ptr()
    assert w[1:] == (0, 48, 0, 0)
    assert v == (w[0], 0, 48, 4, 0)  # same block, own storage offset


def test_python_is_read_once_per_name_and_per_storage():
    calls = []
    weight = torch.arange(8, dtype=torch.uint8)
    m = FakeModule(parameters={"a": Counting(weight, calls), "b": Counting(weight[2:], calls)})
    results = t.load([(m, "a"), (m, "a"), (m, "b")])
    assert results[0] == results[1]
    assert results[2][4] == results[0][4]
    # The repeated name called nothing; the second view read no "nbytes".
    assert calls == ["untyped_storage", "data_ptr", "storage_offset", "nbytes",
                     "untyped_storage", "data_ptr", "storage_offset"]


def test_parameters_come_before_buffers_and_plain_attributes_give_none():
    p, b = torch.ones(2), torch.zeros(3)
    m = FakeModule(parameters={"x": p}, buffers={"x": b, "y": b})
    x, y, plain = t.load([(m, "x"), (m, "y"), (m, "plain")])
    assert x[0] == p.untyped_storage().data_ptr()
    assert y[0] == b.untyped_storage().data_ptr() and y[2] == 12
    assert plain is None


def test_the_trace_event_names_the_storage():
    w = torch.ones(4)
    m = FakeModule(parameters={"w": w})
    _, events = fxt.capture_events(lambda: t.load([(m, "w"), (m, "w")]))
    traces = [e for e in events if e[1] == "npu_torch_common::dfg_import"]
    assert traces == [("TRACE", "npu_torch_common::dfg_import",
                       f"extract buffer({w.untyped_storage().data_ptr():#x}) of w")]


def test_a_write_on_a_borrowed_block_copies_it():
    b = torch.arange(4, dtype=torch.uint8)
    m = FakeModule(buffers={"b": b})
    assert t.write_first_byte(m, "b", 200) == (200, False)
    assert b.tolist() == [0, 1, 2, 3]


def test_a_list_of_parameters_is_a_type_error_and_leaves_the_cache():
    good = FakeModule(parameters={"w": torch.ones(2)})
    bad = FakeModule()
    bad._parameters = []
    with pytest.raises(TypeError, match=r"^'list' object cannot be converted to 'PyDict'$"):
        t.write_first_byte(bad, "w", 1)
    results = t.load([(good, "w"), (bad, "v")])
    assert results[1] == ("error", "TypeError: 'list' object cannot be converted to 'PyDict'", 1, 1)
