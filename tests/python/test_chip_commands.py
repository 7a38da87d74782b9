"""A chip command's abort reaches Python as PanicException, and the interpreter goes on."""

import json
import re

import pytest

import _npu_chip_testing as t
import _npu_testing

PANIC = _npu_testing.panic_type()


def failing_fetch_size(text):
    """The command with a sub-context fetch of a size no flit count gives."""
    command = json.loads(text)
    sequencer = command["TuExec"]["inner"]["fetch_unit"]["fetch_sequencer"]["Base"]
    sequencer["is_main_context"] = False
    sequencer["fetch_size_mode"] = {"CustomFetchSize": {"fetch_size": 12345}}
    return json.dumps(command)


def test_a_command_whose_fetch_size_fails_raises_panic_exception(capfd):
    sample = t.sample_command()
    shown = t.display_command(sample)
    assert shown.startswith("TuExec\n[] | [] | [p=64] | [a=4] | [b=32](32)\nfetch_sequencer: ")

    with pytest.raises(BaseException) as info:
        t.display_command(failing_fetch_size(sample))
    assert type(info.value) is PANIC
    message = str(info.value)
    assert message
    assert re.search(rf"panicked at [^\n]*:\n{re.escape(message)}\n$", capfd.readouterr().err)

    # The interpreter goes on: the sound command still displays, the same way.
    assert t.display_command(sample) == shown


def test_a_command_that_does_not_read_is_a_runtime_error():
    with pytest.raises(RuntimeError, match="unknown enum variant"):
        t.display_command('{"Run": {}}')
