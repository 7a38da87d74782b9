"""Real graphs through the ATen importers: a small CNN and a transformer block,
traced by make_fx, read by the FX reader and imported node by node."""

import re

import pytest
import torch
from torch import nn

from real_graphs import import_graph, trace

# The overloads whose importers these models reach.
ROWS = {
    "aten::convolution", "aten::relu", "aten::cat", "aten::_softmax",
    "aten::_native_batch_norm_legit_no_training", "aten::embedding", "aten::native_layer_norm",
    "aten::view", "aten::mm", "aten::permute", "aten::bmm", "aten::gelu", "aten::var_mean.correction",
    "aten::rsqrt", "aten::mul.Tensor", "aten::_to_copy",
}


class SmallCnn(nn.Module):
    def __init__(self):
        super().__init__()
        self.with_bias = nn.Conv2d(3, 4, 3, padding=1)
        self.without_bias = nn.Conv2d(3, 4, 1, bias=False)
        self.weight = nn.Parameter(torch.ones(8))
        self.bias = nn.Parameter(torch.zeros(8))
        self.register_buffer("running_mean", torch.zeros(8))
        self.register_buffer("running_var", torch.ones(8))

    def forward(self, x):
        y = torch.cat([torch.relu(self.with_bias(x)), self.without_bias(x)], 1)
        # nn.BatchNorm2d traces to aten::native_batch_norm, outside the set.
        y = torch.ops.aten._native_batch_norm_legit_no_training(
            y, self.weight, self.bias, self.running_mean, self.running_var, 0.1, 1e-5)[0]
        return torch.softmax(y, -1)


class Block(nn.Module):
    """A transformer block of set operators only (nn.Linear, transpose and a
    3-D @ give aten::t, transpose.int and _unsafe_view, outside the set)."""

    def __init__(self):
        super().__init__()
        self.embedding = nn.Embedding(10, 8)
        self.norm = nn.LayerNorm(8)
        self.wq = nn.Parameter(torch.randn(8, 8))

    def forward(self, ids):
        h = self.norm(self.embedding(ids))
        q = torch.mm(h.view(10, 8), self.wq).view(2, 5, 8)
        s = torch.softmax(torch.bmm(q, q.permute(0, 2, 1)), -1)
        o = nn.functional.gelu(torch.bmm(s, q), approximate="tanh")
        var, mean = torch.var_mean(o, dim=-1, keepdim=True)
        o = (o - mean) * torch.rsqrt(var + 1e-5)
        return o.to(torch.float16)


@pytest.fixture(scope="module")
def cnn():
    return import_graph(trace(SmallCnn(), torch.randn(1, 3, 6, 6)))


@pytest.fixture(scope="module")
def block():
    return import_graph(trace(Block(), torch.randint(0, 10, (2, 5))))


def test_every_node_with_a_row_imports(cnn, block):
    for graph in (cnn, block):
        assert graph.failures(ROWS) == []
    reached = {n.target for g in (cnn, block) for n in g.nodes if n.debug is not None}
    assert ROWS <= reached


def test_convolutions_carry_the_bias_in_the_field(cnn):
    with_bias, without_bias = cnn.of_target("aten::convolution")
    assert with_bias.inputs == cnn.outputs("arg0_1") + cnn.outputs("_param_constant0")
    bias = cnn.outputs("_param_constant1")[0]
    assert f"bias: Some(TensorIndex({bias}))" in with_bias.debug
    assert "stride: [1, 1], padding: [1, 1], dilation: [1, 1], transposed: false, output_padding: [0, 0], groups: 1" \
        in with_bias.debug
    assert "bias: None" in without_bias.debug and len(without_bias.inputs) == 2


def test_cat_carries_its_operands_in_the_field(cnn):
    (cat,) = cnn.of_target("aten::cat")
    relu, conv = cnn.outputs("relu")[0], cnn.outputs("convolution_1")[0]
    assert cat.inputs == ()
    assert f"inner: Cat {{ tensors: [TensorIndex({relu}), TensorIndex({conv})], dim: 1 }}" in cat.debug


def test_the_batch_norm_reads_its_statistics_as_inputs(cnn):
    (bn,) = cnn.of_target("aten::_native_batch_norm_legit_no_training")
    o = cnn.outputs
    assert bn.inputs == o("cat") + o("_tensor_constant0") + o("_tensor_constant1")
    assert bn.outputs == o("_native_batch_norm_legit_no_training") and len(bn.outputs) == 3
    weight, bias = o("_param_constant3")[0], o("_param_constant4")[0]
    assert (f"NativeBatchNormLegitNoTraining {{ weight: Some(TensorIndex({weight})), "
            f"bias: Some(TensorIndex({bias})), momentum: 0.1, eps: 1e-5 }}") in bn.debug


def test_the_block_imports_as_its_operators(block):
    (gelu,) = block.of_target("aten::gelu")
    assert 'inner: Gelu { approximate: "tanh" }' in gelu.debug
    views = [n.debug for n in block.of_target("aten::view")]
    assert [re.search(r"inner: (.*) }$", v).group(1) for v in views] == \
        ["View { size: [10, 8] }", "View { size: [2, 5, 8] }"]
    (var_mean,) = block.of_target("aten::var_mean.correction")
    assert var_mean.outputs == block.outputs("var_mean") and len(var_mean.outputs) == 2
    assert "VarMeanCorrection { dim: Some([-1]), correction: Some(Int(1)), keepdim: true }" in var_mean.debug
    (norm,) = block.of_target("aten::native_layer_norm")
    assert len(norm.outputs) == 3 and len(norm.inputs) == 1
    (copy,) = block.of_target("aten::_to_copy")
    assert "ToCopy { options: TensorOptions { kind: Half, device: Cpu }, non_blocking: false }" in copy.debug
    (permute,) = block.of_target("aten::permute")
    assert "Permute { dims: [0, 2, 1] }" in permute.debug

