"""A model calling the maker's custom operators, defined here with
torch.library under their "norvane::" names, compiles through the stand-in
bridge; the DFG it sends holds them as ModelCompression and ModelRewriter
operators."""

import json

import torch

import native_compiler


@torch.library.custom_op("norvane::type_emulation_in", mutates_args=())
def type_emulation_in(x: torch.Tensor, cast_type: str, scope: str | None) -> torch.Tensor:
    return x.clone()


@type_emulation_in.register_fake
def _(x, cast_type, scope):
    return torch.empty_like(x)


@torch.library.custom_op("norvane::type_emulation_out", mutates_args=())
def type_emulation_out(x: torch.Tensor, unused: str | None, scope: str | None) -> torch.Tensor:
    return x.clone()


@type_emulation_out.register_fake
def _(x, unused, scope):
    return torch.empty_like(x)


@torch.library.custom_op("norvane::gather_i32", mutates_args=())
def gather_i32(x: torch.Tensor, dim: int, index: torch.Tensor) -> torch.Tensor:
    return torch.gather(x, dim, index.long())


@gather_i32.register_fake
def _(x, dim, index):
    return torch.empty(index.shape, dtype=x.dtype)


class Emulated(torch.nn.Module):
    def forward(self, x):
        y = torch.ops.norvane.type_emulation_in(x, "bf16", "block.0")
        y = torch.relu(y)
        return torch.ops.norvane.type_emulation_out(y, None, None)


def dfg_operators(data):
    length = int.from_bytes(data[:8], "little")
    return json.loads(data[8 : 8 + length])["Dfg"]["operators"]["operators"]


def test_a_model_of_custom_operators_compiles_through_the_stand_in(standin_bridge):
    g = native_compiler.compile(Emulated(), [torch.randn(2, 8)], target_ir="edf")
    assert g.is_edf()
    (request,) = standin_bridge.compiles()
    options = [op["option"] for op in dfg_operators(request.models[0]).values()]
    kinds = [next(iter(option)) for option in options]
    assert kinds == ["ModelCompression", "Aten", "ModelCompression"]
    cast_in = options[0]["ModelCompression"]["inner"]
    assert cast_in == {"TypeEmulationCastIn": {"cast_type": "Bfloat16", "scope": "block.0"}}
    assert options[2]["ModelCompression"]["inner"] == {"TypeEmulationCastOut": {"scope": None}}


class Gathered(torch.nn.Module):
    def forward(self, x, index):
        return torch.relu(torch.ops.norvane.gather_i32(x, 1, index))


def test_a_gather_of_i32_indices_compiles_with_its_dimension(standin_bridge):
    index = torch.tensor([[0, 1], [1, 0]], dtype=torch.int32)
    g = native_compiler.compile(Gathered(), [torch.randn(2, 3), index], target_ir="edf")
    assert g.is_edf()
    (request,) = standin_bridge.compiles()
    options = [op["option"] for op in dfg_operators(request.models[0]).values()]
    gather = options[0]["ModelRewriter"]
    assert gather["inner"] == {"GatherI32": {"dim": 1, "sparse_grad": False}}
    assert len(gather["inputs"]) == 2
