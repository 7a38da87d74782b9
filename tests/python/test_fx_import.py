"""The import driver on real graphs: read_fx_graph, cluster_graph and
reorder_graph_io through the test entry `import_clusters`, on graphs traced by
make_fx (`trace`) or prepared by the stand-in of the maker's package
(`prepare`: make_fx with its decompositions, dead code eliminated, ShapeProp)."""

import os
import sys

import pytest
import torch
from torch.fx.experimental.proxy_tensor import make_fx

import _npu_fx_testing as fxt
import _npu_import_testing as t
import norvane_torch_ext
from real_graphs import trace

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "road"))
from models import ROAD_MODELS  # noqa: E402


def prepare(model, *inputs):
    return norvane_torch_ext.preprocess(model, list(inputs))


def import_clusters(gm, **kwargs):
    return t.import_clusters(gm, **kwargs)


def sources(graph, indices):
    """The node names of the tensors, in order."""
    return [graph["tensors"][i][0] for i in indices]


def check_road(result):
    """One accelerated cluster between two host clusters, bindings [0], [0],
    a valid DFG, and every weight block at its storage."""
    assert len(result["accelerated"]) == 1
    host = result["unaccelerated"]
    assert len(host) == 2 and host[0]["producers"] == [] and host[1]["consumers"] == []
    assert result["bindings"] == ([0], [0])
    assert result["reordered"] is not None
    assert result["graph"]["validate"] is None


class AddWeight(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.w = torch.nn.Parameter(torch.randn(2, 3))

    def forward(self, x):
        return torch.relu(x + self.w)


def test_a_parameter_stays_in_its_storage():
    model = AddWeight()
    result = import_clusters(prepare(model, torch.randn(2, 3)))
    (cluster,) = result["accelerated"]
    assert cluster["debug"] == (
        'ClusteredNode { kind: Acceleratable, node_names: {"add", "relu"}, consumers: {"output"}, '
        'producers: {"arg0_1"} }'
    )
    assert [sorted(c["node_names"]) for c in result["unaccelerated"]] == [["_param_constant0", "arg0_1"], ["output"]]
    graph = result["graph"]
    assert graph["validate"] is None
    weights = [entry for entry in graph["tensors"].values() if entry[0] == ["_param_constant0"]]
    assert len(weights) == 1
    _, address, size = weights[0]
    assert address == model.w.untyped_storage().data_ptr() and size == 24
    # The weight is no graph input.
    assert sources(graph, graph["inputs"]) == [["arg0_1"]]


def test_an_unsupported_operator_splits_the_accelerated_part():
    result = import_clusters(trace(lambda x: torch.relu(torch.relu(x).t()), torch.randn(2, 3)))
    kinds = [c["kind"] for c in result["unaccelerated"]]
    assert len(result["accelerated"]) == 2 and len(result["unaccelerated"]) == 3
    assert kinds == ["UnAcceleratable"] * 3
    assert result["unaccelerated"][1]["node_names"] == ["t"]
    # The second cluster's producer is no placeholder: its binding has no position.
    assert result["bindings"] == ([0, None], [None, 0])
    assert result["reordered"] is None
    assert result["reorder_error"] == "all binding index should be less than 2"


def test_inputs_and_outputs_take_the_fx_order():
    result = import_clusters(trace(lambda x, y: torch.relu(y + x), torch.randn(2), torch.randn(2)))
    assert result["bindings"] == ([1, 0], [0])
    graph, reordered = result["graph"], result["reordered"]
    assert sources(graph, graph["inputs"]) == [["y_1"], ["x_1"]]
    assert sources(reordered, reordered["inputs"]) == [["x_1"], ["y_1"]]


def test_in_place_operators_and_copies_are_rewritten():
    def f(x, y, z):
        c = x.clone()
        c.add_(y)
        r = torch.relu(c)
        r.copy_(z)
        return r * r

    result = import_clusters(trace(f, torch.randn(2), torch.randn(2), torch.randn(2)))
    graph = result["reordered"]
    assert graph["validate"] is None
    (op,) = graph["operators"]
    name, kind, inner, inputs, outputs = op
    assert (kind, inner) == ("Aten", "MulTensor")
    assert sources(graph, inputs) == [["z_1"], ["z_1"]]


def test_a_plain_linear_falls_back_under_ignore_compile_error():
    gm = trace(torch.nn.Linear(4, 3), torch.randn(2, 4))
    with pytest.raises(RuntimeError, match="not yet implemented"):
        import_clusters(gm)
    result, events = fxt.capture_events(lambda: import_clusters(gm, ignore_compile_error=True), "DEBUG")
    assert result["accelerated"] == [] and len(result["unaccelerated"]) == 3
    assert all(c["kind"] == "UnAcceleratable" for c in result["unaccelerated"])
    warnings = [m for level, target, m in events if level == "WARN"]
    assert warnings == [
        "A cluster cannot be compiled to dfg because of operator 'addmm' at index 0 failed to pass the validity check"
    ]
    assert ("INFO", "npu_torch_common::dfg_import", "num unacceleratable subgraph: 3") in events


def test_failures():
    with pytest.raises(AttributeError):
        import_clusters(object())

    with torch.no_grad():
        no_shape_prop = make_fx(AddWeight())(torch.randn(2, 3))
    with pytest.raises(RuntimeError, match="^all static graph named node should have tensor_meta"):
        import_clusters(no_shape_prop)

    x = torch.randn(2, dtype=torch.complex64)
    with pytest.raises(RuntimeError, match="^Unimplemented to import for torch.dtype, Complex64"):
        import_clusters(trace(lambda a: a + a, x))

    symbolic = make_fx(lambda a: torch.relu(a), tracing_mode="symbolic")(torch.randn(3))
    with pytest.raises(TypeError, match="^SymExpr should be Const to be usize$"):
        import_clusters(symbolic)

    shrunk = prepare(AddWeight(), torch.randn(2, 3))
    shrunk._param_constant0 = torch.nn.Parameter(torch.zeros(2))
    with pytest.raises(RuntimeError, match="^Failed to import tensor, insufficient bytes, 8 < 24"):
        import_clusters(shrunk)

    alpha = trace(lambda a, b: a.clone().add_(b, alpha=2), torch.randn(2), torch.randn(2))
    with pytest.raises(RuntimeError) as info:
        import_clusters(alpha)
    message = str(info.value)
    assert message.startswith("Not importable, add_\naten_err: alpha Int(2) is not default value 1, ")
    assert "\nmodel_compression_err: " in message and " \n" in message


def test_messages_and_events_name_a_node_with_its_meta_entries():
    # The import reads the graph without meta entries; a node it names still
    # reads as a full read gives it, whether its DEBUG events are taken or not.
    gm = prepare(AddWeight(), torch.randn(2, 3))
    node = next(n for n in gm.graph.nodes if n.op == "get_attr")
    node.target = len  # a callable, no attribute name
    expected = "Failed to get target from GetAttr node, " + fxt.read_node(node)
    assert '"tensor_meta": Py(' in expected
    with pytest.raises(RuntimeError) as info:
        import_clusters(gm)
    assert str(info.value).splitlines()[0] == expected
    _, events = fxt.capture_events(lambda: pytest.raises(RuntimeError, import_clusters, gm), "DEBUG")
    assert ("DEBUG", "npu_torch_common::dfg_import", "Process GetAttr, " + fxt.read_node(node)) in events


def weights_at_their_storages(model, gm, result):
    """Every tensor of a get_attr node lies at its tensor's storage, one of the model's."""
    targets = {n.name: n.target for n in gm.graph.nodes if n.op == "get_attr"}
    storages = {t.untyped_storage().data_ptr() for t in (*model.parameters(), *model.buffers())}
    weights = [(s[0], a) for s, a, _ in result["graph"]["tensors"].values() if s and s[0] in targets]
    assert weights
    for name, address in weights:
        assert address == getattr(gm, targets[name]).untyped_storage().data_ptr(), name
        assert address in storages, name


@pytest.mark.parametrize(
    "model, shape", [(maker, shape) for _, maker, shape in ROAD_MODELS], ids=[name for name, _, _ in ROAD_MODELS]
)
def test_road_models(model, shape):
    m = model().eval()
    gm = prepare(m, torch.randn(*shape))
    result, events = fxt.capture_events(lambda: import_clusters(gm), "DEBUG")
    check_road(result)
    weights_at_their_storages(m, gm, result)
    # The one accelerated cluster's text dump has a stub class per ATen variant it uses.
    (dump,) = [m for _, target, m in events if target == "npu_torch_common::dfg_import" and m.startswith("to dfg:\n")]
    classes = [line[len("class Aten_") : -1] for line in dump.splitlines() if line.startswith("class Aten_")]
    used = {inner for _, kind, inner, _, _ in result["graph"]["operators"] if kind == "Aten"}
    assert len(classes) == len(set(classes)) and set(classes) == used
    assert dump.splitlines()[-1].startswith("    return ")


def test_an_unused_constant_fails_the_validation_before_pruning():
    def f(x):
        torch.full([2], 1.0)
        return torch.relu(x)

    x = torch.randn(2)
    with pytest.raises(RuntimeError, match="operator#1 should be invalid"):
        import_clusters(trace(f, x))
    # The stand-in's dead-code elimination drops it.
    assert import_clusters(prepare(f, x))["graph"]["validate"] is None


def test_an_output_only_graph_gives_one_host_cluster():
    graph = torch.fx.Graph()
    graph.output(())
    result = import_clusters(torch.fx.GraphModule(torch.nn.Module(), graph))
    assert result["accelerated"] == []
    assert [c["node_names"] for c in result["unaccelerated"]] == [["output"]]
    assert result["bindings"] == ([], []) and result["graph"]["tensors"] == {}
    assert result["reordered"] is not None
