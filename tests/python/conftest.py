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
