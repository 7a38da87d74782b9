"""The torch_gm_rs module: print_torch_gm on real torch graphs and the CustomFn class."""

import contextlib
import inspect
import io
import re
import types

import pytest
import torch
from torch.fx.experimental.proxy_tensor import make_fx
from torch.fx.passes.shape_prop import ShapeProp

import _npu_fx_testing as t
import _npu_testing
import torch_gm_rs

ADDRESS = re.compile(r"Py\(0x[0-9a-f]+\)")


def handles(text):
    return ADDRESS.sub("Py(..)", text)


class AddOne(torch.nn.Module):
    def forward(self, x):
        return x + 1


class Identity(torch.nn.Module):
    def forward(self, x):
        return x


# --- the submodule -------------------------------------------------------------


def test_print_torch_gm_is_a_builtin_of_the_submodule():
    f = torch_gm_rs.test.print_torch_gm
    assert isinstance(f, types.BuiltinFunctionType)
    assert f.__name__ == "print_torch_gm"
    assert f.__module__ == "test"
    assert f.__self__ is torch_gm_rs.test
    assert _npu_testing.raw_doc(f) == "print_torch_gm(gm: torch.fx.GraphModule)\n--\n\n"
    assert f.__text_signature__ == "(gm: torch.fx.GraphModule)"


def test_custom_fn_class_has_no_constructor():
    cls = torch_gm_rs.test.CustomFn
    assert isinstance(cls, type)
    assert cls.__name__ == "CustomFn"
    assert cls.__module__ == "test"
    assert cls.__bases__ == (object,)
    assert cls.__doc__ is None
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == "No constructor defined for CustomFn"
    with pytest.raises(TypeError, match="^No constructor defined for CustomFn$"):
        cls("f", key=1)


# --- print_torch_gm --------------------------------------------------------------


def test_print_torch_gm_writes_one_line_to_the_native_stdout(capfd):
    gm = torch.fx.symbolic_trace(Identity())
    python_stdout = io.StringIO()
    with contextlib.redirect_stdout(python_stdout):
        assert torch_gm_rs.test.print_torch_gm(gm) is None
    assert python_stdout.getvalue() == ""
    out = capfd.readouterr().out
    assert handles(out) == (
        'gm: Graph { origin: Py(..), named_nodes: {'
        '"x": Node { origin: Py(..), name: "x", op: Placeholder, target: Str("x"), args: [], kwargs: {}, '
        'stack_trace: None, meta: {}, tensor_meta: None, users: ["output"] }, '
        '"output": Node { origin: Py(..), name: "output", op: Output, target: Str("output"), args: [Node("x")], '
        'kwargs: {}, stack_trace: None, meta: {}, tensor_meta: None, users: [] }} }\n'
    )
    # The printed handles are the graph's and its nodes' own objects.
    addresses = [int(a, 16) for a in re.findall(r"Py\((0x[0-9a-f]+)\)", out)]
    assert addresses == [id(gm.graph)] + [id(n) for n in gm.graph.nodes]


def test_print_torch_gm_prints_the_graph_read_from_a_make_fx_module(capfd):
    class Linear(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = torch.nn.Linear(3, 2)

        def forward(self, x):
            return torch.relu(self.lin(x))

    x = torch.randn(4, 3)
    # Under no_grad, so that no torch release adds autograd's detach or alias nodes.
    with torch.no_grad():
        gm = make_fx(Linear())(x)
        ShapeProp(gm).propagate(x)
    torch_gm_rs.test.print_torch_gm(gm=gm)
    out = capfd.readouterr().out
    assert out.count("\n") == 1 and out.startswith("gm: Graph { origin: Py(0x")
    assert handles(out) == f"gm: {handles(t.read_graph_module(gm)[0])}\n"
    assert 'target: TorchOp("aten::addmm", Py(..)), args: [Node("_param_constant1"), Node("arg0_1"), Node("t")]' in handles(out)
    assert (
        "tensor_meta: Some([TensorMeta { shape: [Const(4), Const(2)], dtype: Float32, requires_grad: false, "
        "stride: [Const(2), Const(1)], memory_format: Some(ContiguousFormat), is_quantized: false, qparams: {} }])"
        in out
    )


def test_print_torch_gm_failures_print_nothing(capfd):
    with pytest.raises(AttributeError, match="_parameters"):
        torch_gm_rs.test.print_torch_gm(object())
    gm = torch.fx.symbolic_trace(AddOne())
    gm.__dict__["_parameters"] = []
    with pytest.raises(TypeError) as info:
        torch_gm_rs.test.print_torch_gm(gm)
    assert str(info.value) == "'list' object cannot be converted to 'PyDict'"
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "print_torch_gm() missing 1 required positional argument: 'gm'"),
        ((1, 2), {}, "print_torch_gm() takes 1 positional argument but 2 were given"),
        ((), {"module": 1}, "print_torch_gm() got an unexpected keyword argument 'module'"),
    ],
)
def test_print_torch_gm_takes_exactly_gm(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        torch_gm_rs.test.print_torch_gm(*args, **kwargs)
    assert str(info.value) == message


# --- CustomFn instances -------------------------------------------------------------


def test_custom_fn_calls_its_native_function():
    f = t.custom_fn("scale", "echo")
    assert type(f) is torch_gm_rs.test.CustomFn
    assert f.__name__ == "scale"
    assert type(f).__name__ == "CustomFn"
    assert f(1, "a", k=2.5) == ((1, "a"), {"k": 2.5})
    assert f() == ((), None)
    with pytest.raises(AttributeError):
        f.__name__ = "other"


def test_custom_fn_failures_reach_python():
    with pytest.raises(ValueError, match="^boom$"):
        t.custom_fn("f", "raise")(1)
    with pytest.raises(BaseException) as info:
        t.custom_fn("f", "panic")()
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value) == "custom function aborted"


def test_custom_fn_target_debug_form():
    assert t.custom_fn_target("f") == "CustomFn(CustomFn(f))"
