"""Real graphs through the importers of the reductions, comparisons and where,
the view copies and the creation overloads: small functions traced by make_fx
(the view code also through functionalize, which turns views into copies),
read by the FX reader and imported node by node."""

import re

import pytest
import torch

from real_graphs import import_graph, trace

# The overloads of these importers.
ROWS = {
    "aten::max.dim", "aten::min.dim", "aten::amax", "aten::amin", "aten::mean", "aten::mean.dim",
    "aten::sum.dim_IntList", "aten::prod", "aten::prod.dim_int",
    "aten::tanh", "aten::clone", "aten::lift_fresh_copy", "aten::nonzero", "aten::sign",
    "aten::sub.Tensor", "aten::sub.Scalar", "aten::where.self",
    *(f"aten::{op}.{form}" for op in ("bitwise_and", "bitwise_or", "bitwise_xor", "ne", "eq", "ge", "le", "gt", "lt",
                                      "fmod", "remainder") for form in ("Tensor", "Scalar")),
    "aten::alias", "aten::expand_copy", "aten::permute_copy", "aten::select_copy.int", "aten::detach_copy",
    "aten::slice_copy.Tensor", "aten::split_copy.Tensor", "aten::split_with_sizes_copy", "aten::squeeze_copy.dim",
    "aten::t_copy", "aten::transpose_copy.int", "aten::unsqueeze_copy", "aten::unbind_copy.int", "aten::view_copy",
    "aten::arange", "aten::arange.start", "aten::arange.start_step", "aten::empty.memory_format",
    "aten::empty_strided", "aten::expand", "aten::full", "aten::full_like",
}


def reductions(x):
    # The graph's outputs form one flat tuple (the FX reader takes no nested one).
    return *torch.max(x, 1), x.amax(1), x.mean(), x.sum(1, dtype=torch.float64), x.prod(1), \
        *torch.min(x, 2, keepdim=True), x.amin((0, 2)), x.prod()


def comparisons(x, y):
    return x > 0.5, x == y, x.ne(y), x >= y, x <= 0, x < y, x.lt(1), x.ge(0), x.le(y), x.eq(2), x.ne(0.5), \
        torch.fmod(x, 2), torch.fmod(x, y), torch.remainder(x, y), torch.remainder(x, 3), x - y, x - 2, \
        torch.where(x > y, x, y), torch.tanh(x), torch.sign(x), x.clone()


def bitwise(i, j):
    return i & j, i | 3, i ^ j, i.bitwise_and(5), i | j, i ^ 6


def constant(x):
    return x + torch.tensor([1.0, 2.0, 3.0, 4.0])


def creations(x):
    return torch.arange(8), torch.arange(1, 8), torch.arange(1, 8, 2), torch.empty(2, 3), \
        torch.empty_strided((2, 3), (3, 1)), x.expand(4, 2, 3, 4), torch.full((2, 3), 0.5), torch.full_like(x, 7)


def views(x):
    return x.view(6, 4), x.permute(2, 0, 1), x.select(0, 1), x.detach(), x[:, 1:3], *x.split(2, 2), \
        *x.split_with_sizes([1, 3], 2), x[:1].squeeze(0), x[0].t(), x.transpose(0, 1), x.unsqueeze(0), *x.unbind(1), \
        x.expand(2, 2, 3, 4)


def direct(x):
    # make_fx records these as called: `x - 2` would trace to sub.Tensor, and
    # aten.alias functionalizes to alias_copy, outside the set.
    return torch.ops.aten.sub.Scalar(x, 2, 3), torch.ops.aten.alias(x), torch.ops.aten.mean.dim(x, None)


def nonzero(x):
    return torch.nonzero(x)


X = torch.randn(2, 3, 4)
INTS = torch.randint(0, 8, (2, 3))


@pytest.fixture(scope="module")
def graphs():
    return {
        "reductions": import_graph(trace(reductions, X)),
        "comparisons": import_graph(trace(comparisons, X, X + 1)),
        "bitwise": import_graph(trace(bitwise, INTS, INTS + 1)),
        "constant": import_graph(trace(constant, X)),
        "creations": import_graph(trace(creations, X)),
        "views": import_graph(trace(torch.func.functionalize(views, remove="mutations_and_views"), X)),
        "direct": import_graph(trace(direct, X)),
        "nonzero": import_graph(trace(nonzero, X)),
    }


def inner(node):
    return re.search(r"inner: (.*) }$", node.debug).group(1)


def test_every_node_with_a_row_imports(graphs):
    for name, graph in graphs.items():
        assert graph.failures(ROWS) == [], name
    reached = {n.target for g in graphs.values() for n in g.nodes if n.debug is not None}
    assert ROWS - reached == set()


def test_reductions(graphs):
    g = graphs["reductions"]
    (max_dim,) = g.of_target("aten::max.dim")
    assert max_dim.outputs == g.outputs("max_1") and len(max_dim.outputs) == 2
    assert inner(max_dim) == "MaxDim { dim: 1, keepdim: false }"
    (min_dim,) = g.of_target("aten::min.dim")
    assert len(min_dim.outputs) == 2 and inner(min_dim) == "MinDim { dim: 2, keepdim: true }"
    assert inner(g.of_target("aten::sum.dim_IntList")[0]) == \
        "SumDimIntList { dim: Some([1]), keepdim: false, dtype: Some(Double) }"
    assert inner(g.of_target("aten::amax")[0]) == "Amax { dim: [1], keepdim: false }"
    assert inner(g.of_target("aten::amin")[0]) == "Amin { dim: [0, 2], keepdim: false }"
    assert inner(g.of_target("aten::mean")[0]) == "Mean { dtype: None }"
    assert inner(g.of_target("aten::prod.dim_int")[0]) == "ProdDimInt { dim: 1, keepdim: false, dtype: None }"
    assert inner(g.of_target("aten::prod")[0]) == "Prod { dtype: None }"
    assert inner(graphs["direct"].of_target("aten::mean.dim")[0]) == "MeanDim { dim: None, keepdim: false, dtype: None }"


def test_operands(graphs):
    g = graphs["comparisons"]
    x, y = g.outputs("x_1")[0], g.outputs("y_1")[0]
    gt_scalar = g.of_target("aten::gt.Scalar")[0]
    assert gt_scalar.inputs == (x,) and inner(gt_scalar) == "GtScalar { other: Float(0.5) }"
    eq = g.of_target("aten::eq.Tensor")[0]
    assert eq.inputs == (x, y) and inner(eq) == "EqTensor"
    # `x - 2` traces to sub.Tensor with a literal: a new constant tensor is the second input.
    sub_literal = [n for n in g.of_target("aten::sub.Tensor") if n.inputs[1] != y][0]
    assert sub_literal.inputs[0] == x and sub_literal.inputs[1] > max(i for n in g.nodes for i in n.outputs)
    assert inner(sub_literal) == "SubTensor { alpha: Int(1) }"
    (where,) = g.of_target("aten::where.self")
    assert where.inputs == (g.outputs("gt_1")[0], x, y)
    assert inner(graphs["direct"].of_target("aten::sub.Scalar")[0]) == "SubScalar { other: Int(2), alpha: Int(3) }"
    b = graphs["bitwise"]
    assert [inner(n) for n in b.of_target("aten::bitwise_or.Scalar")] == ["BitwiseOrScalar { other: Int(3) }"]
    (lift,) = graphs["constant"].of_target("aten::lift_fresh_copy")
    assert lift.inputs == graphs["constant"].outputs("_tensor_constant0") and inner(lift) == "LiftFreshCopy"


def test_creations(graphs):
    g = graphs["creations"]
    float_cpu = "options: TensorOptions { kind: Float, device: Cpu }"
    int64_cpu = "options: TensorOptions { kind: Int64, device: Cpu }"
    assert [inner(n) for n in g.of_target("aten::arange")] == [f"Arange {{ end: Int(8), {int64_cpu} }}"]
    assert [inner(n) for n in g.of_target("aten::arange.start")] == \
        [f"ArangeStart {{ start: Int(1), end: Int(8), {int64_cpu} }}"]
    assert [inner(n) for n in g.of_target("aten::arange.start_step")] == \
        [f"ArangeStartStep {{ start: Int(1), end: Int(8), step: Int(2), {int64_cpu} }}"]
    assert inner(g.of_target("aten::empty.memory_format")[0]) == f"EmptyMemoryFormat {{ size: [2, 3], {float_cpu} }}"
    assert inner(g.of_target("aten::empty_strided")[0]) == \
        f"EmptyStrided {{ size: [2, 3], stride: [3, 1], {float_cpu} }}"
    (expand,) = g.of_target("aten::expand")
    assert expand.inputs == g.outputs("x_1") and inner(expand) == "Expand { size: [4, 2, 3, 4], implicit: false }"
    assert inner(g.of_target("aten::full")[0]) == f"Full {{ size: [2, 3], fill_value: Float(0.5), {float_cpu} }}"
    assert inner(g.of_target("aten::full_like")[0]) == f"FullLike {{ fill_value: Int(7), {float_cpu} }}"


def test_view_copies(graphs):
    g = graphs["views"]
    assert inner(g.of_target("aten::view_copy")[0]) == "ViewCopy { size: [6, 4] }"
    assert inner(g.of_target("aten::slice_copy.Tensor")[0]) == \
        "SliceCopyTensor { dim: 1, start: Some(1), end: Some(3), step: 1 }"
    assert inner(g.of_target("aten::expand_copy")[0]) == "ExpandCopy { size: [2, 2, 3, 4], implicit: false }"
    # The split and unbind copies take every registered output.
    (split,) = g.of_target("aten::split_copy.Tensor")
    assert split.outputs == g.outputs(split.name) and len(split.outputs) == 2
    (unbind,) = g.of_target("aten::unbind_copy.int")
    assert len(unbind.outputs) == 3 and inner(unbind) == "UnbindCopyInt { dim: 1 }"
    assert inner(graphs["direct"].of_target("aten::alias")[0]) == "Alias"


def test_nonzero_imports(graphs):
    (nz,) = graphs["nonzero"].of_target("aten::nonzero")
    assert inner(nz) == "Nonzero"
