"""The main road: the road's models compiled by the front end with the
stand-ins (the maker's packages on the Python path, the stand-in bridge on
PATH). One line per model and check; the exit status is 1 when any check
fails.

    python3 tools/road/main_road.py [--only cnn]

Each model goes through every target ("fx", "dfg", "lir", "edf",
"dfg+edf") with dumps, the compile cache (a miss, then a hit that starts no
bridge process), the capsule and bytes roads and `compile_from_path` of the
".dfg" and ".lir" dumps; every compiled result is checked with
`check_norvane_ir` and must come back byte for byte through `serialize` and
`CompiledGraph.deserialize`. Then a small BERT and a Llama-style decoder
from transformers (random weights) are compiled to "dfg+edf", one line each.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import traceback

import torch

import native_compiler
from models import ROAD_MODELS, road_model
from real_models import real_model

BRIDGE_LOG = "NORVANE_STANDIN_BRIDGE_LOG"

# An operator node of the ".dfg.dot" dump's DFG cluster.
DOT_OPERATOR_NODE = re.compile(r"^graph0_subgraph0_operator\d+ \[label=<$", re.M)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def keeps(result, kind):
    """The checks every compiled result passes; its byte size."""
    if type(result).__name__ != "CompiledGraph":
        raise AssertionError(f"not a CompiledGraph: {type(result).__name__}")
    data = result.serialize()
    if not native_compiler.check_norvane_ir(data, kind):
        raise AssertionError(f"check_norvane_ir(..., {kind!r}) is False")
    again = type(result).deserialize(data, "road").serialize()
    if again != data:
        raise AssertionError("serialize of the deserialized result differs")
    if result.is_edf() != (kind == "edf"):
        raise AssertionError(f"is_edf() is {result.is_edf()} for a {kind}")
    return len(data)


class Road:
    """One model on the road; the checks run in CHECKS order and share its
    results."""

    def __init__(self, model, x, scratch):
        self.model = model
        self.x = x
        self.scratch = scratch
        os.makedirs(scratch, exist_ok=True)
        self.dumps = os.path.join(scratch, "dumps")
        self.results = {}
        self.log = os.path.join(scratch, "bridge-runs.jsonl")
        os.environ[BRIDGE_LOG] = self.log

    def bridge_runs(self):
        if not os.path.exists(self.log):
            return 0
        with open(self.log) as f:
            return sum(1 for _ in f)

    def compile(self, model=None, **kwargs):
        return native_compiler.compile(self.model if model is None else model, [self.x], **kwargs)

    def dump(self, name):
        return os.path.join(self.dumps, name)

    def check_fx(self):
        gm = self.compile(target_ir="fx")
        if not isinstance(gm, torch.fx.GraphModule):
            raise AssertionError(f"not a GraphModule: {type(gm).__name__}")
        # The preparation returns the model's outputs as a flat tuple.
        torch.testing.assert_close(gm(self.x), (self.model(self.x),))
        return f"GraphModule of {len(gm.graph.nodes)} nodes"

    def check_dfg(self):
        runs = self.bridge_runs()
        result = self.compile(target_ir="dfg", dump_path=self.dumps, dump_tag="t")
        size = keeps(result, "dfg")
        if self.bridge_runs() != runs:
            raise AssertionError("the bridge ran for the target dfg")
        if read(self.dump("t.dfg")) != result.serialize():
            raise AssertionError("t.dfg differs from serialize()")
        dot = read(self.dump("t.dfg.dot")).decode()
        data = result.serialize()
        length = int.from_bytes(data[:8], "little")
        operators = json.loads(data[8 : 8 + length])["Dfg"]["operators"]["operators"]
        if len(DOT_OPERATOR_NODE.findall(dot)) != len(operators):
            raise AssertionError(f"t.dfg.dot does not draw the DFG's {len(operators)} operators")
        rendered = subprocess.run(["dot", "-Tpng", "-o", os.devnull], input=dot, text=True, capture_output=True)
        if rendered.returncode != 0 or rendered.stderr:
            raise AssertionError(f"dot -Tpng of t.dfg.dot: status {rendered.returncode}, {rendered.stderr!r}")
        self.results["dfg"] = result
        return f"DFG of {size} bytes and {len(operators)} operators, t.dfg and t.dfg.dot dumped and drawn, no bridge run"

    def check_lir(self):
        result = self.compile(target_ir="lir", dump_path=self.dumps, dump_tag="l")
        size = keeps(result, "lir")
        self.results["lir"] = result
        return f"LIR of {size} bytes"

    def check_edf(self):
        runs = self.bridge_runs()
        result = self.compile(target_ir="edf", dump_path=self.dumps, dump_tag="t")
        size = keeps(result, "edf")
        # Two steps through the ".lir" dump, each a version query and a compile.
        if self.bridge_runs() - runs != 4:
            raise AssertionError(f"{self.bridge_runs() - runs} bridge runs for two steps")
        if not native_compiler.check_norvane_ir(read(self.dump("t.lir")), "lir"):
            raise AssertionError("t.lir holds no LIR")
        self.results["edf"] = result
        return f"EDF of {size} bytes ({result.npu_task_num()} npu and {result.cpu_task_num()} cpu tasks) through t.lir"

    def check_dfg_edf(self):
        edf, dfg = self.compile(target_ir="dfg+edf")
        keeps(edf, "edf")
        keeps(dfg, "dfg")
        if dfg.serialize() != self.results["dfg"].serialize():
            raise AssertionError("the DFG of dfg+edf differs from the target dfg's")
        return "(EDF, DFG)"

    def check_cache(self):
        cache = os.path.join(self.scratch, "cache")
        runs = self.bridge_runs()
        missed = self.compile(target_ir="edf", cache_dir=cache, cache_id="road")
        if self.bridge_runs() == runs:
            raise AssertionError("the first call did not compile")
        names = sorted(os.listdir(cache))
        if len(names) != 1 or not names[0].startswith("road-") or not names[0].endswith(".edf"):
            raise AssertionError(f"cache files {names}")
        runs = self.bridge_runs()
        hit = self.compile(target_ir="edf", cache_dir=cache)
        keeps(hit, "edf")
        if self.bridge_runs() != runs:
            raise AssertionError("the hit started the bridge")
        if hit.serialize() != missed.serialize() or read(os.path.join(cache, names[0])) != missed.serialize():
            raise AssertionError("the hit differs from the compiled result")
        return f"a miss wrote {names[0]}, a hit under another cache_id started no bridge"

    def check_capsule(self):
        lir = self.results["lir"]
        edf = self.compile(model=lir, target_ir="edf")
        keeps(edf, "edf")
        keeps(lir, "lir")
        return "an LIR CompiledGraph compiled to EDF"

    def check_bytes(self):
        edf = self.compile(model=self.results["lir"].serialize(), target_ir="edf")
        keeps(edf, "edf")
        data = self.results["edf"].serialize()
        same = self.compile(model=data, target_ir="dfg")
        if same.serialize() != data:
            raise AssertionError("EDF bytes did not come back as they are")
        return "LIR bytes compiled to EDF, EDF bytes returned"

    def check_from_path(self):
        lir = native_compiler.compile_from_path(self.dump("t.dfg"), target_ir="lir")
        keeps(lir, "lir")
        edf = native_compiler.compile_from_path(self.dump("t.lir"), target_ir="edf")
        keeps(edf, "edf")
        return "t.dfg to LIR, t.lir to EDF"


CHECKS = [
    ("fx", Road.check_fx),
    ("dfg", Road.check_dfg),
    ("lir", Road.check_lir),
    ("edf", Road.check_edf),
    ("dfg+edf", Road.check_dfg_edf),
    ("cache", Road.check_cache),
    ("capsule", Road.check_capsule),
    ("bytes", Road.check_bytes),
    ("from_path", Road.check_from_path),
]


def run(name, scratch, report):
    """Every check on the model `name`; the number of failed checks."""
    model, x = road_model(name)
    road = Road(model, x, scratch)
    failures = 0
    for check_name, check in CHECKS:
        try:
            detail = check(road)
            report(f"{name} {check_name}: ok, {detail}")
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as error:  # an abort (PanicException) is a mismatch too
            failures += 1
            report(f"{name} {check_name}: MISMATCH, {type(error).__name__}: {error}")
            traceback.print_exc(file=sys.stderr)
    return failures


# The real models of the road (tools/road/real_models.py), one line each: the
# default preparation, then "dfg+edf".
REAL_ROAD_MODELS = ["bert", "llama"]


def run_real(name, scratch, report):
    """A real model to "dfg+edf"; the number of failed checks (0 or 1)."""
    model, args, kwargs = real_model(name)
    os.environ[BRIDGE_LOG] = os.path.join(scratch, "bridge-runs.jsonl")
    try:
        edf, dfg = native_compiler.compile(model, list(args), input_kwargs=kwargs, target_ir="dfg+edf")
        tasks = f"{edf.npu_task_num()} npu and {edf.cpu_task_num()} cpu tasks"
        report(f"{name}: ok, DFG of {keeps(dfg, 'dfg')} bytes, EDF of {keeps(edf, 'edf')} bytes ({tasks})")
        return 0
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:  # an abort (PanicException) is a mismatch too
        report(f"{name}: MISMATCH, {type(error).__name__}: {error}")
        traceback.print_exc(file=sys.stderr)
        return 1


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", action="append", help="a model name; all when not given")
    args = parser.parse_args(argv)
    failures = 0
    for name, _, _ in ROAD_MODELS:
        if args.only and name not in args.only:
            continue
        with tempfile.TemporaryDirectory(prefix="road-") as scratch:
            failures += run(name, scratch, lambda line: print(line, flush=True))
    for name in REAL_ROAD_MODELS:
        if args.only and name not in args.only:
            continue
        with tempfile.TemporaryDirectory(prefix="road-") as scratch:
            failures += run_real(name, scratch, lambda line: print(line, flush=True))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
