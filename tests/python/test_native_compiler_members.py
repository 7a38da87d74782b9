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
import yaml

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


# --- the option presets ----------------------------------------------------------

DEFAULT_CONFIG_YAML = os.path.join(os.path.dirname(__file__), "..", "compiler_options", "default_config.yaml")
LLM_70B = "meta-llama/Llama-3.1-70B"


def option_defaults():
    with open(DEFAULT_CONFIG_YAML) as f:
        return yaml.safe_load(f)


@pytest.fixture
def sections(monkeypatch):
    monkeypatch.delenv("NUM_MEM_SECTIONS", raising=False)
    return lambda value: monkeypatch.setenv("NUM_MEM_SECTIONS", value)


@pytest.mark.parametrize(
    "make",
    [
        lambda: native_compiler.create_default_compiler_config(),
        lambda: native_compiler.create_vision_compiler_config(),
        lambda: native_compiler.create_llm_compiler_config(LLM_70B, 2, 1, 2048, 1, "mid"),
        lambda: native_compiler.create_llm_compiler_config(
            pretrained_id="", num_pe=8, batch_size=1, attention_size=8192, input_ids_size=8192, block="last"
        ),
    ],
)
def test_every_preset_is_a_text_of_all_options_in_order(sections, make):
    text = make()
    assert type(text) is str and text.startswith("---\n")
    options = yaml.safe_load(text)
    assert list(options) == list(option_defaults())
    assert options["instruction_mem_budget"] == 720896


def test_presets_differ_from_the_defaults_only_where_they_say(sections):
    defaults = option_defaults()
    changed = lambda text: {k: v for k, v in yaml.safe_load(text).items() if defaults[k] != v}
    assert changed(native_compiler.create_default_compiler_config()) == {
        "allow_external_operators_in_lir": False,
        "instruction_mem_budget": 720896,
    }
    assert changed(native_compiler.create_vision_compiler_config()) == {
        "tactic_hint": "ForVisionModel",
        "allow_external_operators_in_lir": False,
        "instruction_mem_budget": 720896,
    }
    assert changed(native_compiler.create_llm_compiler_config(LLM_70B, 2, 1, 2048, 1, "first")) == {
        "tactic_hint": "ForLlmModelDecode",
        "propagate_sparse_axis_from_op": "Gather",
        "padding_policy": {"Small": 1.1},
        "local_population_threshold": 0,
        "populate_dma_optimized_einsum_tactics": False,
        "allow_hp_lowering": True,
        "split_outermost": True,
        "dma_throughput_per_pe": 163,
        "instruction_mem_budget": 720896,
    }


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((LLM_70B, 4, 1, 8, 8, "First"), RuntimeError, "unexpected block: First"),
        (("any/other", 4, 1, 8, 8, "all-merged"), RuntimeError, "unexpected block: all-merged"),
        ((1, 4, 1, 8, 8, "first"), TypeError, "argument 'pretrained_id': 'int' object cannot be converted to 'PyString'"),
        ((LLM_70B, 4, 1, 8, 8, 1), TypeError, "argument 'block': 'int' object cannot be converted to 'PyString'"),
        ((LLM_70B, "4", 1, 8, 8, "first"), TypeError, "argument 'num_pe': 'str' object cannot be interpreted as an integer"),
        ((LLM_70B, 4, 1.0, 8, 8, "first"), TypeError, "argument 'batch_size': 'float' object cannot be interpreted as an integer"),
        ((LLM_70B, 4, 1, None, 8, "first"), TypeError, "argument 'attention_size': 'NoneType' object cannot be interpreted as an integer"),
        ((LLM_70B, 4, 1, 8, -1, "first"), OverflowError, None),
        ((LLM_70B, 2**64, 1, 8, 8, "first"), OverflowError, None),
        # Every argument is converted before the block is checked.
        ((LLM_70B, 4, 1, 8, -1, "First"), OverflowError, None),
    ],
)
def test_llm_preset_argument_errors(sections, args, error, message):
    with pytest.raises(error) as info:
        native_compiler.create_llm_compiler_config(*args)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_llm_preset_takes_index_objects(sections):
    text = native_compiler.create_llm_compiler_config(LLM_70B, Index(2), True, Index(2048), 1, "mid")
    assert yaml.safe_load(text)["tactic_hint"] == "ForLlmModelDecode"


@pytest.mark.parametrize(
    "value, outcome",
    [("0", "attempt to divide by zero"), ("3", "memory section size 480597 must be aligned to 0x1000"), ("2", None)],
)
def test_num_mem_sections_reaches_every_preset(sections, value, outcome):
    sections(value)
    makers = [
        native_compiler.create_default_compiler_config,
        native_compiler.create_vision_compiler_config,
        lambda: native_compiler.create_llm_compiler_config(LLM_70B, 4, 1, 8, 8, "first"),
    ]
    for make in makers:
        if outcome is None:
            assert yaml.safe_load(make())["instruction_mem_budget"] == 720896
        else:
            with pytest.raises(PANIC) as info:
                make()
            assert str(info.value) == outcome


def test_compile_takes_a_preset_as_its_options(standin_bridge, sections, tmp_path):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "road"))
    from models import road_model

    model, x = road_model("cnn")
    config = yaml.safe_load(native_compiler.create_default_compiler_config())
    native_compiler.compile(model, [x], target_ir="lir", config=config, dump_path=str(tmp_path), dump_tag="t")
    dumped = yaml.safe_load((tmp_path / "t.config.yaml").read_text())
    # The options travel as the caller's dict, which yaml.dump_all writes with its keys sorted.
    assert dumped == config
    assert set(dumped) == set(option_defaults())
    (request,) = standin_bridge.compiles()
    assert yaml.safe_load(request.fields["config_yaml"]) == config


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: native_compiler.compile(1), "compile() missing 1 required positional argument: 'input_args'"),
        (lambda: native_compiler.compile(1, 2, "n", 4), "compile() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: native_compiler.check_norvane_ir(b"", "lir", kind=1), "check_norvane_ir() got an unexpected keyword argument 'kind'"),
        (lambda: native_compiler.check_norvane_ir(b""), "check_norvane_ir() missing 1 required positional argument: 'ir_kind'"),
        (lambda: native_compiler.create_vision_compiler_config(1), "create_vision_compiler_config() takes 0 positional arguments but 1 was given"),
        (
            lambda: native_compiler.create_llm_compiler_config("m", 1, 1, 1, 1),
            "create_llm_compiler_config() missing 1 required positional argument: 'block'",
        ),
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
