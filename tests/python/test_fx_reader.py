"""The FX reader on real torch graphs and on hand-built odd cases.

Each reader of _npu_fx_testing answers the debug form of what it read; object
handles print as Py(0x...) and are compared as Py(..).
"""

import builtins
import ctypes
import re
import sys
import types

import pytest
import sympy
import torch
from torch.fx.experimental.proxy_tensor import make_fx
from torch.fx.immutable_collections import immutable_list
from torch.fx.passes.shape_prop import ShapeProp, TensorMetadata

import _npu_fx_testing as t

ADDRESS = re.compile(r"Py\(0x[0-9a-f]+\)")
TARGET = "torch_gm_rs::fx::gm"
DEBUG_EVENT = ("DEBUG", TARGET, "Failed to extract tensor_meta, probably it is gm before 'shape_prop' called.")


def handles(text):
    return ADDRESS.sub("Py(..)", text)


def panic_type():
    import _npu_testing

    return _npu_testing.panic_type()


# --- fixtures: real graphs ------------------------------------------------------


def symbolic_graph():
    """make_fx with symbolic sizes: SymInt nodes, symbolic tensor metadata."""

    def f(x, w):
        y = torch.relu(x @ w)
        return y.reshape(x.shape[0] * 2, -1) + (x.shape[0] + 1 + x.shape[1])

    return make_fx(f, tracing_mode="symbolic")(torch.randn(2, 4), torch.randn(4, 6))


def nodes_by_name(gm):
    return {n.name: n for n in gm.graph.nodes}


@pytest.fixture(scope="module")
def sym():
    return nodes_by_name(symbolic_graph())


def tensor_meta(shape=(2, 3), dtype=torch.float32, **changes):
    fields = dict(
        shape=torch.Size(shape) if isinstance(shape, tuple) else shape,
        dtype=dtype,
        requires_grad=False,
        stride=(3, 1),
        memory_format=torch.contiguous_format,
        is_quantized=False,
        qparams={},
    )
    fields.update(changes)
    return TensorMetadata(**fields)


META_2x3 = (
    "TensorMeta { shape: [Const(2), Const(3)], dtype: Float32, requires_grad: false, stride: [Const(3), Const(1)], "
    "memory_format: Some(ContiguousFormat), is_quantized: false, qparams: {} }"
)


def fake_node(**attributes):
    """An object with the attributes the reader reads of a node."""
    fields = dict(name="n", op="call_function", target="f", args=(), kwargs={}, stack_trace=None, meta={}, users={})
    fields.update(attributes)
    return types.SimpleNamespace(**fields)


def named(cls_name, **attributes):
    """An object of a class named `cls_name` (for the readers that go by class name)."""
    return type(cls_name, (), attributes)()


# --- symbolic sizes ----------------------------------------------------------------

s0, s1 = sympy.Symbol("s0"), sympy.Symbol("s1")


@pytest.mark.parametrize(
    "expression, expected",
    [
        (s0, 'Var("s0")'),
        (2 * s0, 'BinOp { op: Mul, args: (Const(2), Var("s0")) }'),
        (1 + s0 + s1, 'BinOp { op: Add, args: (BinOp { op: Add, args: (Const(1), Var("s0")) }, Var("s1")) }'),
        (s0**2, 'BinOp { op: Mul, args: (Var("s0"), Var("s0")) }'),
        (s0**3, 'BinOp { op: Mul, args: (Var("s0"), BinOp { op: Mul, args: (Var("s0"), Var("s0")) }) }'),
        (sympy.Integer(7), "Const(7)"),
        (sympy.Integer(1), "Const(1)"),
        (named("Pow", args=(s0, 1)), 'Var("s0")'),
        (named("Integer", __int__=lambda self: -4), "Const(-4)"),
        (named("Symbol", __str__=lambda self: "u0"), 'Var("u0")'),
    ],
)
def test_sympy_expressions(expression, expected):
    assert t.read_sympy(expression) == expected


def test_sym_int_values_of_a_symbolic_graph(sym):
    # 2*s0 and (1 + s0) + s1, as the traced graph computes them.
    size = t.read_sym_expr(sym["sym_size_int"].meta["val"])
    assert re.fullmatch(r'Var\("s\d+"\)', size)
    s = size[5:-2]
    s_other = t.read_sym_expr(sym["sym_size_int_2"].meta["val"])[5:-2]
    assert t.read_sym_expr(sym["mul"].meta["val"]) == f'BinOp {{ op: Mul, args: (Const(2), Var("{s}")) }}'
    assert t.read_sym_expr(sym["add_1"].meta["val"]) == (
        f'BinOp {{ op: Add, args: (BinOp {{ op: Add, args: (Const(1), Var("{s}")) }}, Var("{s_other}")) }}'
    )
    # A node computing a SymInt reads as its value.
    assert t.read_sym_expr(sym["mul"]) == t.read_sym_expr(sym["mul"].meta["val"])
    assert t.read_sym_expr(7) == "Const(7)"


@pytest.mark.parametrize(
    "value, exception, message",
    [
        (s0 / 2, TypeError, "Unsupported Sympy operator, 1/2"),
        (sympy.Min(s0, 2), TypeError, "Unsupported Sympy operator, Min(2, s0)"),
        (sympy.floor(s0 / 3), TypeError, "Unsupported Sympy operator, floor(s0/3)"),
        (sympy.Integer(0), TypeError, "Unsupported Sympy operator, 0"),
        (sympy.Integer(-1), TypeError, "Unsupported Sympy operator, -1"),
        (s0**-1, OverflowError, "can't convert negative int to unsigned"),
        (2**63, OverflowError, "int too big to convert"),
        (named("Add", args=(7,)), IndexError, "tuple index out of range"),
        (named("Mul", args=[1, 2]), TypeError, "'list' object cannot be converted to 'PyTuple'"),
        (named("Symbol", __str__=lambda self: 5), TypeError, "'int' object cannot be converted to 'PyString'"),
        ("s0", TypeError, "Unsupported Sympy operator, 's0'"),
    ],
)
def test_sym_expr_failures(value, exception, message):
    with pytest.raises(exception) as info:
        t.read_sym_expr(value)
    assert type(info.value) is exception
    assert str(info.value) == message


def test_sym_expr_from_nodes_needs_a_sym_int_val(sym):
    g = torch.fx.Graph()
    bare = g.placeholder("bare")
    with pytest.raises(TypeError, match="^Node that is computing symint should have val in meta$"):
        t.read_sym_expr(bare)
    with pytest.raises(TypeError, match="^it should be SymInt for Node to be extracted into SymExpr$"):
        t.read_sym_expr(sym["x_1"])
    bare.meta = [1]
    with pytest.raises(TypeError, match=r"^'list' object cannot be converted to 'PyDict'$"):
        t.read_sym_expr(bare)


def test_nesting_is_bounded_without_an_abort():
    deep = 1
    for _ in range(2000):
        deep = named("Add", args=(deep, 1))
    with pytest.raises(TypeError, match="^symbolic expression nested deeper than 1024 levels$"):
        t.read_sym_expr(deep)
    with pytest.raises(TypeError, match="^symbolic expression nested deeper than 1024 levels$"):
        t.read_sympy(s0**2000)
    assert t.read_sympy(s0**1025).count("Mul") == 1024


def shared_sum(depth):
    """A sum whose two operands are one object, `depth` levels deep: 2**depth paths."""
    e = 1
    for _ in range(depth):
        e = named("Add", args=(e, e))
    return e


def power_tower(levels):
    e = s0
    for _ in range(levels):
        e = (e + 1) ** 30
    return e


def test_expression_size_is_bounded_without_an_abort():
    too_large = "^symbolic expression larger than 100000 nodes$"
    # Visited once per path: 2**15 - 1 sums visited and built fit, twice as many do not.
    assert t.read_sym_expr(shared_sum(15)).count("Add") == 2**15 - 1
    for value in (shared_sum(16), shared_sum(40), power_tower(3), power_tower(5)):
        with pytest.raises(TypeError, match=too_large):
            t.read_sym_expr(value)
    assert t.read_sym_expr(power_tower(2)).count("Mul") == 29 * 30 + 29
    # The bound is per conversion: every size of a shape has its own.
    meta = tensor_meta(shape=[power_tower(2)] * 20, stride=[shared_sum(15)] * 20)
    assert t.read_tensor_meta(meta).count("Add") == 20 * (30 * 31 + 2**15 - 1)
    with pytest.raises(TypeError, match="^failed to extract field TensorMeta.shape$") as info:
        t.read_tensor_meta(tensor_meta(shape=[1, shared_sum(40)]))
    assert re.match(too_large, str(info.value.__cause__))
    # An argument tries it as one reading among others, like a too deep one.
    assert handles(t.read_argument(shared_sum(40))) == "Value(Py(..))"


def test_constant_sizes():
    assert t.to_isize(-3) == "-3"
    assert t.to_usize(5) == "5"
    assert t.to_usize(-1) == str(2**64 - 1)  # the same 64 bits
    with pytest.raises(TypeError, match="^SymExpr should be Const to be usize$"):
        t.to_usize(s0)
    with pytest.raises(TypeError, match="^SymExpr should be Const to be isize$"):
        t.to_isize(2 * s0)


def test_a_read_failing_without_an_exception_is_a_system_error():
    for read in (t.read_node, t.read_sym_expr, t.read_graph_module):
        with pytest.raises(SystemError) as info:
            read(t.silent_object())
        assert str(info.value) == "attempted to fetch exception but none was set"


# --- arguments ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def graph_nodes():
    g = torch.fx.Graph()
    a, b = g.placeholder("a"), g.placeholder("b")
    return a, b


@pytest.mark.parametrize(
    "value, expected",
    [
        ((), "NodeTuple([])"),
        ([], "EmptyList"),
        (True, "Bool(true)"),
        (-1, "Int(-1)"),
        (3.5, "Float(3.5)"),
        (1e-5, "Float(1e-5)"),
        ([1, 2], "VecInt([1, 2])"),
        ([True, False], "VecBool([true, false])"),
        ([True, 2], "VecInt([1, 2])"),
        ([1, 2.5], "VecFloat([1.0, 2.5])"),
        ([2**70], "VecFloat([1.1805916207174113e21])"),
        ([3, s0], 'VecSymExpr([Const(3), Var("s0")])'),
        ([None, None], "NoneList(2)"),
        ((None,), "NoneTuple(1)"),
        (None, "None"),
        (torch.float32, "Dtype(Float32)"),
        (torch.bool, "Dtype(Bool)"),
        (torch.strided, "Layout(Strided)"),
        (torch.sparse_coo, "Layout(SparseCoo)"),
        (torch.device("cuda", 1), "Device(Cuda(Some(1)))"),
        (torch.device("cpu"), "Device(Cpu(None))"),
        (torch.channels_last, "MemoryFormat(ChannelsLast)"),
        (torch.preserve_format, "MemoryFormat(PreserveFormat)"),
        (2 * s0, 'SymExpr(BinOp { op: Mul, args: (Const(2), Var("s0")) })'),
        ("text", "Value(Py(..))"),
        (slice(1, 2), "Value(Py(..))"),
        (Ellipsis, "Value(Py(..))"),
        (torch.complex32, "Value(Py(..))"),
        (torch.device("meta"), "Value(Py(..))"),
    ],
)
def test_argument_values(value, expected):
    assert handles(t.read_argument(value)) == expected


def test_node_arguments(graph_nodes, sym):
    a, b = graph_nodes
    cases = [
        (a, 'Node("a")'),
        ([a, b], 'NodeList(["a", "b"])'),
        ((b, a), 'NodeTuple(["b", "a"])'),
        ([None, a], 'OptionalNodeList([None, Some("a")])'),
        ((a, None), 'OptionalNodeTuple([Some("a"), None])'),
        ([a, None, b], 'OptionalNodeList([Some("a"), None, Some("b")])'),
        ((None, b, None), 'OptionalNodeTuple([None, Some("b"), None])'),
        # Nodes computing symbolic integers read as the integers; tensor nodes as nodes.
        (sym["mul"], t.read_argument(sym["mul"].meta["val"])),
        ([sym["mul"], -1], f"VecSymExpr([{t.read_sym_expr(sym['mul'])}, Const(-1)])"),
        ([sym["sym_size_int"], sym["mul"]], f"VecSymExpr([{t.read_sym_expr(sym['sym_size_int'])}, {t.read_sym_expr(sym['mul'])}])"),
        (sym["mm"], 'Node("mm")'),
        ([sym["mm"], sym["relu"]], 'NodeList(["mm", "relu"])'),
    ]
    for value, expected in cases:
        assert t.read_argument(value) == expected, value
    assert t.read_node_name(a) == 'Some("a")'
    assert t.read_node_name(None) == "None"
    with pytest.raises(TypeError, match="^not an Node$"):
        t.read_node_name(3)


@pytest.mark.parametrize(
    "value, exception, message",
    [
        ((1, 2), TypeError, "PyTuple, but none of NodeTuple, OptionalNodeTuple, NoneTuple, (1, 2)"),
        (
            [1, "x"],
            TypeError,
            "PyList, but none of EmptyList, NodeList, OptionalNodeList, NoneList, VecBool, VecInt, VecFloat, "
            "VecSymExpr: [1, 'x']",
        ),
        (2**63, OverflowError, "int too big to convert"),
    ],
)
def test_argument_failures(value, exception, message):
    with pytest.raises(exception) as info:
        t.read_argument(value)
    assert type(info.value) is exception
    assert str(info.value) == message


def test_failing_repr_in_a_message_is_reported_as_unraisable():
    class Broken:
        def __repr__(self):
            raise RuntimeError("no repr")

    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        with pytest.raises(TypeError) as info:
            t.read_argument((Broken(),))
    finally:
        sys.unraisablehook = old_hook
    assert str(info.value) == "PyTuple, but none of NodeTuple, OptionalNodeTuple, NoneTuple, <unprintable tuple object>"
    assert [type(s.exc_value) for s in seen] == [RuntimeError]


# --- torch enumerations ------------------------------------------------------------------


def torch_like(cls_name, text, **attributes):
    """An object whose class claims to be torch.<cls_name> and whose repr is `text`."""
    cls = type(cls_name, (), {"__module__": "torch", "__repr__": lambda self: text, **attributes})
    return cls()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("torch.float", "Float32"),
        ("torch.double", "Float64"),
        ("torch.cfloat", "Complex64"),
        ("torch.complex128", "Complex128"),
        ("torch.cdouble", "Complex128"),
        ("torch.half", "Float16"),
        ("torch.bfloat16", "Bfloat16"),
        ("torch.uint8", "Uint8"),
        ("torch.int8", "Int8"),
        ("torch.short", "Int16"),
        ("torch.int", "Int32"),
        ("torch.long", "Int64"),
        ("torch.bool", "Bool"),
    ],
)
def test_dtype_texts(text, expected):
    assert t.read_dtype(torch_like("dtype", text)) == expected


def test_real_dtypes():
    for dtype, expected in [(torch.float32, "Float32"), (torch.float64, "Float64"), (torch.complex64, "Complex64"),
                            (torch.float16, "Float16"), (torch.int16, "Int16"), (torch.int32, "Int32"),
                            (torch.int64, "Int64")]:
        assert t.read_dtype(dtype) == expected


def test_dtype_repr_is_read_through_builtins_every_time(monkeypatch):
    assert t.read_dtype(torch.float32) == "Float32"
    real_repr = builtins.repr
    monkeypatch.setattr(builtins, "repr", lambda v: "torch.half" if v is torch.float32 else real_repr(v))
    assert t.read_dtype(torch.float32) == "Float16"
    monkeypatch.undo()
    assert t.read_dtype(torch.float32) == "Float32"


def test_builtins_without_repr_read_as_their_attribute_reads():
    # Without a repr entry, the module's own attribute read decides: its
    # __getattr__ answers, else the AttributeError passes through.
    real_repr = builtins.repr
    with pytest.MonkeyPatch.context() as patch:
        patch.delattr(builtins, "repr")
        patch.setattr(builtins, "__getattr__",
                      lambda name: (lambda v: "torch.half" if v is torch.float32 else real_repr(v)), raising=False)
        assert t.read_dtype(torch.float32) == "Float16"
        patch.delattr(builtins, "__getattr__")
        with pytest.raises(AttributeError, match="has no attribute 'repr'"):
            t.read_dtype(torch.float32)
    assert t.read_dtype(torch.float32) == "Float32"


@pytest.mark.parametrize(
    "read, value, message",
    [
        (t.read_dtype, 3, "Not a torch.dtype type, 3"),
        (t.read_dtype, torch.complex32, "Unknown type of tensor, torch.complex32"),
        (t.read_memory_format, torch.float32, "Not a torch.memory_format type, torch.float32"),
        (t.read_memory_format, torch_like("memory_format", "torch.weird"), "unsupported type ob memory format"),
        (t.read_layout, torch.float32, "Not a torch.layout type, torch.float32"),
        (t.read_layout, torch._mkldnn, "Unknown tensor layout, torch._mkldnn"),
        (t.read_device, "cpu", "Not a torch.device type, 'cpu'"),
        (t.read_device, torch.device("meta"), "Unknown device type, device(type='meta')"),
    ],
)
def test_enumeration_failures(read, value, message):
    with pytest.raises(TypeError) as info:
        read(value)
    assert str(info.value) == message


def test_memory_formats_and_layouts():
    assert t.read_memory_format(torch.contiguous_format) == "ContiguousFormat"
    assert t.read_memory_format(torch.channels_last_3d) == "ChannelsLast3d"
    assert t.read_layout(torch.strided) == "Strided"


def test_device_index():
    assert t.read_device(torch.device("cuda", 0)) == "Cuda(Some(0))"
    assert t.read_device(torch_like("device", "d", type="mps", index=None)) == "Mps(None)"
    assert t.read_device(torch_like("device", "d", type="cpu")) == "Cpu(None)"  # no index attribute
    assert t.read_device(torch_like("device", "d", type="cuda", index="3")) == "Cuda(None)"
    with pytest.raises(OverflowError):
        t.read_device(torch_like("device", "d", type="cuda", index=-1))


def test_is_torch_type():
    assert t.is_torch_type(torch.float32, "dtype") is True
    assert t.is_torch_type(torch.float32, "layout") is False
    assert t.is_torch_type(3, "int") is False
    assert t.is_torch_type(torch_like("Size", ""), "Size") is True

    cls = type("dtype", (), {})
    cls.__module__ = 5
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'PyString'$"):
        t.is_torch_type(cls(), "dtype")

    class Unreadable:
        @property
        def __class__(self):
            raise KeyError("hidden")

    with pytest.raises(KeyError):
        t.is_torch_type(Unreadable(), "dtype")


# --- tensor metadata ---------------------------------------------------------------------------


def test_tensor_meta_of_static_and_symbolic_graphs(sym):
    x = torch.randn(2, 3)
    gm = make_fx(lambda x: x.t().contiguous() * 2)(x)
    ShapeProp(gm).propagate(x)
    metas = {n.name: t.read_tensor_meta(n.meta["tensor_meta"]) for n in gm.graph.nodes if "tensor_meta" in n.meta}
    assert metas["x_1"] == META_2x3
    assert metas["t"] == META_2x3.replace("[Const(2), Const(3)]", "[Const(3), Const(2)]").replace(
        "stride: [Const(3), Const(1)], memory_format: Some(ContiguousFormat)", "stride: [Const(1), Const(3)], memory_format: None"
    )
    symbolic = t.read_tensor_meta(sym["mm"].meta["tensor_meta"])
    assert re.fullmatch(r'TensorMeta \{ shape: \[Var\("s\d+"\), Var\("s\d+"\)\], dtype: Float32, .*', symbolic)


def test_tensor_meta_qparams_are_kept_unconverted():
    scale = 0.5
    text = t.read_tensor_meta(tensor_meta(is_quantized=True, qparams={"scale": scale, "axis": None}))
    assert handles(text).endswith("is_quantized: true, qparams: {\"scale\": Py(..), \"axis\": Py(..)} }")
    assert f"Py({id(scale):#x})" in text


@pytest.mark.parametrize(
    "changes, attribute, cause_type, cause",
    [
        ({"dtype": torch.complex32}, "dtype", TypeError, "Unknown type of tensor, torch.complex32"),
        ({"dtype": 3}, "dtype", TypeError, "Not a torch.dtype type, 3"),
        ({"shape": "23"}, "shape", TypeError, "Can't extract `str` to `Vec`"),
        ({"shape": 5}, "shape", TypeError, "'int' object cannot be converted to 'Sequence'"),
        ({"stride": (s0 / 2,)}, "stride", TypeError, "Unsupported Sympy operator, 1/2"),
        ({"requires_grad": 1}, "requires_grad", TypeError, "'int' object cannot be converted to 'PyBool'"),
        ({"memory_format": torch.float32}, "memory_format", TypeError, "Not a torch.memory_format type, torch.float32"),
        ({"is_quantized": None}, "is_quantized", TypeError, "'NoneType' object cannot be converted to 'PyBool'"),
        ({"qparams": []}, "qparams", TypeError, "'list' object cannot be converted to 'PyDict'"),
        ({"qparams": {1: 2}}, "qparams", TypeError, "'int' object cannot be converted to 'PyString'"),
        ({"shape": (2**63,)}, "shape", OverflowError, "int too big to convert"),
        ({"stride": [1, "x"]}, "stride", TypeError, "Unsupported Sympy operator, 'x'"),
    ],
)
def test_tensor_meta_field_failures_carry_their_cause(changes, attribute, cause_type, cause):
    with pytest.raises(TypeError) as info:
        t.read_tensor_meta(tensor_meta(**changes))
    assert type(info.value) is TypeError
    assert str(info.value) == f"failed to extract field TensorMeta.{attribute}"
    assert type(info.value.__cause__) is cause_type
    assert str(info.value.__cause__) == cause


class ShapeSwitch(list):
    """A shape whose `len` first gives TensorMetadata's `dtype` field the value `dtype`."""

    def __init__(self, items, cls, dtype):
        super().__init__(items)
        self.cls, self.dtype = cls, dtype

    def __len__(self):
        if self.cls is not None:
            setattr(self.cls, "dtype", property(lambda _, dtype=self.dtype: dtype))
            self.cls = None
        return super().__len__()


def test_tensor_meta_fields_read_as_their_attributes():
    import collections

    fields = tuple(tensor_meta())
    names = TensorMetadata._fields
    renamed = collections.namedtuple("TensorMetadata", names[::-1])
    dtype_elsewhere = type("TensorMetadata", (TensorMetadata,), {"dtype": property(lambda _: torch.float64)})
    short = type("TensorMetadata", (TensorMetadata,), {"__new__": lambda cls, *items: tuple.__new__(cls, items)})
    class Getter:
        """A field answering `float64`, whose class takes the item getters' name."""

        def __get__(self, instance, owner):
            return torch.float64

        def __set__(self, instance, value):
            raise AttributeError("read only")

        def __reduce__(self):
            return (type(self), (1, "Alias for field number 1"))

    Getter.__name__ = "_collections._tuplegetter"  # the C name of the item getters' type
    named_like_a_getter = type("TensorMetadata", (TensorMetadata,), {"dtype": Getter()})
    cases = [
        # A descriptor that only takes the item getters' names.
        (named_like_a_getter(*fields), META_2x3.replace("Float32", "Float64")),
        # The same names at other positions.
        (renamed(*fields[::-1]), META_2x3),
        # A subclass whose field is a property.
        (dtype_elsewhere(*fields), META_2x3.replace("Float32", "Float64")),
    ]
    for value, expected in cases:
        assert t.read_tensor_meta(value) == expected
        assert t.read_tensor_meta_list([value, value]) == f"[{expected}, {expected}]"
    # A tuple shorter than its fields: the item getter's own IndexError.
    with pytest.raises(IndexError, match="tuple index out of range"):
        t.read_tensor_meta(short(*fields[:5]))
    # A class changed while one of its instances is read (between its shape and its dtype): the
    # fields read after the change read the new attribute.
    changing = type("TensorMetadata", (TensorMetadata,), {})
    first = changing(*(ShapeSwitch([2, 3], changing, torch.int32),) + fields[1:])
    int32 = META_2x3.replace("Float32", "Int32")
    assert t.read_tensor_meta_list([changing(*fields), first, changing(*fields)]) == f"[{META_2x3}, {int32}, {int32}]"


class RunsFirst(list):
    """A shape whose `len` first runs `change` (once): Python code run in the middle of a read."""

    def __init__(self, items, change):
        super().__init__(items)
        self.change = change

    def __len__(self):
        change, self.change = self.change, None
        if change is not None:
            change()
        return super().__len__()


class ReprModule(types.ModuleType):
    """A module whose attribute read gives `repr` as the function `repr_function`."""

    repr_function = None

    def __getattribute__(self, name):
        if name == "repr":
            return type(self).repr_function
        return super().__getattribute__(name)


def test_reads_after_python_code_see_what_it_changed(monkeypatch):
    # Within one read of three entries, the second entry's shape changes what a later read finds:
    # the second entry's dtype and the whole third entry read the new answer.
    fields = tuple(tensor_meta())
    real_repr = builtins.repr

    def half_repr(value):
        return "torch.half" if value is torch.float32 else real_repr(value)

    half = types.ModuleType("builtins")
    half.repr = half_repr
    ReprModule.repr_function = staticmethod(half_repr)
    cls = type("TensorMetadata", (TensorMetadata,), {"dtype": property(lambda _: torch.float32)})
    changes = {
        # A property found on the class before is replaced on it.
        "Int32": (cls, lambda: setattr(cls, "dtype", property(lambda _: torch.int32))),
        # builtins.repr, read through the module's dict before, is replaced.
        "Float16": (TensorMetadata, lambda: monkeypatch.setattr(builtins, "repr", half_repr)),
        # sys.modules gets another builtins module.
        "Float16 ": (TensorMetadata, lambda: monkeypatch.setitem(sys.modules, "builtins", half)),
        # The builtins module becomes one whose attribute read answers otherwise.
        "Float16  ": (TensorMetadata, lambda: monkeypatch.setattr(builtins, "__class__", ReprModule)),
    }
    for dtype, (kind, change) in changes.items():
        changed = META_2x3.replace("Float32", dtype.strip())
        entries = [kind(*fields), kind(*(RunsFirst([2, 3], change),) + fields[1:]), kind(*fields)]
        assert t.read_tensor_meta_list(entries) == f"[{META_2x3}, {changed}, {changed}]", dtype
        monkeypatch.undo()
        assert t.read_tensor_meta(kind(*fields)) == (META_2x3 if kind is TensorMetadata else changed)


def test_class_names_read_after_python_code_see_what_it_changed():
    # The first size's __int__ gives its class's base a __getattribute__ that answers `__class__`
    # with a class named "Symbol": the second size, of the same class, reads as a symbol.
    class Base:
        pass

    class Integer(Base):
        def __init__(self, value, change=None):
            self.value, self.change = value, change

        def __int__(self):
            if self.change is not None:
                self.change()
            return self.value

        def __str__(self):
            return "s9"

    Symbol = type("Symbol", (), {})

    def change():
        Base.__getattribute__ = lambda self, name: Symbol if name == "__class__" else object.__getattribute__(self, name)

    shape = "shape: [Const(2), Var(\"s9\")]"
    assert t.read_tensor_meta(tensor_meta(shape=[Integer(2, change), Integer(3)])).startswith(f"TensorMeta {{ {shape},")


def test_tensor_meta_attribute_reads_fail_unchanged():
    with pytest.raises(AttributeError, match="shape"):
        t.read_tensor_meta(object())


def test_tensor_meta_lists_leave_bad_entries_out():
    good, bad = tensor_meta(), tensor_meta(dtype=torch.complex32)
    text, events = t.capture_events(lambda: t.read_tensor_meta_list([good, bad, good]))
    assert text == f"[{META_2x3}, {META_2x3}]"
    assert events == [("WARN", TARGET, "Failed to extract TensorMeta with error TypeError: failed to extract field TensorMeta.dtype")]
    for value in [(good, bad), immutable_list([bad, good])]:
        text, events = t.capture_events(lambda: t.read_tensor_meta_list(value))
        assert text == f"[{META_2x3}]"
        assert [e[0] for e in events] == ["WARN"]
    assert t.read_tensor_meta_list(good) == f"[{META_2x3}]"
    # Without a sink the entries are still left out.
    assert t.read_tensor_meta_list([bad]) == "[]"


def test_tensor_meta_list_failures():
    with pytest.raises(TypeError, match="^Unknown format of tensor meta: int$"):
        t.read_tensor_meta_list(5)
    # A class named "list" that is no list.
    with pytest.raises(TypeError, match=r"^'list' object cannot be converted to 'PyList'$"):
        t.read_tensor_meta_list(named("list"))
    with pytest.raises(TypeError, match="^failed to extract field TensorMeta.dtype$"):
        t.read_tensor_meta_list(tensor_meta(dtype=torch.complex32))


# --- nodes ---------------------------------------------------------------------------------------


def test_node_kinds_and_targets():
    class Lin(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = torch.nn.Linear(2, 2)

        def forward(self, x):
            return self.lin(x).relu() + torch.ops.aten.add.Tensor(x, x)

    gm = torch.fx.symbolic_trace(Lin())
    got = {n.name: handles(t.read_node(n)) for n in gm.graph.nodes}
    assert 'op: CallModule, target: Str("lin"), args: [Node("x")]' in got["lin"]
    assert 'op: CallMethod, target: Str("relu"), args: [Node("lin")]' in got["relu"]
    assert 'op: CallFunction, target: TorchOp("aten::add.Tensor", Py(..)), args: [Node("x"), Node("x")]' in got["add_tensor"]
    assert 'op: CallFunction, target: BuiltinFn("add", Py(..)), args: [Node("relu"), Node("add_tensor")]' in got["add"]
    assert got["x"].endswith('tensor_meta: None, users: ["lin", "add_tensor"] }')


def test_node_fields_of_a_make_fx_graph():
    x = torch.randn(2, 3)
    gm = make_fx(lambda x: torch.ops.aten.sum.dim_IntList(x, [1], keepdim=True))(x)
    ShapeProp(gm).propagate(x)
    node = next(n for n in gm.graph.nodes if n.op == "call_function")
    text = handles(t.read_node(node))
    assert text.startswith(
        'Node { origin: Py(..), name: "sum_1", op: CallFunction, target: TorchOp("aten::sum.dim_IntList", Py(..)), '
        'args: [Node("x_1"), VecInt([1]), Bool(true)], kwargs: {}, stack_trace: None, meta: {'
    )
    assert text.endswith('users: ["output"] }')
    assert f"origin: Py({id(node):#x})" in t.read_node(node)
    assert '"val": Py(..)' in text and '"tensor_meta": Py(..)' in text


def test_custom_operator_node():
    @torch.library.custom_op("npu_fx_test::scale", mutates_args=())
    def scale(x: torch.Tensor, factor: float, dims: list[int]) -> torch.Tensor:
        return x * factor

    @scale.register_fake
    def _(x, factor, dims):
        return torch.empty_like(x)

    gm = make_fx(lambda x: torch.ops.npu_fx_test.scale(x, 0.5, dims=[0, 1]))(torch.randn(2))
    node = next(n for n in gm.graph.nodes if n.op == "call_function")
    text = handles(t.read_node(node))
    assert 'target: TorchOp("npu_fx_test::scale", Py(..)), args: [Node("x_1"), Float(0.5), VecInt([0, 1])], kwargs: {}' in text


class User:
    def __init__(self, name):
        self.name = name


def test_odd_nodes():
    def fn(a):
        return a

    cases = [
        (fake_node(target=fn), "target: Callable(Py(..))"),
        (fake_node(op="get_attr", target="w"), 'op: GetAttr, target: Str("w")'),
        # Op texts made at run time, and a str subclass, read by their text.
        (fake_node(op="".join(["get_", "attr"]), target="w"), "op: GetAttr"),
        (fake_node(op=type("Text", (str,), {})("output")), "op: Output"),
        (fake_node(kwargs={"alpha": 2, "out": None}), 'kwargs: {"alpha": Int(2), "out": None}'),
        (fake_node(args=[1, 2.5]), "args: [Int(1), Float(2.5)]"),
        (fake_node(stack_trace="File x"), "stack_trace: Some(Py(..))"),
        (fake_node(users={User("u1"): None, User("u0"): None}), 'users: ["u1", "u0"] }'),
    ]
    for node, part in cases:
        assert part in handles(t.read_node(node))
    no_meta = fake_node()
    del no_meta.meta
    assert "meta: {}, tensor_meta: None" in t.read_node(no_meta)


def test_class_names_compare_by_text_interned_or_not():
    built = "".join(["OpOver", "load"])  # made at run time: not interned
    assert built is not sys.intern("OpOverload")
    op = type(built, (), {"_name": "aten::x", "__call__": lambda self: None})()
    assert handles(t.read_target(op)) == 'TorchOp("aten::x", Py(..))'
    symbol = type("".join(["Sym", "bol"]), (), {"__str__": lambda self: "u1"})()
    assert t.read_sympy(symbol) == 'Var("u1")'
    # An interned name of another text never matches.
    assert handles(t.read_target(named("OpOverloadPacket", __call__=lambda self: None))) == "Callable(Py(..))"


@pytest.mark.parametrize(
    "attributes, exception, message",
    [
        ({"op": "foo"}, TypeError, "unsupported op type, foo"),
        ({"op": 3}, TypeError, "'int' object cannot be converted to 'PyString'"),
        ({"target": 3}, TypeError, "Unsupported class of target, and not callable, cls: int"),
        ({"args": "abc"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"args": 5}, TypeError, "'int' object cannot be converted to 'Sequence'"),
        ({"kwargs": [("a", 1)]}, TypeError, "'list' object cannot be converted to 'PyDict'"),
        ({"kwargs": {"a": (1, 2)}}, TypeError, "PyTuple, but none of NodeTuple, OptionalNodeTuple, NoneTuple, (1, 2)"),
        ({"meta": [1]}, TypeError, "'list' object cannot be converted to 'PyDict'"),
        ({"meta": {3: 4}}, TypeError, "'int' object cannot be converted to 'PyString'"),
        ({"users": []}, AttributeError, "'list' object has no attribute 'keys'"),
        ({"name": None}, TypeError, "'NoneType' object cannot be converted to 'PyString'"),
    ],
)
def test_node_failures(attributes, exception, message):
    # A graph read that keeps no meta entry fails as the full read does.
    reads = (t.read_node, lambda node: t.read_graph_without_meta(types.SimpleNamespace(nodes=[node])))
    for read in reads:
        with pytest.raises(exception) as info:
            read(fake_node(**attributes))
        assert type(info.value) is exception
        assert str(info.value) == message


def test_node_tensor_meta_leniency():
    cases = [
        ({}, "tensor_meta: None", []),
        ({"tensor_meta": 5}, "tensor_meta: None", [DEBUG_EVENT]),
        ({"tensor_meta": tensor_meta(dtype=torch.complex32)}, "tensor_meta: None", [DEBUG_EVENT]),
        ({"tensor_meta": tensor_meta()}, f"tensor_meta: Some([{META_2x3}])", []),
    ]
    for meta, part, expected_events in cases:
        text, events = t.capture_events(lambda: t.read_node(fake_node(meta=meta)))
        assert part in text
        assert events == expected_events
    bad_list = [tensor_meta(), tensor_meta(dtype=torch.complex32), tensor_meta()]
    text, events = t.capture_events(lambda: t.read_node(fake_node(meta={"tensor_meta": bad_list})))
    assert f"tensor_meta: Some([{META_2x3}, {META_2x3}])" in text
    assert [e[0] for e in events] == ["WARN"]
    assert events[0][2].endswith("failed to extract field TensorMeta.dtype")


def test_symbolic_make_fx_node_with_unreadable_metadata(sym):
    # view's sizes hold a floor division, which has no symbolic form here.
    text, events = t.capture_events(lambda: t.read_node(sym["view"]))
    assert "tensor_meta: None" in text
    assert events == [DEBUG_EVENT]
    text, events = t.capture_events(lambda: t.read_node(sym["mm"]))
    assert "tensor_meta: Some([TensorMeta { shape: [Var(" in text and events == []


# --- hostile lengths and exceptions that no lenient read drops -----------------------------------


class Claiming(list):
    """A list whose `len` claims `length` items (an int, or an exception to raise)."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length


class HintedNodes:
    """Graph nodes iterated from a list, with only a length hint."""

    def __init__(self, nodes, hint):
        self.nodes, self.hint = nodes, hint

    def __iter__(self):
        return iter(self.nodes)

    def __length_hint__(self):
        if isinstance(self.hint, BaseException):
            raise self.hint
        return self.hint


@pytest.mark.parametrize("length", [2**62, 2**40, 2**63, 0, ValueError("no length")])
def test_reported_lengths_only_hint(length):
    # Args, shapes, strides and graph nodes read the items there are, whatever
    # length they report.
    node = t.read_node(fake_node(args=Claiming([1, 2], length)))
    assert "args: [Int(1), Int(2)]" in node
    meta = t.read_tensor_meta(tensor_meta(shape=Claiming([2, 3], length), stride=Claiming([3, 1], length)))
    assert meta == META_2x3
    nodes = [fake_node(name="a"), fake_node(name="b")]
    for graph_nodes in (Claiming(nodes, length), HintedNodes(nodes, length)):
        assert re.search(r'named_nodes: \{"a": Node .*, "b": Node', t.read_graph(types.SimpleNamespace(nodes=graph_nodes)))


class Raising:
    """A descriptor whose reads raise `exception`."""

    def __init__(self, exception):
        self.exception = exception

    def __get__(self, obj, owner=None):
        raise self.exception


class RaisingDict(dict):
    def __init__(self, exception):
        super().__init__()
        self.exception = exception

    def __getitem__(self, key):
        raise self.exception


def with_attribute(base, name, exception):
    """A copy of `base` (a fake node or a TensorMetadata) whose attribute `name` raises `exception`."""
    cls = type("Odd" + type(base).__name__, (type(base),), {name: Raising(exception)})
    if isinstance(base, tuple):
        return cls(*base)
    return cls(**{key: value for key, value in vars(base).items() if key != name})


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit, MemoryError, GeneratorExit])
def test_lenient_reads_drop_only_ordinary_exceptions(exception):
    def raises(read):
        with pytest.raises(exception):
            read()

    # The node's meta, its "tensor_meta" entry, an entry of a tensor-meta list.
    raises(lambda: t.read_node(with_attribute(fake_node(), "meta", exception("meta"))))
    raises(lambda: t.read_node(fake_node(meta=RaisingDict(exception("item")))))
    bad_entry = with_attribute(tensor_meta(), "shape", exception("shape"))
    raises(lambda: t.read_node(fake_node(meta={"tensor_meta": [tensor_meta(), bad_entry]})))
    raises(lambda: t.capture_events(lambda: t.read_tensor_meta_list([bad_entry])))
    # Lengths and length hints.
    raises(lambda: t.read_node(fake_node(args=Claiming([1], exception("len")))))
    raises(lambda: t.read_tensor_meta(tensor_meta(shape=Claiming([2, 3], exception("len")))))
    raises(lambda: t.read_graph(types.SimpleNamespace(nodes=HintedNodes([], exception("hint")))))
    # The attempts of an argument reading, and the "val" of a node computing a symbolic integer.
    raises(lambda: t.read_argument(named("Odd", __class__=Raising(exception("class")))))
    raises(lambda: t.read_argument([named("Odd", __class__=Raising(exception("class")))]))
    raises(lambda: t.read_argument((named("Odd", __class__=Raising(exception("class"))),)))
    node_like = named("Node", meta=RaisingDict(exception("val")))
    raises(lambda: t.read_sym_expr(node_like))
    # A conversion (the dtype's repr): passed on unchanged, not as the field's TypeError.
    def repr_raising(self):
        raise exception("repr")

    dtype = torch_like("dtype", "", __repr__=repr_raising)
    raises(lambda: t.read_tensor_meta(tensor_meta(dtype=dtype)))


def test_lenient_reads_still_drop_ordinary_exceptions():
    assert "meta: {}, tensor_meta: None" in t.read_node(with_attribute(fake_node(), "meta", AttributeError("meta")))
    assert "tensor_meta: None" in t.read_node(fake_node(meta=RaisingDict(KeyError("tensor_meta"))))
    assert handles(t.read_argument(named("Odd", __class__=Raising(ValueError("class"))))) == "Value(Py(..))"
    with pytest.raises(TypeError, match="^Node that is computing symint should have val in meta$"):
        t.read_sym_expr(named("Node", meta=RaisingDict(LookupError("val"))))


# --- graphs and modules ----------------------------------------------------------------------------


def test_graph_names_and_references():
    g = torch.fx.Graph()
    x, y = g.placeholder("x"), g.placeholder("y")
    s = g.call_function(torch.cat, ([x, y],), {"dim": 0})
    m = g.call_function(torch.mul, (s, x))
    g.output((m, s))
    placeholders, outputs, referenced = t.graph_names(g)
    assert placeholders == ["x", "y"]
    assert outputs == ["mul", "cat"]
    assert referenced == {"x": [], "y": [], "cat": ["x", "y"], "mul": ["cat", "x"], "output": ["mul", "cat"]}
    text = handles(t.read_graph(g))
    assert text.startswith('Graph { origin: Py(..), named_nodes: {"x": Node {')
    assert 'kwargs: {"dim": Int(0)}' in text


def test_a_graph_read_without_meta_differs_only_in_the_meta_entries():
    x = torch.randn(2, 3)
    gm = make_fx(lambda x: torch.relu(x).sum(1))(x)
    ShapeProp(gm).propagate(x)
    for graph in (gm.graph, symbolic_graph().graph):
        full, without = t.read_graph(graph), t.read_graph_without_meta(graph)
        assert '"val": Py(' in full and "tensor_meta: Some([TensorMeta" in without
        assert without == re.sub(r"meta: \{[^{}]*\}", "meta: {}", full)


def test_graph_without_placeholders_or_output():
    g = torch.fx.Graph()
    g.call_function(torch.ones, ([2],))
    placeholders, outputs, _ = t.graph_names(g)
    assert placeholders == [] and outputs == []


def test_a_repeated_node_name_keeps_its_first_position():
    first, other, again = fake_node(name="a", target="f"), fake_node(name="b"), fake_node(name="a", target="g")
    text = t.read_graph(types.SimpleNamespace(nodes=[first, other, again]))
    assert re.search(r'named_nodes: \{"a": Node \{ [^}]*target: Str\("g"\).*\}, "b": Node', text)


def test_graph_iteration_failures_pass_through():
    def nodes():
        yield fake_node()
        raise KeyError("gone")

    with pytest.raises(KeyError):
        t.read_graph(types.SimpleNamespace(nodes=nodes()))
    with pytest.raises(AttributeError, match="nodes"):
        t.read_graph(object())


def test_parameter_views_share_the_tensor_memory():
    base = torch.arange(8, dtype=torch.float32)
    gm = torch.fx.symbolic_trace(torch.nn.Identity())
    gm.register_parameter("tail", torch.nn.Parameter(base[2:]))
    gm.register_buffer("empty_at_end", base[8:])
    gm.register_buffer("whole", torch.ones(3, dtype=torch.int16))
    _, parameters, buffers = t.read_graph_module(gm)
    storage = base.untyped_storage()
    assert parameters == {"tail": (storage.data_ptr() + 2 * 4, storage.nbytes() - 2 * 4)}
    # A tensor at the very end of its storage gets an empty view.
    assert buffers["empty_at_end"] == (storage.data_ptr(), 0)
    assert buffers["whole"] == (gm.whole.untyped_storage().data_ptr(), 6)
    # No copy: the view sees later writes to the tensor.
    address, length = parameters["tail"]
    with torch.no_grad():
        gm.tail[0] = 42.0
    assert ctypes.string_at(address, 4) == torch.tensor([42.0]).numpy().tobytes()
    assert length == 24


def test_tensor_views_past_the_end_or_overflowing_are_empty():
    class FakeTensor:
        def __init__(self, offset, element, data, nbytes):
            self.offset, self.element, self.data, self.n = offset, element, data, nbytes

        def storage_offset(self):
            return self.offset

        def element_size(self):
            return self.element

        def untyped_storage(self):
            return types.SimpleNamespace(data_ptr=lambda: self.data, nbytes=lambda: self.n)

    views = t.read_tensor_bytes(
        {
            "inside": FakeTensor(3, 4, 1000, 100),
            "past_end": FakeTensor(30, 4, 1000, 100),
            "huge_offset": FakeTensor(2**62, 8, 1000, 100),
            "wrapping_start": FakeTensor(1, 16, 2**64 - 8, 100),
        }
    )
    assert views == {
        "inside": (1012, 88),
        "past_end": (1000, 0),
        "huge_offset": (1000, 0),
        "wrapping_start": (2**64 - 8, 0),
    }
    with pytest.raises(OverflowError):
        t.read_tensor_bytes({"negative": FakeTensor(-1, 4, 0, 0)})
    with pytest.raises(TypeError, match=r"^'list' object cannot be converted to 'PyDict'$"):
        t.read_tensor_bytes([])


def test_changing_the_dict_during_the_walk_aborts():
    class Mutating:
        def __init__(self, owner, change):
            self.owner, self.change = owner, change

        def storage_offset(self):
            self.change(self.owner)
            return 0

        def element_size(self):
            return 4

        def untyped_storage(self):
            return types.SimpleNamespace(data_ptr=lambda: 0, nbytes=lambda: 0)

    grown = {}
    grown["a"] = Mutating(grown, lambda d: d.setdefault("z", None))
    grown["b"] = Mutating(grown, lambda d: None)
    with pytest.raises(panic_type(), match="^dictionary changed size during iteration$"):
        t.read_tensor_bytes(grown)

    renamed = {}
    plain = Mutating(renamed, lambda d: None)

    def swap(d):
        del d["a"]
        d["c"] = plain

    renamed["a"] = Mutating(renamed, swap)
    renamed["b"] = plain
    with pytest.raises(panic_type(), match="^dictionary keys changed during iteration$"):
        t.read_tensor_bytes(renamed)


def test_graph_module_failures():
    gm = torch.fx.symbolic_trace(torch.nn.Identity())
    gm.__dict__["_buffers"] = None
    with pytest.raises(TypeError, match=r"^'NoneType' object cannot be converted to 'PyDict'$"):
        t.read_graph_module(gm)
    with pytest.raises(AttributeError):
        t.read_graph_module(types.SimpleNamespace(_parameters={}, _buffers={}))


def test_reading_holds_and_releases_references():
    x = torch.randn(2, 3)
    gm = make_fx(torch.nn.Linear(3, 2))(x)
    ShapeProp(gm).propagate(x)
    watched = [gm, gm.graph, *gm.graph.nodes, *(n.meta["tensor_meta"] for n in gm.graph.nodes if "tensor_meta" in n.meta)]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(3):
        t.read_graph_module(gm)
    assert [sys.getrefcount(o) for o in watched] == before
