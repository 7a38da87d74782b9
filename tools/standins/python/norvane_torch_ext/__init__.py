"""Stand-in of the maker's torch extension package: what a user of this
project runs to prepare a model for `native_compiler.compile`.

`trace_module` and `preprocess` turn a model into a GraphModule the import
takes, mapped onto the supported ATen overloads:

- the keyword arguments reach the model as constants of the graph (only
  the positional ones become placeholders); their tensors enter the trace
  as inputs, so that functionalization wraps them like every other tensor;
- the model's outputs (dicts, transformers' ModelOutputs, nested tuples and
  lists) are flattened with torch's pytree into a flat tuple of tensors; an
  output leaf that is no tensor (a cache object) raises a TypeError naming
  its type;
- make_fx traces the model functionalized (in-place operators out of place,
  views as their `_copy` forms) under no_grad, with torch's compiling flags
  set as torch.export sets them, so that models skip the checks that read
  tensor values;
- an in-place operator outside the supported overloads that functionalization
  left (`nn.RMSNorm`'s composite kernel adds in place beneath it) becomes its
  out-of-place form when it writes a value of its own, and torch's
  decompositions of such operators are not used (their copy back would stay);
- every operator outside the supported overloads, or whose overload has no
  output-shape rule (shape family Q), is decomposed when torch has a
  decomposition for it (`decompositions`; `Tensor.unfold`, `log1p`, `expm1`,
  a `div` with a rounding mode and a one-hot `scatter.value` take the
  preparation's own, over index_select, log, exp, floor and ceil and a
  comparison with the positions); the supported set and the shape
  families are read from the ATen table the build generates from;
- a `cat` drops its operands that are 1-D tensors of size 0 (torch skips
  them; decoders start their caches with `torch.tensor([])`) and those of
  size 0 along its axis (a ViT's register tokens when it has none), an
  `as_strided` over a dense tensor becomes a `view` when it only reshapes
  (group norm decomposes into such reshapes) and an `index_select` of the
  positions it reads otherwise (overlapping windows), an operator outside the supported
  overloads over constants alone is computed once into a buffer of the
  module (it would stay on the host and cut the graph), and so is one whose
  output sizes follow its operands' values (a `nonzero` of a mask the model
  builds itself, which validation would refuse; an index by such a mask
  takes the positions it selects), a pool traced
  without a stride gets its kernel as stride, a permute's negative dims
  are written as positions, an `arange` takes
  whole float bounds as integers (one with other float bounds becomes the
  integer positions scaled and shifted), dead code goes (with
  the constants only it read, and random draws nothing reads) and ShapeProp
  puts `tensor_meta` on every node;
- `nn.LSTM` and `nn.RNN` are traced through torch's decompositions of them
  (its CPU kernel is a oneDNN layer outside the supported set), and
  `Tensor.tolist()` through `.item()` of each element (the trace's tensors
  hold no storage it could read), and `Tensor.requires_grad_()` changes
  nothing (torch.func refuses it; the trace records no gradients);
- transformers' mixture-of-experts layers are traced in their batched form
  (their default grouped form calls a custom operator of transformers);
- a model calling an autograd.Function without `setup_context` (which
  torch.func's transforms refuse) is traced plainly first and that graph
  functionalized;
- a value read out of a tensor while the model runs (`.item()`, `bool()`,
  `int()` of a tensor: a branch taken on a mask, an assertion on a length)
  is the value the example inputs give, as every size of the trace is: the
  graph holds the branch the examples take, and the read itself (an
  `aten::_local_scalar_dense` nothing in the graph uses) goes with the dead
  code.

Every call is recorded in `calls`: the function's name, the arguments as given
(the same objects), the keyword arguments and the GraphModule made.
"""

import contextlib
import functools
import importlib.util
import os
import sys

import torch
import torch.utils._pytree as pytree
from torch._decomp import decomposition_table
from torch._export.utils import _compiling_state_context
from torch.fx.experimental.proxy_tensor import make_fx
from torch.fx.passes.shape_prop import ShapeProp
from torch.utils._python_dispatch import TorchDispatchMode

calls = []

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))


class Call:
    def __init__(self, name, args, kwargs, result):
        self.name = name
        self.args = args
        self.kwargs = kwargs
        self.result = result


@functools.cache
def _aten_rows():
    """(overload, shape family) of every variant of the ATen table that stands
    for an overload of its own (symbolic twins left out)."""
    # The generator, loaded from the repository without putting tools/ on the path.
    spec = importlib.util.spec_from_file_location("_norvane_opset_gen", os.path.join(_ROOT, "tools", "opset_gen.py"))
    opset_gen = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = opset_gen
    spec.loader.exec_module(opset_gen)
    opset = opset_gen.load(os.path.join(_ROOT, "src", "aten", "aten_set.json"))
    rows = []
    for row in opset.rows:
        overload = opset.resolved_value(row, "overload")
        if overload is not None and opset.twin_target(row) is None:
            rows.append((overload, opset.resolved_value(row, "shape").split()[0]))
    return tuple(rows)


def supported_overloads():
    """The qualified names ("aten::add.Tensor") of the overloads the import takes."""
    return frozenset(overload for overload, _ in _aten_rows())


def _without_shape_rule():
    return frozenset(overload for overload, family in _aten_rows() if family == "Q")


class _PrimsSeen(TorchDispatchMode):
    """Notes whether an operator of torch's primitive set was dispatched."""

    def __init__(self):
        super().__init__()
        self.seen = False

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        if func.namespace == "prims":
            self.seen = True
        return func(*args, **(kwargs or {}))


_reaches_prims = set()


def _guarded(op, decomposition):
    """The decomposition, unless it reaches torch's primitive operators (as
    many of torch's Python references do): then the operator stays as it is
    (make_fx traces it when a decomposition answers NotImplemented; the nodes
    the attempt left are dead and go with the dead code)."""

    def run(*args, **kwargs):
        if op in _reaches_prims:
            return NotImplemented
        with _PrimsSeen() as watch:
            result = decomposition(*args, **kwargs)
        if watch.seen:
            _reaches_prims.add(op)
            return NotImplemented
        return result

    return run


def _unfold(x, dimension, size, step):
    """`Tensor.unfold` (sliding windows) as the supported overloads take it:
    the windows' elements gathered by one index_select along the dimension,
    split into (windows, size) and the window axis moved last. torch's own
    decomposition makes an `as_strided` of overlapping windows, which has no
    output-shape rule."""
    if x.dim() == 0 or size <= 0 or step <= 0:
        return NotImplemented
    dimension = dimension % x.dim()
    length = x.shape[dimension]
    if size > length:
        return NotImplemented
    windows = (length - size) // step + 1
    starts = torch.arange(windows, device=x.device).unsqueeze(1) * step
    index = (starts + torch.arange(size, device=x.device).unsqueeze(0)).reshape(-1)
    gathered = torch.index_select(x, dimension, index)
    split = gathered.view(*x.shape[:dimension], windows, size, *x.shape[dimension + 1:])
    return split.movedim(dimension + 1, -1)


def _log1p(x):
    """`log1p` (softplus decomposes into it) as the logarithm of x + 1:
    torch has no decomposition of it."""
    return torch.log(x + 1)


def _expm1(x):
    """`expm1` (xIELU's and ELU-style activations) as the exponential less
    one: torch has no decomposition of it."""
    return torch.exp(x) - 1


def _rounded_division(a, b, rounding_mode=None):
    """`div` with a rounding mode (`//` of tensors, a routing's expert of a
    token) as a true division rounded down, or toward zero, with floor and
    ceil; integers divide as 64-bit floats, exact below 2^53, and give their
    type back. torch's decomposition reaches its primitive operators."""
    if rounding_mode not in ("floor", "trunc"):
        return NotImplemented
    result = torch.result_type(a, b)
    if result.is_floating_point:
        quotient = torch.div(a, b)
    else:
        wide = [v.to(torch.float64) if isinstance(v, torch.Tensor) else float(v) for v in (a, b)]
        quotient = torch.div(*wide)
    rounded = torch.floor(quotient)
    if rounding_mode == "trunc":
        rounded = torch.where(quotient < 0, torch.ceil(quotient), rounded)
    return rounded if rounded.dtype == result else rounded.to(result)


def _scatter_value(x, dim, index, value):
    """`scatter.value` (a one-hot mask: routing by top-k, a hard softmax) as
    the supported overloads take it, when the index covers every axis of x
    but `dim`: an element takes the value where some index along `dim`
    names its position. torch has no decomposition of it, and its overload
    has no output-shape rule."""
    if x.dim() == 0 or index.dim() != x.dim():
        return NotImplemented
    dim = dim % x.dim()
    if any(index.shape[k] != x.shape[k] for k in range(x.dim()) if k != dim):
        return NotImplemented
    positions = torch.arange(x.shape[dim], device=x.device).view(
        *[1] * (dim + 1), x.shape[dim], *[1] * (x.dim() - dim - 1))
    named = (index.unsqueeze(dim + 1) == positions).any(dim)
    return torch.where(named, torch.full_like(x, value), x)


# The preparation's own decompositions, in place of torch's.
_OWN_DECOMPOSITIONS = {
    torch.ops.aten.scatter.value: _scatter_value,
    torch.ops.aten.log1p.default: _log1p,
    torch.ops.aten.expm1.default: _expm1,
    torch.ops.aten.div.Tensor_mode: _rounded_division,
    torch.ops.aten.div.Scalar_mode: _rounded_division,
    torch.ops.aten.unfold.default: _unfold,
    torch.ops.aten.unfold_copy.default: _unfold,
}


@functools.cache
def decompositions():
    """torch's decompositions of the operators to map away: those outside the
    supported overloads and those without an output-shape rule, with the
    preparation's own in place of torch's where it has one. Operators torch
    decomposes by itself (CompositeImplicitAutograd kernels) are left to it."""
    supported = supported_overloads()
    keep = _without_shape_rule()
    table = dict(_OWN_DECOMPOSITIONS)
    for op, decomposition in decomposition_table.items():
        if not isinstance(op, torch._ops.OpOverload):
            continue
        name = op.name()
        if name in supported and name not in keep or _out_of_place_form(op) is not None:
            continue
        if op in table or torch._C._dispatch_has_kernel_for_dispatch_key(name, "CompositeImplicitAutograd"):
            continue
        table[op] = _guarded(op, decomposition)
    return table


def _out_of_place_form(op):
    """The out-of-place overload of an in-place one (`add_.Scalar` gives
    `add.Scalar`), or None: an overload writing its first operand and giving
    it back, whose namesake without the underscore exists and writes
    nothing."""
    schema = op._schema
    arguments = schema.arguments
    if (not schema.name.endswith("_") or not arguments or arguments[0].alias_info is None
            or not arguments[0].alias_info.is_write or len(schema.returns) != 1):
        return None
    packet = getattr(torch.ops.aten, schema.name.split("::")[-1][:-1], None)
    overload = getattr(packet, schema.overload_name or "default", None) if packet is not None else None
    if not isinstance(overload, torch._ops.OpOverload) or overload._schema.is_mutable:
        return None
    return overload


def _writes_a_view(node):
    """Whether the value a node writes in place may share its storage with
    another: a placeholder, a constant, or the result of an operator whose
    result aliases an operand."""
    if not isinstance(node, torch.fx.Node) or node.op != "call_function":
        return True
    target = node.target
    if not isinstance(target, torch._ops.OpOverload):
        return True
    return any(r.alias_info is not None for r in target._schema.returns)


def _in_place_out_of_place(gm):
    """An in-place operator that functionalization left (the composite
    kernel of `nn.RMSNorm` adds its epsilon in place beneath it) and that
    the supported overloads lack becomes its out-of-place form, when what
    it writes is a value of its own (no input, constant or view): the nodes
    after it that read the written value read its result instead. Gives the
    out-of-place overloads it wrote."""
    supported = supported_overloads()
    order = {node: index for index, node in enumerate(gm.graph.nodes)}
    rewritten = set()
    for node in list(gm.graph.nodes):
        if node.op != "call_function" or not isinstance(node.target, torch._ops.OpOverload):
            continue
        if node.target.name() in supported or not node.args:
            continue
        form = _out_of_place_form(node.target)
        written = node.args[0]
        if form is None or _writes_a_view(written):
            continue
        for user in list(written.users):
            if user is not node and order[user] > order[node]:
                user.replace_input_with(written, node)
        node.target = form
        rewritten.add(form)
    return rewritten


def flat_outputs(output):
    """The model's output as a flat tuple of tensors (None leaves dropped)."""
    leaves = [leaf for leaf in pytree.tree_leaves(output) if leaf is not None]
    for leaf in leaves:
        if not isinstance(leaf, torch.Tensor):
            kind = type(leaf)
            raise TypeError(
                f"the model's output holds a {kind.__module__}.{kind.__qualname__}, which does not flatten to "
                "tensors; return tensors only (for a transformers model, use_cache=False)"
            )
    return tuple(leaves)


def _adds_nothing_to_cat(node, dim):
    """Whether a `cat` operand holds no element along the concatenated axis:
    a 1-D tensor of size 0 (which torch skips whatever the axis) or one of
    size 0 along it (a model's register tokens when it has none)."""
    meta = node.meta.get("tensor_meta") if isinstance(node, torch.fx.Node) else None
    if meta is None:
        return False
    shape = tuple(meta.shape)
    if shape == (0,):
        return True
    return len(shape) > 0 and -len(shape) <= dim < len(shape) and shape[dim] == 0


def _drop_empty_cat_operands(gm):
    """Removes the operands of every `cat` that add nothing to it, when
    others remain."""
    for node in gm.graph.find_nodes(op="call_function", target=torch.ops.aten.cat.default):
        operands = node.args[0]
        dim = node.args[1] if len(node.args) > 1 else node.kwargs.get("dim", 0)
        kept = [t for t in operands if not _adds_nothing_to_cat(t, dim)]
        if kept and len(kept) != len(operands):
            node.args = (kept, *node.args[1:])


def _eliminate_dead_code(gm):
    """Dead nodes go, random factories whose values nothing reads included (a
    layer-drop draw in eval mode), and so do the tensor constants only they
    read."""
    before = {n.target for n in gm.graph.find_nodes(op="get_attr")}
    gm.graph.eliminate_dead_code(is_impure_node=lambda node: node.is_impure(impure_random=False))
    after = {n.target for n in gm.graph.find_nodes(op="get_attr")}
    for target in before - after:
        owner, _, name = target.rpartition(".")
        module = gm.get_submodule(owner) if owner else gm
        if isinstance(getattr(module, name, None), torch.Tensor):
            delattr(module, name)


def _contiguous_strides(shape):
    strides, step = [], 1
    for size in reversed(shape):
        strides.append(step)
        step *= max(size, 1)
    return strides[::-1]


def _is_dense(shape, strides):
    """Whether the strides lay the shape out densely in row-major order
    (the strides of size-1 axes do not count)."""
    return all(size == 1 or stride == expected
               for size, stride, expected in zip(shape, strides, _contiguous_strides(shape)))


def _new_buffer(gm, name, tensor):
    """Registers `tensor` as a buffer of `gm` under `name`, with underscores
    added while that name is taken, and gives the name it got."""
    while hasattr(gm, name):
        name += "_"
    gm.register_buffer(name, tensor)
    return name


def _replace_with_constant(gm, node, name, tensor):
    """Replaces `node` by a read of a copy of `tensor` held as a buffer of
    `gm` (named after `name`); the read keeps the node's metadata."""
    name = _new_buffer(gm, name, tensor.detach().clone())
    with gm.graph.inserting_before(node):
        constant = gm.graph.get_attr(name)
    constant.meta = dict(node.meta)
    node.replace_all_uses_with(constant)
    gm.graph.erase_node(node)


def _as_strided_forms(gm):
    """Maps every `as_strided` over a densely laid out input onto the
    supported overloads (torch has no decomposition of it, and its overload
    has no output-shape rule): one that only reshapes (it reads from offset 0
    and asks for the dense strides of as many elements, as torch's group norm
    decomposition does) becomes a `view`; any other (overlapping windows, as
    Longformer chunks its sequence) becomes an `index_select` of the
    flattened input at the storage positions it reads, a constant of the
    module, viewed to its size."""
    gathers = 0
    for node in gm.graph.find_nodes(op="call_function", target=torch.ops.aten.as_strided.default):
        source, size, stride = node.args[:3]
        offset = node.args[3] if len(node.args) > 3 else node.kwargs.get("storage_offset")
        meta = source.meta.get("tensor_meta") if isinstance(source, torch.fx.Node) else None
        if meta is None or len(size) != len(stride) or not _is_dense(meta.shape, meta.stride):
            continue
        count = meta.shape.numel()
        if offset in (None, 0) and count == torch.Size(size).numel() and _is_dense(size, stride):
            node.target = torch.ops.aten.view.default
            node.args = (source, list(size))
            node.kwargs = {}
            continue
        try:  # torch refuses positions outside the input's elements
            positions = torch.arange(count).as_strided(size, stride, offset or 0).reshape(-1)
        except RuntimeError:
            continue
        if positions.numel() == 0:
            continue
        name = _new_buffer(gm, "_as_strided_index", positions.clone())
        with gm.graph.inserting_before(node):
            flat = gm.graph.call_function(torch.ops.aten.view.default, (source, [count]))
            index = gm.graph.get_attr(name)
            gathered = gm.graph.call_function(torch.ops.aten.index_select.default, (flat, 0, index))
            shaped = gm.graph.call_function(torch.ops.aten.view.default, (gathered, list(size)))
        node.replace_all_uses_with(shaped)
        gm.graph.erase_node(node)
        gathers += 1
    return gathers


def _is_host_operator(node, supported):
    return (node.op == "call_function" and isinstance(node.target, torch._ops.OpOverload)
            and node.target.name() not in supported)


def _sizes_follow_values(node):
    """Whether the node's output sizes depend on its operands' values: a
    `nonzero`, a `unique`, a `masked_select` (torch tags them), or an `index`
    by a boolean mask. The output-shape rules of the supported overloads
    among them take their operands' sizes, which such an output does not
    have."""
    target = node.target
    if torch.Tag.dynamic_output_shape not in target.tags:
        return False
    if target is not torch.ops.aten.index.Tensor:
        return True
    return bool(_mask_entries(node))


def _is_mask(value):
    meta = value.meta.get("val") if isinstance(value, torch.fx.Node) else None
    return isinstance(meta, torch.Tensor) and meta.dtype in (torch.bool, torch.uint8)


def _mask_entries(node):
    """The positions of the boolean masks among an `index`'s indices."""
    indices = node.args[1] if len(node.args) > 1 else node.kwargs.get("indices", ())
    return [position for position, entry in enumerate(indices or ()) if _is_mask(entry)]


def _positions_for_masks(gm, node, values):
    """An `index` by boolean masks of known value takes, in each mask's
    place, the positions it selects (one integer index per mask axis, as
    torch reads a mask): the same elements, in sizes the output-shape rule
    gives."""
    indices = list(node.args[1])
    masks = set(_mask_entries(node))
    replaced = []
    for position, entry in enumerate(indices):
        if position not in masks:
            replaced.append(entry)
            continue
        for axis, selected in enumerate(values[entry].nonzero(as_tuple=True)):
            name = _new_buffer(gm, f"_mask_positions{axis}", selected.clone())
            with gm.graph.inserting_before(node):
                replaced.append(gm.graph.get_attr(name))
    node.args = (node.args[0], replaced, *node.args[2:])


def _fold_host_constants(gm, input_args):
    """Computes every operator outside the supported overloads whose operands
    derive from constants alone (no placeholder, no random factory) and puts
    its tensor in the module as a constant: such an operator (a positional
    encoding's floor division or power of a scalar) would stay on the host
    and cut the accelerated part of the graph in two. So is every operator
    whose output sizes follow its operands' values (a `nonzero` of a mask the
    model builds itself), which validation would refuse; an `index` of
    another tensor by such a mask takes the positions the mask selects."""
    supported = supported_overloads()
    constant = set()
    fold = []
    for node in gm.graph.nodes:
        if node.op == "get_attr":
            constant.add(node)
        elif node.op == "call_function" and all(a in constant for a in node.all_input_nodes):
            target = node.target
            if isinstance(target, torch._ops.OpOverload) and torch.Tag.nondeterministic_seeded in target.tags:
                continue
            constant.add(node)
            if _is_host_operator(node, supported) or (isinstance(target, torch._ops.OpOverload)
                                                      and _sizes_follow_values(node)):
                fold.append(node)
    # An index by masks of constants alone, of a tensor that is not one.
    masked = [node for node in gm.graph.find_nodes(op="call_function", target=torch.ops.aten.index.Tensor)
              if node not in constant and _mask_entries(node)
              and all(node.args[1][p] in constant for p in _mask_entries(node))]
    if not fold and not masked:
        return
    wanted = set(fold) | {node.args[1][p] for node in masked for p in _mask_entries(node)}
    values = {}

    class Recorder(torch.fx.Interpreter):
        def run_node(self, node):
            result = super().run_node(node)
            if node in wanted:
                values[node] = result
            return result

    Recorder(gm).run(*input_args)
    for node in masked:
        _positions_for_masks(gm, node, values)
    for index, node in enumerate(fold):
        value = values.get(node)
        if not isinstance(value, torch.Tensor):
            continue
        _replace_with_constant(gm, node, f"_folded_constant{index}", value)


def _integral_arange_bounds(gm):
    """An `arange` whose float bounds are whole numbers takes them as
    integers, with the dtype it made (float bounds made a float tensor)
    written out: it makes the same values, and the bounds of the supported
    `arange` overloads are integers. One with a bound that is not whole
    (positions at the pixels' centres, from 0.5) becomes the positions
    0, 1, ... of its length, times its step, plus its start."""
    for overload in (torch.ops.aten.arange.default, torch.ops.aten.arange.start,
                     torch.ops.aten.arange.start_step):
        for node in gm.graph.find_nodes(op="call_function", target=overload):
            value = node.meta.get("val")
            if not any(isinstance(a, float) for a in node.args) or not isinstance(value, torch.Tensor):
                continue
            if all(not isinstance(a, float) or a.is_integer() for a in node.args):
                node.args = tuple(int(a) if isinstance(a, float) else a for a in node.args)
                node.kwargs = {**node.kwargs, "dtype": value.dtype}
            elif value.dim() == 1 and value.dtype.is_floating_point:
                _shifted_arange(gm, node, value)


def _shifted_arange(gm, node, value):
    bounds = list(node.args)
    start, step = (0, 1) if len(bounds) == 1 else (bounds[0], bounds[2] if len(bounds) > 2 else 1)
    if not all(isinstance(b, (int, float)) for b in (start, step)):
        return
    graph = gm.graph
    with graph.inserting_before(node):
        result = graph.call_function(torch.ops.aten.arange.default, (value.shape[0],), {"dtype": value.dtype})
        if step != 1:
            result = graph.call_function(torch.ops.aten.mul.Scalar, (result, step))
        if start != 0:
            result = graph.call_function(torch.ops.aten.add.Scalar, (result, start))
    result.meta = dict(node.meta)
    node.replace_all_uses_with(result)
    graph.erase_node(node)


_POOLS = (torch.ops.aten.max_pool2d_with_indices.default, torch.ops.aten.max_pool3d_with_indices.default,
          torch.ops.aten.avg_pool2d.default, torch.ops.aten.avg_pool3d.default)


def _explicit_pool_strides(gm):
    """A pool traced without a stride (`F.max_pool2d(x, 2)`) strides by its
    kernel, as torch reads the omitted argument: the stride is written out."""
    for overload in _POOLS:
        for node in gm.graph.find_nodes(op="call_function", target=overload):
            if "stride" in node.kwargs or len(node.args) < 2:
                continue
            if len(node.args) == 2 or not node.args[2]:
                node.args = (node.args[0], node.args[1], list(node.args[1]), *node.args[3:])


def _non_negative_permute_dims(gm):
    """A permute by negative dims (`x.permute(0, -1, 1)`, as torch allows)
    has them written as the positions they stand for: the permute's
    output-shape rule takes its dims as positions."""
    for overload in (torch.ops.aten.permute.default, torch.ops.aten.permute_copy.default):
        for node in gm.graph.find_nodes(op="call_function", target=overload):
            value = node.args[0].meta.get("val") if isinstance(node.args[0], torch.fx.Node) else None
            if len(node.args) < 2 or not isinstance(value, torch.Tensor) or value.dim() == 0:
                continue
            dims = [d + value.dim() if isinstance(d, int) and d < 0 else d for d in node.args[1]]
            node.args = (node.args[0], dims, *node.args[2:])


# The recurrent layers torch has decompositions of: its function, and the overloads for a
# padded input (hidden state a list or a tensor) and for a packed sequence (batch sizes a tensor).
_RECURRENT = {
    torch.lstm: (torch.ops.aten.lstm.input, torch.ops.aten.lstm.data),
    torch.rnn_tanh: (torch.ops.aten.rnn_tanh.input, torch.ops.aten.rnn_tanh.data),
    torch.rnn_relu: (torch.ops.aten.rnn_relu.input, torch.ops.aten.rnn_relu.data),
}


def _read_list(tensor):
    """`Tensor.tolist()` element by element through `.item()` (the values of
    the example, as every value read while tracing is): the tensors of the
    trace hold no storage that `tolist` could read."""
    if tensor.dim() == 0:
        return tensor.item()
    return [_read_list(tensor[i]) for i in range(tensor.shape[0])]


class _TracedCalls(torch.overrides.TorchFunctionMode):
    """Calls the trace takes its own way.

    `Tensor.tolist()` (a mixture of experts counting the tokens each expert
    takes) reads its values one by one with `.item()`.

    `Tensor.requires_grad_()` (MRA's fallback attention asks for gradients
    of its zeros) changes nothing: the trace is under no_grad and records no
    gradients, and torch.func's transforms refuse the call.

    `nn.LSTM` and `nn.RNN` as their steps (matrix products, sigmoid, tanh):
    torch's kernel of a recurrent layer on the CPU is a oneDNN layer
    (`aten::mkldnn_rnn_layer`), outside the supported overloads, which its
    CompositeImplicitAutograd form reaches before any decomposition table is
    asked; torch's decomposition is called in its place, with oneDNN off so
    that it takes its plain form."""

    def __torch_function__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        if func is torch.Tensor.tolist and len(args) == 1 and not kwargs:
            return _read_list(args[0])
        if func is torch.Tensor.requires_grad_ and args:
            return args[0]
        overloads = _RECURRENT.get(func)
        if overloads is None or len(args) < 2:
            return func(*args, **kwargs)
        # The weights stand third for a padded input and fourth for a packed one (after its batch sizes).
        overload = overloads[1] if len(args) > 3 and isinstance(args[3], (list, tuple)) else overloads[0]
        decomposition = decomposition_table.get(overload)
        if decomposition is None:
            return func(*args, **kwargs)
        enabled = torch._C._get_mkldnn_enabled()
        torch._C._set_mkldnn_enabled(False)
        try:
            return decomposition(*args, **kwargs)
        finally:
            torch._C._set_mkldnn_enabled(enabled)


def _functional_trace(traced, input_args):
    """The functionalized trace, mapped onto the supported overloads. An
    autograd.Function without `setup_context` cannot run under torch.func's
    transforms: such a model is traced plainly first (the function's forward
    is recorded as ATen operators), and that graph is functionalized."""
    def trace(fn):
        return make_fx(torch.func.functionalize(fn, remove="mutations_and_views"),
                       decomposition_table=decompositions(), _error_on_data_dependent_ops=False)(*input_args)

    try:
        return trace(traced)
    except RuntimeError as error:
        if "setup_context" not in str(error):
            raise
    return trace(make_fx(traced, _error_on_data_dependent_ops=False)(*input_args))


@contextlib.contextmanager
def _traceable_experts(model):
    """transformers' mixture-of-experts layers default to grouped matrix
    products through a custom operator of theirs, which would stay on the
    host; while tracing they take the batched form (a gather of each token's
    expert weights and batched products) instead."""
    configs = {}
    if isinstance(model, torch.nn.Module):
        for module in model.modules():
            config = getattr(module, "config", None)
            if getattr(config, "_experts_implementation_internal", None) == "grouped_mm":
                configs[id(config)] = config
    try:
        for config in configs.values():
            config._experts_implementation_internal = "batched_mm"
        yield
    finally:
        for config in configs.values():
            config._experts_implementation_internal = "grouped_mm"


def _keyword_tensors_as_constants(gm, first, tensors):
    """The placeholders from `first` on (the keyword arguments' tensors)
    become constants of the module holding those tensors."""
    placeholders = list(gm.graph.find_nodes(op="placeholder"))[first:]
    for index, (node, tensor) in enumerate(zip(placeholders, tensors)):
        _replace_with_constant(gm, node, f"_keyword_input{index}", tensor)


def _prepare(model, input_args, input_kwargs):
    # The keyword arguments reach the model as constants of the graph; only the positional ones become
    # placeholders. Their tensors enter the trace as inputs, so that functionalization wraps them as it
    # wraps every other tensor the model computes with (an in-place write mixing the two is refused), and
    # become constants afterwards.
    leaves, spec = pytree.tree_flatten(input_kwargs)
    held = [i for i, leaf in enumerate(leaves) if isinstance(leaf, torch.Tensor)]
    count = len(input_args)

    def traced(*args):
        given = list(leaves)
        for i, tensor in zip(held, args[count:]):
            given[i] = tensor
        return flat_outputs(model(*args[:count], **pytree.tree_unflatten(given, spec)))

    with torch.no_grad(), _compiling_state_context(), _traceable_experts(model), _TracedCalls():
        gm = _functional_trace(traced, [*input_args, *(leaves[i] for i in held)])
        _keyword_tensors_as_constants(gm, count, [leaves[i] for i in held])
        if _in_place_out_of_place(gm) & set(decompositions()):
            # An out-of-place form to map away in turn (`one_hot` scatters in place beneath
            # functionalization): the graph is traced again through the decompositions.
            gm.recompile()
            gm = make_fx(gm, decomposition_table=decompositions(), _error_on_data_dependent_ops=False)(*input_args)
        _integral_arange_bounds(gm)
        _explicit_pool_strides(gm)
        _non_negative_permute_dims(gm)
        _eliminate_dead_code(gm)
        _fold_host_constants(gm, input_args)
        _eliminate_dead_code(gm)
        ShapeProp(gm).propagate(*input_args)
        _drop_empty_cat_operands(gm)
        gathers = _as_strided_forms(gm)
        _eliminate_dead_code(gm)
        gm.recompile()
        if gathers:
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
