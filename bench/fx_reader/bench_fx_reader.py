"""Reading speed of the FX reader on real torch graphs, in microseconds per node.

Reads graphs of about 1,000 and 10,000 nodes (a deep MLP traced with make_fx,
its tensor metadata filled in by ShapeProp) with the native reader and, as the
floor, with a plain Python loop that reads the attributes the reader reads of
every node (name, op, target, args, kwargs, meta, users) and does nothing else.
The target is the reader within 3x of the floor.

Run by hand against a build with the tests (tools/test.sh builds one in
build/dev), for example:

    PYTHONPATH=build/dev/python python3 bench/fx_reader/bench_fx_reader.py

The floor reads seven attributes of each node; the reader needs several
times as many Python reads (tensor metadata fields, stack traces, the names of
argument and user nodes, every meta entry, the parameters' storage). A second
loop, `python`, reads all of those in plain Python and keeps nothing: the
reader's work done without building any record.

Options: --nodes 1000 10000 (graph sizes), --repeat 5 (best of). Columns:
reading into records, releasing them, the two together in one call
(`reader`), the floor and reader / floor, the full Python read and reader /
that.
"""

import argparse
import time

import torch
from torch.fx.experimental.proxy_tensor import make_fx
from torch.fx.passes.shape_prop import ShapeProp

import _npu_fx_testing


def deep_mlp(nodes):
    # One layer traces to five nodes: two get_attr, t, addmm, relu.
    layers = max(1, nodes // 5)
    torch.manual_seed(0)
    model = torch.nn.Sequential(*[m for _ in range(layers) for m in (torch.nn.Linear(8, 8), torch.nn.ReLU())])
    x = torch.randn(2, 8)
    gm = make_fx(model)(x)
    ShapeProp(gm).propagate(x)
    return gm


def floor(gm):
    for node in gm.graph.nodes:
        node.name, node.op, node.target, node.args, node.kwargs, node.meta, node.users


def python_reader(gm):
    """Reads, in plain Python, every value the native reader reads and keeps nothing."""
    for tensor in (*gm._parameters.values(), *gm._buffers.values()):
        tensor.storage_offset(), tensor.element_size()
        storage = tensor.untyped_storage()
        storage.data_ptr(), storage.nbytes()
    for node in gm.graph.nodes:
        node.name, node.op
        target = node.target
        target.__class__.__name__, getattr(target, "_name", None)
        for arg in node.args:
            cls = arg.__class__.__name__
            if cls == "Node":
                arg.meta["val"].__class__.__name__, arg.name
        for key, value in node.kwargs.items():
            value.__class__.__name__
        node.stack_trace
        meta = node.meta
        tensor_meta = meta.get("tensor_meta")
        if tensor_meta is not None:
            tensor_meta.__class__.__name__
            for dim in tensor_meta.shape:
                pass
            dtype = tensor_meta.dtype
            dtype.__class__.__module__, dtype.__class__.__name__
            tensor_meta.requires_grad
            for dim in tensor_meta.stride:
                pass
            memory_format = tensor_meta.memory_format
            memory_format.__class__.__module__, memory_format.__class__.__name__
            tensor_meta.is_quantized
            for key, value in tensor_meta.qparams.items():
                pass
        for key, value in meta.items():
            pass
        for user in node.users.keys():
            user.name


def best_of(repeat, function, gm):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function(gm)
        best = min(best, time.perf_counter() - start)
    return best


def read_and_release(repeat, gm):
    """Best times of reading the module into records and of releasing them."""
    read = release = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        records = _npu_fx_testing.hold_graph_module(gm)
        middle = time.perf_counter()
        del records
        end = time.perf_counter()
        read, release = min(read, middle - start), min(release, end - middle)
    return read, release


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    print(
        f"{'nodes':>7} {'read':>8} {'release':>8} {'reader':>8} {'floor':>8} {'ratio':>6} {'python':>8} {'ratio':>6}"
        "   (us per node)"
    )
    for size in options.nodes:
        gm = deep_mlp(size)
        count = len(gm.graph.nodes)
        assert _npu_fx_testing.count_nodes(gm) == count
        read, release = (x / count * 1e6 for x in read_and_release(options.repeat, gm))
        reader = best_of(options.repeat, _npu_fx_testing.count_nodes, gm) / count * 1e6
        bare = best_of(options.repeat, floor, gm) / count * 1e6
        full = best_of(options.repeat, python_reader, gm) / count * 1e6
        print(
            f"{count:>7} {read:>8.3f} {release:>8.3f} {reader:>8.3f} {bare:>8.3f} {reader / bare:>6.2f}"
            f" {full:>8.3f} {reader / full:>6.2f}"
        )


if __name__ == "__main__":
    main()
