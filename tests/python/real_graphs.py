"""Real FX graphs for the import tests: traced with make_fx and shape-propagated
under torch.no_grad() (with gradients on, make_fx adds aten::detach nodes), read
by the FX reader and imported node by node through the ATen dispatcher.

    gm = trace(model, x)            # a torch.fx.GraphModule with tensor_meta
    g = import_graph(gm)            # every ATen call node imported
    g.node("convolution").inputs    # (0, 1): tensor indices
    g.outputs("arg0_1")             # the tensors registered for a node
    g.failures(targets)             # the nodes of those targets that did not import

Each node with tensor metadata gets one tensor per metadata entry, in graph
order, registered as its outputs 0, 1, ...; getitem nodes keep their own.
"""

from collections import namedtuple

import torch
from torch.fx.experimental.proxy_tensor import make_fx
from torch.fx.passes.shape_prop import ShapeProp

import _npu_import_testing

# One imported call node: `debug` is the AtenImport's debug form, or None and
# `error` the failure's message; `inputs`, `outputs` are tensor indices.
NodeImport = namedtuple("NodeImport", "name target debug error inputs outputs")


def trace(fn, *inputs):
    """make_fx of `fn` over `inputs`, with every node's tensor_meta filled."""
    with torch.no_grad():
        gm = make_fx(fn)(*inputs)
        ShapeProp(gm).propagate(*inputs)
    return gm


class ImportedGraph:
    def __init__(self, registry, nodes):
        self.registry = registry
        self.nodes = [NodeImport(*n) for n in nodes]
        self._by_name = {n.name: n for n in self.nodes}

    def node(self, name):
        return self._by_name[name]

    def outputs(self, name):
        return self.registry[name]

    def of_target(self, target):
        return [n for n in self.nodes if n.target == target]

    def failures(self, targets):
        return [n for n in self.nodes if n.target in targets and n.error is not None]


def import_graph(gm):
    return ImportedGraph(*_npu_import_testing.import_graph(gm))
