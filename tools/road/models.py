"""The road's models: a small CNN and a transformer block, with the input
shapes they are compiled for. The road script, its pytest and the compile
benchmark share them."""

import math

import torch


class Cnn(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.bn = torch.nn.BatchNorm2d(8)
        self.conv2 = torch.nn.Conv2d(8, 16, 3, stride=2, bias=False)
        self.pool = torch.nn.AdaptiveAvgPool2d(1)
        self.fc = torch.nn.Linear(16, 10)

    def forward(self, x):
        x = torch.relu(self.bn(self.conv1(x)))
        x = torch.relu(self.conv2(x))
        return self.fc(torch.flatten(self.pool(x), 1))


class Block(torch.nn.Module):
    def __init__(self, width=32, heads=4):
        super().__init__()
        self.heads = heads
        self.ln1 = torch.nn.LayerNorm(width)
        self.q = torch.nn.Linear(width, width)
        self.k = torch.nn.Linear(width, width)
        self.v = torch.nn.Linear(width, width)
        self.o = torch.nn.Linear(width, width)
        self.ln2 = torch.nn.LayerNorm(width)
        self.up = torch.nn.Linear(width, 4 * width)
        self.down = torch.nn.Linear(4 * width, width)

    def forward(self, x):
        b, s, w = x.shape
        d = w // self.heads
        h = self.ln1(x)

        def split(t):
            return t.reshape(b, s, self.heads, d).permute(0, 2, 1, 3)

        q, k, v = split(self.q(h)), split(self.k(h)), split(self.v(h))
        attention = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d), dim=-1) @ v
        x = x + self.o(attention.permute(0, 2, 1, 3).reshape(b, s, w))
        return x + self.down(torch.nn.functional.gelu(self.up(self.ln2(x)), approximate="tanh"))


class Stack(torch.nn.Module):
    """`depth` blocks one after the other: the benchmark's large graphs."""

    def __init__(self, depth, width=32, heads=4):
        super().__init__()
        self.blocks = torch.nn.ModuleList(Block(width, heads) for _ in range(depth))

    def forward(self, x):
        for block in self.blocks:
            x = block(x)
        return x


# name, model maker, input shape
ROAD_MODELS = [
    ("cnn", Cnn, [1, 3, 16, 16]),
    ("block", Block, [2, 8, 32]),
]


def road_model(name):
    """The model (seeded, in eval mode) and its example input."""
    for model_name, make, shape in ROAD_MODELS:
        if model_name == name:
            torch.manual_seed(0)
            return make().eval(), torch.randn(*shape)
    raise KeyError(name)
