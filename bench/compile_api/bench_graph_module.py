"""Speed of compile on the GraphModule road, phase by phase, in ms and in
microseconds per node, and of a compile-cache hit.

Input: a stack of the road's transformer block (tools/road/models.py) at
about 1,000 and 10,000 nodes, prepared as the stand-in of the maker's
package prepares a model (make_fx with its decompositions, dead code
eliminated, ShapeProp). The cache key is fixed (the stand-in's "fixed"
mode), so hashing costs nothing; both skips are set, so compile takes the
prepared GraphModule as it is.

Times are the thread's CPU time, but for the bridge, which runs in child
processes: wall time there. Each is the best over --repeat rounds, and a
round times every phase of both sizes once, so that the ratios compare
figures taken in the same minutes.

Phases:
  prepare    the stand-in's preparation (make_fx ...), apart from the rest
  read       the FX reader alone (graph, nodes, metadata, parameter views)
  import     the import (node import, clustering, cluster DFGs with their
             validation, merge) less the read
  validate   one more validation of the resulting DFG, alone
  dfg        compile(target_ir="dfg"): read, import, cluster checks, reorder
  serialize  CompiledGraph.serialize() (to_bytes with its self-check)
  bridge     compile(target_ir="edf") through the stand-in bridge less "dfg"
  ser+de     serialize() + CompiledGraph.deserialize() of that DFG

Targets: read to serialization (dfg + serialize) <= 2.5x the read alone;
per node at 10,000 within 1.3x of 1,000; bridge <= 10 ms + 2x ser+de. A
cache hit (target "edf", a fixed key, 10,000 other files in the cache
directory) <= reading the file + CompiledGraph.deserialize of it + 2 ms. The
hit is timed in a directory that has settled, as between runs, where the
lookup searches the listing it kept; the hit right after a change, which
lists the directory again, is printed beside it.

Run by hand on a pinned core against a build with the tests (tools/test.sh
builds one in build/dev):

    PYTHONPATH=build/dev/python:tools/standins/python:tools/road taskset -c 2 \\
        python3 bench/compile_api/bench_graph_module.py

Options: --repeat 7 (rounds), --quick (1,000 nodes only), --cache (the cache
hit alone).
"""

import argparse
import os
import tempfile
import time

import torch

import _npu_compile_testing
import _npu_fx_testing
import _npu_import_testing
import native_compiler
import norvane_torch_ext
from models import Stack
from norvane_llm.parallelize import hash as standin_hash

KEY = "0123456789abcdef"


def best_of(repeat, function, clock=time.thread_time):
    best = float("inf")
    for _ in range(repeat):
        start = clock()
        function()
        best = min(best, clock() - start)
    return best


def prepared(depth):
    torch.manual_seed(0)
    model = Stack(depth).eval()
    x = torch.randn(2, 8, 32)
    start = time.perf_counter()
    gm = norvane_torch_ext.preprocess(model, [x])
    return gm, x, time.perf_counter() - start


def compile_gm(gm, x, **kwargs):
    return native_compiler.compile(gm, [x], skip_trace=True, skip_preprocess=True, **kwargs)


class Subject:
    """One prepared model and its timed phases, each kept at its best."""

    def __init__(self, depth):
        self.gm, self.x, self.prepare = prepared(depth)
        self.nodes = len(self.gm.graph.nodes)
        graph = compile_gm(self.gm, self.x, target_ir="dfg")
        data = graph.serialize()
        gm, x = self.gm, self.x
        # The bridge runs in child processes: wall time for "dfg_wall" and "edf".
        self.timers = {
            "read": (lambda: _npu_fx_testing.count_nodes(gm), time.thread_time),
            "whole_import": (lambda: _npu_import_testing.import_counts(gm), time.thread_time),
            "dfg": (lambda: compile_gm(gm, x, target_ir="dfg"), time.thread_time),
            "serialize": (graph.serialize, time.thread_time),
            "deserialize": (lambda: native_compiler.CompiledGraph.deserialize(data, "bench"), time.thread_time),
            "dfg_wall": (lambda: compile_gm(gm, x, target_ir="dfg"), time.perf_counter),
            "edf": (lambda: compile_gm(gm, x, target_ir="edf"), time.perf_counter),
        }
        self.data = data
        self.best = {name: float("inf") for name in self.timers}
        self.best["validate"] = float("inf")

    def round(self):
        for name, (function, clock) in self.timers.items():
            start = clock()
            function()
            self.best[name] = min(self.best[name], clock() - start)
        self.best["validate"] = min(self.best["validate"], _npu_compile_testing.validate_dfg_seconds(self.data, 1))

    def results(self):
        b = self.best
        return {
            "nodes": self.nodes,
            "prepare": self.prepare,
            "read": b["read"],
            "import": b["whole_import"] - b["read"],
            "validate": b["validate"],
            "dfg": b["dfg"],
            "serialize": b["serialize"],
            "bridge": b["edf"] - b["dfg_wall"],
            "ser+de": b["serialize"] + b["deserialize"],
        }


def measure(depths, repeat):
    """Each phase's best over `repeat` rounds; a round times every phase of every size once, so
    that all of them, and both sizes, see the same state of the machine (a virtual machine's
    speed can drift by half within a minute)."""
    subjects = [Subject(depth) for depth in depths]
    for _ in range(repeat):
        for subject in subjects:
            subject.round()
    return {depth: subject.results() for depth, subject in zip(depths, subjects)}


def cache_hit(depth, repeat, others):
    """The hit in a cache directory that has settled (unchanged for a while, as between runs), the
    hit right after the directory changed (which lists it), and the floor."""
    gm, x, _ = prepared(depth)
    with tempfile.TemporaryDirectory(prefix="bench-cache-") as cache:
        for i in range(others):
            with open(os.path.join(cache, f"{i:040x}.edf"), "wb"):
                pass
        compile_gm(gm, x, target_ir="edf", cache_dir=cache)
        path = os.path.join(cache, f"{KEY}.edf")

        def floor():
            with open(path, "rb") as f:
                native_compiler.CompiledGraph.deserialize(f.read(), "bench")

        changed = os.path.join(cache, "changed")

        def hit_after_change():
            # An entry added or removed is a change.
            if os.path.exists(changed):
                os.unlink(changed)
            else:
                open(changed, "wb").close()
            start = time.thread_time()
            compile_gm(gm, x, target_ir="edf", cache_dir=cache)
            return time.thread_time() - start

        listed = min(hit_after_change() for _ in range(repeat))
        # A lookup keeps the listing of a directory that had not changed for a tenth of a second.
        time.sleep(0.2)
        hit = best_of(repeat, lambda: compile_gm(gm, x, target_ir="edf", cache_dir=cache))
        return hit, listed, best_of(repeat, floor)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--cache", action="store_true", help="measure the cache hit alone")
    options = parser.parse_args()
    pinned = os.sched_getaffinity(0)
    print(f"cores: {sorted(pinned)}" + ("" if len(pinned) == 1 else "  (not pinned: run under taskset -c K)"))
    bridge_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(native_compiler.__file__))),
                              "standins", "bridge")
    os.environ["PATH"] = os.pathsep.join([bridge_dir, os.environ.get("PATH", "")])
    os.environ.pop("NORVANE_STANDIN_BRIDGE_LOG", None)
    standin_hash.mode = "fixed"
    standin_hash.fixed_key = KEY

    depths = [10] if options.quick else [10, 95]
    if options.cache:
        report_cache_hit(depths[-1], options.repeat)
        return
    phases = ["prepare", "read", "import", "validate", "dfg", "serialize", "bridge", "ser+de"]
    results = measure(depths, options.repeat)
    print(f"{'phase':>10}" + "".join(f" {results[d]['nodes']:>8} nodes: ms   us/node" for d in depths))
    for phase in phases:
        line = f"{phase:>10}"
        for depth in depths:
            r = results[depth]
            line += f" {r[phase] * 1e3:>19.2f} {r[phase] / r['nodes'] * 1e6:>9.2f}"
        print(line)
    for depth in depths:
        r = results[depth]
        ratio = (r["dfg"] + r["serialize"]) / r["read"]
        limit = 10e-3 + 2 * r["ser+de"]
        print(f"{r['nodes']} nodes: read to serialization / read = {ratio:.2f} (target <= 2.5); "
              f"bridge {r['bridge'] * 1e3:.2f} ms, limit {limit * 1e3:.2f} ms")
    if len(depths) == 2:
        small, large = (results[d] for d in depths)
        per_node = ((large["dfg"] + large["serialize"]) / large["nodes"]) / ((small["dfg"] + small["serialize"]) / small["nodes"])
        print(f"per node, {large['nodes']} / {small['nodes']} nodes: {per_node:.2f} (target <= 1.3)")
    report_cache_hit(depths[-1], options.repeat)


def report_cache_hit(depth, repeat):
    hit, listed, floor = cache_hit(depth, repeat, 10_000)
    print(f"cache hit among 10,000 files: {hit * 1e3:.2f} ms; read + deserialize {floor * 1e3:.2f} ms; "
          f"hit - floor {(hit - floor) * 1e3:.2f} ms (target <= 2); "
          f"right after a change (listed): {listed * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
