"""Real graphs through the importers of the extremes, sorting, powers and
activations with parameters, and of pooling, padding and col2im: traced by
make_fx and imported node by node, then whole through the driver, where the
shape rules decide what validates."""

import re

import pytest
import torch
import torch.nn.functional as F
from torch import nn

import _npu_fx_testing as fxt
import _npu_import_testing as t
from real_graphs import extremes_sorting_and_activations, import_graph, pooling_padding_and_col2im, trace

SORTING_ROWS = {
    "aten::max", "aten::min", "aten::maximum", "aten::minimum", "aten::any", "aten::isinf", "aten::sort",
    "aten::topk", "aten::pow.Tensor_Scalar", "aten::pow.Tensor_Tensor", "aten::hardtanh", "aten::leaky_relu",
}
POOLING_ROWS = {
    "aten::max_pool2d_with_indices", "aten::avg_pool2d", "aten::_adaptive_avg_pool2d",
    "aten::max_pool3d_with_indices", "aten::avg_pool3d", "aten::_adaptive_avg_pool3d",
    "aten::reflection_pad1d", "aten::reflection_pad2d", "aten::reflection_pad3d",
    "aten::replication_pad2d", "aten::replication_pad3d", "aten::col2im",
    "aten::_adaptive_avg_pool2d_backward", "aten::avg_pool2d_backward", "aten::max_pool2d_with_indices_backward",
}

X = torch.randn(2, 3, 4, 4)
V = torch.randn(1, 2, 4, 4, 4)


@pytest.fixture(scope="module")
def sorting():
    return import_graph(trace(extremes_sorting_and_activations, torch.randn(3, 5), torch.randn(3, 5)))


@pytest.fixture(scope="module")
def pooling_gm():
    return trace(pooling_padding_and_col2im, X, V)


@pytest.fixture(scope="module")
def pooling(pooling_gm):
    return import_graph(pooling_gm)


def inner(node):
    return re.search(r"inner: (.*) }$", node.debug).group(1)


def inners(graph, target):
    return [inner(n) for n in graph.of_target(target)]


def test_every_node_with_a_row_imports(sorting, pooling):
    for graph, rows in ((sorting, SORTING_ROWS), (pooling, POOLING_ROWS)):
        assert graph.failures(rows) == []
        assert rows - {n.target for n in graph.nodes if n.debug is not None} == set()


def test_sorting_and_activations(sorting):
    g = sorting
    x, y = g.outputs("x_1")[0], g.outputs("y_1")[0]
    (sort,) = g.of_target("aten::sort")
    assert sort.outputs == g.outputs("sort") and len(sort.outputs) == 2
    assert inner(sort) == "Sort { dim: 1, descending: true }"
    (topk,) = g.of_target("aten::topk")
    assert len(topk.outputs) == 2 and inner(topk) == "Topk { k: 3, dim: -1, largest: true, sorted: true }"
    assert inners(g, "aten::pow.Tensor_Scalar") == ["PowTensorScalar { exponent: Int(2) }",
                                                    "PowTensorScalar { exponent: Float(0.5) }"]
    (pow_tt,) = g.of_target("aten::pow.Tensor_Tensor")
    assert pow_tt.inputs == (x, y) and inner(pow_tt) == "PowTensorTensor"
    assert inners(g, "aten::hardtanh") == ["Hardtanh { min_val: Int(0), max_val: Int(6) }"]
    assert inners(g, "aten::leaky_relu") == ["LeakyRelu { negative_slope: Float(0.01) }",
                                             "LeakyRelu { negative_slope: Float(0.2) }"]
    assert [n.inputs for n in g.of_target("aten::maximum")] == [(x, y)]


def test_pools_and_paddings(pooling):
    g = pooling
    # nn.MaxPool2d passes its stride; the backward pools follow autograd's forward pool.
    forward, from_autograd = g.of_target("aten::max_pool2d_with_indices")
    assert len(forward.outputs) == 2 and forward.outputs == g.outputs(forward.name)
    assert inner(forward) == ("MaxPool2dWithIndices { kernel_size: [2, 2], stride: [2, 2], padding: [0, 0], "
                              "dilation: [1, 1], ceil_mode: false }")
    assert inners(g, "aten::avg_pool2d") == [
        "AvgPool2d { kernel_size: [2, 2], stride: [2, 2], padding: [0, 0], ceil_mode: false, count_include_pad: true, "
        "divisor_override: None }",
        "AvgPool2d { kernel_size: [3, 3], stride: [1, 1], padding: [1, 1], ceil_mode: false, count_include_pad: true, "
        "divisor_override: None }",
        # F.avg_pool2d(g, 2) leaves the stride out: zeros.
        "AvgPool2d { kernel_size: [2, 2], stride: [0, 0], padding: [0, 0], ceil_mode: false, count_include_pad: true, "
        "divisor_override: None }",
    ]
    assert inners(g, "aten::_adaptive_avg_pool3d") == ["AdaptiveAvgPool3d { output_size: [1, 2, 2] }"]
    assert inners(g, "aten::reflection_pad3d") == ["ReflectionPad3d { padding: [1, 1, 1, 1, 1, 1] }"]
    assert inners(g, "aten::replication_pad2d") == ["ReplicationPad2d { padding: [1, 1, 1, 1] }"]
    assert inners(g, "aten::col2im") == \
        ["Col2im { output_size: [3, 3], kernel_size: [2, 2], dilation: [1, 1], padding: [0, 0], stride: [1, 1] }"]


def test_backward_pools(pooling, pooling_gm):
    g = pooling
    (max_back,) = g.of_target("aten::max_pool2d_with_indices_backward")
    # grad_output, self, then indices (the forward pool's second output, read at position 7).
    # Autograd's copy of self is a detach or an alias node, as the torch release traces it.
    (node,) = pooling_gm.graph.find_nodes(op="call_function",
                                          target=torch.ops.aten.max_pool2d_with_indices_backward.default)
    grad, self_copy, indices = node.args[0], node.args[1], node.args[7]
    assert (grad.name, indices.name) == ("expand", "getitem_5") and self_copy.args[0].name == "x_1"
    assert max_back.inputs == g.outputs("expand") + g.outputs(self_copy.name) + g.outputs("getitem_5")
    assert inner(max_back) == ("MaxPool2dWithIndicesBackward { kernel_size: [2, 2], stride: [2, 2], padding: [0, 0], "
                               "dilation: [1, 1], ceil_mode: false }")
    # autograd passes the forward pool's empty stride and a None divisor.
    assert inners(g, "aten::avg_pool2d_backward") == [
        "AvgPool2dBackward { kernel_size: [2, 2], stride: [], padding: [0, 0], ceil_mode: false, "
        "count_include_pad: true, divisor_override: None }"]
    (adaptive_back,) = g.of_target("aten::_adaptive_avg_pool2d_backward")
    assert len(adaptive_back.inputs) == 2 and inner(adaptive_back) == "AdaptiveAvgPool2dBackward"


def test_interpolation_traces_outside_the_set():
    # make_fx records interpolation, and even a direct .vec call, as the overloads without .vec.
    def interpolate(x):
        return F.interpolate(x, scale_factor=2.0), F.interpolate(x, size=(6, 6), mode="bilinear"), \
            torch.ops.aten.upsample_nearest2d.vec(x, None, [2.0, 2.0])

    g = import_graph(trace(interpolate, X))
    assert [n.target for n in g.nodes] == ["aten::upsample_nearest2d", "aten::upsample_bilinear2d",
                                           "aten::upsample_nearest2d"]
    assert all(n.error.startswith("Not importable, ") for n in g.nodes)


class PooledTopk(nn.Module):
    """Pooling, slicing, ReLU6, a [None, None, i] index and topk."""

    def __init__(self):
        super().__init__()
        self.pool = nn.MaxPool2d(2)

    def forward(self, x, i):
        y = F.relu6(self.pool(x)[:, 1:3])
        return torch.topk(y[:, :, i], 1)


def test_a_pooled_topk_validates():
    result = t.import_clusters(trace(PooledTopk(), X, torch.tensor([1, 0])))
    assert len(result["accelerated"]) == 1
    assert result["graph"]["validate"] is None
    kinds = sorted(op[2] for op in result["graph"]["operators"])
    assert kinds == ["Hardtanh", "IndexTensor", "MaxPool2dWithIndices", "SliceTensor", "Topk"]


@pytest.mark.parametrize(
    "fn, operator, message",
    [
        # A pool traced without a stride imports its zeros, which the shape rule refuses.
        (lambda x: F.max_pool2d(x, 2), "max_pool2d_with_indices",
         "MaxPool2dWithIndices stride should be positive at pooled axis 0"),
        (lambda x: F.avg_pool2d(x, 2), "avg_pool2d", "AvgPool2d stride should be positive at pooled axis 0"),
        (lambda x: F.pad(x, (1, 1, 2, 2), "reflect"), "reflection_pad2d", "not yet implemented"),
    ],
    ids=["stride-less max pool", "stride-less average pool", "reflection pad"],
)
def test_rows_that_fail_validation(fn, operator, message):
    gm = trace(fn, X)
    # The shape rule's message is the report's last cause.
    with pytest.raises(RuntimeError, match=r"Caused by:[\s\S]* 1: " + re.escape(message)):
        t.import_clusters(gm)
    result, events = fxt.capture_events(lambda: t.import_clusters(gm, ignore_compile_error=True), "WARN")
    assert result["accelerated"] == [] and len(result["unaccelerated"]) == 3
    assert [m for level, _, m in events if level == "WARN"] == [
        "A cluster cannot be compiled to dfg because of "
        f"operator '{operator}' at index 0 failed to pass the validity check"]
