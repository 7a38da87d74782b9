"""Real graphs through the importers of indexing, slicing, scatter and split,
of the factories whose options come from the tensor meta, and of the index
and scatter operators along one dimension: small functions traced by make_fx,
imported node by node, and models of them through the whole cluster import."""

import re

import pytest
import torch

import _npu_fx_testing as fxt
import _npu_import_testing as t
from real_graphs import import_graph, trace

SLICING_ROWS = {
    "aten::index.Tensor", "aten::index_put", "aten::select.int", "aten::slice.Tensor", "aten::slice_scatter",
    "aten::select_scatter", "aten::split_with_sizes",
}
FACTORY_ROWS = {"aten::scalar_tensor", "aten::rand", "aten::randn", "aten::randperm"}
SCATTER_ROWS = {
    "aten::index_select", "aten::gather", "aten::scatter.src", "aten::scatter.value", "aten::scatter_add",
    "aten::scatter_reduce.two",
}


def slicing(x, i, v, s, r):
    # torch.split(x, 2, 1) would be aten::split.Tensor, outside the set.
    return x[:, 1:3], x[1:, ::2], x[:, 0], x[i], x[:, i], torch.index_put(x, [i], v), *torch.split(x, [2, 4], 1), \
        torch.slice_scatter(x, s, 1, 0, 2), torch.select_scatter(x, r, 0, 1)


def factories(c, x):
    return torch.where(c, x, 0.0), torch.rand(2, 3), torch.randn(4, dtype=torch.float64), torch.randperm(5)


def scatters(x, j, src):
    return torch.index_select(x, 1, j[0]), torch.gather(x, 1, j), torch.scatter(x, 1, j, src), \
        torch.scatter(x, 1, j, 1.5), torch.scatter_add(x, 1, j, src), torch.scatter_reduce(x, 1, j, src, "amax")


X = torch.randn(4, 6)
I = torch.tensor([0, 2])
J = torch.tensor([[0, 1], [2, 3], [1, 0], [5, 4]])


@pytest.fixture(scope="module")
def graphs():
    return {
        "slicing": import_graph(trace(slicing, X, I, torch.randn(2, 6), torch.randn(4, 2), torch.randn(6))),
        "factories": import_graph(trace(factories, X > 0, X)),
        "scatters": import_graph(trace(scatters, X, J, torch.randn(4, 2))),
    }


def inner(node):
    return re.search(r"inner: (.*) }$", node.debug).group(1)


@pytest.mark.parametrize("name, rows", [("slicing", SLICING_ROWS), ("factories", FACTORY_ROWS),
                                        ("scatters", SCATTER_ROWS)])
def test_every_node_with_a_row_imports(graphs, name, rows):
    g = graphs[name]
    assert g.failures(rows) == []
    assert rows - {n.target for n in g.nodes if n.debug is not None} == set()


def test_slicing(graphs):
    g = graphs["slicing"]
    x, i, v = g.outputs("x_1")[0], g.outputs("i_1")[0], g.outputs("v_1")[0]
    # An open slice keeps the end torch records; a concrete graph gives the concrete slice.
    assert [inner(n) for n in g.of_target("aten::slice.Tensor")] == [
        "SliceTensor { dim: 1, start: Some(1), end: Some(3), step: 1 }",
        "SliceTensor { dim: 0, start: Some(1), end: Some(9223372036854775807), step: 1 }",
        "SliceTensor { dim: 1, start: Some(0), end: Some(9223372036854775807), step: 2 }",
    ]
    assert inner(g.node("select")) == "SelectInt { dim: 1, index: 0 }"
    # The index tensors are fields, not inputs.
    assert g.node("index").inputs == (x,)
    assert inner(g.node("index")) == f"IndexTensor {{ indices: Some([Some(TensorIndex({i}))]) }}"
    assert inner(g.node("index_1")) == f"IndexTensor {{ indices: Some([None, Some(TensorIndex({i}))]) }}"
    (put,) = g.of_target("aten::index_put")
    assert put.inputs == (x, v)
    assert inner(put) == f"IndexPut {{ indices: Some([Some(TensorIndex({i}))]), accumulate: false }}"
    (split,) = g.of_target("aten::split_with_sizes")
    assert split.outputs == g.outputs("split_with_sizes") and len(split.outputs) == 2
    assert inner(split) == "SplitWithSizes { split_sizes: [2, 4], dim: 1 }"
    (scatter,) = g.of_target("aten::slice_scatter")
    assert scatter.inputs == (x, g.outputs("s_1")[0])
    assert inner(scatter) == "SliceScatter { dim: 1, start: Some(0), end: Some(2), step: 1 }"
    assert inner(g.of_target("aten::select_scatter")[0]) == "SelectScatter { dim: 0, index: 1 }"


def test_factories_take_the_meta_options(graphs):
    g = graphs["factories"]
    (scalar,) = g.of_target("aten::scalar_tensor")
    assert scalar.inputs == ()
    # A scalar shows in its display form: 0.0 as 0.
    assert inner(scalar) == "ScalarTensor { s: Float(0), options: TensorOptions { kind: Float, device: Cpu } }"
    assert g.of_target("aten::where.self")[0].inputs[2] == scalar.outputs[0]
    assert [inner(g.of_target(f"aten::{name}")[0]) for name in ("rand", "randn", "randperm")] == [
        "Rand { size: [2, 3], options: TensorOptions { kind: Float, device: Cpu } }",
        "Randn { size: [4], options: TensorOptions { kind: Double, device: Cpu } }",
        "Randperm { n: 5, options: TensorOptions { kind: Int64, device: Cpu } }",
    ]


def test_scatters(graphs):
    g = graphs["scatters"]
    x, j, src = g.outputs("x_1")[0], g.outputs("j_1")[0], g.outputs("src_1")[0]
    (index_select,) = g.of_target("aten::index_select")
    assert index_select.inputs == (x, g.outputs("select")[0]) and inner(index_select) == "IndexSelect { dim: 1 }"
    (gather,) = g.of_target("aten::gather")
    assert gather.inputs == (x, j) and inner(gather) == "Gather { dim: 1, sparse_grad: false }"
    assert [(n.inputs, inner(n)) for n in g.of_target("aten::scatter.src")] == [((x, j, src), "ScatterSrc { dim: 1 }")]
    assert inner(g.of_target("aten::scatter.value")[0]) == "ScatterValue { dim: 1, value: Float(1.5) }"
    assert inner(g.of_target("aten::scatter_add")[0]) == "ScatterAdd { dim: 1 }"
    # The str reduce reaches the text reader as its text.
    (reduce,) = g.of_target("aten::scatter_reduce.two")
    assert reduce.inputs == (x, j, src)
    assert inner(reduce) == 'ScatterReduceTwo { dim: 1, reduce: "amax", include_self: true }'


def slice_and_index(x, i, j, s):
    head, tail = torch.split(x, [2, 4], 1)
    return torch.relu(x[:, 1:3]) * x[:, i], x[1:, ::2], x[:, 0] + torch.select(x, 1, 5), x[i], \
        torch.index_select(x, 1, i) - head, tail[:, 2:], torch.gather(x, 1, j), torch.slice_scatter(x, s, 1, 0, 2), \
        torch.index_put(x, [i], x[0])


def test_slicing_and_indexing_validate():
    result = t.import_clusters(trace(slice_and_index, X, I, J, torch.randn(4, 2)))
    assert len(result["accelerated"]) == 1 and result["graph"]["validate"] is None
    kinds = {op[2] for op in result["graph"]["operators"]}
    assert {"SliceTensor", "IndexTensor", "IndexSelect", "SplitWithSizes", "SliceScatter", "Gather", "SelectInt",
            "IndexPut"} <= kinds


def test_a_scatter_has_no_shape_rule_yet():
    gm = trace(lambda x, j, src: torch.relu(torch.scatter_add(x, 1, j, src)), X, J, torch.randn(4, 2))
    with pytest.raises(RuntimeError) as info:
        t.import_clusters(gm)
    message, _, causes = str(info.value).partition("\n\nCaused by:\n")
    assert message == "operator 'scatter_add' at index 0 failed to pass the validity check"
    assert "   1: not yet implemented\n" in causes
    result, events = fxt.capture_events(lambda: t.import_clusters(gm, ignore_compile_error=True), "WARN")
    assert result["accelerated"] == [] and result["graph"]["operators"] == []
    warnings = [m for level, _, m in events if level == "WARN"]
    assert warnings == ["A cluster cannot be compiled to dfg because of " + message]


def test_a_mask_index_disagrees_with_the_traced_shape():
    # The rule takes the mask's sizes as those of an index tensor, not the count of its true elements.
    with pytest.raises(RuntimeError) as info:
        t.import_clusters(trace(lambda x: x[x > 0] * 2, X))
    message = str(info.value)
    assert message.startswith("operator 'index' at index 1 failed to pass the validity check")
    assert "expected output shapes([[4, 6, 6]]) should be equal to actual output shapes([[" in message
