"""The functions and the class shell of native_compiler, and the version
functions against the stand-in bridge."""

import errno
import inspect
import json
import os
import signal
import stat
import subprocess
import sys
import types

import pytest

import _npu_testing
import native_compiler

STANDIN_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(native_compiler.__file__))), "standins", "bridge")
PANIC = _npu_testing.panic_type()

SIGNATURES = {
    "full_version": "()",
    "compiler_version": "()",
    "compiler_git_short_hash": "()",
    "compile": (
        "(model, input_args, target_npu='sarovind', *, input_kwargs=None, target_ir='edf', config=None, "
        "verbose=False, enable_cache=False, ignore_compile_error=False, skip_trace=False, skip_preprocess=False, "
        "print_fx_graph=False, only_cpu_tasks=False, experimental_lower_only_einsum_by_dpe=None, dump_tag=None, "
        "dump_path=None, dump_lir=True, cache_dir=None, cache_id=None, extra_args_for_hash=None, **kwargs)"
    ),
    "compile_from_path": (
        "(model_path, target_npu='sarovind', *, target_ir='edf', config=None, verbose=False, enable_cache=False, "
        "only_cpu_tasks=False, experimental_lower_only_einsum_by_dpe=None, dump_tag=None, dump_path=None, "
        "dump_lir=True, **kwargs)"
    ),
    "check_norvane_ir": "(model, ir_kind)",
    "create_llm_compiler_config": "(pretrained_id, num_pe, batch_size, attention_size, input_ids_size, block)",
    "create_vision_compiler_config": "()",
    "create_default_compiler_config": "()",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_is_the_only_documentation(name):
    f = getattr(native_compiler, name)
    assert isinstance(f, types.BuiltinFunctionType)
    assert f.__name__ == name
    assert f.__doc__ is None
    assert str(inspect.signature(f)) == SIGNATURES[name]
    # The text itself writes its defaults in double quotes.
    text = SIGNATURES[name].replace("'", '"')
    assert _npu_testing.raw_doc(f) == f"{name}{text}\n--\n\n"


def test_compile_from_path_parameter_kinds():
    params = inspect.signature(native_compiler.compile_from_path).parameters
    kinds = [p.kind for p in params.values()]
    P = inspect.Parameter
    assert kinds[:2] == [P.POSITIONAL_OR_KEYWORD] * 2
    assert kinds[2:-1] == [P.KEYWORD_ONLY] * (len(kinds) - 3)
    assert kinds[-1] == P.VAR_KEYWORD
    assert params["target_npu"].default == "sarovind"


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("create_llm_compiler_config", (1, 2, 3, 4, 5, 6), {}),
        ("create_vision_compiler_config", (), {}),
        ("create_default_compiler_config", (), {}),
    ],
)
def test_members_not_built_yet_abort_after_matching_their_arguments(name, args, kwargs):
    with pytest.raises(PANIC) as info:
        getattr(native_compiler, name)(*args, **kwargs)
    assert str(info.value) == f"not implemented: {name} is not available yet"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: native_compiler.compile(1), "compile() missing 1 required positional argument: 'input_args'"),
        (lambda: native_compiler.compile(1, 2, "n", 4), "compile() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: native_compiler.check_norvane_ir(b"", "lir", kind=1), "check_norvane_ir() got an unexpected keyword argument 'kind'"),
        (lambda: native_compiler.check_norvane_ir(b""), "check_norvane_ir() missing 1 required positional argument: 'ir_kind'"),
        (lambda: native_compiler.create_vision_compiler_config(1), "create_vision_compiler_config() takes 0 positional arguments but 1 was given"),
    ],
)
def test_argument_matching_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# --- CompiledGraph -------------------------------------------------------------

CompiledGraph = native_compiler.CompiledGraph
METHODS = [
    ("is_edf", "($self)"),
    ("task_num", "($self)"),
    ("npu_task_num", "($self)"),
    ("cpu_task_num", "($self)"),
    ("serialize", "($self)"),
    ("deserialize", "(bytes, tag)"),
    ("encapsulate", "($self)"),
]


def test_class_shell():
    assert repr(CompiledGraph) == "<class 'CompiledGraph'>"
    assert CompiledGraph.__name__ == CompiledGraph.__qualname__ == "CompiledGraph"
    assert CompiledGraph.__doc__ is None
    assert CompiledGraph.__bases__ == (object,)
    with pytest.raises(TypeError) as info:
        CompiledGraph()
    assert str(info.value) == "No constructor defined for CompiledGraph"
    with pytest.raises(TypeError):

        class Sub(CompiledGraph):
            pass

    assert "__dict__" not in vars(CompiledGraph) and "__weakref__" not in vars(CompiledGraph)


def test_the_class_draws_no_warning_at_import():
    code = "import native_compiler; print(repr(native_compiler.CompiledGraph))"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(native_compiler.__file__), os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-W", "error", "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "<class 'CompiledGraph'>\n"


def test_methods_in_order_with_their_signatures():
    own = [n for n in vars(CompiledGraph) if not (n.startswith("__") and n.endswith("__"))]
    assert own == [name for name, _ in METHODS]
    for name, text in METHODS:
        method = getattr(CompiledGraph, name)
        assert method.__text_signature__ == text, name
        assert method.__doc__ is None, name
    assert isinstance(vars(CompiledGraph)["deserialize"], staticmethod)


@pytest.mark.parametrize(
    "args, message",
    [
        ((bytearray(b"x"), 1), "argument 'bytes': 'bytearray' object cannot be converted to 'PyBytes'"),
        ((memoryview(b"x"), None), "argument 'bytes': 'memoryview' object cannot be converted to 'PyBytes'"),
        ((b"x", None), "argument 'tag': 'NoneType' object cannot be converted to 'PyString'"),
        ((b"x", b"t"), "argument 'tag': 'bytes' object cannot be converted to 'PyString'"),
    ],
)
def test_deserialize_checks_bytes_then_tag(args, message):
    with pytest.raises(TypeError) as info:
        CompiledGraph.deserialize(*args)
    assert str(info.value) == message


def test_deserialize_takes_subclasses_of_bytes_and_str():
    class Text(str):
        pass

    class Data(bytes):
        pass

    with pytest.raises(RuntimeError) as info:
        CompiledGraph.deserialize(Data(b""), tag=Text("t"))
    assert str(info.value) == "fail to deserialize: io error: unexpected end of file"


# --- the version functions ------------------------------------------------------


@pytest.fixture
def bridge(monkeypatch, tmp_path):
    """The stand-in bridge first on PATH, logging its runs; returns a function
    that reads the runs logged so far."""
    log = tmp_path / "runs.jsonl"
    monkeypatch.setenv("PATH", os.pathsep.join([STANDIN_DIR, os.environ.get("PATH", "")]))
    monkeypatch.setenv("NORVANE_STANDIN_BRIDGE_LOG", str(log))
    monkeypatch.delenv("NORVANE_STANDIN_BRIDGE_FAULT", raising=False)

    def runs():
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    return runs


def assert_gone(pid):
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_version_functions_ask_the_bridge_each_call(bridge):
    assert native_compiler.compiler_version() == "0.0.0-standin"
    assert native_compiler.compiler_git_short_hash() == "5tand1n00"
    assert native_compiler.compiler_version() == "0.0.0-standin"
    runs = bridge()
    assert len(runs) == 3
    assert len({run["pid"] for run in runs}) == 3
    for run in runs:
        assert run["request"] == "00000000000000020a00"
        assert run["env"]["CLICOLOR_FORCE"] == "1"
        assert_gone(run["pid"])


@pytest.mark.parametrize(
    "fault, message",
    [
        ("exit1", "Failed to decode the compiler response"),
        ("segv", "Failed to decode the compiler response"),
        ("garbage", "Failed to decode the compiler response"),
        ("crash", "failed to fill whole buffer"),
    ],
)
def test_bridge_errors_raise_runtime_error_with_the_display_text_alone(bridge, monkeypatch, fault, message):
    monkeypatch.setenv("NORVANE_STANDIN_BRIDGE_FAULT", f"version={fault}")
    for f in (native_compiler.compiler_version, native_compiler.compiler_git_short_hash):
        with pytest.raises(RuntimeError) as info:
            f()
        assert type(info.value) is RuntimeError
        assert str(info.value) == message
    for run in bridge():
        assert_gone(run["pid"])


def test_missing_or_not_executable_bridge(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RuntimeError) as info:
        native_compiler.compiler_version()
    assert type(info.value) is RuntimeError
    assert str(info.value) == "norvane-compiler not found"
    assert native_compiler.full_version() == native_compiler.__full_version__

    program = tmp_path / "norvane-compiler-bridge"
    program.write_text("#!/bin/sh\nexit 0\n")
    program.chmod(stat.S_IRUSR | stat.S_IWUSR)
    with pytest.raises(RuntimeError) as info:
        native_compiler.compiler_git_short_hash()
    assert type(info.value) is RuntimeError  # not PermissionError
    assert str(info.value) == f"Permission denied (os error {errno.EACCES})"


class Alarm(Exception):
    pass


def test_a_hung_bridge_gives_way_to_the_alarm_and_is_reaped(bridge, monkeypatch):
    monkeypatch.setenv("NORVANE_STANDIN_BRIDGE_FAULT", "version=hang")

    def ring(signum, frame):
        raise Alarm("ring")

    old = signal.signal(signal.SIGALRM, ring)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(Alarm):
            native_compiler.compiler_version()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    runs = bridge()
    assert len(runs) == 1
    assert_gone(runs[0]["pid"])
