"""Speed of compile on the GraphModule road for graphs wide in inputs, wide
in outputs and long, in microseconds per operator, at a small and a large
size.

Shapes of n operators, each an ATen operator on a 2x3 float tensor, built with
torch.fx and ShapeProp (no tracing):
  inputs   n + 1 placeholders folded by a chain of n adds into one output
  outputs  one placeholder read by n relus, each result a graph output
  chain    one placeholder through n relus to one output

Timed: compile(gm, inputs, target_ir="dfg", skip_trace=True,
skip_preprocess=True), the road from reading the GraphModule to the DFG (the
cache key is fixed, so hashing costs nothing), in the thread's CPU time, the
median over --repeat rounds; a round compiles every shape at the large size
once and at the small size ten times, so that the ratios compare figures of
the same minutes. The graphs are
built first and then frozen (gc.freeze), so the collector's passes over them
enter no timing.

Target: per operator at the large size within 1.3x of the small size, for
each shape.

Run by hand on a pinned core against a build with the tests (tools/test.sh
builds one in build/dev):

    PYTHONPATH=build/dev/python:tools/standins/python taskset -c 2 \\
        python3 bench/compile_api/bench_graph_shapes.py

Options: --small 1000, --large 100000 (operators), --repeat 5 (rounds).
"""

import argparse
import gc
import os
import statistics
import time

import torch
from torch.fx.passes.shape_prop import ShapeProp

import native_compiler
from norvane_llm.parallelize import hash as standin_hash

SHAPES = ("inputs", "outputs", "chain")


def graph_module(shape, n):
    """The GraphModule of `shape` with n operators, and its example inputs."""
    g = torch.fx.Graph()
    aten = torch.ops.aten
    if shape == "inputs":
        xs = [g.placeholder(f"x{k}") for k in range(n + 1)]
        acc = xs[0]
        for x in xs[1:]:
            acc = g.call_function(aten.add.Tensor, (acc, x))
        g.output(acc)
    elif shape == "outputs":
        x = g.placeholder("x")
        g.output(tuple(g.call_function(aten.relu.default, (x,)) for _ in range(n)))
    else:
        acc = g.placeholder("x")
        for _ in range(n):
            acc = g.call_function(aten.relu.default, (acc,))
        g.output(acc)
    gm = torch.fx.GraphModule(torch.nn.Module(), g)
    inputs = [torch.randn(2, 3) for _ in range(n + 1 if shape == "inputs" else 1)]
    ShapeProp(gm).propagate(*inputs)
    return gm, inputs


class Subject:
    def __init__(self, shape, n):
        self.shape, self.n = shape, n
        self.gm, self.inputs = graph_module(shape, n)
        self.times = []
        self.compile()  # the first call creates what the process keeps

    def compile(self):
        native_compiler.compile(self.gm, self.inputs, target_ir="dfg", skip_trace=True, skip_preprocess=True)

    def round(self, runs):
        for _ in range(runs):
            start = time.thread_time()
            self.compile()
            self.times.append(time.thread_time() - start)

    def per_operator_us(self):
        return statistics.median(self.times) / self.n * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", type=int, default=1000)
    parser.add_argument("--large", type=int, default=100000)
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    pinned = os.sched_getaffinity(0)
    print(f"cores: {sorted(pinned)}" + ("" if len(pinned) == 1 else "  (not pinned: run under taskset -c K)"))
    standin_hash.mode = "fixed"
    standin_hash.fixed_key = "0123456789abcdef"
    subjects = [Subject(shape, n) for shape in SHAPES for n in (options.small, options.large)]
    # The collector leaves the graphs alone from here on: its passes over
    # the large graphs would otherwise enter every compile's time.
    gc.freeze()
    for _ in range(options.repeat):
        for subject in subjects:
            subject.round(10 if subject.n == options.small else 1)
    print(f"{'shape':>8} {options.small:>9} ops: us/op {options.large:>9} ops: us/op   ratio (target <= 1.3)")
    for k, shape in enumerate(SHAPES):
        small, large = subjects[2 * k], subjects[2 * k + 1]
        print(f"{shape:>8} {small.per_operator_us():>20.2f} {large.per_operator_us():>20.2f}"
              f"   {large.per_operator_us() / small.per_operator_us():.2f}")


if __name__ == "__main__":
    main()
