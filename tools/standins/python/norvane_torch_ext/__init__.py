"""Stand-in of the maker's torch extension package, for the tests only.

`trace_module` and `preprocess` turn a model into a GraphModule the import
takes: make_fx under no_grad with the decompositions of the operators the
import does not take as they are, dead code (the decompositions' unused
`full`/`empty` nodes) eliminated, and ShapeProp's `tensor_meta` on every node.
Every call is recorded in `calls`: the function's name, the arguments as given
(the same objects), the keyword arguments and the GraphModule made.
"""

import torch
from torch._decomp import get_decompositions
from torch.fx.experimental.proxy_tensor import make_fx
from torch.fx.passes.shape_prop import ShapeProp

calls = []

# Outside the supported overloads (batch norm, transposes, _unsafe_view) or
# not yet importable (layer norm, addmm).
_DECOMPOSED = [
    torch.ops.aten.native_batch_norm,
    torch.ops.aten.t,
    torch.ops.aten.transpose.int,
    torch.ops.aten._unsafe_view,
    torch.ops.aten.native_layer_norm,
    torch.ops.aten.addmm,
]


class Call:
    def __init__(self, name, args, kwargs, result):
        self.name = name
        self.args = args
        self.kwargs = kwargs
        self.result = result


def _prepare(model, input_args, input_kwargs):
    # The keyword arguments reach the model; only the positional ones become placeholders.
    fn = (lambda *args: model(*args, **input_kwargs)) if input_kwargs else model
    with torch.no_grad():
        gm = make_fx(fn, decomposition_table=get_decompositions(_DECOMPOSED))(*input_args)
        gm.graph.eliminate_dead_code()
        gm.recompile()
        ShapeProp(gm).propagate(*input_args)
    return gm


def trace_module(model, input_args, input_kwargs, **kwargs):
    result = _prepare(model, input_args, input_kwargs)
    calls.append(Call("trace_module", (model, input_args, input_kwargs), kwargs, result))
    return result


def preprocess(model, input_args, **kwargs):
    result = _prepare(model, input_args, {})
    calls.append(Call("preprocess", (model, input_args), kwargs, result))
    return result
