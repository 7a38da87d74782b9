"""Speed of compile on real models, phase by phase, and of the cache key
against one copy of the weights.

Input: models from transformers built from their configs with random weights
(nothing is downloaded): a ViT-B/16 (ViTConfig's defaults, about 350 MB of
float32 weights, one 224x224 image) and a small BERT (2 layers of width 128,
the default vocabulary, 16 tokens).

Phases, each in ms:
  trace      trace_module of the stand-in of the maker's package (the default
             road's preparation), timed once in wall time: it costs seconds
  hash       hash_compilation of the stand-in (its "text" mode: the key made
             from the graph's code and every weight's bytes)
  memcpy     one copy of the bytes the hash reads of the weights (each get_attr
             tensor, into a buffer touched beforehand), the hash's yardstick
  read       the FX reader alone (graph, nodes, metadata, parameter views)
  import     the import (node import, clustering, cluster DFGs with their
             validation, merge) less the read
  validate   one more validation of the resulting DFG, alone
  dfg        compile(target_ir="dfg") of the traced module with both skips,
             under a fixed key (the hash is timed above)
  serialize  CompiledGraph.serialize() of that DFG

A phase after the trace that fails for a model (an operator the import does
not take yet) prints the failure's first line in place of the figures.

Times are the thread's CPU time, each the best over --repeat rounds; a round
times every phase of every model once, so that the ratios compare figures
taken in the same minutes. Python's cyclic collector is held off while timing.

Target: hash <= 1.5x memcpy, for each model.

Run by hand on a pinned core against a build with the tests (tools/test.sh
builds one in build/dev):

    PYTHONPATH=build/dev/python:tools/standins/python taskset -c 2 \\
        python3 bench/compile_api/bench_real_models.py

Options: --repeat 5 (rounds), --model vit or bert (one model only).
"""

import argparse
import ctypes
import gc
import os
import time

import torch

import _npu_compile_testing
import _npu_fx_testing
import _npu_import_testing
import native_compiler
import norvane_torch_ext
from norvane_llm.parallelize import hash as standin_hash


def vit():
    from transformers import ViTConfig, ViTModel

    return ViTModel(ViTConfig()).eval(), [torch.randn(1, 3, 224, 224)]


def bert():
    from transformers import BertConfig, BertModel

    config = BertConfig(hidden_size=128, num_hidden_layers=2, num_attention_heads=2, intermediate_size=512)
    model = BertModel(config).eval()
    return model, [torch.randint(0, config.vocab_size, (1, 16))]


MODELS = {"vit": ("ViT-B/16", vit), "bert": ("BERT small", bert)}


def timed(function, clock=time.thread_time):
    start = clock()
    function()
    return clock() - start


def weights_read_by_the_hash(gm):
    """The tensors of the module's get_attr nodes, in graph order, as the stand-in hash reads them."""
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


class Copy:
    """One memcpy of every weight's bytes into one buffer, its pages touched beforehand."""

    def __init__(self, tensors):
        self.sources = [(t.data_ptr(), t.numel() * t.element_size()) for t in tensors]
        self.size = sum(size for _, size in self.sources)
        self.buffer = torch.ones(max(self.size, 1), dtype=torch.uint8)
        self.base = self.buffer.data_ptr()

    def __call__(self):
        offset = 0
        for address, size in self.sources:
            ctypes.memmove(self.base + offset, address, size)
            offset += size


def first_line(error):
    text = str(error).splitlines()
    return f"{type(error).__name__}: {text[0] if text else ''}"


class Subject:
    """One traced model and its timed phases, each kept at its best."""

    def __init__(self, key):
        self.name, build = MODELS[key]
        torch.manual_seed(0)
        model, inputs = build()
        self.inputs = inputs
        self.trace = timed(lambda: setattr(self, "gm", norvane_torch_ext.trace_module(model, inputs, {})),
                           time.perf_counter)
        gm = self.gm
        self.nodes = len(gm.graph.nodes)
        weights = weights_read_by_the_hash(gm)
        self.copy = Copy(weights)
        hash_args = (gm, inputs, {}, "sarovind", "dfg", None, None, None, False)
        self.timers = {
            "hash": lambda: standin_hash.hash_compilation(*hash_args),
            "memcpy": self.copy,
            "read": lambda: _npu_fx_testing.count_nodes(gm),
        }
        self.failures = {}
        try:
            graph = self.compile()
            self.data = graph.serialize()
        except Exception as error:  # a model the import does not take yet
            self.failures["import"] = first_line(error)
        else:
            self.timers.update({
                "whole_import": lambda: _npu_import_testing.import_counts(gm),
                "dfg": self.compile,
                "serialize": graph.serialize,
            })
        self.best = {name: float("inf") for name in [*self.timers, "validate"]}

    def compile(self):
        standin_hash.mode = "fixed"
        try:
            return native_compiler.compile(self.gm, self.inputs, target_ir="dfg", skip_trace=True,
                                           skip_preprocess=True)
        finally:
            standin_hash.mode = "text"

    def round(self):
        for name, function in self.timers.items():
            self.best[name] = min(self.best[name], timed(function))
        if "import" not in self.failures:
            self.best["validate"] = min(self.best["validate"], _npu_compile_testing.validate_dfg_seconds(self.data, 1))

    def results(self):
        b = self.best
        r = {"trace": self.trace, "hash": b["hash"], "memcpy": b["memcpy"], "read": b["read"]}
        if "import" not in self.failures:
            r.update({"import": b["whole_import"] - b["read"], "validate": b["validate"], "dfg": b["dfg"],
                      "serialize": b["serialize"]})
        return r


PHASES = ["trace", "hash", "memcpy", "read", "import", "validate", "dfg", "serialize"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--model", choices=sorted(MODELS))
    options = parser.parse_args()
    pinned = os.sched_getaffinity(0)
    print(f"cores: {sorted(pinned)}" + ("" if len(pinned) == 1 else "  (not pinned: run under taskset -c K)"))
    standin_hash.mode = "text"
    subjects = [Subject(key) for key in ([options.model] if options.model else MODELS)]
    gc.collect()
    gc.disable()
    try:
        for _ in range(options.repeat):
            for subject in subjects:
                subject.round()
    finally:
        gc.enable()
    print(f"{'phase':>10}" + "".join(f" {s.name + ' (' + str(s.nodes) + ' nodes), ms':>32}" for s in subjects))
    results = [s.results() for s in subjects]
    for phase in PHASES:
        cells = [f"{r[phase] * 1e3:>32.2f}" if phase in r else f"{'-':>32}" for r in results]
        print(f"{phase:>10}" + " ".join([""] + cells))
    for subject, r in zip(subjects, results):
        print(f"{subject.name}: weights {subject.copy.size / 1e6:.1f} MB; hash / memcpy = "
              f"{r['hash'] / r['memcpy']:.2f} (target <= 1.5)")
        for phase, failure in subject.failures.items():
            print(f"{subject.name}: {phase} and after fail: {failure}")


if __name__ == "__main__":
    main()
