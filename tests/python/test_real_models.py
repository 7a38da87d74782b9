"""Real models through the preparation (the stand-in norvane_torch_ext) and the
compile road: transformers models from small configs with random weights,
five small CNNs, operators the preparation maps onto the supported overloads,
flattened outputs and a decoder whose cache starts empty."""

import functools
import json
import operator
import os
import re
import sys

import pytest
import torch
import transformers
from torch import nn

import native_compiler
import norvane_torch_ext

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "road"))

from real_models import REAL_MODELS, real_model  # noqa: E402


class InplaceCnn(nn.Module):
    """In-place ReLUs, max pooling, hard-swish and adaptive average pooling."""

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(inplace=True), nn.MaxPool2d(2),
            nn.Conv2d(8, 8, 3, padding=1), nn.Hardswish(), nn.AdaptiveAvgPool2d(1),
        )
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        return self.head(torch.flatten(self.features(x), 1))


class PoolingCnn(nn.Module):
    """Batch norm, an in-place ReLU, average pooling, an in-place hard-swish and
    max pooling with ceil_mode."""

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(3, 8, 3, stride=2), nn.BatchNorm2d(8), nn.ReLU(inplace=True), nn.AvgPool2d(2),
            nn.Conv2d(8, 8, 1), nn.Hardswish(inplace=True), nn.MaxPool2d(2, ceil_mode=True),
        )
        self.head = nn.Linear(32, 4)

    def forward(self, x):
        return self.head(torch.flatten(self.features(x), 1))


class GroupNormCnn(nn.Module):
    """Group norms of two groups and of one (a layer norm over channels and
    positions, as in PoolFormer), both with weights and biases."""

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(3, 8, 3, padding=1), nn.GroupNorm(2, 8), nn.ReLU(), nn.GroupNorm(1, 8), nn.AdaptiveAvgPool2d(1),
        )
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        return self.head(torch.flatten(self.features(x), 1))


class FourierCnn(nn.Module):
    """Adds a Fourier positional encoding whose frequencies come from a floor
    division and a power of a scalar, operators that stay on the host."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        steps = torch.div(torch.arange(8, dtype=torch.float32), 2, rounding_mode="floor")
        frequencies = 10000.0 ** (2 * steps / 8)
        y = self.conv(x).flatten(2).transpose(1, 2) / frequencies
        return self.head(y.relu().mean(1))


class WindowCnn(nn.Module):
    """Overlapping windows of a padded feature map (Tensor.unfold on two axes,
    as HaloNet's attention takes them)."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, stride=2)
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        windows = nn.functional.pad(self.conv(x), [1, 1, 1, 1]).unfold(2, 4, 2).unfold(3, 4, 2)
        return self.head(windows.amax((-1, -2)).mean((-1, -2)))


def cnn(make):
    def build():
        torch.manual_seed(0)
        return make().eval(), (torch.randn(1, 3, 16, 16),), {}

    return build


# name, maker
MODELS = [
    *[(name, functools.partial(real_model, name)) for name in REAL_MODELS if name != "llama-cache"],
    ("inplace-cnn", cnn(InplaceCnn)),
    ("pooling-cnn", cnn(PoolingCnn)),
    ("group-norm-cnn", cnn(GroupNormCnn)),
    ("fourier-cnn", cnn(FourierCnn)),
    ("window-cnn", cnn(WindowCnn)),
]
MAKERS = dict(MODELS)

# Operators outside the supported overloads that torch cannot decompose and
# that the suite's models still reach: none.
NOT_DECOMPOSABLE = frozenset()


@functools.cache
def prepared(name):
    """(model, args, kwargs, GraphModule): each model traced once per session."""
    model, args, kwargs = MAKERS[name]()
    return model, args, kwargs, norvane_torch_ext.trace_module(model, list(args), kwargs)


def compile_prepared(gm, args, target_ir):
    return native_compiler.compile(gm, list(args), target_ir=target_ir, skip_trace=True, skip_preprocess=True)


def dfg_value(result):
    """The JSON value of a compiled DFG: the envelope's text after its length."""
    data = result.serialize()
    length = int.from_bytes(data[:8], "little")
    return json.loads(data[8 : 8 + length])["Dfg"]


def call_targets(gm):
    return [n.target for n in gm.graph.nodes if n.op == "call_function"]


def outputs_of(gm):
    (output,) = gm.graph.find_nodes(op="output")
    return output.args[0]


@pytest.mark.parametrize("name", MAKERS)
def test_model_compiles_to_a_dfg_and_an_edf(name, standin_bridge):
    model, args, kwargs, gm = prepared(name)
    torch.testing.assert_close(gm(*args), norvane_torch_ext.flat_outputs(model(*args, **kwargs)))
    dfg = compile_prepared(gm, args, "dfg")
    assert len(dfg_value(dfg)["outputs"]) == len(outputs_of(gm))
    edf = compile_prepared(gm, args, "edf")
    assert edf.is_edf() and len(standin_bridge.compiles()) == 1


def test_prepared_graphs_hold_supported_functional_operators_only():
    supported = norvane_torch_ext.supported_overloads()
    for name in MAKERS:
        gm = prepared(name)[3]
        for target in call_targets(gm):
            if target is operator.getitem:
                continue
            assert target.name() in supported | NOT_DECOMPOSABLE, f"{name}: {target.name()}"
            assert not target._schema.is_mutable, f"{name}: {target.name()} writes in place"


class Attention(nn.Module):
    def forward(self, q, k, v):
        return nn.functional.scaled_dot_product_attention(q, k, v, is_causal=True)


def _split_stack(x):
    a, b = torch.split(x, 2, dim=1)
    return torch.stack([a, b.relu_()], 0)


def _unbind_new(x):
    first, _ = x.unbind(0)
    return first.new_ones(3) + first.new_full((3,), 2.0) + first[:3]


def _hard_activations(x):
    return nn.functional.silu(x) + nn.functional.hardswish(x) + nn.functional.hardsigmoid(x)


def _embedding_repeat(ids, weight):
    return nn.functional.embedding(ids, weight).repeat(1, 2, 1)


def _linear_layer_norm(x, weight, bias):
    return nn.functional.layer_norm(nn.functional.linear(x, weight, bias), (6,))


# name, function, inputs, overloads that must not remain
OPERATOR_CASES = [
    ("attention", Attention(), [torch.randn(1, 2, 4, 8)] * 3,
     {"aten::_scaled_dot_product_flash_attention_for_cpu", "aten::scaled_dot_product_attention"}),
    ("split, stack and an in-place relu on a view", _split_stack, [torch.randn(2, 4)],
     {"aten::split.Tensor", "aten::stack", "aten::relu_"}),
    ("unbind, new_ones, new_full", _unbind_new, [torch.randn(2, 4)],
     {"aten::unbind.int", "aten::new_ones", "aten::new_full"}),
    ("silu, hardswish, hardsigmoid", _hard_activations, [torch.randn(2, 4)],
     {"aten::silu", "aten::hardswish", "aten::hardsigmoid"}),
    ("embedding and repeat", _embedding_repeat, [torch.tensor([[1, 3, 3]]), torch.randn(10, 4)], {"aten::embedding", "aten::repeat"}),
    ("group norm", nn.GroupNorm(2, 8), [torch.randn(1, 8, 4, 4)], {"aten::native_group_norm", "aten::as_strided"}),
    ("unfold", lambda x: (x * 2).unfold(2, 3, 2).unfold(-1, 2, 3), [torch.randn(1, 2, 7, 8)],
     {"aten::unfold", "aten::unfold_copy", "aten::as_strided"}),
    ("linear and layer norm", _linear_layer_norm, [torch.randn(2, 6), torch.randn(6, 6), torch.randn(6)],
     {"aten::addmm", "aten::t", "aten::native_layer_norm"}),
    ("a two-layer bidirectional LSTM", nn.LSTM(4, 6, num_layers=2, batch_first=True, bidirectional=True),
     [torch.randn(1, 5, 4)], {"aten::mkldnn_rnn_layer", "aten::lstm"}),
    ("an RNN with ReLU", nn.RNN(4, 6, nonlinearity="relu"), [torch.randn(5, 1, 4)], {"aten::rnn_relu"}),
    ("an RNN with tanh and a hidden state", nn.RNN(4, 6), [torch.randn(5, 1, 4), torch.randn(1, 1, 6)],
     {"aten::rnn_tanh"}),
]


@pytest.mark.parametrize("name,fn,inputs,gone", OPERATOR_CASES, ids=[c[0] for c in OPERATOR_CASES])
def test_operators_are_mapped_onto_the_supported_set(name, fn, inputs, gone):
    gm = norvane_torch_ext.preprocess(fn, inputs)
    names = {t.name() for t in call_targets(gm) if t is not operator.getitem}
    assert names <= norvane_torch_ext.supported_overloads()
    assert not names & gone
    torch.testing.assert_close(gm(*inputs), norvane_torch_ext.flat_outputs(fn(*inputs)))


# as_strided arguments over a (2, 8) tensor, and the overload the preparation maps it onto
AS_STRIDED_CASES = [
    (((4, 4), (4, 1)), "aten::view"),
    (((16, 1), (1, 7)), "aten::view"),  # the stride of a size-1 axis does not count
    (((4, 2), (1, 4)), "aten::index_select"),  # transposes
    (((2, 2), (2, 1), 1), "aten::index_select"),  # starts at an offset
    (((2, 2), (2, 1)), "aten::index_select"),  # reads fewer elements
    (((3, 8), (4, 1)), "aten::index_select"),  # overlapping windows, as Longformer chunks
    (((2, 3), (0, 1)), "aten::index_select"),  # reads the same elements twice
]


@pytest.mark.parametrize("args,form", AS_STRIDED_CASES, ids=[str(c[0]) for c in AS_STRIDED_CASES])
def test_an_as_strided_becomes_a_view_or_a_gather(args, form, standin_bridge):
    def fn(x):
        return (x * 2).as_strided(*args)

    x = torch.randn(2, 8)
    gm = norvane_torch_ext.preprocess(fn, [x])
    names = {t.name() for t in call_targets(gm)}
    assert form in names and "aten::as_strided" not in names
    torch.testing.assert_close(gm(x), (fn(x),))
    assert len(dfg_value(compile_prepared(gm, [x], "dfg"))["outputs"]) == 1


def _host_operators(gm):
    supported = norvane_torch_ext.supported_overloads()
    return {t.name() for t in call_targets(gm) if t is not operator.getitem and t.name() not in supported}


# name, function of a (2, 4) tensor, whether its operator outside the set is computed beforehand
FOLD_CASES = [
    ("operands from constants", lambda x: x / 10000.0 ** torch.div(torch.arange(4.0), 2, rounding_mode="floor"), True),
    ("an operand that reads the input", lambda x: torch.cummax(x, 1).values, False),
    ("an operand drawn at random", lambda x: x * 2.0 ** torch.rand(4), False),
]


@pytest.mark.parametrize("name,fn,folded", FOLD_CASES, ids=[c[0] for c in FOLD_CASES])
def test_an_operator_outside_the_set_over_constants_is_computed_beforehand(name, fn, folded):
    x = torch.randn(2, 4)
    gm = norvane_torch_ext.preprocess(fn, [x])
    assert (_host_operators(gm) == set()) == folded
    constants = [n.target for n in gm.graph.find_nodes(op="get_attr")]
    assert any(c.startswith("_folded_constant") for c in constants) == folded
    if "random" not in name:
        torch.testing.assert_close(gm(x), (fn(x),))


class OldStyleGelu(torch.autograd.Function):
    """A function in the old style, without setup_context (BLOOM's GeLU)."""

    @staticmethod
    def forward(ctx, x):
        ctx.save_for_backward(x)
        return x * 0.5 * (1.0 + torch.tanh(0.79788456 * x * (1 + 0.044715 * x * x)))

    @staticmethod
    def backward(ctx, grad):
        return grad


def _layer_drop(x):
    keep = torch.rand([]) >= 0.0  # drawn, and never read in eval mode
    del keep
    return x.relu()


def _checked_relu(x):
    lengths = (x > -100).sum(-1)
    assert lengths.max().item() <= x.shape[-1]  # as XLM checks its lengths
    return x.relu()


# name, function of a (1, 4, 2, 2) tensor, overloads that must not remain
MEND_CASES = [
    ("a random draw nothing reads", _layer_drop, {"aten::rand"}),
    ("an autograd.Function without setup_context", OldStyleGelu.apply, set()),
    ("arange with whole float bounds", lambda x: x + torch.arange(0.0, 2.0, 1.0), set()),
    ("arange with whole float bounds and a dtype",
     lambda x: x * torch.arange(-1, 1, 1.0, dtype=torch.long), set()),
    ("softplus, through log1p", nn.Softplus(), {"aten::log1p", "aten::softplus"}),
    ("pools traced without a stride",
     lambda x: nn.functional.max_pool2d(x, 2) + nn.functional.avg_pool2d(x, 2), set()),
    ("an average pool rounding up over a kernel larger than the map",
     nn.AvgPool2d(8, ceil_mode=True), set()),
    ("a one-hot scatter, as top-k routing makes it",
     lambda x: torch.zeros_like(x).scatter(-1, x.argmax(-1, keepdim=True), 1.0) + x, {"aten::scatter.value"}),
    ("a permute by negative dims, as Mamba2 permutes", lambda x: x.exp().permute(0, -2, -1, 1) * 2, set()),
    # Values read out of tensors while the model runs are those of the example.
    ("a branch taken on a value read from a tensor",
     lambda x: x * 2 if (x > 100).any().item() else x + 1, {"aten::_local_scalar_dense"}),
    ("an assertion on a value read from a tensor",
     _checked_relu, {"aten::_local_scalar_dense"}),
    ("a length read from a tensor that sizes a slice",
     lambda x: x.flatten()[: int((x > -100).sum()) - 1].relu(), {"aten::_local_scalar_dense"}),
    # Sizes that follow the values of a mask the model builds itself.
    ("an index by a mask the model builds", lambda x: x[:, torch.arange(4) % 2 == 0] * 2, set()),
    ("an index by a mask over two axes", lambda x: x[0, torch.ones(4, 2, dtype=torch.bool)].relu(), set()),
    ("a nonzero of a mask the model builds",
     lambda x: x[:, torch.ones(4).nonzero().squeeze(1)].relu(), {"aten::nonzero"}),
]


@pytest.mark.parametrize("name,fn,gone", MEND_CASES, ids=[c[0] for c in MEND_CASES])
def test_what_real_models_do_compiles(name, fn, gone, standin_bridge):
    x = torch.randn(1, 4, 2, 2)
    gm = norvane_torch_ext.preprocess(fn, [x])
    assert not {t.name() for t in call_targets(gm) if t is not operator.getitem} & gone
    torch.testing.assert_close(gm(x), norvane_torch_ext.flat_outputs(fn(x)))
    for node in gm.graph.nodes:
        if node.op == "call_function" and node.target in (torch.ops.aten.arange.start,
                                                          torch.ops.aten.arange.start_step):
            assert not any(isinstance(a, float) for a in node.args)
    assert len(dfg_value(compile_prepared(gm, [x], "dfg"))["outputs"]) == 1


def test_experts_keep_their_implementation_after_the_trace():
    model = prepared("mixtral")[0]
    assert model.config._experts_implementation == "grouped_mm"


class DictOutputs(nn.Module):
    """A dict holding a ModelOutput, a nested tuple and list with a None."""

    def forward(self, x):
        hidden = transformers.modeling_outputs.BaseModelOutput(last_hidden_state=x * 2)
        return {"hidden": hidden, "pair": (x + 1, [None, x.relu()])}


def test_outputs_are_flattened_to_a_tuple_of_tensors(standin_bridge):
    model, x = DictOutputs(), torch.randn(2, 3)
    gm = norvane_torch_ext.trace_module(model, [x], {})
    assert len(outputs_of(gm)) == 3
    torch.testing.assert_close(gm(x), (x * 2, x + 1, x.relu()))
    # Through the compile road's own preparation, to a DFG and an EDF.
    dfg = native_compiler.compile(model, [x], target_ir="dfg")
    assert len(dfg_value(dfg)["outputs"]) == 3
    assert native_compiler.compile(model, [x], target_ir="edf").is_edf()


class KeywordEmbedding(nn.Module):
    """Adds, in place, its input to the embedding of ids given by keyword (as
    FSMT adds its positions to the embedded decoder ids)."""

    def __init__(self):
        super().__init__()
        self.embedding = nn.Embedding(10, 4)

    def forward(self, x, ids=None, scale=None):
        z = self.embedding(ids) * scale["by"]
        z += x
        return z


def test_keyword_tensors_are_constants_of_the_graph(standin_bridge):
    torch.manual_seed(0)
    model, x = KeywordEmbedding().eval(), torch.randn(1, 3, 4)
    kwargs = {"ids": torch.tensor([[1, 2, 3]]), "scale": {"by": torch.tensor(2.0)}}
    gm = norvane_torch_ext.trace_module(model, [x], kwargs)
    assert len(gm.graph.find_nodes(op="placeholder")) == 1
    torch.testing.assert_close(gm(x), (model(x, **kwargs),))
    dfg = native_compiler.compile(model, [x], input_kwargs=kwargs, target_ir="dfg")
    assert len(dfg_value(dfg)["outputs"]) == 1


class Opaque:
    pass


@pytest.mark.parametrize(
    "make,type_name",
    [
        (lambda: real_model("llama-cache"), "transformers.cache_utils.DynamicCache"),
        (lambda: (lambda x: (x + 1, x.shape[0]), (torch.randn(2),), {}), "builtins.int"),
        (lambda: (lambda x: {"x": x, "state": Opaque()}, (torch.randn(2),), {}), f"{__name__}.Opaque"),
    ],
    ids=["cache object", "int", "object"],
)
def test_an_output_that_does_not_flatten_to_tensors_is_refused(make, type_name):
    model, args, kwargs = make()
    message = f"the model's output holds a {type_name}, which does not flatten to tensors"
    with pytest.raises(TypeError, match=re.escape(message)):
        native_compiler.compile(model, list(args), input_kwargs=kwargs, target_ir="dfg")


class EmptyCacheDecoder(nn.Module):
    """Attention whose key and value caches start as torch.tensor([]): cat
    skips such an operand."""

    def __init__(self):
        super().__init__()
        self.qkv = nn.Linear(8, 24)

    def forward(self, x):
        q, k, v = self.qkv(x).chunk(3, -1)
        k = torch.cat([torch.tensor([]), k], -2)
        v = torch.cat([torch.tensor([]), v], -2)
        return torch.softmax(q @ k.transpose(-1, -2), -1) @ v, k


def test_a_cache_that_starts_empty_leaves_no_empty_operand():
    torch.manual_seed(0)
    model, x = EmptyCacheDecoder().eval(), torch.randn(1, 4, 8)
    gm = norvane_torch_ext.preprocess(model, [x])
    cats = gm.graph.find_nodes(op="call_function", target=torch.ops.aten.cat.default)
    assert len(cats) == 2 and all(len(cat.args[0]) == 1 for cat in cats)
    constants = [getattr(gm, n.target) for n in gm.graph.find_nodes(op="get_attr")]
    assert all(c.numel() for c in constants)
    assert not any(isinstance(v, torch.Tensor) and v.numel() == 0 for v in vars(gm).values())
    torch.testing.assert_close(gm(x), model(x))
    dfg = compile_prepared(gm, [x], "dfg")
    assert len(dfg_value(dfg)["outputs"]) == 2


def test_an_operator_whose_decomposition_reaches_primitives_stays_as_it_is():
    # torch's decomposition of trunc is a Python reference over prims:: operators.
    x = torch.randn(2, 3)
    gm = norvane_torch_ext.preprocess(lambda t: torch.trunc(t * 2), [x])
    assert torch.ops.aten.trunc.default in call_targets(gm)
    assert all(t.namespace == "aten" for t in call_targets(gm))
    torch.testing.assert_close(gm(x), (torch.trunc(x * 2),))
