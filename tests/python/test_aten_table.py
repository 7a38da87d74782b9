"""The ATen table file against the installed torch: every overload exists in
torch.ops.aten and every field but `options` names one of its schema's
arguments (compared case-insensitively: `n`, `c`, `hxw` of native_group_norm)."""

import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import opset_gen  # noqa: E402

torch = pytest.importorskip("torch")


def aten_set():
    return opset_gen.load(os.path.join(ROOT, "src", "aten", "aten_set.json"))


def schema_of(overload):
    assert overload.startswith("aten::")
    name, _, suffix = overload[len("aten::"):].partition(".")
    packet = getattr(torch.ops.aten, name)
    return getattr(packet, suffix or "default")._schema


def test_every_overload_exists_and_fields_name_schema_arguments():
    opset = aten_set()
    checked = set()
    for row in opset.rows:
        overload = opset.resolved_value(row, "overload")
        if overload is None:
            continue
        schema = schema_of(overload)
        arguments = {a.name.lower() for a in schema.arguments}
        for field in row.fields:
            if field.name == "options":
                continue
            assert field.name.lower() in arguments, f"{row.name}.{field.name} is not an argument of {schema}"
        if opset.twin_target(row) is None:
            checked.add(overload)
    assert len(checked) == 191


def test_schema_names_differ_only_in_case_where_expected():
    schema = schema_of("aten::native_group_norm")
    assert {"N", "C", "HxW"} <= {a.name for a in schema.arguments}
