"""The shells of the modules native_compiler and torch_gm_rs."""

import inspect
import os
import re
import subprocess
import sys
import textwrap
import types

import pytest

import _npu_testing
import native_compiler
import torch_gm_rs

MEMBERS = [
    "__version__",
    "__git_short_hash__",
    "__build_timestamp__",
    "__full_version__",
    "__ir_version__",
    "__ir_git_short_hash__",
    "__ir_build_timestamp__",
    "full_version",
    "compiler_version",
    "compiler_git_short_hash",
    "compile",
    "compile_from_path",
    "check_norvane_ir",
    "create_llm_compiler_config",
    "create_vision_compiler_config",
    "create_default_compiler_config",
    "CompiledGraph",
]
# What the interpreter itself puts into an extension module's namespace.
INTERPRETER_ENTRIES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

TIMESTAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
HASH = r"[0-9a-f]{9}"


def test_members_follow_all_in_the_order_they_are_added():
    names = list(vars(native_compiler))
    assert [n for n in names if n not in INTERPRETER_ENTRIES] == ["__all__", *MEMBERS]
    assert names.index("__spec__") < names.index("__all__")
    assert native_compiler.__all__ == MEMBERS


def test_star_import_binds_every_member():
    namespace = {}
    exec("from native_compiler import *", namespace)
    assert [n for n in namespace if n != "__builtins__"] == MEMBERS


def test_module_documentation():
    assert native_compiler.__name__ == "native_compiler"
    assert native_compiler.__doc__ == "Provides high-level Python APIs to access Norvane's NPUs and its ecosystem."


@pytest.mark.parametrize(
    "name, form",
    [
        ("__version__", r"\d{4}\.\d+\.\d+"),
        ("__git_short_hash__", HASH),
        ("__build_timestamp__", TIMESTAMP),
        ("__ir_version__", r"\d+\.\d+\.\d+(-[0-9A-Za-z.]+)?"),
        ("__ir_git_short_hash__", HASH),
        ("__ir_build_timestamp__", TIMESTAMP),
    ],
)
def test_build_identity_texts(name, form):
    value = getattr(native_compiler, name)
    assert type(value) is str
    assert re.fullmatch(form, value), value


def test_full_version_text():
    m = native_compiler
    text = m.__full_version__
    assert re.fullmatch(rf"Norvane Runtime \d{{4}}\.\d+\.\d+ \(rev: {HASH}, built_at: {TIMESTAMP}\)", text), text
    assert text == f"Norvane Runtime {m.__version__} (rev: {m.__git_short_hash__}, built_at: {m.__build_timestamp__})"
    assert text.startswith("Norvane Runtime ") and text.endswith(")")


def test_full_version_returns_a_new_equal_str_each_call():
    first, second = native_compiler.full_version(), native_compiler.full_version()
    assert type(first) is str
    assert first == second == native_compiler.__full_version__
    assert first is not second and first is not native_compiler.__full_version__


def test_full_version_is_a_builtin_whose_only_documentation_is_its_signature():
    f = native_compiler.full_version
    assert isinstance(f, types.BuiltinFunctionType)
    assert f.__name__ == "full_version"
    assert f.__module__ == "native_compiler"
    assert f.__self__ is native_compiler
    assert _npu_testing.raw_doc(f) == "full_version()\n--\n\n"
    # The interpreter shows the signature as __text_signature__ and what
    # follows it (nothing) as __doc__.
    assert f.__text_signature__ == "()"
    assert f.__doc__ is None
    assert str(inspect.signature(f)) == "()"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "full_version() takes 0 positional arguments but 1 was given"),
        ((1, 2), {}, "full_version() takes 0 positional arguments but 2 were given"),
        ((), {"x": 1}, "full_version() got an unexpected keyword argument 'x'"),
    ],
)
def test_full_version_takes_no_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        native_compiler.full_version(*args, **kwargs)
    assert str(info.value) == message


def test_panic_exception_is_in_no_module_namespace():
    for module in (native_compiler, torch_gm_rs, torch_gm_rs.test):
        assert "PanicException" not in vars(module)


def test_torch_gm_rs_holds_the_test_submodule_only():
    assert torch_gm_rs.__all__ == ["test"]
    assert [n for n in vars(torch_gm_rs) if n not in INTERPRETER_ENTRIES] == ["__all__", "test"]
    test = torch_gm_rs.test
    assert isinstance(test, types.ModuleType)
    assert test.__name__ == "test"
    assert test.__all__ == ["CustomFn", "print_torch_gm"]
    assert [n for n in vars(test) if not (n.startswith("__") and n.endswith("__"))] == ["CustomFn", "print_torch_gm"]


def test_submodule_is_not_importable_by_its_dotted_name():
    with pytest.raises(ModuleNotFoundError):
        __import__("torch_gm_rs.test")


@pytest.mark.parametrize("module", [native_compiler, torch_gm_rs])
def test_repeated_initialisation_returns_the_same_module(module):
    name = module.__name__
    del sys.modules[name]
    try:
        again = __import__(name)
        assert again is module
    finally:
        sys.modules[name] = module


def _run_python(code):
    env = dict(os.environ)
    module_dir = os.path.dirname(native_compiler.__file__)
    env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")])
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True, timeout=120
    )


@pytest.mark.parametrize("name", ["native_compiler", "torch_gm_rs"])
def test_initialisation_from_another_interpreter_fails_with_import_error(name):
    result = _run_python(
        f"""
        import _xxsubinterpreters as interpreters
        import {name}
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import {name}")
        except interpreters.RunFailedError as error:
            print(error)
        else:
            print("imported")
        """
    )
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert f"sub-interpreters are not supported: {name} was initialised in another interpreter" in result.stdout
