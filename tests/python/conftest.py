"""Makes sure the tests run against the modules of the build that asked for them,
and puts the stand-ins of the maker's Python packages first on the search path
(also for child interpreters, through PYTHONPATH)."""

import os
import sys

import pytest

STANDINS = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", "tools", "standins", "python"))

sys.path.insert(0, STANDINS)
os.environ["PYTHONPATH"] = os.pathsep.join([STANDINS, *filter(None, [os.environ.get("PYTHONPATH")])])


def pytest_sessionstart(session):
    expected = os.environ.get("NPU_PYTHON_MODULE_DIR")
    if not expected:
        return
    import native_compiler

    found = os.path.dirname(os.path.realpath(native_compiler.__file__))
    if found != os.path.realpath(expected):
        raise pytest.UsageError(f"native_compiler was imported from {found}, not from the build in {expected}")


@pytest.fixture
def standin_bridge(monkeypatch, tmp_path):
    """The stand-in bridge first on PATH, logging its runs into tmp_path, no
    fault and no EDF node list; TMPDIR is a directory of the test's own,
    which must be empty again when the test ends (no scratch directory
    left)."""
    from standin_bridge import STANDIN_DIR, Bridge

    log = tmp_path / "runs.jsonl"
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("PATH", os.pathsep.join([STANDIN_DIR, os.environ.get("PATH", "")]))
    monkeypatch.setenv("NORVANE_STANDIN_BRIDGE_LOG", str(log))
    monkeypatch.setenv("TMPDIR", str(scratch))
    monkeypatch.delenv("NORVANE_STANDIN_BRIDGE_FAULT", raising=False)
    monkeypatch.delenv("NORVANE_STANDIN_BRIDGE_EDF_NODES", raising=False)
    bridge = Bridge(log)
    bridge.scratch = scratch
    yield bridge
    assert list(scratch.iterdir()) == [], "a scratch directory was left"
