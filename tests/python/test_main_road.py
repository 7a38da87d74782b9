"""The main road's checks (tools/road/main_road.py) on the road's models,
against the modules of this build."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "road"))

import main_road  # noqa: E402
from models import ROAD_MODELS, road_model  # noqa: E402


@pytest.mark.parametrize("check", [check for _, check in main_road.CHECKS], ids=[name for name, _ in main_road.CHECKS])
@pytest.mark.parametrize("name", [name for name, _, _ in ROAD_MODELS])
def test_road(name, check, tmp_path):
    model, x = road_model(name)
    check(model, x, str(tmp_path))
