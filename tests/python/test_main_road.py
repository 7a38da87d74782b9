"""The main road (tools/road/main_road.py) on the road's models, against the
modules of this build and the stand-in bridge."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "road"))

import main_road  # noqa: E402
from models import ROAD_MODELS  # noqa: E402


@pytest.mark.parametrize("name", [name for name, _, _ in ROAD_MODELS])
def test_the_road_passes_every_check(name, standin_bridge, tmp_path, monkeypatch):
    monkeypatch.delenv(main_road.BRIDGE_LOG, raising=False)
    lines = []
    failures = main_road.run(name, str(tmp_path / "road"), lines.append)
    assert [line.split(":")[0] for line in lines] == [f"{name} {check}" for check, _ in main_road.CHECKS]
    assert failures == 0, "\n".join(lines)


@pytest.mark.parametrize("name", main_road.REAL_ROAD_MODELS)
def test_a_real_model_gets_one_line(name, standin_bridge, tmp_path, monkeypatch):
    monkeypatch.delenv(main_road.BRIDGE_LOG, raising=False)
    lines = []
    failures = main_road.run_real(name, str(tmp_path), lines.append)
    assert failures == 0, lines
    assert len(lines) == 1 and lines[0].startswith(f"{name}: ok, DFG of "), lines
