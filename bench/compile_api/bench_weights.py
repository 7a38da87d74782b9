"""Moving weights: CompiledGraph.serialize() of a DFG holding about 100 MB of
weights, cold and warm, against the copy floor and torch.save, and the share
of serialize() that its read-back check takes on a large stack.

Input: a stack of the road's transformer block (tools/road/models.py) of
width 512 and 8 blocks (about 100 MB of float32 weights), prepared as the
stand-in of the maker's package prepares it, compiled to "dfg"; and, for the
read-back share, the narrow stack of about 50,000 nodes.

Figures, each the wall time of one call:
  serialize   CompiledGraph.serialize() of the DFG
  floor       bytearray(n) of the envelope's size, then every weight copied
              into it by memmove (a copy into a freshly allocated buffer,
              page faults included)
  torch.save  torch.save of the module's state dict into an io.BytesIO
  deserialize CompiledGraph.deserialize() of the envelope, as a share of
              memcpy (ctypes.memmove of the weights into a buffer touched
              beforehand)

"cold" is the first call in a fresh process (one child per figure, each
compiling the model first, then calling the one function once); "warm" is
the best of --repeat calls back to back after it, in the same child. Each
cold figure is the median over --children children.

Targets: serialize / floor <= 1.5, cold and warm; serialize <= torch.save,
cold and warm; deserialize >= 80 % of memcpy; the read-back check <= 30 % of
serialize() at 50,000 nodes.

Run by hand on a pinned core against a build with the tests (tools/test.sh
builds one in build/dev):

    PYTHONPATH=build/dev/python:tools/standins/python:tools/road taskset -c 13 \\
        python3 bench/compile_api/bench_weights.py

Options: --repeat 5, --children 3, --width 512, --depth 8, --stack-depth 475
(blocks of the stack of the read-back share; 0 skips it), --child (internal).
"""

import argparse
import ctypes
import gc
import io
import json
import os
import statistics
import subprocess
import sys
import time

import torch

import _npu_compile_testing
import native_compiler
import norvane_torch_ext
from models import Stack
from norvane_llm.parallelize import hash as standin_hash

FIGURES = ("serialize", "floor", "torch.save", "deserialize", "memcpy")


def compiled(width, depth):
    torch.manual_seed(0)
    model = Stack(depth, width=width, heads=8).eval()
    x = torch.randn(1, 4, width)
    gm = norvane_torch_ext.preprocess(model, [x])
    standin_hash.mode = "fixed"
    graph = native_compiler.compile(gm, [x], target_ir="dfg", skip_trace=True, skip_preprocess=True)
    return model, gm, graph


def weights(gm):
    out = []
    for node in gm.graph.nodes:
        if node.op != "get_attr":
            continue
        value = gm
        for part in node.target.split("."):
            value = getattr(value, part)
        if isinstance(value, torch.Tensor):
            out.append(value.detach().contiguous())
    return out


def child(figure, width, depth, repeat, envelope_size):
    """Compiles the model, then times `figure` once cold and `repeat` times warm; prints both."""
    model, gm, graph = compiled(width, depth)
    tensors = weights(gm)
    sources = [(t.data_ptr(), t.numel() * t.element_size()) for t in tensors]
    total = sum(size for _, size in sources)

    def copy_into(base):
        offset = 0
        for address, size in sources:
            ctypes.memmove(base + offset, address, size)
            offset += size

    def floor():
        out = bytearray(envelope_size)
        copy_into(ctypes.addressof((ctypes.c_char * len(out)).from_buffer(out)))
        return out

    def save():
        f = io.BytesIO()
        torch.save(model.state_dict(), f)
        return f

    data = graph.serialize() if figure == "deserialize" else None
    touched = torch.ones(max(total, 1), dtype=torch.uint8) if figure == "memcpy" else None
    functions = {
        "serialize": graph.serialize,
        "floor": floor,
        "torch.save": save,
        "deserialize": lambda: native_compiler.CompiledGraph.deserialize(data, "bench"),
        "memcpy": lambda: copy_into(touched.data_ptr()),
    }
    function = functions[figure]
    gc.collect()
    gc.disable()
    times = []
    for _ in range(repeat + 1):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
        del result
    print(json.dumps({"cold": times[0], "warm": min(times[1:]), "weights": total}))


def run_children(figure, options, envelope_size):
    command = [sys.executable, __file__, "--child", figure, "--width", str(options.width), "--depth",
               str(options.depth), "--repeat", str(options.repeat), "--envelope-size", str(envelope_size)]
    runs = [json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
            for _ in range(options.children)]
    return {"cold": statistics.median(r["cold"] for r in runs), "warm": min(r["warm"] for r in runs),
            "weights": runs[0]["weights"]}


def readback_share(depth, repeat):
    """serialize() and its read-back check alone on the narrow stack, each the best of `repeat`."""
    torch.manual_seed(0)
    model = Stack(depth).eval()
    x = torch.randn(2, 8, 32)
    gm = norvane_torch_ext.preprocess(model, [x])
    graph = native_compiler.compile(gm, [x], target_ir="dfg", skip_trace=True, skip_preprocess=True)
    nodes = len(gm.graph.nodes)
    del gm, model
    data = graph.serialize()
    gc.collect()
    gc.disable()
    try:
        best = float("inf")
        for _ in range(repeat):
            start = time.thread_time()
            graph.serialize()
            best = min(best, time.thread_time() - start)
        check = _npu_compile_testing.readback_check_seconds(data, repeat)
    finally:
        gc.enable()
    return nodes, best, check


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--children", type=int, default=3)
    parser.add_argument("--width", type=int, default=512)
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--stack-depth", type=int, default=475)
    parser.add_argument("--child", choices=FIGURES)
    parser.add_argument("--envelope-size", type=int, default=0)
    options = parser.parse_args()
    if options.child:
        child(options.child, options.width, options.depth, options.repeat, options.envelope_size)
        return
    pinned = os.sched_getaffinity(0)
    print(f"cores: {sorted(pinned)}" + ("" if len(pinned) == 1 else "  (not pinned: run under taskset -c K)"))
    _, _, graph = compiled(options.width, options.depth)
    envelope_size = len(graph.serialize())
    del graph
    r = {figure: run_children(figure, options, envelope_size) for figure in FIGURES}
    size = r["serialize"]["weights"]
    print(f"weights {size / 1e6:.1f} MB, envelope {envelope_size / 1e6:.1f} MB")
    print(f"{'':>12} {'cold ms':>9} {'warm ms':>9} {'cold GB/s':>10} {'warm GB/s':>10}")
    for figure in FIGURES:
        cold, warm = r[figure]["cold"], r[figure]["warm"]
        print(f"{figure:>12} {cold * 1e3:9.2f} {warm * 1e3:9.2f} {size / cold / 1e9:10.2f} {size / warm / 1e9:10.2f}")
    for way in ("cold", "warm"):
        s = r["serialize"][way]
        print(f"serialize {way}: / floor = {s / r['floor'][way]:.2f} (target <= 1.5); "
              f"/ torch.save = {s / r['torch.save'][way]:.2f} (target <= 1)")
    print(f"deserialize (warm) = {100 * r['memcpy']['warm'] / r['deserialize']['warm']:.1f} % of memcpy (target >= 80 %)")
    if options.stack_depth:
        nodes, serialize, check = readback_share(options.stack_depth, options.repeat)
        print(f"{nodes} nodes: serialize {serialize * 1e3:.2f} ms, read-back check {check * 1e3:.2f} ms = "
              f"{100 * check / serialize:.1f} % of serialize (target <= 30 %)")


if __name__ == "__main__":
    main()
