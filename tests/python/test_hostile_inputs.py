"""Inputs a careless caller or an attacker hands the two modules: wrong types,
objects whose special methods raise or lie, extreme numbers and texts,
malformed GraphModules, interrupts at every step of the Python code the road
calls, calls from several threads and from inside a callback. Each gets a
clean Python exception (the system's own text where it has one) and the
interpreter goes on."""

import os
import signal
import subprocess
import sys
import threading
import _thread

import pytest
import torch
import torch.fx as fx
from torch.fx.experimental.proxy_tensor import make_fx
from torch.fx.passes.shape_prop import ShapeProp

import _npu_testing
import native_compiler as nc
import torch_gm_rs
from norvane_llm.parallelize import hash as standin_hash

PANIC = _npu_testing.panic_type()
X = torch.randn(2, 3)
PRINT = torch_gm_rs.test.print_torch_gm


def relu(x):
    return torch.relu(x)


@pytest.fixture(autouse=True)
def fixed_key(monkeypatch):
    # The stand-in hash reads no tensor data: what the import makes of a
    # tensor is what shows.
    monkeypatch.setattr(standin_hash, "mode", "fixed")
    monkeypatch.setattr(standin_hash, "fixed_key", "ab12cd")


@pytest.fixture(scope="module")
def traced():
    """A fresh traced relu with ShapeProp's tensor_meta, each call."""
    template = make_fx(relu)(X)

    def make():
        gm = fx.GraphModule(template, template.graph.__deepcopy__())
        ShapeProp(gm).propagate(X)
        return gm

    return make


def as_it_is(gm, target_ir="dfg", **kwargs):
    return nc.compile(gm, [X], skip_trace=True, skip_preprocess=True, target_ir=target_ir, **kwargs)


def call_node(gm):
    return next(n for n in gm.graph.nodes if n.op == "call_function")


# --- objects that raise or lie -------------------------------------------------


class Boom(Exception):
    pass


class RaisingIndex:
    def __index__(self):
        raise Boom("index")


class HugeIndex:
    def __index__(self):
        return 2**70


class RaisingStr(str):
    def __eq__(self, other):
        raise Boom("eq")

    def __hash__(self):
        raise Boom("hash")

    def lower(self):
        raise Boom("lower")


class RaisingDict(dict):
    def __iter__(self):
        raise Boom("iter")

    def keys(self):
        raise Boom("keys")

    def items(self):
        raise Boom("items")


class LyingList(list):
    def __len__(self):
        return 2**62

    def __iter__(self):
        raise Boom("iter")


class Interrupting:
    def __getattr__(self, name):
        raise KeyboardInterrupt(name)


def recursive_dict():
    d = {}
    d["a"] = d
    return d


def alias_bomb(levels=30):
    # 2**30 leaves, written by yaml.dump_all as a few hundred bytes of aliases.
    node = ["x"]
    for _ in range(levels):
        node = [node, node]
    return {"a": node}


def nested(levels):
    d = "x"
    for _ in range(levels):
        d = {"k": d}
    return d


def compile_dfg(**kwargs):
    return nc.compile(relu, [X], target_ir="dfg", **kwargs)


LLM = ("gpt2", 1, 1, 1, 1, "x")


def llm(**changes):
    names = ["pretrained_id", "num_pe", "batch_size", "attention_size", "input_ids_size", "block"]
    values = dict(zip(names, LLM))
    values.update(changes)
    return lambda: nc.create_llm_compiler_config(*values.values())


# (call, exception type, message: the whole text, or None for any)
ARGUMENT_CASES = {
    "input_args None": (
        lambda: nc.compile(relu, None),
        TypeError,
        "argument 'input_args': 'NoneType' object cannot be converted to 'Sequence'",
    ),
    "input_args lying list": (lambda: nc.compile(relu, LyingList([X])), Boom, "iter"),
    "target_ir raising str": (lambda: nc.compile(relu, [X], target_ir=RaisingStr("Dfgé")), ValueError, "invalid target_ir: dfgé"),
    "target_ir surrogate": (lambda: nc.compile(relu, [X], target_ir="d\udc80"), UnicodeEncodeError, None),
    "target_npu int": (
        lambda: nc.compile(relu, [X], 5),
        TypeError,
        "argument 'target_npu': 'int' object cannot be converted to 'PyString'",
    ),
    "dpe raising index": (lambda: compile_dfg(experimental_lower_only_einsum_by_dpe=RaisingIndex()), Boom, "index"),
    "dpe 2**70": (lambda: compile_dfg(experimental_lower_only_einsum_by_dpe=HugeIndex()), OverflowError, None),
    "dpe negative": (
        lambda: compile_dfg(experimental_lower_only_einsum_by_dpe=-1),
        OverflowError,
        "can't convert negative int to unsigned",
    ),
    "dpe nan": (
        lambda: compile_dfg(experimental_lower_only_einsum_by_dpe=float("nan")),
        TypeError,
        "argument 'experimental_lower_only_einsum_by_dpe': 'float' object cannot be interpreted as an integer",
    ),
    "verbose 1": (
        lambda: compile_dfg(verbose=1),
        TypeError,
        "argument 'verbose': 'int' object cannot be converted to 'PyBool'",
    ),
    "config raising dict": (lambda: compile_dfg(config=RaisingDict(a=1)), Boom, "items"),
    "config recursive": (
        lambda: compile_dfg(config=recursive_dict()),
        ValueError,
        "fail to convert config: alias of a node that is not complete",
    ),
    "config alias bomb": (
        lambda: compile_dfg(config=alias_bomb()),
        ValueError,
        "fail to convert config: repetition limit exceeded",
    ),
    "config 200 levels": (
        lambda: compile_dfg(config=nested(200)),
        ValueError,
        "fail to convert config: recursion limit exceeded",
    ),
    "config deeper than Python": (lambda: compile_dfg(config=nested(5000)), RecursionError, None),
    "input_kwargs raising dict": (lambda: nc.compile(relu, [X], input_kwargs=RaisingDict()), Boom, "keys"),
    "dump_path with NUL": (lambda: compile_dfg(dump_tag="t", dump_path="/tmp/x\0y"), ValueError, "embedded null byte"),
    "cache_id with NUL": (
        lambda: compile_dfg(enable_cache=True, cache_dir="/nonexistent", cache_id="a\0b"),
        ValueError,
        "embedded null byte",
    ),
    "cache_id escaping": (
        lambda: compile_dfg(enable_cache=True, cache_dir="/nonexistent", cache_id="../x"),
        ValueError,
        "invalid cache_id: ../x",
    ),
    "model_path None": (
        lambda: nc.compile_from_path(None),
        TypeError,
        "argument 'model_path': 'NoneType' object cannot be converted to 'PyString'",
    ),
    "model_path with NUL": (lambda: nc.compile_from_path("a\0b"), ValueError, "embedded null byte"),
    "model_path surrogate": (lambda: nc.compile_from_path("\udc80"), UnicodeEncodeError, None),
    "model_path device": (lambda: nc.compile_from_path("/dev/zero"), OSError, "[Errno 22] /dev/zero: not a regular file"),
    "model_path too long": (lambda: nc.compile_from_path("/" + "a" * 100000), OSError, None),
    "ir bytes bytearray": (
        lambda: nc.check_norvane_ir(bytearray(16), "dfg"),
        TypeError,
        "argument 'model': 'bytearray' object cannot be converted to 'PyBytes'",
    ),
    "ir bytes memoryview": (
        lambda: nc.check_norvane_ir(memoryview(bytes(32))[::2], "dfg"),
        TypeError,
        "argument 'model': 'memoryview' object cannot be converted to 'PyBytes'",
    ),
    "ir length 2**64-1": (
        lambda: nc.check_norvane_ir((2**64 - 1).to_bytes(8, "little") + b"{}", "dfg"),
        ValueError,
        "io error: unexpected end of file",
    ),
    "ir kind None": (
        lambda: nc.check_norvane_ir(b"", None),
        TypeError,
        "argument 'ir_kind': 'NoneType' object cannot be converted to 'PyString'",
    ),
    "llm raising index": (llm(num_pe=RaisingIndex()), Boom, "index"),
    "llm 2**70": (llm(batch_size=HugeIndex()), OverflowError, None),
    "llm negative": (llm(attention_size=-1), OverflowError, "can't convert negative int to unsigned"),
    "llm float": (
        llm(input_ids_size=1.0),
        TypeError,
        "argument 'input_ids_size': 'float' object cannot be interpreted as an integer",
    ),
    "llm block int": (llm(block=1), TypeError, "argument 'block': 'int' object cannot be converted to 'PyString'"),
    "llm unknown block": (llm(block="y" * 1000), RuntimeError, "unexpected block: " + "y" * 1000),
    "deserialize bytearray": (
        lambda: nc.CompiledGraph.deserialize(bytearray(8), "t"),
        TypeError,
        "argument 'bytes': 'bytearray' object cannot be converted to 'PyBytes'",
    ),
    "deserialize tag None": (
        lambda: nc.CompiledGraph.deserialize(b"", None),
        TypeError,
        "argument 'tag': 'NoneType' object cannot be converted to 'PyString'",
    ),
    "method of another object": (lambda: nc.CompiledGraph.is_edf(1), TypeError, None),
    "subclassing CompiledGraph": (
        lambda: type("Sub", (nc.CompiledGraph,), {}),
        TypeError,
        "type 'CompiledGraph' is not an acceptable base type",
    ),
    "pickling CompiledGraph": (
        lambda: __import__("pickle").dumps(compile_dfg()),
        TypeError,
        "cannot pickle 'CompiledGraph' object",
    ),
    "CustomFn constructed": (lambda: torch_gm_rs.test.CustomFn(), TypeError, "No constructor defined for CustomFn"),
    "print_torch_gm None": (lambda: PRINT(None), AttributeError, None),
    "print_torch_gm interrupting": (lambda: PRINT(Interrupting()), KeyboardInterrupt, "_parameters"),
}


@pytest.mark.parametrize("call, exception, message", ARGUMENT_CASES.values(), ids=ARGUMENT_CASES.keys())
def test_hostile_arguments_raise_clean_exceptions(call, exception, message):
    with pytest.raises(exception) as info:
        call()
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value) == message
    # The interpreter goes on, and so does the module.
    assert nc.compile(relu, [X], target_ir="dfg").serialize()


# --- malformed GraphModules ----------------------------------------------------


def set_target(target):
    def edit(gm):
        call_node(gm).target = target

    return edit


def set_op(op):
    def edit(gm):
        call_node(gm).op = op

    return edit


def set_args(make):
    def edit(gm):
        node = call_node(gm)
        node.args = make(node)

    return edit


def set_output(make):
    def edit(gm):
        out = next(n for n in gm.graph.nodes if n.op == "output")
        out.args = (make(call_node(gm)),)

    return edit


def set_meta(**fields):
    def edit(gm):
        for node in gm.graph.nodes:
            meta = node.meta.get("tensor_meta")
            if meta is not None:
                node.meta["tensor_meta"] = meta._replace(**fields)

    return edit


def set_meta_list(entries):
    def edit(gm):
        for node in gm.graph.nodes:
            node.meta["tensor_meta"] = entries

    return edit


def cycle(gm):
    graph = gm.graph
    x = next(iter(graph.nodes))
    with graph.inserting_after(x):
        a = graph.call_function(torch.ops.aten.relu.default, (x,))
    with graph.inserting_after(a):
        b = graph.call_function(torch.ops.aten.relu.default, (a,))
    a.args = (b,)


def nested_list(levels):
    value = [1]
    for _ in range(levels):
        value = [value]
    return value


CLUSTERS = "Unexpected number of clusters: 0 accelerated and 1 unaccelerated (1 and 2 expected, respectively)"
NOT_IMPORTED_ARGUMENTS = "Not importable, relu\naten_err: failed to find argument"

# (edit, exception type, start of the message)
GRAPH_CASES = {
    "self-referencing node": (
        set_args(lambda node: (node,)),
        RuntimeError,
        "node relu refers to relu, which is not an earlier node of the graph",
    ),
    "two nodes in a cycle": (cycle, RuntimeError, "all static graph named node should have tensor_meta"),
    "target None": (set_target(None), TypeError, "Unsupported class of target, and not callable, cls: NoneType"),
    "target int": (set_target(5), TypeError, "Unsupported class of target, and not callable, cls: int"),
    "target that interrupts": (set_target(Interrupting()), TypeError, "Unsupported class of target, and not callable"),
    "target an op packet": (set_target(torch.ops.aten.relu), RuntimeError, CLUSTERS),
    "target a lambda": (set_target(lambda x: x), RuntimeError, CLUSTERS),
    "op unknown": (set_op("weird"), TypeError, "unsupported op type, weird"),
    "op None": (set_op(None), TypeError, "'NoneType' object cannot be converted to 'PyString'"),
    "op call_module of nothing": (set_op("call_module"), RuntimeError, CLUSTERS),
    "args None": (set_args(lambda node: None), TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
    "args a str": (set_args(lambda node: "abc"), TypeError, "Can't extract `str` to `Vec`"),
    "args empty": (set_args(lambda node: ()), RuntimeError, NOT_IMPORTED_ARGUMENTS),
    "args 2**100": (set_args(lambda node: (node.args[0], 2**100)), OverflowError, "int too big to convert"),
    "args nested 10000 deep": (
        set_args(lambda node: (nested_list(10000),)),
        TypeError,
        "PyList, but none of EmptyList, NodeList, OptionalNodeList, NoneList, VecBool, VecInt, VecFloat, VecSymExpr: ",
    ),
    "output a dict": (
        set_output(lambda node: {"a": node}),
        RuntimeError,
        "output node output returns a value of type 'immutable_dict', not tensors",
    ),
    "output an int": (set_output(lambda node: 5), RuntimeError, "output node output returns Int(5), not tensors"),
    "output nested lists": (set_output(lambda node: [[node, (node,)]]), TypeError, "PyList, but none of"),
    "meta dtype of no torch type": (set_meta(dtype=Interrupting()), RuntimeError, "all static graph named node should"),
    "meta list that interrupts": (set_meta_list([Interrupting()]), KeyboardInterrupt, "shape"),
    "meta dtype float8": (set_meta(dtype=torch.float8_e4m3fn), RuntimeError, "all static graph named node should have"),
    "meta dtype complex64": (set_meta(dtype=torch.complex64), RuntimeError, "Unimplemented to import for torch.dtype"),
    "meta size 2**63": (set_meta(shape=(2**63,)), RuntimeError, "all static graph named node should have tensor_meta"),
    "meta size -1": (set_meta(shape=(-1, 3)), RuntimeError, "Negative sizes are not supported."),
    "meta size -2**63": (set_meta(shape=(3, -(2**63))), RuntimeError, "Negative sizes are not supported."),
    "meta stride -3": (set_meta(stride=(-3, 1)), RuntimeError, "Negative strides are not supported."),
    "meta strides short": (set_meta(stride=(1,)), RuntimeError, "tensor meta has 1 strides for 2 sizes"),
    "meta 10000 sizes": (set_meta(shape=(1,) * 10000), RuntimeError, "tensor meta has 2 strides for 10000 sizes"),
    "meta size a float": (set_meta(shape=(2.5, 3)), RuntimeError, "all static graph named node should have"),
}


@pytest.mark.parametrize("target_ir", ["dfg", "edf"])
@pytest.mark.parametrize("edit, exception, message", GRAPH_CASES.values(), ids=GRAPH_CASES.keys())
def test_malformed_graphs_are_refused(traced, standin_bridge, monkeypatch, edit, exception, message, target_ir):
    # An argument whose repr fails is reported as unraisable (pytest's own hook
    # cannot print a list nested 10000 deep either).
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)
    gm = traced()
    edit(gm)
    with pytest.raises(exception) as info:
        as_it_is(gm, target_ir=target_ir)
    assert type(info.value) is exception
    assert str(info.value).startswith(message), str(info.value)
    # A failed import starts no bridge.
    assert standin_bridge.runs() == []


@pytest.mark.parametrize(
    "edit",
    [set_args(lambda node: (node,)), cycle, set_target(lambda x: x), set_meta(shape=(-1, 3)), set_output(lambda n: 5)],
    ids=["self-reference", "cycle", "callable target", "negative size", "int output"],
)
def test_the_reader_prints_what_the_import_refuses(traced, capfd, edit):
    gm = traced()
    edit(gm)
    PRINT(gm)
    assert capfd.readouterr().out.startswith("gm: ")


# --- parameters and buffers ----------------------------------------------------


def with_buffer(value):
    """x + w, where w is the buffer `value` put in place after the module was
    made, so its metadata is that of a dense f32[2, 3]."""
    graph = fx.Graph()
    x = graph.placeholder("x")
    w = graph.get_attr("w")
    graph.output((graph.call_function(torch.ops.aten.add.Tensor, (x, w)),))
    root = torch.nn.Module()
    root.register_buffer("w", torch.randn(2, 3))
    gm = fx.GraphModule(root, graph)
    ShapeProp(gm).propagate(X)
    if value is None:
        del gm._buffers["w"]
    else:
        gm._buffers["w"] = value
    return gm


def insufficient(have):
    return f"Failed to import tensor, insufficient bytes, {have} < 24"


# (buffer, exception type or None for a compile that succeeds, start of the message)
BUFFER_CASES = {
    "dense": (lambda: torch.randn(2, 3), None, None),
    "transposed": (lambda: torch.randn(3, 2).t(), None, None),
    "view with an offset": (lambda: torch.randn(10)[4:].view(2, 3), None, None),
    "meta": (lambda: torch.empty(2, 3, device="meta"), RuntimeError, insufficient(0)),
    "zero-size": (lambda: torch.empty(0, 3), RuntimeError, insufficient(0)),
    "broadcast view": (lambda: torch.zeros(1, 1).expand(2, 3), RuntimeError, insufficient(4)),
    "quantized": (
        lambda: torch.quantize_per_tensor(torch.randn(2, 3), 0.1, 0, torch.qint8),
        RuntimeError,
        insufficient(6),
    ),
    "float8": (lambda: torch.zeros(2, 3, dtype=torch.float8_e4m3fn), RuntimeError, insufficient(6)),
    "sparse": (lambda: torch.randn(2, 3).to_sparse(), NotImplementedError, "Cannot access storage of SparseTensorImpl"),
    "an int": (lambda: 5, AttributeError, "'int' object has no attribute 'untyped_storage'"),
    "missing": (lambda: None, RuntimeError, "graph source 1 is neither an input nor does it has a valid buffer."),
}


@pytest.mark.filterwarnings("ignore:torch.quantize_per_tensor")
@pytest.mark.parametrize("target_ir", ["dfg", "edf"])
@pytest.mark.parametrize("make, exception, message", BUFFER_CASES.values(), ids=BUFFER_CASES.keys())
def test_buffers_that_hold_too_little_are_refused(standin_bridge, make, exception, message, target_ir):
    gm = with_buffer(make())
    if exception is None:
        assert as_it_is(gm, target_ir=target_ir).is_edf() == (target_ir == "edf")
        return
    with pytest.raises(exception) as info:
        as_it_is(gm, target_ir=target_ir)
    assert type(info.value) is exception
    assert str(info.value).startswith(message), str(info.value)


# --- interrupts, threads, re-entrant calls -------------------------------------


def interrupted_at(n, call):
    """Runs `call` with a KeyboardInterrupt raised at the n-th line or call
    event of the Python code it runs; what it raised, or None."""
    count = 0

    def tracer(frame, event, arg):
        nonlocal count
        if event in ("call", "line"):
            count += 1
            if count == n:
                raise KeyboardInterrupt("injected")
        return tracer

    sys.settrace(tracer)
    try:
        call()
    except BaseException as e:  # noqa: BLE001 - the point is what comes out
        return e
    finally:
        sys.settrace(None)
    return None


def events_of(call):
    count = 0

    def tracer(frame, event, arg):
        nonlocal count
        if event in ("call", "line"):
            count += 1
        return tracer

    sys.settrace(tracer)
    try:
        call()
    finally:
        sys.settrace(None)
    return count


@pytest.mark.parametrize("road", ["graph module to edf", "print"])
def test_an_interrupt_anywhere_in_the_python_the_road_runs_reaches_the_caller(traced, standin_bridge, road, tmp_path):
    gm = traced()
    if road == "print":
        call = lambda: PRINT(gm)  # noqa: E731
    else:
        cache = str(tmp_path / "c")
        call = lambda: as_it_is(gm, target_ir="edf", config={"a": 1}, enable_cache=True, cache_dir=cache)  # noqa: E731
    call()  # imports done, the cache filled: what is left is the road's own Python
    total = events_of(call)
    assert total > 0
    step = max(1, total // 60)
    for n in range(1, total + 1, step):
        raised = interrupted_at(n, call)
        assert isinstance(raised, KeyboardInterrupt) and str(raised) == "injected", (n, raised)
    assert call() is None or call().is_edf()


def test_calls_from_several_threads_at_once(traced, standin_bridge, tmp_path):
    models = [traced() for _ in range(6)]
    cache = str(tmp_path / "c")
    failures = []

    def run(gm):
        try:
            for _ in range(3):
                edf, dfg = as_it_is(gm, target_ir="dfg+edf", enable_cache=True, cache_dir=cache)
                assert not dfg.is_edf() and edf.is_edf()
                assert nc.check_norvane_ir(as_it_is(gm).serialize(), "dfg")
                nc.create_vision_compiler_config()
        except BaseException as e:  # noqa: BLE001
            failures.append(e)

    threads = [threading.Thread(target=run, args=(gm,)) for gm in models]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


@pytest.mark.parametrize(
    "inner",
    [
        lambda make: PRINT(make()),
        lambda make: as_it_is(make()),
        lambda make: nc.check_norvane_ir(as_it_is(make()).serialize(), "dfg"),
    ],
    ids=["print", "compile", "check"],
)
def test_a_call_from_inside_a_read_of_the_graph(traced, capfd, inner):
    gm = traced()
    calls = []

    def name(node):
        if len(calls) < 3:
            calls.append(inner(traced))
        return node.__dict__["_hostile_name"]

    cls = type("Node", (fx.Node,), {"name": property(name, lambda node, value: None)})
    for node in gm.graph.nodes:
        node.__dict__["_hostile_name"] = node.name
        node.__class__ = cls
    assert as_it_is(gm).serialize() == as_it_is(traced()).serialize()
    assert len(calls) == 3


class EndlessNodes:
    """A graph whose node iterator never ends and runs no bytecode: each step
    calls `_thread.interrupt_main` (C) and gives the same node (a C lookup),
    so only the reader's own check can take the Ctrl-C it simulates."""

    def __init__(self, node):
        self.nodes = map({None: node}.get, iter(_thread.interrupt_main, 0))


@pytest.mark.parametrize("road", ["print", "compile"])
def test_an_endless_iterator_of_nodes_gives_way_to_ctrl_c(traced, road):
    gm = traced()
    endless = EndlessNodes(next(iter(gm.graph.nodes)))
    gm.__class__ = type("Endless", (fx.GraphModule,), {"graph": property(lambda self: endless)})
    # A run started in the background inherits SIGINT ignored, and
    # `interrupt_main` then does nothing: Python's own handler is put back.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            PRINT(gm) if road == "print" else as_it_is(gm)
    finally:
        signal.signal(signal.SIGINT, previous)


# --- the environment -----------------------------------------------------------


def test_a_configuration_path_naming_a_fifo_is_refused_not_waited_on(tmp_path):
    fifo = tmp_path / "config.yaml"
    os.mkfifo(fifo)
    code = (
        "import native_compiler\n"
        "try:\n"
        "    native_compiler.create_default_compiler_config()\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__)\n"
        "    print(e)\n"
    )
    env = dict(os.environ, NPU_GLOBAL_CONFIG_PATH=str(fifo))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    lines = done.stdout.splitlines()
    assert lines[0] == "PanicException"
    assert lines[1] == f"'{fifo}' is specified, but failed to load config"
    assert f"   3: {fifo}: not a regular file" in lines
