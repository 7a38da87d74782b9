"""What the wider sweeps of real models (transformers' model types, models
called with masks and batches, torchvision's detection and video models,
timm's families) do that the preparation maps onto the supported overloads:
small fixtures of each, compiled to a DFG."""

import operator

import pytest
import torch
from torch import nn

import native_compiler
import norvane_torch_ext


def _targets(gm):
    return {n.target.name() for n in gm.graph.nodes
            if n.op == "call_function" and n.target is not operator.getitem}


def _dfg_outputs(gm, inputs):
    result = native_compiler.compile(gm, list(inputs), target_ir="dfg", skip_trace=True, skip_preprocess=True)
    data = result.serialize()
    length = int.from_bytes(data[:8], "little")
    import json

    return json.loads(data[8 : 8 + length])["Dfg"]["outputs"]


def _xielu(x):
    """An xIELU-style activation (Apertus): expm1 of the negative part."""
    return torch.where(x > 0, x * x + x, torch.expm1(torch.clamp(x, max=0.0)) - x)


def _routed(x):
    """Splits the rows by counts read with tolist, as JetMoE's experts take their tokens."""
    counts = ((x[:, 0, 0] > -100).sum(-1) // 4).tolist()  # [1, 1]
    first, second = x.sort(0).values.split(counts)
    return torch.cat([first * 2, second.relu()])


class NoRegisters(nn.Module):
    """Register tokens, none of them (DINOv3 with num_register_tokens=0), put before the input."""

    def __init__(self):
        super().__init__()
        self.registers = nn.Parameter(torch.zeros(1, 0, 4, 4))

    def forward(self, x):
        return torch.cat([self.registers.expand(x.shape[0], -1, -1, -1), x], 1) * 2


# name, function of a (2, 3, 4, 4) tensor, overloads that must not remain
CASES = [
    ("expm1, as xIELU takes it", _xielu, {"aten::expm1"}),
    ("ELU, through expm1", nn.ELU(), {"aten::expm1", "aten::elu"}),
    # Its composite kernel adds the epsilon in place beneath functionalization; a large epsilon shows
    # an epsilon added twice.
    ("an RMS norm", nn.RMSNorm(4, eps=0.5), {"aten::add_.Scalar", "aten::copy_", "prims::add"}),
    ("a one-hot encoding, as XLNet encodes its segments",
     lambda x: x * nn.functional.one_hot((x > 0).long().sum(-1) % 4, 4), {"aten::scatter_.value", "aten::scatter.value"}),
    ("no register tokens", NoRegisters(), set()),
    ("divisions rounded down and toward zero",
     lambda x: torch.div(x, 0.3, rounding_mode="floor") + torch.div(x, -0.7, rounding_mode="trunc")
     + x // torch.full_like(x, 0.4), {"aten::div.Tensor_mode", "aten::div.Scalar_mode"}),
    ("integer divisions, as JetMoE finds each token's expert",
     lambda x: x * torch.div(torch.arange(-8, 8).view(4, 4) * 3, 2, rounding_mode="trunc")
     + torch.div((x * 10).long(), 3, rounding_mode="floor"), {"aten::div.Tensor_mode", "aten::div.Scalar_mode"}),
    ("an integer divided by a tensor, as Longformer pads to its window",
     lambda x: x + torch.div(6, (x > -100).sum(-1, keepdim=True), rounding_mode="floor"), {"aten::div.Tensor_mode"}),
    ("counts read with tolist", _routed, {"aten::_local_scalar_dense"}),
    ("zeros asked for gradients, as MRA's fallback attention makes them",
     lambda x: torch.zeros_like(x).requires_grad_() + x.relu(), set()),
    ("positions at pixel centres, as DINOv3's rotary table takes them",
     lambda x: x * (torch.arange(0.5, 4, dtype=torch.float32) / 4), {"aten::arange.start"}),
    ("positions with a step that is not whole", lambda x: x + torch.arange(-1.0, 1.0, 0.5), set()),
    ("an RMS norm without weights, then one with",
     nn.Sequential(nn.RMSNorm(4, eps=0.5, elementwise_affine=False), nn.RMSNorm(4)), {"aten::add_.Scalar"}),
    # torch keeps a transposed filter as [in, out / groups, ...]: a decoder that narrows or widens.
    ("transposed convolutions that change the channels, as SAM's mask decoder upscales",
     nn.Sequential(nn.ConvTranspose2d(3, 5, 2, stride=2),
                   nn.ConvTranspose2d(5, 10, 3, stride=2, padding=1, output_padding=1, groups=5)), set()),
]


@pytest.mark.parametrize("name,fn,gone", CASES, ids=[c[0] for c in CASES])
def test_what_wider_models_do_compiles(name, fn, gone, standin_bridge):
    x = torch.randn(2, 3, 4, 4)
    gm = norvane_torch_ext.preprocess(fn, [x])
    targets = _targets(gm)
    assert targets <= norvane_torch_ext.supported_overloads() and not targets & gone
    torch.testing.assert_close(gm(x), norvane_torch_ext.flat_outputs(fn(x)))
    assert len(_dfg_outputs(gm, [x])) == 1
