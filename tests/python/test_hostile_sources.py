"""Hostile inputs from beyond the call's arguments: tensors whose storages
lie, a GraphModule changed while it is read, sizes far beyond memory from a
few bytes, a bridge whose replies are cut, stretched or slow, cache
directories with hostile contents and hostile environment values. Each gets
the system's own error (or a clean Python exception), and the interpreter
goes on."""

import os
import signal
import stat
import subprocess
import sys
import textwrap

import pytest
import torch
import torch.fx as fx
from torch.fx.experimental.proxy_tensor import make_fx
from torch.fx.passes.shape_prop import ShapeProp

import native_compiler as nc
from norvane_llm.parallelize import hash as standin_hash
from test_hostile_inputs import with_buffer

X = torch.randn(2, 3)
PATTERN = torch.arange(6, dtype=torch.float32).reshape(2, 3) + 0.25


@pytest.fixture(autouse=True)
def fixed_key(monkeypatch):
    monkeypatch.setattr(standin_hash, "mode", "fixed")
    monkeypatch.setattr(standin_hash, "fixed_key", "ab12cd")


def as_it_is(gm, target_ir="dfg", inputs=(X,), **kwargs):
    return nc.compile(gm, list(inputs), skip_trace=True, skip_preprocess=True, target_ir=target_ir, **kwargs)


def insufficient(have, need=24):
    return f"Failed to import tensor, insufficient bytes, {have} < {need}"


# --- tensors whose storages lie ------------------------------------------------


class DuckStorage:
    """Answers like a storage: an address and a byte count it makes up."""

    def __init__(self, address, nbytes):
        self.address, self.size = address, nbytes

    def data_ptr(self):
        return self.address

    def nbytes(self):
        return self.size


class DuckTensor:
    """Answers like a tensor, with the storage it is given."""

    def __init__(self, storage):
        self.storage = storage

    def untyped_storage(self):
        return self.storage

    def storage_offset(self):
        return 0

    def element_size(self):
        return 4


class FreshStorageDuck(DuckTensor):
    """Answers like a tensor, with a real storage nobody else holds."""

    def __init__(self):
        super().__init__(None)

    def untyped_storage(self):
        return PATTERN.clone().untyped_storage()


class MovedStorage(torch.UntypedStorage):
    """A real storage whose address points elsewhere."""

    def data_ptr(self):
        return super().data_ptr() + (1 << 30)


class StretchedStorage(torch.UntypedStorage):
    """A real storage that claims a terabyte."""

    def nbytes(self):
        return 1 << 40


class DuckStorageTensor(torch.Tensor):
    """A real tensor handing out a storage of its own making."""

    def untyped_storage(self):
        return DuckStorage(0x10, 1 << 40)


class BorrowingTensor(torch.Tensor):
    """A real tensor handing out the storage of a tensor nobody else holds."""

    def untyped_storage(self):
        return PATTERN.clone().untyped_storage()


class PlainSubclass(torch.Tensor):
    pass


def pattern_bytes():
    return PATTERN.numpy().tobytes()


# (buffer, exception type or None for a compile that holds the pattern's bytes, start of the message)
LYING_CASES = {
    "duck-typed, a made-up address": (lambda: DuckTensor(DuckStorage(0x10, 1 << 40)), RuntimeError, insufficient(0)),
    "duck-typed, a real tensor's address": (
        lambda: DuckTensor(DuckStorage(PATTERN.data_ptr(), 1 << 40)),
        RuntimeError,
        insufficient(0),
    ),
    "storage subclass, moved address": (lambda: DuckTensor(MovedStorage(24)), RuntimeError, insufficient(0)),
    "storage subclass, stretched size": (lambda: DuckTensor(StretchedStorage(24)), RuntimeError, insufficient(0)),
    "tensor subclass, duck storage": (
        lambda: torch.randn(2, 3).as_subclass(DuckStorageTensor),
        RuntimeError,
        insufficient(0),
    ),
    "tensor subclass, another tensor's storage": (
        lambda: torch.zeros(2, 3).as_subclass(BorrowingTensor),
        None,
        None,
    ),
    "duck-typed, a real storage nobody holds": (FreshStorageDuck, None, None),
    "parameter": (lambda: torch.nn.Parameter(PATTERN.clone()), None, None),
    "plain tensor subclass": (lambda: PATTERN.clone().as_subclass(PlainSubclass), None, None),
}


@pytest.mark.parametrize("target_ir", ["dfg", "edf"])
@pytest.mark.parametrize("make, exception, message", LYING_CASES.values(), ids=LYING_CASES.keys())
def test_only_real_torch_storages_lend_their_bytes(standin_bridge, make, exception, message, target_ir):
    gm = with_buffer(make())
    if exception is None:
        # Other tensors come and go meanwhile: a freed storage would show.
        churn = [torch.full((2, 3), 7.0) for _ in range(100)]
        g = as_it_is(gm, target_ir=target_ir)
        del churn
        assert g.is_edf() == (target_ir == "edf")
        if target_ir == "dfg":
            assert pattern_bytes() in g.serialize()
        return
    with pytest.raises(exception) as info:
        as_it_is(gm, target_ir=target_ir)
    assert type(info.value) is exception
    assert str(info.value).startswith(message), str(info.value)


def test_a_compiled_dfg_keeps_the_storage_it_read_when_its_tensor_moves_on(standin_bridge):
    # The DFG keeps windows on the storages it read: a buffer given new data
    # afterwards (its old storage let go) leaves them on the old bytes.
    gm = with_buffer(PATTERN.clone())
    g = as_it_is(gm)
    gm.w.data = torch.zeros(2, 3)
    gm.w.set_(torch.zeros(4).untyped_storage())
    churn = [torch.full((2, 3), 7.0) for _ in range(100)]
    assert pattern_bytes() in g.serialize()
    del churn


# --- sizes far beyond memory from a few bytes ----------------------------------


def traced(fn):
    gm = make_fx(fn)(X)
    ShapeProp(gm).propagate(X)
    return gm


def resized(fn, target, args, shape):
    """`fn` traced, its node calling `target` given `args` (of the node) and
    dense metadata of `shape`."""
    gm = traced(fn)
    for node in gm.graph.nodes:
        if node.op == "call_function" and target in str(node.target):
            node.args = args(node)
            strides = [1] * len(shape)
            for i in range(len(shape) - 2, -1, -1):
                strides[i] = strides[i + 1] * shape[i + 1]
            node.meta["tensor_meta"] = node.meta["tensor_meta"]._replace(shape=torch.Size(shape), stride=tuple(strides))
    return gm


def everywhere(gm, shape):
    """`gm` with every tensor's metadata saying `shape` (dense)."""
    for node in gm.graph.nodes:
        meta = node.meta.get("tensor_meta")
        if meta is not None:
            node.meta["tensor_meta"] = meta._replace(shape=torch.Size(shape), stride=(shape[1], 1))
    return gm


def failed_check(kind):
    return f"operator '{kind}' at index"


PAST_64_BITS = f"more than {2**64 - 1} B"

# (model, exception type or None for a compile, start of the message, a text the message holds)
LARGE_CASES = {
    "repeat to 2^61 x 3 * 2^20 elements": (
        lambda: resized(lambda x: x.repeat(2, 1), "repeat", lambda n: (n.args[0], [2**40, 2**20]), (2**41, 3 * 2**20)),
        RuntimeError,
        failed_check("repeat"),
        PAST_64_BITS,
    ),
    "repeat to 2^64 elements": (
        lambda: resized(lambda x: x.repeat(2, 1), "repeat", lambda n: (n.args[0], [2**31, 2**31]), (2**32, 2**32)),
        RuntimeError,
        failed_check("repeat"),
        PAST_64_BITS,
    ),
    "arange of 2^62": (
        lambda: resized(lambda x: x + torch.arange(3.0), "arange", lambda n: (2**62,), (2**62,)),
        RuntimeError,
        failed_check("add"),
        PAST_64_BITS,
    ),
    "relu of a 2x3 input to 2^62 elements": (
        lambda: resized(torch.relu, "relu", lambda n: n.args, (2**31, 2**31)),
        RuntimeError,
        failed_check("relu"),
        PAST_64_BITS,
    ),
    "relu of 2^62 elements to 2^62 elements": (lambda: everywhere(traced(torch.relu), (2**31, 2**31)), None, None, None),
}


@pytest.mark.parametrize("make, exception, message, held", LARGE_CASES.values(), ids=LARGE_CASES.keys())
def test_sizes_past_memory_are_described_never_allocated(standin_bridge, make, exception, message, held):
    gm = make()
    if exception is None:
        assert not as_it_is(gm).is_edf()
        return
    with pytest.raises(exception) as info:
        as_it_is(gm)
    assert type(info.value) is exception
    assert str(info.value).startswith(message), str(info.value)
    assert held in str(info.value)


# --- a bridge whose replies are cut, stretched, doubled or slow -----------------

# Stands between the system and the stand-in bridge: passes the request on
# and the version reply back, and hands back the compile reply as
# HOSTILE_BRIDGE_MODE says.
WRAPPER = """\
#!{python}
import os, subprocess, sys, time
request = sys.stdin.buffer.read()
reply = subprocess.run([{bridge!r}], input=request, stdout=subprocess.PIPE).stdout
mode = os.environ["HOSTILE_BRIDGE_MODE"]
out = sys.stdout.buffer
if request[8:9] == b"\\x12":
    if mode == "cut in half":
        reply = reply[: len(reply) // 2]
    elif mode == "twice":
        reply += reply
    elif mode == "length 2**64-1":
        reply = b"\\xff" * 8 + reply[8:]
    elif mode == "inner length 2**63-1":
        body = b"\\x0a" + b"\\xff" * 8 + b"\\x7f" + b"abc"
        reply = len(body).to_bytes(8, "big") + body
    elif mode == "slow":
        for i in range(0, len(reply), 97):
            out.write(reply[i : i + 97])
            out.flush()
            time.sleep(0.001)
        reply = b""
    elif mode == "endless":
        out.write(b"\\x00" * 7 + b"\\x10")
        while True:
            out.write(b"a" * 64)
            out.flush()
            time.sleep(0.005)
out.write(reply)
"""


@pytest.fixture
def wrapped_bridge(standin_bridge, tmp_path, monkeypatch):
    from standin_bridge import STANDIN_DIR

    directory = tmp_path / "wrapper"
    directory.mkdir()
    program = directory / "norvane-compiler-bridge"
    program.write_text(WRAPPER.format(python=sys.executable, bridge=os.path.join(STANDIN_DIR, "norvane-compiler-bridge")))
    program.chmod(0o755)
    monkeypatch.setenv("PATH", os.pathsep.join([str(directory), os.environ["PATH"]]))
    return lambda mode: monkeypatch.setenv("HOSTILE_BRIDGE_MODE", mode)


# (mode, the whole message, or None for a compile that succeeds)
REPLY_CASES = {
    "cut in half": "fail to compile: failed to fill whole buffer",
    "length 2**64-1": "fail to compile: failed to fill whole buffer",
    "inner length 2**63-1": "fail to compile: Failed to decode the compiler response",
    "twice": None,
    "slow": None,
}


@pytest.mark.parametrize("mode, message", REPLY_CASES.items(), ids=REPLY_CASES.keys())
def test_bridge_replies_that_are_cut_stretched_doubled_or_slow(wrapped_bridge, mode, message):
    wrapped_bridge(mode)
    gm = traced(torch.relu)
    if message is None:
        assert as_it_is(gm, target_ir="edf").is_edf()
        return
    with pytest.raises(RuntimeError) as info:
        as_it_is(gm, target_ir="edf")
    assert type(info.value) is RuntimeError
    assert str(info.value) == message


class Alarm(Exception):
    pass


def test_a_reply_that_never_ends_gives_way_to_a_signal(wrapped_bridge):
    wrapped_bridge("endless")
    gm = traced(torch.relu)

    def ring(signum, frame):
        raise Alarm("ring")

    old = signal.signal(signal.SIGALRM, ring)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        with pytest.raises(Alarm):
            as_it_is(gm, target_ir="edf")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


# --- cache directories with hostile contents ------------------------------------

GARBAGE = b"\x00" * 8 + b"zz"


def link_out(directory, outside):
    os.symlink(outside / "absent", directory / "ab12cd.dfg")


def link_to_garbage(directory, outside):
    (outside / "kept").write_bytes(GARBAGE)
    os.symlink(outside / "kept", directory / "ab12cd.dfg")


def link_to_device(directory, outside):
    os.symlink("/dev/zero", directory / "ab12cd.dfg")


def link_loop(directory, outside):
    os.symlink("ab12cd.dfg", directory / "ab12cd.dfg")


def fifo(directory, outside):
    os.mkfifo(directory / "ab12cd.dfg")


def directory_in_place(directory, outside):
    (directory / "ab12cd.dfg").mkdir()
    (directory / "ab12cd.dfg" / "kept").write_bytes(b"kept")


def garbage(directory, outside):
    (directory / "ab12cd.dfg").write_bytes(GARBAGE)


# (what is put in the cache directory, exception type or None for a compile
# whose result is then in place as a file, the whole message)
CACHE_CASES = {
    "a link pointing out, dangling": (link_out, None, None),
    "a link to /dev/zero": (link_to_device, None, None),
    "a link to itself": (link_loop, None, None),
    "a FIFO": (fifo, None, None),
    "a link to a file outside": (link_to_garbage, RuntimeError, "fail to deserialize: io error: unexpected end of file"),
    "bytes that are no IR": (garbage, RuntimeError, "fail to deserialize: io error: unexpected end of file"),
    "a directory": (directory_in_place, IsADirectoryError, "[Errno 21] Is a directory (os error 21)"),
}


@pytest.mark.parametrize("plant, exception, message", CACHE_CASES.values(), ids=CACHE_CASES.keys())
def test_hostile_cache_entries_are_refused_or_replaced_never_followed_out(tmp_path, plant, exception, message):
    directory, outside = tmp_path / "cache", tmp_path / "outside"
    directory.mkdir()
    outside.mkdir()
    plant(directory, outside)
    before = {p.name: p.read_bytes() for p in outside.iterdir()}
    gm = traced(torch.relu)
    if exception is None:
        g = as_it_is(gm, enable_cache=True, cache_dir=str(directory))
        entry = directory / "ab12cd.dfg"
        assert entry.is_file() and not entry.is_symlink()
        assert entry.read_bytes() == g.serialize()
        assert os.listdir(directory) == ["ab12cd.dfg"]  # no temporary left
    else:
        with pytest.raises(exception) as info:
            as_it_is(gm, enable_cache=True, cache_dir=str(directory))
        assert type(info.value) is exception
        assert str(info.value) == message
    # Nothing outside the directory was written, nothing inside it lost.
    assert {p.name: p.read_bytes() for p in outside.iterdir()} == before
    if plant is directory_in_place:
        assert (directory / "ab12cd.dfg" / "kept").read_bytes() == b"kept"


# --- a GraphModule changed while it is read -------------------------------------


def two_buffers():
    """(x + w) + v over two f32[2, 3] buffers."""
    graph = fx.Graph()
    x = graph.placeholder("x")
    w, v = graph.get_attr("w"), graph.get_attr("v")
    a = graph.call_function(torch.ops.aten.add.Tensor, (x, w))
    graph.output((graph.call_function(torch.ops.aten.add.Tensor, (a, v)),))
    root = torch.nn.Module()
    root.register_buffer("w", PATTERN.clone())
    root.register_buffer("v", PATTERN.clone())
    gm = fx.GraphModule(root, graph)
    ShapeProp(gm).propagate(X)
    return gm


def on_args_read(gm, position, action):
    """`gm` whose node at `position` runs `action(gm, nodes)` each time its
    args are read."""
    nodes = list(gm.graph.nodes)
    base = type(nodes[position])

    class Hooked(base):
        @property
        def args(self):
            action(gm, nodes)
            return base.args.__get__(self)

        @args.setter
        def args(self, value):
            base.args.__set__(self, value)

    nodes[position].__class__ = Hooked
    return gm


def erase_the_rest(gm, nodes):
    for node in reversed(list(gm.graph.nodes)):
        if node is not nodes[1] and node is not nodes[0]:
            gm.graph.erase_node(node)


def sigmoid_relu():
    return traced(lambda x: torch.relu(x) + torch.sigmoid(x))


class DroppingBuffers(dict):
    """Buffers that let go of "w" once "v" is asked for."""

    def get(self, key, default=None):
        if key == "v":
            dict.__setitem__(self, "w", None)
        return dict.get(self, key, default)


class ResizingBuffers(dict):
    """Buffers that resize the storage of "w", read before, once "v" is
    asked for: the bytes lent from it are freed."""

    def get(self, key, default=None):
        if key == "v":
            dict.get(self, "w").untyped_storage().resize_(0)
        return dict.get(self, key, default)


def resizing_buffers():
    gm = two_buffers()
    gm._buffers = ResizingBuffers(gm._buffers)
    return gm


def dropping_buffers():
    gm = two_buffers()
    gm._buffers = DroppingBuffers(gm._buffers)
    return gm


# (model, exception type or None for a compile, start of the message)
MUTATION_CASES = {
    "a later node pointed forward": (
        lambda: on_args_read(sigmoid_relu(), 1, lambda gm, n: setattr(n[2], "args", (n[3],))),
        RuntimeError,
        "node sigmoid refers to add, which is not an earlier node of the graph",
    ),
    "the nodes after it erased": (lambda: on_args_read(sigmoid_relu(), 1, erase_the_rest), None, None),
    "a buffer's storage resized to nothing": (
        lambda: on_args_read(two_buffers(), 3, lambda gm, n: gm.w.untyped_storage().resize_(0)),
        RuntimeError,
        insufficient(0),
    ),
    "the buffers emptied": (
        lambda: on_args_read(two_buffers(), 3, lambda gm, n: gm._buffers.clear()),
        RuntimeError,
        "Not importable, add_tensor_1\naten_err: failed to get tensor index",
    ),
    "a buffer let go during the parameter import": (dropping_buffers, None, None),
    "a buffer's storage resized during the parameter import": (
        resizing_buffers,
        RuntimeError,
        "Failed to import tensor, the storage of w changed during the import",
    ),
}


@pytest.mark.parametrize("target_ir", ["dfg", "edf"])
@pytest.mark.parametrize("make, exception, message", MUTATION_CASES.values(), ids=MUTATION_CASES.keys())
def test_a_graph_module_changed_while_it_is_read(standin_bridge, make, exception, message, target_ir):
    gm = make()
    if exception is None:
        churn = [torch.full((2, 3), 7.0) for _ in range(100)]
        g = as_it_is(gm, target_ir=target_ir)
        del churn
        assert g.is_edf() == (target_ir == "edf")
        if target_ir == "dfg" and make is dropping_buffers:
            assert pattern_bytes() in g.serialize()  # the buffer let go is still what was read
        return
    with pytest.raises(exception) as info:
        as_it_is(gm, target_ir=target_ir)
    assert type(info.value) is exception
    assert str(info.value).startswith(message), str(info.value)


# --- hostile environment values ---------------------------------------------------

# (TMPDIR, the OS error's text in "fail to create a directory: {}")
TMPDIR_CASES = {
    "missing": (lambda tmp: os.fsencode(tmp / "missing"), "No such file or directory (os error 2)"),
    "a file": (lambda tmp: os.fsencode(tmp / "a-file"), "Not a directory (os error 20)"),
    "a device": (lambda tmp: b"/dev/null", "Not a directory (os error 20)"),
    "past PATH_MAX": (lambda tmp: b"/" + b"a" * 5000, "File name too long (os error 36)"),
    "not UTF-8, missing": (lambda tmp: os.fsencode(tmp) + b"/\xff", "No such file or directory (os error 2)"),
}


@pytest.mark.parametrize("value, message", TMPDIR_CASES.values(), ids=TMPDIR_CASES.keys())
def test_a_hostile_tmpdir_fails_the_dump_road_with_its_os_error(standin_bridge, tmp_path, monkeypatch, value, message):
    (tmp_path / "a-file").touch()
    monkeypatch.setitem(os.environb, b"TMPDIR", value(tmp_path))
    with pytest.raises(RuntimeError) as info:
        as_it_is(traced(torch.relu), target_ir="edf", dump_path=str(tmp_path / "dumps"), dump_tag="t")
    assert type(info.value) is RuntimeError
    assert str(info.value) == f"fail to create a directory: {message}"
    assert standin_bridge.runs() == []


# --- a FIFO in a dump's place ----------------------------------------------------

# (the dump's name, target, exception type, the whole message with {d} the dump directory)
DUMP_FIFO_CASES = {
    "DFG": ("t.dfg", "dfg", RuntimeError, "fail to dump out a dfg into {d}/t.dfg: No such device or address (os error 6)"),
    "DFG drawing": ("t.dfg.dot", "dfg", RuntimeError, "fail to write a dot graph file: No such device or address (os error 6)"),
    "LIR": ("t.lir", "edf", RuntimeError, "fail to dump out a lir into {d}/t.lir: No such device or address (os error 6)"),
    "bridge output": ("t.out.txt", "edf", OSError, "[Errno 6] No such device or address (os error 6)"),
}


@pytest.mark.parametrize("name, target_ir, exception, message", DUMP_FIFO_CASES.values(), ids=DUMP_FIFO_CASES.keys())
def test_a_fifo_in_a_dumps_place_fails_at_once(standin_bridge, tmp_path, name, target_ir, exception, message):
    # Nobody reads the FIFO: opening it to write would wait for ever.
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    os.mkfifo(dumps / name)
    with pytest.raises(exception) as info:
        as_it_is(traced(torch.relu), target_ir=target_ir, dump_path=str(dumps), dump_tag="t")
    assert type(info.value) is exception
    assert str(info.value) == message.format(d=dumps)
