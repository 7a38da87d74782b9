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
import torch.nn.functional as F
from torch import nn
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


def extremes_sorting_and_activations(x, y):
    """The whole-tensor extremes and any, element-wise extremes, isinf, sort
    and topk (two outputs each), the powers and the activations with
    parameters (relu6 traces to hardtanh with 0 and 6)."""
    return x.max(), x.min(), torch.maximum(x, y), torch.minimum(x, y), x.any(), torch.isinf(x), \
        *torch.sort(x, 1, descending=True), *torch.topk(x, 3), x ** 2, x ** 0.5, torch.pow(x, y), \
        F.relu6(x), F.leaky_relu(x), F.leaky_relu(x, 0.2)


def pooling_padding_and_col2im(x, v):
    """The 2-d pools of `x` (N, C, H, W) and their 3-d forms over `v`, the
    reflection and replication paddings of 3-, 4- and 5-d inputs, fold (col2im),
    and the three backward pools from autograd."""
    pools = (nn.MaxPool2d(2)(x), nn.AvgPool2d(2)(x), F.avg_pool2d(x, 3, 1, 1), nn.AdaptiveAvgPool2d((2, 2))(x),
             nn.MaxPool3d(2)(v), nn.AvgPool3d(2)(v), nn.AdaptiveAvgPool3d((1, 2, 2))(v))
    pads = tuple(F.pad(t, [1] * (2 * (t.dim() - 2)), mode)
                 for mode in ("reflect", "replicate") for t in (x.flatten(2), x, v))
    folded = F.fold(x.reshape(x.shape[0], -1, 4), (3, 3), 2)
    with torch.enable_grad():
        g = x.detach().requires_grad_()
        pooled = [F.adaptive_avg_pool2d(g, (2, 2)), F.avg_pool2d(g, 2), F.max_pool2d(g, 2, 2)]
        grads = torch.autograd.grad([p.sum() for p in pooled], [g] * 3)
    return *pools, *pads, folded, *grads
