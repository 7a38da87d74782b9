"""Cost of one native_compiler.compile call that returns its GraphModule, in microseconds.

Times `compile(gm, [x], target_ir="fx", skip_trace=True, skip_preprocess=True)`
beside `python_compile`, a plain Python function that makes the same checks
(every argument's type in order, the target lower-cased and looked up, the dump
options, the GraphModule check) and returns the model. The target is the native
call within 2x of the Python one.

Run by hand against a build with the Python modules (tools/test.sh builds one
in build/dev), on a core of its own, for example:

    PYTHONPATH=build/dev/python taskset -c 5 python3 bench/compile_api/bench_compile.py

Options: --calls 100000 (calls per timing), --repeat 7 (best of).
"""

import argparse
import collections.abc
import time

import torch
from torch.fx import GraphModule
from torch.fx.experimental.proxy_tensor import make_fx

import native_compiler

TARGETS = ("fx", "dfg", "lir", "edf", "dfg+edf")


def _text(name, value):
    if not isinstance(value, str):
        raise TypeError(f"argument '{name}': '{type(value).__name__}' object cannot be converted to 'PyString'")
    value.encode("utf-8")
    return value


def _optional_text(name, value):
    return None if value is None else _text(name, value)


def _optional_dict(name, value):
    if value is not None and not isinstance(value, dict):
        raise TypeError(f"argument '{name}': '{type(value).__name__}' object cannot be converted to 'PyDict'")
    return value


def _switch(name, value):
    if value is not True and value is not False:
        raise TypeError(f"argument '{name}': '{type(value).__name__}' object cannot be converted to 'PyBool'")
    return value


def python_compile(
    model,
    input_args,
    target_npu="sarovind",
    *,
    input_kwargs=None,
    target_ir="edf",
    config=None,
    verbose=False,
    enable_cache=False,
    ignore_compile_error=False,
    skip_trace=False,
    skip_preprocess=False,
    print_fx_graph=False,
    only_cpu_tasks=False,
    experimental_lower_only_einsum_by_dpe=None,
    dump_tag=None,
    dump_path=None,
    dump_lir=True,
    cache_dir=None,
    cache_id=None,
    extra_args_for_hash=None,
    **kwargs,
):
    if not isinstance(input_args, collections.abc.Sequence):
        raise TypeError(f"argument 'input_args': '{type(input_args).__name__}' object cannot be converted to 'Sequence'")
    _text("target_npu", target_npu)
    _optional_dict("input_kwargs", input_kwargs)
    _text("target_ir", target_ir)
    _optional_dict("config", config)
    for name, value in (
        ("verbose", verbose),
        ("enable_cache", enable_cache),
        ("ignore_compile_error", ignore_compile_error),
        ("skip_trace", skip_trace),
        ("skip_preprocess", skip_preprocess),
        ("print_fx_graph", print_fx_graph),
        ("only_cpu_tasks", only_cpu_tasks),
    ):
        _switch(name, value)
    if experimental_lower_only_einsum_by_dpe is not None:
        experimental_lower_only_einsum_by_dpe.__index__()
    _optional_text("dump_tag", dump_tag)
    _optional_text("dump_path", dump_path)
    _switch("dump_lir", dump_lir)
    _optional_text("cache_dir", cache_dir)
    _optional_text("cache_id", cache_id)
    _optional_dict("extra_args_for_hash", extra_args_for_hash)
    if input_kwargs is None:
        input_kwargs = {}
    target = target_ir.lower()
    if target not in TARGETS:
        raise ValueError(f"invalid target_ir: {target}")
    if dump_path is not None and dump_tag is None:
        raise RuntimeError("both dump_prefix and dump_path must be set together.")
    if isinstance(model, bytes):
        raise NotImplementedError
    if not (skip_trace and skip_preprocess):
        raise NotImplementedError
    if not isinstance(model, GraphModule):
        raise TypeError("the model must be a torch.fx.GraphModule")
    if print_fx_graph:
        model.print_readable()
    if target == "fx":
        return model
    raise NotImplementedError


def best_of(repeat, calls, function, gm, args):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(calls):
            function(gm, args, target_ir="fx", skip_trace=True, skip_preprocess=True)
        best = min(best, time.perf_counter() - start)
    return best / calls * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=7)
    options = parser.parse_args()
    x = torch.zeros(2)
    gm = make_fx(lambda t: t + 1)(x)
    args = [x]
    for function in (native_compiler.compile, python_compile):
        assert function(gm, args, target_ir="fx", skip_trace=True, skip_preprocess=True) is gm
    native = best_of(options.repeat, options.calls, native_compiler.compile, gm, args)
    python = best_of(options.repeat, options.calls, python_compile, gm, args)
    print(f"{'native':>8} {'python':>8} {'ratio':>6}   (us per call)")
    print(f"{native:>8.3f} {python:>8.3f} {native / python:>6.2f}")


if __name__ == "__main__":
    main()
