"""The road at scale: moving weights, the read-back check, memory and reading, each
figure as the ratio it is judged by, in one run.

Inputs: a stack of the road's transformer block (tools/road/models.py) of
width 512 and 8 blocks (about 100 MB of float32 weights), and the narrow
stacks of about 1,000, 10,000 and 50,000 nodes, each prepared as the stand-in
of the maker's package prepares it and compiled to "dfg".

Weights (wall time of one call):
  serialize   CompiledGraph.serialize() of the DFG
  floor       bytearray(n) of the envelope's size, then every weight copied
              into it by memmove (a copy into a freshly allocated buffer,
              page faults included)
  torch.save  torch.save of the module's state dict into an io.BytesIO
  deserialize CompiledGraph.deserialize() of the envelope, as a share of
  memcpy      ctypes.memmove of the weights into a buffer touched beforehand
  fresh copy  the same into a buffer allocated for the call and not touched
              before (torch.empty): page faults included, as a reader that
              makes its own storage pays them
  huge copy   the same with the buffer's whole 2 MiB pages advised for
              transparent huge pages first, as serialize() and deserialize
              advise theirs: the copy into fresh memory in the same state
The floor and the fresh copy write fresh 4 KiB pages, memcpy warm ones.
"cold" is the first call in a fresh process (one child per figure, each
compiling the model first, then calling the one function once); "warm" is
the best of --repeat calls back to back after it, in the same child. Each
cold figure is the median over --children children, run in rounds of one
child per figure.

Stacks (thread time, best of --repeat):
  read        the FX reader alone as the import reads the graph (no node's
              meta entries kept), per node, against the floor (a Python loop
              reading the seven attributes a reader needs of every node);
              "full" is the read that keeps them (the records' debug form)
  dfg         compile(target_ir="dfg") per node, at 50,000 against 1,000
  read-back   the read-back check inside serialize() (its thread time, as
              the writer measures it) against serialize() at 50,000 nodes
  memory      in a child at 50,000 nodes: the peak resident memory of
              compile(..., "dfg") + serialize() above what the process held
              before (VmHWM, reset just before; the memory the preparation
              freed returned first), over the weights' bytes; and the bytes
              the DFG keeps from malloc once compiled, per node; then the
              phases in MiB: the peak of the FX records alone (read as the
              import reads them, then dropped), the compile's peak and what
              stays resident after it, and serialize's own peak (VmHWM reset
              again) and its rise above that

Targets: serialize / floor <= 1.5, cold and warm; serialize <= torch.save;
deserialize >= 80 % of memcpy (also shown against the fresh copy); read-back <= 30 % of serialize; peak <= 4x
the weights; DFG <= 1.5 KiB per node; read <= 4 us per node and <= 3x the
floor; dfg per node 50k / 1k <= 1.2. The EDF binary's writer is timed by
bench/serial (`bench_serial --benchmark_filter=Edf`).

Run by hand on a pinned core against a build with the tests (tools/test.sh
builds one in build/dev):

    PYTHONPATH=build/dev/python:tools/standins/python:tools/road taskset -c 13 \\
        python3 bench/compile_api/bench_scale.py

Options: --repeat 5, --children 3, --width 512, --depth 8 (the weights'
stack), --depths 10 95 475 (blocks of the narrow stacks; the last one is the
large stack), --only weights|stacks|memory, --child (internal).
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
import _npu_fx_testing
import native_compiler
import norvane_torch_ext
from bench_llama import status
from bench_real_models import weights_read_by_the_hash as weights
from models import Stack
from norvane_llm.parallelize import hash as standin_hash

FIGURES = ("serialize", "floor", "torch.save", "deserialize", "memcpy", "fresh copy", "huge copy")
MADV_HUGEPAGE = 14
HUGE_PAGE = 2 << 20


def advise_huge_pages(address, size):
    """Advises the whole 2 MiB pages of [address, address + size) for transparent huge pages."""
    first = (address + HUGE_PAGE - 1) // HUGE_PAGE * HUGE_PAGE
    last = (address + size) // HUGE_PAGE * HUGE_PAGE
    if first < last:
        ctypes.CDLL(None).madvise(ctypes.c_void_p(first), ctypes.c_size_t(last - first), MADV_HUGEPAGE)


def compiled(width, depth):
    torch.manual_seed(0)
    model = Stack(depth, width=width, heads=8).eval()
    x = torch.randn(1, 4, width)
    gm = norvane_torch_ext.preprocess(model, [x])
    standin_hash.mode = "fixed"
    graph = native_compiler.compile(gm, [x], target_ir="dfg", skip_trace=True, skip_preprocess=True)
    return model, gm, graph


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

    def fresh_copy():
        out = torch.empty(max(total, 1), dtype=torch.uint8)
        copy_into(out.data_ptr())
        return out

    def huge_copy():
        out = torch.empty(max(total, 1), dtype=torch.uint8)
        advise_huge_pages(out.data_ptr(), total)
        copy_into(out.data_ptr())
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
        "fresh copy": fresh_copy,
        "huge copy": huge_copy,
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


def run_children(options, envelope_size):
    """Every figure's children, in rounds of one child per figure, so that each figure meets the
    machine's changing state of memory (its free pages, its page cache) as often as the others."""
    runs = {figure: [] for figure in FIGURES}
    for _ in range(options.children):
        for figure in FIGURES:
            command = [sys.executable, __file__, "--child", figure, "--width", str(options.width), "--depth",
                       str(options.depth), "--repeat", str(options.repeat), "--envelope-size", str(envelope_size)]
            runs[figure].append(json.loads(subprocess.run(command, check=True, capture_output=True,
                                                          text=True).stdout))
    return {figure: {"cold": statistics.median(r["cold"] for r in rs), "warm": min(r["warm"] for r in rs),
                     "weights": rs[0]["weights"]} for figure, rs in runs.items()}


def narrow(depth):
    torch.manual_seed(0)
    model = Stack(depth).eval()
    x = torch.randn(2, 8, 32)
    gm = norvane_torch_ext.preprocess(model, [x])
    return gm, x


def compile_dfg(gm, x):
    return native_compiler.compile(gm, [x], target_ir="dfg", skip_trace=True, skip_preprocess=True)


def attribute_floor(gm):
    for node in gm.graph.nodes:
        node.name, node.op, node.target, node.args, node.kwargs, node.meta, node.users


def best_of(repeat, function):
    best = float("inf")
    for _ in range(repeat):
        start = time.thread_time()
        function()
        best = min(best, time.thread_time() - start)
    return best


def checked_serialize(graph):
    """The thread time of the read-back check inside one serialize() of `graph`."""
    graph.serialize()
    return _npu_compile_testing.last_readback_check_seconds()


def stacks(depths, repeat):
    """Per stack: nodes, read, floor, dfg, serialize and read-back check times; every figure of
    every stack timed once a round, so that they meet the same state of the machine."""
    subjects = []
    for depth in depths:
        gm, x = narrow(depth)
        graph = compile_dfg(gm, x)
        subjects.append({"nodes": len(gm.graph.nodes), "timers": {
            "read": lambda gm=gm: _npu_fx_testing.count_import_nodes(gm),
            "full": lambda gm=gm: _npu_fx_testing.count_nodes(gm),
            "floor": lambda gm=gm: attribute_floor(gm),
            "dfg": lambda gm=gm, x=x: compile_dfg(gm, x),
            "serialize": graph.serialize,
            "check": lambda graph=graph: checked_serialize(graph),
        }, "best": {}})
    gc.collect()
    gc.disable()
    try:
        for _ in range(repeat):
            for subject in subjects:
                for name, function in subject["timers"].items():
                    if name == "check":
                        took = function()
                    else:
                        start = time.thread_time()
                        function()
                        took = time.thread_time() - start
                    subject["best"][name] = min(subject["best"].get(name, float("inf")), took)
    finally:
        gc.enable()
    return [(s["nodes"], s["best"]) for s in subjects]


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def malloc_in_use(libc):
    """The bytes malloc has handed out and not taken back (its heap's and its mapped blocks')."""
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def memory_child(depth):
    """Peak of compile + serialize over the weights, and the DFG's resident bytes, at `depth` blocks."""
    gm, x = narrow(depth)
    weights_bytes = sum(t.numel() * t.element_size() for t in weights(gm))
    warm_gm, warm_x = narrow(1)
    compile_dfg(warm_gm, warm_x).serialize()  # first use of everything
    del warm_gm, warm_x
    gc.collect()
    gc.disable()
    # The memory the preparation freed goes back to the system, so that the
    # peak counts pages the compile takes anew.
    libc = ctypes.CDLL(None)

    def reset_peak():
        libc.malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return status("VmRSS")

    # The FX records alone, as the import reads them (built and dropped).
    start = reset_peak()
    _npu_fx_testing.count_import_nodes(gm)
    fx_read_peak = status("VmHWM") - start
    before = reset_peak()
    in_use = malloc_in_use(libc)
    graph = compile_dfg(gm, x)
    held = malloc_in_use(libc) - in_use
    compile_peak = status("VmHWM") - before
    compiled_rss = status("VmRSS") - before
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # serialize's own peak; the pair's is the larger
    data = graph.serialize()
    serialize_peak = status("VmHWM") - before
    peak = max(compile_peak, serialize_peak)
    print(json.dumps({"nodes": len(gm.graph.nodes), "weights": weights_bytes, "peak": peak, "held": held,
                      "compile_peak": compile_peak, "fx_read_peak": fx_read_peak, "compiled_rss": compiled_rss,
                      "serialize_peak": serialize_peak,
                      "bytes": len(data)}))


def report_weights(options):
    _, _, graph = compiled(options.width, options.depth)
    envelope_size = len(graph.serialize())
    del graph
    r = run_children(options, envelope_size)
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
    print(f"deserialize (warm) = {100 * r['memcpy']['warm'] / r['deserialize']['warm']:.1f} % of memcpy "
          f"(target >= 80 %); {100 * r['fresh copy']['warm'] / r['deserialize']['warm']:.1f} % of the fresh copy, "
          f"{100 * r['huge copy']['warm'] / r['deserialize']['warm']:.1f} % of the huge copy")
    for way in ("cold", "warm"):
        print(f"serialize {way} / the huge copy = {r['serialize'][way] / r['huge copy'][way]:.2f}")


def report_stacks(options):
    results = stacks(options.depths, options.repeat)
    print(f"{'nodes':>8} {'read':>8} {'full':>8} {'floor':>8} {'ratio':>6} {'dfg':>8} {'serialize ms':>13} "
          f"{'check ms':>9} {'check %':>8}   (us per node but where named)")
    for nodes, b in results:
        print(f"{nodes:>8} {b['read'] / nodes * 1e6:8.2f} {b['full'] / nodes * 1e6:8.2f} {b['floor'] / nodes * 1e6:8.2f} "
              f"{b['read'] / b['floor']:6.2f} "
              f"{b['dfg'] / nodes * 1e6:8.2f} {b['serialize'] * 1e3:13.2f} {b['check'] * 1e3:9.2f} "
              f"{100 * b['check'] / b['serialize']:8.1f}")
    (small, s), (large, l) = results[0], results[-1]
    print(f"read at {large} nodes: {l['read'] / large * 1e6:.2f} us per node (target <= 4), "
          f"{l['read'] / l['floor']:.2f}x the floor (target <= 3)")
    print(f"dfg per node, {large} / {small} nodes: {(l['dfg'] / large) / (s['dfg'] / small):.2f} (target <= 1.2)")
    print(f"read-back check at {large} nodes: {100 * l['check'] / l['serialize']:.1f} % of serialize (target <= 30 %)")


def report_memory(options):
    command = [sys.executable, __file__, "--child", "memory", "--depths", str(options.depths[-1])]
    r = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    print(f"{r['nodes']} nodes, weights {r['weights'] / 2**20:.1f} MiB: compile + serialize peak "
          f"{r['peak'] / 2**20:.1f} MiB = {r['peak'] / r['weights']:.2f}x the weights (target <= 4; compile alone "
          f"{r['compile_peak'] / r['weights']:.2f}x); "
          f"DFG held {r['held'] / 2**20:.1f} MiB = {r['held'] / r['nodes'] / 1024:.2f} KiB per node (target <= 1.5)")
    mib = {key: r[key] / 2**20 for key in ("fx_read_peak", "held", "compiled_rss", "bytes")}
    print(f"  phases (MiB): FX records as the import reads them {mib['fx_read_peak']:.1f}; compile peak "
          f"{r['compile_peak'] / 2**20:.1f}, resident after it {mib['compiled_rss']:.1f} (DFG {mib['held']:.1f}); "
          f"serialize peak {r['serialize_peak'] / 2**20:.1f} = resident after compile + "
          f"{(r['serialize_peak'] - r['compiled_rss']) / 2**20:.1f} "
          f"(bytes {mib['bytes']:.1f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--children", type=int, default=3)
    parser.add_argument("--width", type=int, default=512)
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--depths", type=int, nargs="+", default=[10, 95, 475])
    parser.add_argument("--only", choices=("weights", "stacks", "memory"))
    parser.add_argument("--child", choices=(*FIGURES, "memory"))
    parser.add_argument("--envelope-size", type=int, default=0)
    options = parser.parse_args()
    if options.child == "memory":
        memory_child(options.depths[-1])
        return
    if options.child:
        child(options.child, options.width, options.depth, options.repeat, options.envelope_size)
        return
    pinned = os.sched_getaffinity(0)
    print(f"cores: {sorted(pinned)}" + ("" if len(pinned) == 1 else "  (not pinned: run under taskset -c K)"))
    standin_hash.mode = "fixed"
    for name, report in (("weights", report_weights), ("memory", report_memory), ("stacks", report_stacks)):
        if options.only in (None, name):
            report(options)


if __name__ == "__main__":
    main()
