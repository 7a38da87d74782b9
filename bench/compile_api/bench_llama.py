"""A Llama-style decoder of about a billion parameters through the road:
compile to "dfg" and serialize, against one memcpy of its weights plus its FX
read, and the peak memory above the model's own.

Input: transformers' LlamaModel from a LlamaConfig of width 2048, 22 layers,
32 heads (4 key-value heads) and MLPs of 5632, a vocabulary of 32000, with
random weights (nothing is downloaded), in bfloat16 by default (--dtype
float32 doubles every figure of memory); one sequence of 8 tokens. The trace
(the stand-in's trace_module) is timed apart and excluded.

Figures (wall time; each taken once a round, the model being large and the
machine shared; --repeat K runs K rounds and gives medians and ranges):
  read       the FX reader alone over the traced module, as the import reads
             it (no node's meta entries kept)
  memcpy     one copy of every weight's bytes, through a touched buffer of
             64 MiB reused for each piece (the floor's bandwidth without a
             second copy of the weights in memory): pages already there
  dfg        compile(target_ir="dfg") of the traced module, both skips set;
             the stand-in's cache key is fixed, so that its hash (which
             reads every weight once) is timed apart ("hash") and left out
  serialize  CompiledGraph.serialize() of that DFG: its bytes are new
             memory, which the kernel clears page by page as it is first
             written; the read-back check inside it is given apart
  again      serialize() once more, right after the first one's bytes are
             dropped: the pages they free are at hand (warm)
  peak       VmHWM during dfg + serialize (reset just before) above the
             resident memory before them (the model, its traced module)
  fresh      bytearray of the envelope's size with every weight copied in:
             the floor of any write into new memory, which on a machine short
             of free pages (reclaiming its page cache, or a virtual machine
             whose freed pages went back to its host) runs far below memcpy.
             Rounds alternate whether it runs before or after dfg +
             serialize, since the pages one frees are cheaper for the other
             for a moment

Each phase is also given in thread CPU time, user and system (the kernel
providing and clearing pages), with its minor page faults and, for the two
writes into new memory, how much of it came in huge pages. The user time of
serialize against that of memcpy counts the passes over the weights' bytes
(1.0: each byte read once and written once).

Targets: dfg + serialize <= 3x (memcpy + read); peak <= 1.5x the weights.

Run by hand, on a pinned core, with some 8 GB free (bfloat16), against
a build with the tests (tools/test.sh builds one in build/dev):

    PYTHONPATH=build/dev/python:tools/standins/python taskset -c 13 \\
        python3 bench/compile_api/bench_llama.py

Options: --layers 22, --dtype bfloat16|float32, --tokens 8, --repeat 1.
"""

import argparse
import ctypes
import gc
import os
import resource
import statistics
import time

import torch

import _npu_compile_testing
import _npu_fx_testing
import native_compiler
import norvane_torch_ext
from bench_real_models import weights_read_by_the_hash as weights
from norvane_llm.parallelize import hash as standin_hash

CHUNK = 64 << 20


def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


class Phase:
    """One phase's wall time, thread CPU time (user and system) and minor page faults."""

    def __init__(self, wall, user, system, faults):
        self.wall, self.user, self.system, self.faults = wall, user, system, faults


def timed(function):
    before = resource.getrusage(resource.RUSAGE_THREAD)
    start = time.perf_counter()
    result = function()
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_THREAD)
    return result, Phase(wall, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime,
                         after.ru_minflt - before.ru_minflt)


def huge_pages():
    """The process's anonymous memory in transparent huge pages, in bytes."""
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            if line.startswith("AnonHugePages:"):
                return int(line.split()[1]) * 1024
    return 0


def copy_through(tensors, buffer):
    base = buffer.data_ptr()
    for t in tensors:
        address, left = t.data_ptr(), t.numel() * t.element_size()
        while left > 0:
            n = min(left, CHUNK)
            ctypes.memmove(base, address, n)
            address, left = address + n, left - n


def copy_into_fresh(tensors, size):
    out = bytearray(size)
    base = ctypes.addressof((ctypes.c_char * size).from_buffer(out))
    for t in tensors:
        ctypes.memmove(base, t.data_ptr(), t.numel() * t.element_size())
        base += t.numel() * t.element_size()
    return out


def spread(values, scale=1e3):
    """The median, and the range when there is more than one value."""
    middle = statistics.median(values) * scale
    if len(values) == 1:
        return f"{middle:.0f}"
    return f"{middle:.0f} [{min(values) * scale:.0f}-{max(values) * scale:.0f}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", type=int, default=22)
    parser.add_argument("--dtype", choices=("bfloat16", "float32"), default="bfloat16")
    parser.add_argument("--tokens", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=1)
    options = parser.parse_args()
    pinned = os.sched_getaffinity(0)
    print(f"cores: {sorted(pinned)}" + ("" if len(pinned) == 1 else "  (not pinned: run under taskset -c K)"))

    import transformers

    transformers.logging.set_verbosity_error()
    config = transformers.LlamaConfig(
        vocab_size=32000, hidden_size=2048, intermediate_size=5632, num_hidden_layers=options.layers,
        num_attention_heads=32, num_key_value_heads=4, max_position_embeddings=256,
        pad_token_id=0, bos_token_id=1, eos_token_id=2,
    )
    torch.manual_seed(0)
    dtype = getattr(torch, options.dtype)
    torch.set_default_dtype(dtype)
    model, built = timed(lambda: transformers.LlamaModel(config).eval())
    torch.set_default_dtype(torch.float32)
    parameters = sum(p.numel() for p in model.parameters())
    ids = torch.randint(3, config.vocab_size, (1, options.tokens))
    with torch.no_grad():
        gm, traced = timed(lambda: norvane_torch_ext.trace_module(model, [ids], {"use_cache": False}))
    tensors = weights(gm)
    size = sum(t.numel() * t.element_size() for t in tensors)
    nodes = len(gm.graph.nodes)
    print(f"{parameters / 1e9:.2f} B parameters, {options.dtype}; {nodes} nodes, weights read {size / 2**30:.2f} GiB; "
          f"built in {built.wall:.1f} s, traced in {traced.wall:.1f} s (excluded)")

    phases = {name: [] for name in ("read", "memcpy", "dfg", "serialize", "again", "fresh")}
    check, peaks, huge = [], [], {"serialize": [], "fresh": []}
    envelope = 0
    gc.collect()
    gc.disable()
    standin_hash.mode = "fixed"
    buffer = torch.ones(CHUNK, dtype=torch.uint8)
    copy_through(tensors[:1], buffer)

    def fresh_floor():
        before = huge_pages()
        out, phase = timed(lambda: copy_into_fresh(tensors, envelope))
        huge["fresh"].append((huge_pages() - before) / envelope)
        del out
        phases["fresh"].append(phase)

    for round_ in range(options.repeat):
        phases["memcpy"].append(timed(lambda: copy_through(tensors, buffer))[1])
        phases["read"].append(timed(lambda: _npu_fx_testing.count_import_nodes(gm))[1])
        # The floor goes first in every other round (after the first, which
        # needs the envelope's size), so that neither always meets the pages
        # the other has just freed.
        floor_first = round_ % 2 == 1
        if floor_first:
            fresh_floor()
        ctypes.CDLL(None).malloc_trim(0)
        before = status("VmRSS")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        graph, dfg = timed(lambda: native_compiler.compile(gm, [ids], target_ir="dfg", skip_trace=True,
                                                           skip_preprocess=True))
        pages = huge_pages()
        data, serialize = timed(graph.serialize)
        check.append(_npu_compile_testing.last_readback_check_seconds())
        peaks.append(status("VmHWM") - before)
        envelope = len(data)
        huge["serialize"].append((huge_pages() - pages) / envelope)
        del data
        phases["again"].append(timed(graph.serialize)[1])
        del graph
        phases["dfg"].append(dfg)
        phases["serialize"].append(serialize)
        if not floor_first:
            fresh_floor()
    del buffer
    standin_hash.mode = "text"
    hashed = timed(lambda: standin_hash.hash_compilation(gm))[1]
    gc.enable()

    def median(name, field="wall"):
        return statistics.median(getattr(p, field) for p in phases[name])

    def walls(name):
        return [p.wall for p in phases[name]]

    if options.repeat > 1:
        for round_, (s, f) in enumerate(zip(phases["serialize"], phases["fresh"])):
            print(f"round {round_} (fresh {'before' if round_ % 2 else 'after'}): serialize {s.wall * 1e3:.0f} ms "
                  f"(user {s.user * 1e3:.0f}, system {s.system * 1e3:.0f}), fresh {f.wall * 1e3:.0f} ms "
                  f"(user {f.user * 1e3:.0f}, system {f.system * 1e3:.0f})")
    print(f"phase       wall ms{'':12}user ms  system ms   faults (median of {options.repeat})")
    for name, values in phases.items():
        print(f"{name:10s}  {spread(walls(name)):18s}  {median(name, 'user') * 1e3:7.0f}  {median(name, 'system') * 1e3:9.0f}"
              f"  {statistics.median(p.faults for p in values):7.0f}")
    memcpy, read, fresh = median("memcpy"), median("read"), median("fresh")
    written = [d.wall + s.wall for d, s in zip(phases["dfg"], phases["serialize"])]
    print(f"read {read * 1e3:.0f} ms, memcpy {memcpy * 1e3:.0f} ms ({size / memcpy / 1e9:.2f} GB/s), "
          f"dfg {median('dfg') * 1e3:.0f} ms, serialize {median('serialize') * 1e3:.0f} ms ({envelope / 2**30:.2f} GiB)")
    print(f"serialize / the copy into a fresh buffer of its size ({fresh * 1e3:.0f} ms) = "
          f"{median('serialize') / fresh:.2f}; huge pages: serialize {statistics.median(huge['serialize']):.0%}, "
          f"fresh {statistics.median(huge['fresh']):.0%}")
    print(f"serialize's passes over the weights (user time / memcpy's) = "
          f"{median('serialize', 'user') / median('memcpy', 'user'):.2f}; read-back check "
          f"{statistics.median(check) * 1e3:.1f} ms; the stand-in's hash of the module (left out) "
          f"{hashed.wall * 1e3:.0f} ms")
    print(f"dfg + serialize = {statistics.median(written) / (memcpy + read):.2f}x (memcpy + read) (target <= 3)"
          + ("" if len(written) == 1 else
             f" [{min(written) / (memcpy + read):.2f}-{max(written) / (memcpy + read):.2f}]"))
    print(f"dfg + serialize = {statistics.median(written) / (fresh + read):.2f}x (fresh + read); "
          f"dfg + serialize again = {(median('dfg') + median('again')) / (memcpy + read):.2f}x (memcpy + read)")
    peak = max(peaks)
    print(f"peak above the model's own {peak / 2**30:.2f} GiB = {peak / size:.2f}x the weights (target <= 1.5)")


if __name__ == "__main__":
    main()
