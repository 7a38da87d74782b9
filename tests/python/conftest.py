"""Makes sure the tests run against the modules of the build that asked for them."""

import os

import pytest


def pytest_sessionstart(session):
    expected = os.environ.get("NPU_PYTHON_MODULE_DIR")
    if not expected:
        return
    import native_compiler

    found = os.path.dirname(os.path.realpath(native_compiler.__file__))
    if found != os.path.realpath(expected):
        raise pytest.UsageError(f"native_compiler was imported from {found}, not from the build in {expected}")
