"""native_compiler.compile up to the "fx" target: argument conversion, the
target and dump checks, the option YAML, the model preparation through the
maker's packages (stand-ins from tools/standins/python) and the cache key."""

import copy
import math
import os
import random
import subprocess
import sys

import numpy
import pytest
import torch
import yaml
from torch.fx.experimental.proxy_tensor import make_fx

import _npu_testing
import native_compiler
import norvane_torch_ext
from norvane_llm.parallelize import hash as standin_hash

PANIC = _npu_testing.panic_type()

STANDINS = os.path.dirname(os.path.dirname(norvane_torch_ext.__file__))


def add_one(x):
    return x + 1


@pytest.fixture
def gm():
    return make_fx(add_one)(torch.zeros(2))


@pytest.fixture(autouse=True)
def fresh_standins():
    norvane_torch_ext.calls.clear()
    standin_hash.calls.clear()
    standin_hash.mode = "text"
    yield
    standin_hash.mode = "text"


def skipped(gm, input_args=(), **kwargs):
    """compile with both skips, so the model is taken as it is."""
    return native_compiler.compile(gm, input_args, skip_trace=True, skip_preprocess=True, **kwargs)


class Text(str):
    pass


class Mapping(dict):
    pass


# --- arguments ----------------------------------------------------------------

CONVERSION_FAILURES = [
    ({"input_args": 5}, TypeError, "argument 'input_args': 'int' object cannot be converted to 'Sequence'"),
    ({"input_args": torch.zeros(2)}, TypeError, "argument 'input_args': 'Tensor' object cannot be converted to 'Sequence'"),
    ({"target_npu": 1}, TypeError, "argument 'target_npu': 'int' object cannot be converted to 'PyString'"),
    ({"input_kwargs": []}, TypeError, "argument 'input_kwargs': 'list' object cannot be converted to 'PyDict'"),
    ({"config": ()}, TypeError, "argument 'config': 'tuple' object cannot be converted to 'PyDict'"),
    ({"verbose": 1}, TypeError, "argument 'verbose': 'int' object cannot be converted to 'PyBool'"),
    ({"dump_lir": None}, TypeError, "argument 'dump_lir': 'NoneType' object cannot be converted to 'PyBool'"),
    (
        {"experimental_lower_only_einsum_by_dpe": "1"},
        TypeError,
        "argument 'experimental_lower_only_einsum_by_dpe': 'str' object cannot be interpreted as an integer",
    ),
    ({"experimental_lower_only_einsum_by_dpe": 2**64}, OverflowError, "int too big to convert"),
    ({"experimental_lower_only_einsum_by_dpe": -1}, OverflowError, "can't convert negative int to unsigned"),
    ({"dump_tag": b"t"}, TypeError, "argument 'dump_tag': 'bytes' object cannot be converted to 'PyString'"),
    ({"extra_args_for_hash": [1]}, TypeError, "argument 'extra_args_for_hash': 'list' object cannot be converted to 'PyDict'"),
    # The first failure in parameter order wins.
    ({"input_args": 5, "verbose": 1}, TypeError, "argument 'input_args': 'int' object cannot be converted to 'Sequence'"),
    ({"dump_path": 1, "verbose": 1, "target_ir": "bad"}, TypeError, "argument 'verbose': 'int' object cannot be converted to 'PyBool'"),
    ({"cache_id": 2, "target_ir": "bad"}, TypeError, "argument 'cache_id': 'int' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("given, exception, message", CONVERSION_FAILURES)
def test_argument_conversion_failures(gm, given, exception, message):
    given = dict(given)
    input_args = given.pop("input_args", [])
    with pytest.raises(exception) as info:
        native_compiler.compile(gm, input_args, **given)
    assert type(info.value) is exception
    assert str(info.value) == message
    assert not standin_hash.calls and not norvane_torch_ext.calls


@pytest.mark.parametrize("name", ["target_npu", "target_ir", "dump_tag", "cache_dir"])
def test_a_text_with_a_lone_surrogate_raises_the_interpreters_error(gm, name):
    with pytest.raises(UnicodeEncodeError):
        skipped(gm, **{name: "\udc80"})


def test_numpy_booleans_str_and_dict_subclasses_are_accepted(gm):
    input_kwargs = Mapping()
    result = native_compiler.compile(
        gm,
        "a str is a sequence",
        Text("npu"),
        input_kwargs=input_kwargs,
        target_ir=Text("FX"),
        config=Mapping(a=1),
        skip_trace=numpy.True_,
        skip_preprocess=numpy.bool_(True),
        verbose=numpy.False_,
        dump_tag=Text("t"),
    )
    assert result is gm


def test_unknown_keywords_reach_trace_module():
    x = torch.ones(3)
    native_compiler.compile(add_one, [x], target_ir="fx", anything=1, other="two")
    (call,) = norvane_torch_ext.calls
    assert call.name == "trace_module"
    assert call.kwargs == {"anything": 1, "other": "two"}


# --- target and dump options -------------------------------------------------


@pytest.mark.parametrize("target", ["EDF", "Dfg+EDF", "lir", "dfg"])
def test_accepted_targets_go_on_to_the_cache_key(gm, target):
    standin_hash.mode = "raise"
    with pytest.raises(RuntimeError) as info:
        skipped(gm, target_ir=target)
    assert info.value is standin_hash.error
    assert standin_hash.calls[-1][0][4] == target.lower()


@pytest.mark.parametrize("target, message", [(" edf", "invalid target_ir:  edf"), ("ÉDF", "invalid target_ir: édf"), ("fx ", "invalid target_ir: fx ")])
def test_refused_targets_are_reported_lower_cased(gm, tmp_path, target, message):
    dump = tmp_path / "dump"
    with pytest.raises(ValueError) as info:
        skipped(gm, target_ir=target, dump_path=str(dump), dump_tag="t", config={"a": 1})
    assert str(info.value) == message
    assert not dump.exists()


def test_dump_path_without_tag_fails_before_any_directory(gm, tmp_path):
    dump = tmp_path / "a" / "b"
    for config in (None, {"a": 1}):
        with pytest.raises(RuntimeError) as info:
            skipped(gm, target_ir="fx", dump_path=str(dump), config=config)
        assert type(info.value) is RuntimeError
        assert str(info.value) == "both dump_prefix and dump_path must be set together."
    assert not (tmp_path / "a").exists()


def test_a_tag_without_dump_path_writes_nothing(gm, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert skipped(gm, target_ir="fx", dump_tag="t", config={"a": 1}) is gm
    assert os.listdir(tmp_path) == []


def test_the_dump_directory_is_made_with_its_parents(gm, tmp_path):
    dump = tmp_path / "a" / "b" / "c"
    assert skipped(gm, target_ir="fx", dump_path=str(dump) + "/", dump_tag="t") is gm
    assert dump.is_dir() and os.listdir(dump) == []  # no config, no file
    assert skipped(gm, target_ir="fx", dump_path=str(dump), dump_tag="t") is gm  # it exists: fine


@pytest.mark.parametrize(
    "make, exception",
    [
        (lambda root: root / "file", FileExistsError),
        (lambda root: root / "file" / "below", NotADirectoryError),
    ],
)
def test_a_dump_path_through_a_file_raises_the_os_error(gm, tmp_path, make, exception):
    (tmp_path / "file").write_text("")
    with pytest.raises(exception):
        skipped(gm, target_ir="fx", dump_path=str(make(tmp_path)), dump_tag="t")
    assert (tmp_path / "file").read_text() == ""


@pytest.mark.parametrize("path_suffix, tag", [("\0x", "t"), ("", "t\0x")])
def test_a_nul_in_dump_path_or_tag_is_refused(gm, tmp_path, path_suffix, tag):
    dump = tmp_path / "dump"
    with pytest.raises(ValueError) as info:
        skipped(gm, target_ir="fx", dump_path=str(dump) + path_suffix, dump_tag=tag, config={"a": 1})
    assert str(info.value) == "embedded null byte"
    assert os.listdir(tmp_path) == []


def test_an_empty_config_dumps_an_empty_mapping(gm, tmp_path):
    assert skipped(gm, target_ir="fx", dump_path=str(tmp_path), dump_tag="t", config={}) is gm
    text = (tmp_path / "t.config.yaml").read_text()
    assert text == "{}\n"
    assert yaml.safe_load(text) == {}


def test_the_config_dump_reads_back_equal_with_tuples_and_bytes(gm, tmp_path):
    config = {
        "num_pe": 4,
        "shape": (1, 2, 3),
        "blob": b"\x00\xffbytes",
        "nested": [{"inner": (True, None, 1.5)}, "12", "x: y", ""],
        "unknown_key": {"deep": {"er": "text\nwith a line break"}},
        (1, 2): "a tuple as a key",
        "k" * 1100: ["a key longer than readers take as an implicit key"],
    }
    skipped(gm, target_ir="fx", dump_path=str(tmp_path), dump_tag="t", config=config)
    assert yaml.full_load((tmp_path / "t.config.yaml").read_text()) == config


# --- option values keep their values ---------------------------------------------

# Texts a YAML reader may take for something other than text: the boolean
# and null words of YAML 1.1 (in their three cases) and of YAML 1.2, and
# numbers in every notation either knows.
YAML_WORDS = [
    form
    for word in ["yes", "no", "on", "off", "y", "n", "true", "false", "null", "~"]
    for form in dict.fromkeys([word, word.capitalize(), word.upper()])
]
NUMBER_TEXTS = [
    "0", "-0", "+1", "007", "0o17", "0x1F", "-0x1f", "0b101", "1_000", "1e3", "1E-3", "1.5e+3", ".5", "1.", "-.inf",
    ".Inf", ".NaN", "1:30", "-190:20:30.15", "2001-12-14", "2001-12-14 21:59:43.10 -5", "0.", "12e", "1__0",
    "123456789012345678901234567890",
]
NUMBERS = [0, -1, 7, 2**63, 2**64, -(2**63) - 1, 10**30, 0.5, -0.0, 1e20, 1e-5, 1.5e300, 1e16, 2.5e-300,
           float("inf"), float("-inf")]
# Pieces of generated texts: blanks and line breaks, NUL-free control
# characters, YAML's indicators and quotes, and words of the lists above.
PIECES = [" ", "  ", "\n", "\n\n", "\t", "\r", "\r\n", "a", "b c", "é", "\u2028", "\u2029", "\ufeff", "'", '"',
          "\\", ":", ": ", "#", " #", "-", "- ", "? ", "[", "{", ",", "&", "*", "!", "|", ">", "%", "@", "`"]
PIECES += [chr(c) for c in [*range(1, 32), 0x7F, *range(0x80, 0xA0)]] + YAML_WORDS + NUMBER_TEXTS


def generated_text(rng):
    return "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 6)))


def generated_config(rng, size):
    config = {}
    for _ in range(size):
        key = rng.choice([generated_text, lambda r: r.choice(NUMBERS), lambda r: r.choice([True, False, None])])(rng)
        value = rng.choice(
            [generated_text, lambda r: r.choice(NUMBERS + [True, False, None]), lambda r: [generated_text(r)]]
        )(rng)
        config[key] = value
    return config


def dumped(gm, tmp_path, config):
    skipped(gm, target_ir="fx", dump_path=str(tmp_path), dump_tag="t", config=config)
    return (tmp_path / "t.config.yaml").read_bytes().decode()


def test_every_string_number_bool_and_none_reads_back_equal(gm, tmp_path):
    table = {
        **{word: word for word in YAML_WORDS + NUMBER_TEXTS},
        **{f"n{i}": number for i, number in enumerate(NUMBERS)},
        "t": True, "f": False, None: None, True: "key true", 1.5: "key 1.5", -3: "key -3",
        "s": "x\n\n\n", "e": "\n\n", "lead": "  two blanks", "trail": "two blanks  ", "nl": "\nx\n",
        "tab": "\tx\t", "crlf": "a\r\nb", "k" * 1024: "a key as long as readers take", "k" * 1025: "longer",
        " " + "k" * 1100 + "\n": "a long key with a blank and a line break",
    }
    assert yaml.full_load(dumped(gm, tmp_path, table)) == table
    rng = random.Random(5)
    for _ in range(40):
        config = generated_config(rng, 25)
        text = dumped(gm, tmp_path, config)
        assert yaml.full_load(text) == config, text
    # NaN is not equal to itself.
    assert math.isnan(yaml.full_load(dumped(gm, tmp_path, {"nan": float("nan")}))["nan"])


def test_the_config_file_is_replaced_and_an_absolute_tag_replaces_the_directory(gm, tmp_path):
    dump, elsewhere = tmp_path / "dump", tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "t.config.yaml").write_text("old content that is longer than the new one\n")
    skipped(gm, target_ir="fx", dump_path=str(dump), dump_tag=str(elsewhere / "t"), config={"a": 1})
    assert (elsewhere / "t.config.yaml").read_text() == "a: 1\n"
    assert dump.is_dir() and os.listdir(dump) == []


def test_a_config_file_that_cannot_be_written(gm, tmp_path):
    with pytest.raises(RuntimeError) as info:
        skipped(gm, target_ir="fx", dump_path=str(tmp_path), dump_tag="missing/t", config={"a": 1})
    assert str(info.value) == "fail to write a config file: No such file or directory (os error 2)"


def test_a_value_yaml_cannot_represent_raises_its_error_and_the_directory_stays(gm, tmp_path):
    dump = tmp_path / "dump"
    with pytest.raises(TypeError) as info:
        skipped(gm, target_ir="fx", dump_path=str(dump), dump_tag="t", config={"g": (i for i in range(2))})
    assert str(info.value) == "cannot pickle 'generator' object"
    assert dump.is_dir() and os.listdir(dump) == []


def test_yaml_text_the_reader_refuses_is_a_value_error(gm):
    deep = []
    for _ in range(200):
        deep = [deep]
    with pytest.raises(ValueError) as info:
        skipped(gm, target_ir="fx", config={"a": deep})
    assert str(info.value) == "fail to convert config: recursion limit exceeded"
    # Shared objects are written once with aliases; read back, they multiply.
    shared = list(range(10))
    for _ in range(9):
        shared = [shared] * 10
    with pytest.raises(ValueError) as info:
        skipped(gm, target_ir="fx", config={"a": shared})
    assert str(info.value) == "fail to convert config: repetition limit exceeded"


# --- model preparation -------------------------------------------------------


def test_trace_module_gets_the_model_its_inputs_and_the_keywords():
    x = torch.ones(2)
    input_args, input_kwargs = [x], {}
    result = native_compiler.compile(add_one, input_args, input_kwargs=input_kwargs, target_ir="fx", level=3)
    (call,) = norvane_torch_ext.calls
    assert call.name == "trace_module" and call.kwargs == {"level": 3}
    assert call.args[0] is add_one and call.args[1] is input_args and call.args[2] is input_kwargs
    assert result is call.result


def test_a_missing_input_kwargs_is_a_new_empty_dict():
    native_compiler.compile(add_one, [torch.ones(2)], target_ir="fx")
    (call,) = norvane_torch_ext.calls
    assert type(call.args[2]) is dict and call.args[2] == {}


def test_preprocess_without_input_kwargs():
    input_args = (torch.ones(2),)
    result = native_compiler.compile(add_one, input_args, input_kwargs={"unused": 1}, target_ir="fx", skip_trace=True, mode="x")
    (call,) = norvane_torch_ext.calls
    assert call.name == "preprocess" and call.kwargs == {"mode": "x"}
    assert len(call.args) == 2 and call.args[0] is add_one and call.args[1] is input_args
    assert result is call.result


def test_skip_preprocess_alone_fails_before_any_python_function(tmp_path):
    with pytest.raises(ValueError) as info:
        native_compiler.compile(add_one, [], target_ir="edf", skip_preprocess=True)
    assert str(info.value) == "skip_preprocess requires skip_trace"
    assert not norvane_torch_ext.calls and not standin_hash.calls


@pytest.mark.parametrize("model", [add_one, bytearray(b"\x00"), object()])
def test_both_skips_need_a_graph_module(model, capfd):
    with pytest.raises(PANIC) as info:
        skipped(model, target_ir="fx")
    assert "torch.fx.GraphModule" in str(info.value)
    assert "torch.fx.GraphModule" in capfd.readouterr().err


def test_bytes_that_hold_no_ir_raise_the_decoders_message():
    with pytest.raises(ValueError) as info:
        native_compiler.compile(b"\x00", [], target_ir="edf")
    assert str(info.value) == "io error: unexpected end of file"


def test_exceptions_of_the_preparation_pass_unchanged():
    error = KeyError("from the model")

    def broken(x):
        raise error

    with pytest.raises(KeyError) as info:
        native_compiler.compile(broken, [torch.ones(1)], target_ir="fx")
    assert info.value is error


def test_fx_returns_the_graph_module_printed_once_with_no_key(gm, capsys):
    result = skipped(gm, target_ir="fx", print_fx_graph=True)
    assert result is gm
    out = capsys.readouterr().out
    assert out.count("def forward") == 1
    assert not standin_hash.calls


# --- the cache key -----------------------------------------------------------


def test_hash_compilation_gets_its_nine_arguments(gm):
    input_args, input_kwargs, config, extra = [], {"k": 1}, {"a": 1}, {"e": 2}
    standin_hash.mode = "raise"
    with pytest.raises(RuntimeError) as info:
        skipped(
            gm,
            input_args,
            input_kwargs=input_kwargs,
            target_ir="EDF",
            config=config,
            experimental_lower_only_einsum_by_dpe=numpy.uint8(3),
            extra_args_for_hash=extra,
            only_cpu_tasks=numpy.True_,
            not_for_the_hash=1,
        )
    assert info.value is standin_hash.error
    ((args, kwargs),) = standin_hash.calls
    assert kwargs == {} and len(args) == 9
    assert args[0] is gm and args[1] is input_args and args[2] is input_kwargs
    assert type(args[3]) is str and args[3] == "sarovind"
    assert type(args[4]) is str and args[4] == "edf"
    assert args[5] is config
    assert type(args[6]) is int and args[6] == 3
    assert args[7] is extra
    assert args[8] is True


def test_hash_compilation_defaults(gm):
    standin_hash.mode = "raise"
    with pytest.raises(RuntimeError):
        native_compiler.compile(gm, Text("ab"), Text("npu"), skip_trace=True, skip_preprocess=True)
    ((args, _),) = standin_hash.calls
    assert type(args[2]) is dict and args[2] == {}
    assert type(args[3]) is str and args[3] == "npu"
    assert args[4] == "edf" and args[5] is None and args[6] is None and args[7] is None and args[8] is False


def test_a_key_that_is_no_str(gm):
    standin_hash.mode = "number"
    with pytest.raises(TypeError) as info:
        skipped(gm)
    assert str(info.value) == "'int' object cannot be converted to 'PyString'"


def test_the_hash_functions_exception_passes_as_the_same_object(gm):
    standin_hash.mode = "raise"
    with pytest.raises(RuntimeError) as info:
        skipped(gm, target_ir="dfg")
    assert info.value is standin_hash.error


def test_the_standin_key_follows_the_weights_not_the_trace():
    # The cache key of the stand-in comes from content: every trace of one
    # model gets one key, and each change of a weight's bytes, of its dtype or
    # of an input another; the memory layout of equal values does not count.
    torch.manual_seed(0)
    model = torch.nn.Linear(4, 3)
    x = torch.randn(2, 4)

    def changed(change):
        m = copy.deepcopy(model)
        with torch.no_grad():
            change(m)
        return m

    def transposed_layout(m):
        m.weight = torch.nn.Parameter(m.weight.t().contiguous().t())

    cases = [
        ("traced again", model, [x], True),
        ("in another layout", changed(transposed_layout), [x], True),
        ("one weight changed", changed(lambda m: m.weight[2, 3].add_(1e-6)), [x], False),
        ("signs flipped", changed(lambda m: m.bias.neg_()), [x], False),
        ("bfloat16", changed(lambda m: m.to(torch.bfloat16)), [x.to(torch.bfloat16)], False),
        ("another input", model, [x + 1], False),
    ]

    def key(m, inputs):
        gm = norvane_torch_ext.trace_module(m, inputs, {})
        return standin_hash.hash_compilation(gm, inputs, {}, "sarovind", "edf", None, None, None, False)

    first = key(model, [x])
    keys = {what: key(m, inputs) for what, m, inputs, _ in cases}
    assert {what: keys[what] == first for what, *_ in cases} == {what: same for what, _, _, same in cases}
    different = [keys[what] for what, _, _, same in cases if not same]
    assert len(set(different)) == len(different)


# --- the cached handles, in fresh interpreters --------------------------------


def test_the_graph_module_class_stored_first_stays_in_use(gm, monkeypatch):
    skipped(gm, target_ir="fx")  # the handle is stored
    monkeypatch.setattr(torch.fx, "GraphModule", object)
    with pytest.raises(PANIC):
        skipped(object(), target_ir="fx")
    assert skipped(gm, target_ir="fx") is gm


def run_python(code, with_standins):
    paths = [os.path.dirname(native_compiler.__file__)] + ([STANDINS] if with_standins else [])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths), NPU_STANDINS=STANDINS)
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_importing_the_module_imports_no_host_package():
    out = run_python(
        "import sys, native_compiler\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('yaml', 'torch', 'numpy', 'norvane_torch_ext', 'norvane_llm')))\n",
        with_standins=True,
    )
    assert out == "[]\n"


def test_a_missing_package_fails_until_it_is_on_the_path():
    out = run_python(
        "import os, sys, torch, native_compiler\n"
        "def f(x):\n"
        "    return x * 2\n"
        "try:\n"
        "    native_compiler.compile(f, [torch.ones(1)], target_ir='fx')\n"
        "except ModuleNotFoundError as e:\n"
        "    print('missing', e.name)\n"
        "sys.path.insert(0, os.environ['NPU_STANDINS'])\n"
        "print(type(native_compiler.compile(f, [torch.ones(1)], target_ir='fx')).__mro__[1].__name__)\n",
        with_standins=False,
    )
    assert out == "missing norvane_torch_ext\nGraphModule\n"


def test_dump_all_gets_a_one_element_list_and_its_result_is_read_as_str(tmp_path):
    out = run_python(
        "import sys, types, native_compiler\n"
        "fake = types.ModuleType('yaml')\n"
        "seen = []\n"
        "class NotAStr:\n"
        "    def __str__(self):\n"
        "        return 'b: !!binary aGk=\\n'\n"
        "def dump_all(*args, **kwargs):\n"
        "    seen.append((args, kwargs))\n"
        "    return NotAStr()\n"
        "fake.dump = fake.safe_load = None\n"
        "fake.dump_all = dump_all\n"
        "sys.modules['yaml'] = fake\n"
        "config = {'a': 1}\n"
        "try:\n"
        f"    native_compiler.compile(b'', [], config=config, dump_path={str(tmp_path)!r}, dump_tag='t')\n"
        "except BaseException as e:\n"
        "    assert type(e).__name__ == 'ValueError', e\n"
        "((args, kwargs),) = seen\n"
        "print(kwargs, type(args[0]).__name__, len(args[0]), args[0][0] is config)\n",
        with_standins=True,
    )
    assert out == "{} list 1 True\n"
    assert (tmp_path / "t.config.yaml").read_text() == 'b: !!binary "aGk="\n'


def test_a_yaml_without_safe_load_fails_every_time():
    out = run_python(
        "import sys, types, native_compiler\n"
        "fake = types.ModuleType('yaml')\n"
        "fake.dump = fake.dump_all = lambda *a, **k: '{}'\n"
        "sys.modules['yaml'] = fake\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        native_compiler.compile(1, [], target_ir='fx', config={}, skip_trace=True, skip_preprocess=True)\n"
        "    except AttributeError as e:\n"
        "        print(type(e).__name__, e.name)\n",
        with_standins=True,
    )
    assert out == "AttributeError safe_load\nAttributeError safe_load\n"
