"""Compiled IR through the bridge: the capsule and bytes roads of compile and
compile_from_path, against the stand-in bridge (which answers with IR made
from the model it gets, see tools/standins/bridge/ir_builder.hpp)."""

import errno
import fcntl
import os
import signal
import subprocess
import sys
import time

import pytest
import torch
import yaml

import _npu_compile_testing as ct
import _npu_fx_testing as fxt
import _npu_testing
import native_compiler
import norvane_torch_ext
from encapsulating import Giving

CompiledGraph = native_compiler.CompiledGraph
PANIC = _npu_testing.panic_type()
EDF_STATS = "norvane_compiler_python::compiler"
SIX_NODES = "Npu,Npu,Cpu,Copy,Copy,Copy"


@pytest.fixture(autouse=True)
def fresh_calls():
    norvane_torch_ext.calls.clear()
    yield


def kind_of(g):
    return ct.extract_compiled_ir(g)[0]


def tag_of(g):
    return ct.extract_compiled_ir(g)[1]


def add_one(x):
    return x + 1


def relu(x):
    return torch.relu(x)


def stats_events(events):
    return [message for level, target, message in events if target == EDF_STATS and level == "INFO"]


def no_scratch_left(bridge):
    assert list(bridge.scratch.iterdir()) == []


# --- compile: the capsule road ---------------------------------------------------


def test_an_lir_compiled_graph_is_compiled_to_a_new_edf_and_keeps_its_lir(standin_bridge):
    lir = CompiledGraph.deserialize(ct.ir_bytes("lir", data_bytes=64), "mine")
    result, events = fxt.capture_events(lambda: native_compiler.compile(lir, [], target_npu="warboy", dump_tag="t"))
    assert result.is_edf() and (result.task_num(), result.npu_task_num(), result.cpu_task_num()) == (4, 1, 1)
    assert tag_of(result) == "t"
    assert kind_of(lir) == "Lir"
    assert stats_events(events) == ["Edf stats: cpu tasks: 1, npu_tasks: 1"]
    (request,) = standin_bridge.compiles()
    assert request.models == [lir.serialize()]
    assert request.options["target_ir"] == "edf" and request.options["target_npu"] == "warboy"
    assert "graph_dump_path" not in request.options
    assert "log_path" not in request.fields and "temp_dir" not in request.fields
    assert all(request.env[name] is None for name in ["SKIP_ATEN_KERNELIZATION", "EXPERIMENTAL_LOWER_ONLY_EINSUM_BY_DPE", "DUMP_PE_PROGRAM"])
    assert norvane_torch_ext.calls == []


def test_an_lir_capsule_needs_the_target_edf(standin_bridge):
    lir = CompiledGraph.deserialize(ct.ir_bytes("lir"), "t")
    for target in ["lir", "dfg", "fx", "dfg+edf"]:
        with pytest.raises(ValueError) as info:
            native_compiler.compile(lir, [], target_ir=target)
        assert str(info.value) == "Only EDF is supported for compiler target for LIR"
    assert standin_bridge.runs() == []


@pytest.mark.parametrize("kind", ["edf", "dfg"])
def test_other_compiled_graphs_go_on_as_models(kind, standin_bridge):
    g = CompiledGraph.deserialize(ct.ir_bytes(kind), "t")
    # The stand-in trace_module gets the object itself and fails to trace it.
    with pytest.raises(Exception) as info:
        native_compiler.compile(g, [torch.zeros(2)], target_ir="fx")
    frames = [entry for entry in info.traceback if entry.frame.code.name == "trace_module"]
    assert frames and frames[0].frame.f_locals["model"] is g
    assert standin_bridge.runs() == []
    with pytest.raises(PANIC):
        native_compiler.compile(g, [], target_ir="fx", skip_trace=True, skip_preprocess=True)


def test_a_used_or_foreign_capsule_lets_compile_go_on_with_the_model(standin_bridge):
    capsule = CompiledGraph.deserialize(ct.ir_bytes("lir"), "t").encapsulate()
    reused = Giving(capsule)
    ct.extract_compiled_ir(reused)
    for model in [reused, Giving(5), Giving(ValueError("boom")), capsule]:
        with pytest.raises(PANIC) as info:
            native_compiler.compile(model, [], target_ir="fx", skip_trace=True, skip_preprocess=True)
        assert "torch.fx.GraphModule" in str(info.value)
    assert standin_bridge.runs() == []


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), MemoryError(), PANIC("from elsewhere")])
def test_no_ordinary_exception_of_encapsulate_passes(error):
    with pytest.raises(type(error)):
        native_compiler.compile(Giving(error), [], target_ir="fx")


def test_a_bridge_failure_of_the_capsule_road(standin_bridge, monkeypatch):
    monkeypatch.setenv("NORVANE_STANDIN_BRIDGE_FAULT", "compile=unreadable")
    lir = CompiledGraph.deserialize(ct.ir_bytes("lir"), "t")
    with pytest.raises(RuntimeError) as info:
        native_compiler.compile(lir, [])
    assert type(info.value) is RuntimeError
    ir = f"{native_compiler.__ir_version__}#{native_compiler.__ir_git_short_hash__}"
    assert str(info.value) == f"fail to compile: Incompatible Compiler: {ir} required, but 1970-01-01T00:00:00Z#5tand1n00 found."


# --- compile: the bytes road -----------------------------------------------------


@pytest.mark.parametrize("target", ["edf", "fx", "dfg", "dfg+edf", "lir"])
def test_edf_bytes_come_back_as_they_are_whatever_the_target(target, standin_bridge):
    data = ct.ir_bytes("edf", npu=2, cpu=1, copy=3)
    g = native_compiler.compile(data, [], target_ir=target, dump_tag="t")
    assert (g.task_num(), g.npu_task_num(), g.cpu_task_num()) == (6, 2, 1)
    assert g.serialize() == data and tag_of(g) == "t"
    assert standin_bridge.runs() == []


def test_lir_bytes_are_compiled_as_given(standin_bridge, monkeypatch):
    monkeypatch.setenv("NORVANE_STANDIN_BRIDGE_EDF_NODES", SIX_NODES)
    data = ct.ir_bytes("lir", data_bytes=32)
    g = native_compiler.compile(data, [], enable_cache=True, verbose=True)
    assert (g.task_num(), g.npu_task_num(), g.cpu_task_num()) == (6, 2, 1)
    assert tag_of(g) is None
    (request,) = standin_bridge.compiles()
    assert request.models == [data]
    assert request.options["enable_cache"] == 1 and request.fields["verbose"] == 1
    with pytest.raises(ValueError) as info:
        native_compiler.compile(data, [], target_ir="dfg+edf")
    assert str(info.value) == "Only EDF is supported for compiler target for LIR"


@pytest.mark.parametrize(
    "data, message",
    [
        (ct.ir_bytes("dfg"), "Only LIR or EDF is supported for binary input"),
        (ct.ir_bytes("ldfg"), "Only LIR or EDF is supported for binary input"),
        (ct.ir_bytes("cdfg"), "Only LIR or EDF is supported for binary input"),
        (ct.ir_bytes("rlir"), "Only LIR or EDF is supported for binary input"),
        (b"", "io error: unexpected end of file"),
    ],
)
def test_bytes_that_are_no_lir_or_edf(data, message, standin_bridge):
    with pytest.raises(ValueError) as info:
        native_compiler.compile(data, [])
    assert str(info.value) == message
    assert standin_bridge.runs() == []


def test_a_bytearray_takes_the_graph_module_road(standin_bridge):
    with pytest.raises(PANIC) as info:
        native_compiler.compile(bytearray(ct.ir_bytes("edf")), [], skip_trace=True, skip_preprocess=True)
    assert "not 'bytearray'" in str(info.value)
    assert standin_bridge.runs() == []


def test_the_request_carries_option_values_as_they_were_given(standin_bridge):
    config = {"a": "yes", "d": "off", "s": "x\n\n\n", "e": "\n\n", "n": "1e3", "t": True, "z": None}
    native_compiler.compile(ct.ir_bytes("lir"), [], config=config)
    (request,) = standin_bridge.compiles()
    assert yaml.full_load(request.fields["config_yaml"]) == config


# --- compile_from_path -----------------------------------------------------------


@pytest.fixture
def dfg_file(tmp_path):
    path = tmp_path / "m.dfg"
    path.write_bytes(ct.ir_bytes("dfg", data_bytes=32))
    return path


@pytest.fixture
def lir_file(tmp_path):
    path = tmp_path / "m.lir"
    path.write_bytes(ct.ir_bytes("lir", data_bytes=32))
    return path


@pytest.mark.parametrize(
    "name, message",
    [
        ("m.onnx", "Only DFG and LIR are supported as the source format Some(Onnx)"),
        ("m.edf", "Only DFG and LIR are supported as the source format None"),
        ("m.DFG", "Only DFG and LIR are supported as the source format None"),
        ("m", "Only DFG and LIR are supported as the source format None"),
        (".dfg", "Only DFG and LIR are supported as the source format None"),
    ],
)
def test_the_source_format_comes_from_the_extension(name, message, tmp_path, standin_bridge):
    (tmp_path / name).write_bytes(ct.ir_bytes("dfg"))
    with pytest.raises(ValueError) as info:
        native_compiler.compile_from_path(str(tmp_path / name), target_ir="bad")
    assert str(info.value) == message


def test_the_file_is_read_first(tmp_path):
    with pytest.raises(FileNotFoundError):
        native_compiler.compile_from_path(str(tmp_path / "m.dfg"), target_ir="bad")
    with pytest.raises(IsADirectoryError):
        native_compiler.compile_from_path(str(tmp_path), target_ir="edf")
    with pytest.raises(ValueError) as info:
        native_compiler.compile_from_path(str(tmp_path / "m\0.dfg"))
    assert str(info.value) == "embedded null byte"


# Run in a child: on a FIFO or a device a read that does not refuse them blocks or fills the memory.
REFUSAL_CHILD = """
import resource, sys
import native_compiler
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
try:
    native_compiler.compile_from_path(sys.argv[1])
except OSError as error:
    print(type(error).__name__, error.errno, error.strerror)
"""


def run_child(code, *args):
    return subprocess.Popen(
        [sys.executable, "-c", code, *map(str, args)],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


@pytest.mark.parametrize("kind", ["fifo", "device", "link to a device", "directory"])
def test_what_is_not_a_regular_file_is_refused_before_it_is_read(kind, tmp_path):
    path = tmp_path / "m.dfg"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        path = "/dev/zero"
    elif kind == "link to a device":
        path.symlink_to("/dev/zero")
    else:
        path.mkdir()
    child = run_child(REFUSAL_CHILD, path)
    try:
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    expected = ("IsADirectoryError", errno.EISDIR) if kind == "directory" else ("OSError", errno.EINVAL)
    assert out == f"{expected[0]} {expected[1]} {path}: not a regular file\n", err


def test_ctrl_c_ends_the_wait_for_a_model_file(tmp_path):
    # A file under another process's lease keeps its readers waiting (up to the system's lease-break
    # time, 45 s by default) until the holder gives it up; this test's process holds it.
    path = tmp_path / "m.dfg"
    path.write_bytes(ct.ir_bytes("dfg"))
    old = signal.signal(signal.SIGIO, lambda *_: None)
    holder = os.open(path, os.O_WRONLY)
    child = None
    try:
        try:
            fcntl.fcntl(holder, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        except OSError as error:
            pytest.skip(f"no leases here: {error}")
        # A run started in the background inherits SIGINT ignored, and Python then
        # leaves it ignored: the child takes the handler an interactive session has.
        child = run_child(
            "import signal, sys, native_compiler\n"
            "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            "print('ready', flush=True)\n"
            "try:\n    native_compiler.compile_from_path(sys.argv[1])\n"
            "except KeyboardInterrupt:\n    print('KeyboardInterrupt')\n",
            path,
        )
        # The interrupt must reach the child inside the wait, not while it
        # starts: first its word that it is about to read, then the holder
        # being asked to give way to a reader, which the child's open does.
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        deadline = time.monotonic() + 60
        while fcntl.fcntl(holder, fcntl.F_GETLEASE) != fcntl.F_RDLCK and child.poll() is None:
            assert time.monotonic() < deadline, "the child's open never asked for the lease"
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child is not None:
            child.kill()
        os.close(holder)
        signal.signal(signal.SIGIO, old)
    assert out == "KeyboardInterrupt\n", err


@pytest.mark.parametrize(
    "target, message",
    [
        ("bad", "invalid target_ir: bad"),
        ("FX", "invalid target_ir: fx"),
        ("dfg+edf", "invalid target_ir: dfg+edf"),
    ],
)
def test_targets_without_a_model_format_are_refused_before_any_directory(target, message, dfg_file, tmp_path, standin_bridge):
    with pytest.raises(ValueError) as info:
        native_compiler.compile_from_path(str(dfg_file), target_ir=target, dump_path=str(tmp_path / "d"), dump_tag="t")
    assert str(info.value) == message
    assert not (tmp_path / "d").exists()
    assert standin_bridge.runs() == []


def test_no_lir_to_dfg(lir_file, standin_bridge):
    with pytest.raises(ValueError) as info:
        native_compiler.compile_from_path(str(lir_file), target_ir="DFG")
    assert str(info.value) == "cannot compile Some(Lir) -> Dfg"


def test_a_dfg_asked_for_a_dfg_aborts_before_any_process(dfg_file, standin_bridge):
    with pytest.raises(PANIC) as info:
        native_compiler.compile_from_path(str(dfg_file), target_ir="dfg")
    assert str(info.value) == "not yet implemented: Not supported target ir: dfg"
    assert standin_bridge.runs() == []


def test_dump_path_needs_dump_tag(dfg_file, tmp_path, standin_bridge):
    with pytest.raises(RuntimeError) as info:
        native_compiler.compile_from_path(str(dfg_file), dump_path=str(tmp_path / "d"))
    assert str(info.value) == "both dump_prefix and dump_path must be set together."
    assert not (tmp_path / "d").exists()


def test_a_tag_alone_labels_the_result(lir_file, standin_bridge):
    g = native_compiler.compile_from_path(str(lir_file), "warboy", target_ir="lir", dump_tag="t", extra=1)
    assert kind_of(g) == "Lir" and tag_of(g) == "t"
    assert sorted(p.name for p in lir_file.parent.iterdir()) == ["m.lir", "runs.jsonl", "tmp"]
    (request,) = standin_bridge.compiles()
    assert request.models == [lir_file.read_bytes()]
    assert request.options["target_npu"] == "warboy" and request.options["target_ir"] == "lir"
    assert request.env["SKIP_ATEN_KERNELIZATION"] == "false"
    assert "temp_dir" not in request.fields and request.env["DUMP_PE_PROGRAM"] is None


def test_the_two_step_run_with_dumps(dfg_file, tmp_path, standin_bridge, monkeypatch):
    monkeypatch.setenv("NORVANE_STANDIN_BRIDGE_EDF_NODES", SIX_NODES)
    dump = tmp_path / "dumps" / "deeper"
    g, events = fxt.capture_events(
        lambda: native_compiler.compile_from_path(
            str(dfg_file), dump_path=str(dump), dump_tag="t", config={"a": 1}, only_cpu_tasks=True,
            experimental_lower_only_einsum_by_dpe=7,
        )
    )
    assert (g.task_num(), g.npu_task_num(), g.cpu_task_num()) == (6, 2, 1)
    assert tag_of(g) == "t"
    assert stats_events(events) == ["Edf stats: cpu tasks: 1, npu_tasks: 2"]
    runs = standin_bridge.runs()
    assert len(runs) == 4
    first, second = standin_bridge.compiles()
    assert first.options["target_ir"] == "lir" and second.options["target_ir"] == "edf"
    assert first.models == [dfg_file.read_bytes()]
    assert second.models == [(dump / "t.lir").read_bytes()]
    assert native_compiler.check_norvane_ir((dump / "t.lir").read_bytes(), "lir")
    for request in (first, second):
        assert request.options["graph_dump_path"] == str(dump / "t.edf.dot")
        assert request.fields["log_path"] == str(dump / "t.log")
        assert request.fields["verbose"] == 1
        assert request.env["DUMP_PE_PROGRAM"] == "1"
        assert request.env["SKIP_ATEN_KERNELIZATION"] == "true"
        assert request.env["EXPERIMENTAL_LOWER_ONLY_EINSUM_BY_DPE"] == "7"
        assert request.fields["config_yaml"] == "a: 1\n"
    assert first.fields["temp_dir"] == second.fields["temp_dir"]
    assert sorted(p.name for p in dump.iterdir()) == ["t.config.yaml", "t.edf.dot", "t.lir", "t.log", "t.out.txt"]
    assert (dump / "t.out.txt").read_text() == "compile to lir\ncompile to edf\n"
    assert (dump / "t.log").read_text() == "compile to lir\ncompile to edf\n"
    no_scratch_left(standin_bridge)


def test_one_step_runs(dfg_file, tmp_path, standin_bridge):
    dump = tmp_path / "d"
    g = native_compiler.compile_from_path(str(dfg_file), dump_path=str(dump), dump_tag="t", dump_lir=False)
    assert g.is_edf()
    assert len(standin_bridge.runs()) == 2
    g = native_compiler.compile_from_path(str(dfg_file), dump_path=str(dump), dump_tag="u", target_ir="lir")
    assert kind_of(g) == "Lir"
    (_, request) = standin_bridge.compiles()
    assert request.options["graph_dump_path"] == str(dump / "u.lir.dot")
    assert sorted(p.name for p in dump.iterdir()) == ["t.edf.dot", "t.log", "t.out.txt", "u.lir.dot", "u.log", "u.out.txt"]
    no_scratch_left(standin_bridge)


@pytest.mark.parametrize(
    "fault, message",
    [
        ("compile=code:4", "fail to compile: Invalid format"),
        ("compile=unreadable", "Incompatible Compiler"),
        ("version=exit1", "fail to compile: Failed to decode the compiler response"),
    ],
)
def test_a_failing_first_step_leaves_no_lir_and_no_scratch(fault, message, dfg_file, tmp_path, standin_bridge, monkeypatch):
    monkeypatch.setenv("NORVANE_STANDIN_BRIDGE_FAULT", fault)
    dump = tmp_path / "d"
    with pytest.raises(RuntimeError) as info:
        native_compiler.compile_from_path(str(dfg_file), dump_path=str(dump), dump_tag="t")
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith("fail to compile: ")
    if message:
        assert message in str(info.value)
    assert not (dump / "t.lir").exists()
    assert not (dump / "t.out.txt").exists()
    no_scratch_left(standin_bridge)


def test_out_of_sram_in_step_one(dfg_file, tmp_path, standin_bridge, monkeypatch):
    monkeypatch.setenv("NORVANE_STANDIN_BRIDGE_FAULT", "compile=code:8")
    with pytest.raises(RuntimeError) as info:
        native_compiler.compile_from_path(str(dfg_file), dump_path=str(tmp_path / "d"), dump_tag="t")
    assert str(info.value) == "fail to compile: Out of SRAM"
    assert len(standin_bridge.compiles()) == 1
    assert sorted(p.name for p in (tmp_path / "d").iterdir()) == ["t.edf.dot", "t.log"]
    no_scratch_left(standin_bridge)


def test_an_unwritable_lir_dump(dfg_file, tmp_path, standin_bridge):
    dump = tmp_path / "d"
    dump.mkdir()
    (dump / "t.lir").mkdir()
    with pytest.raises(RuntimeError) as info:
        native_compiler.compile_from_path(str(dfg_file), dump_path=str(dump), dump_tag="t")
    assert str(info.value) == f"fail to dump out a lir into {dump}/t.lir: Is a directory (os error 21)"
    assert len(standin_bridge.runs()) == 2
    no_scratch_left(standin_bridge)


def test_the_first_step_must_give_an_lir(tmp_path, standin_bridge):
    # An EDF in a ".dfg" file is echoed by the stand-in's first step.
    path = tmp_path / "e.dfg"
    path.write_bytes(ct.ir_bytes("edf"))
    with pytest.raises(RuntimeError) as info:
        native_compiler.compile_from_path(str(path), dump_path=str(tmp_path / "d"), dump_tag="t")
    assert str(info.value) == "unexpected IR"
    no_scratch_left(standin_bridge)


def test_a_copy_that_cannot_be_made_raises_its_os_error(dfg_file, tmp_path, standin_bridge):
    dump = tmp_path / "d"
    dump.mkdir()
    (dump / "t.out.txt").mkdir()  # the copy cannot replace a directory
    with pytest.raises(IsADirectoryError):
        native_compiler.compile_from_path(str(dfg_file), dump_path=str(dump), dump_tag="t", dump_lir=False)
    no_scratch_left(standin_bridge)


def test_the_config_is_dumped_before_any_process(dfg_file, tmp_path, standin_bridge, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))  # no bridge at all
    dump = tmp_path / "d"
    with pytest.raises(RuntimeError) as info:
        native_compiler.compile_from_path(str(dfg_file), dump_path=str(dump), dump_tag="t", config={"k": [1, 2]})
    assert str(info.value) == "fail to compile: norvane-compiler not found"
    assert (dump / "t.config.yaml").read_text() == "k:\n- 1\n- 2\n"
    no_scratch_left(standin_bridge)


def test_argument_types(dfg_file):
    cases = [
        ({"model_path": 1}, TypeError, "argument 'model_path': 'int' object cannot be converted to 'PyString'"),
        ({"target_npu": None}, TypeError, "argument 'target_npu': 'NoneType' object cannot be converted to 'PyString'"),
        ({"config": []}, TypeError, "argument 'config': 'list' object cannot be converted to 'PyDict'"),
        ({"dump_lir": 1}, TypeError, "argument 'dump_lir': 'int' object cannot be converted to 'PyBool'"),
        ({"experimental_lower_only_einsum_by_dpe": -1}, OverflowError, "can't convert negative int to unsigned"),
        ({"dump_tag": b"t"}, TypeError, "argument 'dump_tag': 'bytes' object cannot be converted to 'PyString'"),
    ]
    for kwargs, error, message in cases:
        args = {"model_path": str(dfg_file), **kwargs}
        with pytest.raises(error) as info:
            native_compiler.compile_from_path(**args)
        assert str(info.value) == message


# --- one failure text on every road ----------------------------------------------

INCOMPATIBLE = (
    f"fail to compile: Incompatible Compiler: {native_compiler.__ir_version__}#{native_compiler.__ir_git_short_hash__}"
    " required, but 1970-01-01T00:00:00Z#5tand1n00 found."
)


def failure_text(road):
    with pytest.raises(RuntimeError) as info:
        road()
    assert type(info.value) is RuntimeError
    return str(info.value)


@pytest.mark.parametrize(
    "fault, message",
    [
        ("version=garbage", "fail to compile: Failed to decode the compiler response"),
        ("version=crash", "fail to compile: failed to fill whole buffer"),
        ("version=exit1", "fail to compile: Failed to decode the compiler response"),
        ("compile=zero_length", "fail to compile: Failed to decode the compiler response"),
        ("compile=long_length", "fail to compile: failed to fill whole buffer"),
        ("compile=no_read", "fail to compile: failed to fill whole buffer"),
        ("compile=segv", "fail to compile: Failed to decode the compiler response"),
        ("compile=code:0", "fail to compile: Other error"),
        ("compile=code:8", "fail to compile: Out of SRAM"),
        ("compile=unreadable", INCOMPATIBLE),
        ("compile=early", INCOMPATIBLE),
        ("compile=rlir", "rlir must be handled before here"),  # a reply of a level that is no output
        (None, "fail to compile: norvane-compiler not found"),
    ],
)
def test_a_bridge_failure_reads_the_same_on_every_road(fault, message, dfg_file, tmp_path, standin_bridge, monkeypatch):
    if fault:
        monkeypatch.setenv("NORVANE_STANDIN_BRIDGE_FAULT", fault)
    else:
        monkeypatch.setenv("PATH", str(tmp_path))  # no bridge at all
    lir = ct.ir_bytes("lir")
    roads = {
        "graph module": lambda: native_compiler.compile(relu, [torch.randn(2, 3)]),
        "bytes": lambda: native_compiler.compile(lir, []),
        "capsule": lambda: native_compiler.compile(CompiledGraph.deserialize(lir, "t"), []),
        "path": lambda: native_compiler.compile_from_path(str(dfg_file)),
    }
    texts = {name: failure_text(road) for name, road in roads.items()}
    assert texts == dict.fromkeys(roads, message)


@pytest.mark.parametrize(
    "fault, lir_in_the_way, message",
    [
        ("compile=echo", False, "unexpected IR"),  # the DFG comes back from the first step
        ("compile=code:8", False, "fail to compile: Out of SRAM"),
        (None, True, "fail to dump out a lir into {dump}/t.lir: Is a directory (os error 21)"),
    ],
)
def test_a_failure_of_the_two_step_run_reads_the_same_on_both_roads(
    fault, lir_in_the_way, message, dfg_file, tmp_path, standin_bridge, monkeypatch
):
    if fault:
        monkeypatch.setenv("NORVANE_STANDIN_BRIDGE_FAULT", fault)
    dumps = {"graph module": tmp_path / "g", "path": tmp_path / "p"}
    for dump in dumps.values():
        dump.mkdir()
        if lir_in_the_way:
            (dump / "t.lir").mkdir()
    roads = {
        "graph module": lambda: native_compiler.compile(
            relu, [torch.randn(2, 3)], dump_path=str(dumps["graph module"]), dump_tag="t"
        ),
        "path": lambda: native_compiler.compile_from_path(str(dfg_file), dump_path=str(dumps["path"]), dump_tag="t"),
    }
    for name, road in roads.items():
        assert failure_text(road) == message.format(dump=dumps[name]), name
