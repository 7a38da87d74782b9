"""Speed of the whole FX import against the FX reader alone, in microseconds per node.

The whole import is what `compile` runs on a GraphModule before the cluster
checks: read_fx_graph, cluster_graph over one parameter cache (node import,
clustering, one verified DFG per accelerated cluster, merged) and
reorder_graph_io. The floor is the FX reader alone on the same module (its
graph, nodes, tensor metadata and parameter views read into records).

Inputs, each prepared as the stand-in of the maker's package prepares a model
(make_fx with its decompositions, dead code eliminated, ShapeProp):
  block x10, block x95   a stack of the transformer block of the road tests
                         (LayerNorm, q/k/v Linears, softmax attention, output
                         Linear with residual, LayerNorm, tanh-GELU MLP with
                         residual) at width 32, about 1,000 and 10,000 nodes
  block x10 w512         the x10 stack at width 512 (about 125 MB of weights,
                         borrowed, never copied)
  relu/t chain           relu and aten::t alternating, traced without the
                         decompositions: about 5,000 clusters

Targets: the import at most 2x the reader per node; within 1.3x per node
from 1,000 to 10,000 nodes; width 512 within 10% of width 32; the chain
within 2x of the stack. The peer, IREE's FX importer
(`iree.compiler.extras.fx_importer.FxImporter.import_frozen_program` on a
fresh torch.export per call), runs in the same process when the optional
package `iree-base-compiler` is installed, and is reported as not measured
otherwise.

Run by hand on a pinned core against a build with the tests (tools/test.sh
builds one in build/dev):

    PYTHONPATH=build/dev/python:tools/standins/python taskset -c 3 \\
        python3 bench/fx_import/bench_fx_import.py

Options: --repeat 7 (best of, in the thread's CPU time; the reader and the import
alternate, the cyclic collector held off while timing), --quick (the x10 stack and a short chain only).
"""

import argparse
import gc
import os
import sys
import time

import torch
from torch.fx.experimental.proxy_tensor import make_fx
from torch.fx.passes.shape_prop import ShapeProp

import _npu_fx_testing
import _npu_import_testing
import norvane_torch_ext

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "road"))
from models import Block  # noqa: E402


def block_stack(count, width):
    torch.manual_seed(0)
    model = torch.nn.Sequential(*[Block(width) for _ in range(count)]).eval()
    x = torch.randn(2, 8, width)
    return model, norvane_torch_ext.preprocess(model, [x])


def relu_t_chain(clusters):
    def chain(x):
        for _ in range(clusters // 2):
            x = torch.relu(x).t()
        return x

    x = torch.randn(4, 4)
    with torch.no_grad():
        gm = make_fx(chain)(x)
        ShapeProp(gm).propagate(x)
    return None, gm


def timed(function):
    """The thread's CPU seconds of one call, with Python's cyclic collector held off.

    A collection during the call would scan every live object of the
    process, the traced model's included, so its cost grows with the model
    rather than with the work timed (timeit holds it off the same way). CPU
    time of the calling thread leaves out the time other processes of a
    shared machine take the core away.
    """
    gc.collect()
    gc.disable()
    try:
        start = time.thread_time()
        function()
        return time.thread_time() - start
    finally:
        gc.enable()


def best_of(repeat, function):
    return min(timed(function) for _ in range(repeat))


def best_of_interleaved(repeat, *functions):
    """The best time of each function, the functions run in turn so that a
    change of load on the machine reaches all alike."""
    best = [float("inf")] * len(functions)
    for _ in range(repeat):
        for i, function in enumerate(functions):
            best[i] = min(best[i], timed(function))
    return best


def iree_peer(model, shape, repeat):
    """IREE's importer per make_fx node of the same model, or None when it is not installed."""
    try:
        from iree.compiler.extras.fx_importer import FxImporter
    except ImportError:
        return None
    x = torch.randn(*shape)

    def run():
        program = torch.export.export(model, (x,))  # fresh per call: the import alters it
        FxImporter().import_frozen_program(program)

    return best_of(repeat, run)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    pinned = os.sched_getaffinity(0)
    print(f"cores: {sorted(pinned)}" + ("" if len(pinned) == 1 else "  (not pinned: run under taskset -c K)"))

    # Inputs measured together are built first and then timed in turn: the
    # width-32 and width-512 stacks meet the same process state (heap, caches,
    # the garbage of tracing), so their ratio shows the width alone; timed one
    # after the other, right after each was traced, the reader alone differed
    # by up to a fifth between them.
    x10 = ("block x10", lambda: block_stack(10, 32), (2, 8, 32))
    if not options.quick:
        groups = [
            [x10, ("block x10 w512", lambda: block_stack(10, 512), (2, 8, 512))],
            [("block x95", lambda: block_stack(95, 32), (2, 8, 32))],
            [("relu/t chain", lambda: relu_t_chain(5000), None)],
        ]
    else:
        groups = [[x10], [("relu/t chain", lambda: relu_t_chain(500), None)]]

    print(f"{'input':>15} {'nodes':>7} {'clusters':>8} {'ops':>6} {'reader':>8} {'import':>8} {'ratio':>6}"
          f" {'iree':>8}   (us per node)")
    per_node = {}
    reader_per_node = {}
    peer_seen = False
    for group in groups:
        built = [(label, shape, *make()) for label, make, shape in group]
        functions = []
        for _, _, _, gm in built:
            functions += [
                lambda gm=gm: _npu_fx_testing.count_nodes(gm),
                lambda gm=gm: _npu_import_testing.import_counts(gm),
            ]
        seconds = best_of_interleaved(options.repeat, *functions)
        for i, (label, shape, model, gm) in enumerate(built):
            count = len(gm.graph.nodes)
            accelerated, host, operators = _npu_import_testing.import_counts(gm)
            reader, whole = (s / count * 1e6 for s in seconds[2 * i : 2 * i + 2])
            peer = iree_peer(model, shape, options.repeat) if model is not None else None
            peer_seen |= peer is not None
            peer_text = f"{peer / count * 1e6:>8.2f}" if peer is not None else f"{'-':>8}"
            per_node[label] = whole
            reader_per_node[label] = reader
            print(f"{label:>15} {count:>7} {accelerated + host:>8} {operators:>6} {reader:>8.2f} {whole:>8.2f}"
                  f" {whole / reader:>6.2f} {peer_text}")
        del built, functions
    if "block x95" in per_node:
        print(f"x95 / x10 per node: {per_node['block x95'] / per_node['block x10']:.2f} (target <= 1.3;"
              f" the reader alone: {reader_per_node['block x95'] / reader_per_node['block x10']:.2f})")
        print(f"w512 / w32 per node: {per_node['block x10 w512'] / per_node['block x10']:.2f} (target <= 1.10)")
    print(f"chain / x10 per node: {per_node['relu/t chain'] / per_node['block x10']:.2f} (target <= 2)")
    # An 8B-parameter LLM traces to a few thousand make_fx nodes; its 16 GB of
    # weights are borrowed like the width-512 stack's, so only the node count matters.
    largest = per_node.get("block x95", per_node["block x10"])
    print(f"projection: an 8B LLM of about 3,000 nodes imports in about {largest * 3000 / 1000:.0f} ms,"
          " its weights borrowed, never copied")
    if not peer_seen:
        print("IREE peer: iree-base-compiler is not installed; not measured")


if __name__ == "__main__":
    main()
