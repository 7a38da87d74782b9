"""A Llama-style decoder of about a billion parameters through the road:
compile to "dfg" and serialize, against one memcpy of its weights plus its FX
read, and the peak memory above the model's own.

Input: transformers' LlamaModel from a LlamaConfig of width 2048, 22 layers,
32 heads (4 key-value heads) and MLPs of 5632, a vocabulary of 32000, with
random weights (nothing is downloaded), in bfloat16 by default (--dtype
float32 doubles every figure of memory); one sequence of 8 tokens. The trace
(the stand-in's trace_module) is timed apart and excluded.

Figures (wall time, each taken once: the model is large and the machine
shared):
  read       the FX reader alone over the traced module, as the import reads
             it (no node's meta entries kept)
  memcpy     one copy of every weight's bytes, through a touched buffer of
             64 MiB reused for each piece (the floor's bandwidth without a
             second copy of the weights in memory)
  dfg        compile(target_ir="dfg") of the traced module, both skips set
  serialize  CompiledGraph.serialize() of that DFG
  peak       VmHWM during dfg + serialize (reset just before) above the
             resident memory before them (the model, its traced module)
  fresh      bytearray of the envelope's size with every weight copied in,
             right after serialize: the floor of any write into new memory,
             which on a machine short of free pages (reclaiming its page
             cache) runs far below memcpy

Targets: dfg + serialize <= 3x (memcpy + read); peak <= 1.5x the weights.

Run by hand, once, on a pinned core, with some 8 GB free (bfloat16), against
a build with the tests (tools/test.sh builds one in build/dev):

    PYTHONPATH=build/dev/python:tools/standins/python taskset -c 13 \\
        python3 bench/compile_api/bench_llama.py

Options: --layers 22, --dtype bfloat16|float32, --tokens 8.
"""

import argparse
import ctypes
import gc
import os
import time

import torch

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


def timed(function):
    start = time.perf_counter()
    result = function()
    return result, time.perf_counter() - start


def copy_through(tensors, buffer):
    base = buffer.data_ptr()
    for t in tensors:
        address, left = t.data_ptr(), t.numel() * t.element_size()
        while left > 0:
            n = min(left, CHUNK)
            ctypes.memmove(base, address, n)
            address, left = address + n, left - n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", type=int, default=22)
    parser.add_argument("--dtype", choices=("bfloat16", "float32"), default="bfloat16")
    parser.add_argument("--tokens", type=int, default=8)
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
          f"built in {built:.1f} s, traced in {traced:.1f} s (excluded)")

    gc.collect()
    gc.disable()
    buffer = torch.ones(CHUNK, dtype=torch.uint8)
    copy_through(tensors[:1], buffer)
    _, memcpy = timed(lambda: copy_through(tensors, buffer))
    del buffer
    _, read = timed(lambda: _npu_fx_testing.count_import_nodes(gm))

    standin_hash.mode = "fixed"
    ctypes.CDLL(None).malloc_trim(0)
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    graph, dfg = timed(lambda: native_compiler.compile(gm, [ids], target_ir="dfg", skip_trace=True,
                                                       skip_preprocess=True))
    data, serialize = timed(graph.serialize)
    peak = status("VmHWM") - before
    envelope = len(data)
    del data

    def floor():
        out = bytearray(envelope)
        base = ctypes.addressof((ctypes.c_char * envelope).from_buffer(out))
        for t in tensors:
            ctypes.memmove(base, t.data_ptr(), t.numel() * t.element_size())
            base += t.numel() * t.element_size()
        return out

    _, fresh = timed(floor)
    gc.enable()

    print(f"read {read * 1e3:.0f} ms, memcpy {memcpy * 1e3:.0f} ms ({size / memcpy / 1e9:.2f} GB/s), "
          f"dfg {dfg * 1e3:.0f} ms, serialize {serialize * 1e3:.0f} ms ({envelope / 2**30:.2f} GiB)")
    print(f"serialize / the copy into a fresh buffer of its size ({fresh * 1e3:.0f} ms, timed after it) = "
          f"{serialize / fresh:.2f}")
    print(f"dfg + serialize = {(dfg + serialize) / (memcpy + read):.2f}x (memcpy + read) (target <= 3)")
    print(f"peak above the model's own {peak / 2**30:.2f} GiB = {peak / size:.2f}x the weights (target <= 1.5)")


if __name__ == "__main__":
    main()
