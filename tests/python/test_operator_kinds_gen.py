"""The operator-kind table passes the generator's checks, and the checks of
its class and tensor columns refuse a broken row."""

import json
import os
import shutil
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import opset_gen  # noqa: E402

IR = os.path.join(ROOT, "src", "ir")


def copy_set(tmp_path, edit_table=None):
    shutil.copy(os.path.join(IR, "operator_kinds.json"), tmp_path / "operator_kinds.json")
    text = open(os.path.join(IR, "operator_kinds.table"), encoding="utf-8").read()
    if edit_table:
        text = edit_table(text)
    (tmp_path / "operator_kinds.table").write_text(text, encoding="utf-8")
    return opset_gen.load(str(tmp_path / "operator_kinds.json"))


def edit_row(name, column, value):
    def edit(text):
        lines = text.split("\n")
        hits = [i for i, line in enumerate(lines) if line.split("|")[0].strip() == name]
        assert len(hits) == 1
        cells = lines[hits[0]].split("|")
        cells[column] = f" {value} "
        lines[hits[0]] = "|".join(cells)
        return "\n".join(lines)

    return edit


def test_the_kind_table_passes_and_generates(tmp_path):
    opset = opset_gen.load(os.path.join(IR, "operator_kinds.json"))
    opset_gen.check(opset)
    opset_gen.check_kind_queries(opset)
    files = opset_gen.generate(opset, str(tmp_path))
    assert len(files) == 11  # with the verifier arms header and dispatch, the stored form and the fixture
    queries = (tmp_path / "operator_kinds_queries.cpp").read_text()
    assert "kind_inputs(v, out);" in queries and "if (v.sparsity) out(&*v.sparsity);" in queries
    header = (tmp_path / "include" / "npu" / "ir" / "operator_kinds.hpp").read_text()
    # Shared and boxed types get no member initialiser.
    assert "  Shared<std::vector<Operator>> inner_scheduled_operators;\n" in header and "  base::Box<Graph> inner;\n" in header
    text = (tmp_path / "operator_kinds_text.cpp").read_text()
    assert "npu_display" not in text
    # The fixture fills every field with its word's sample, optional ones only when asked.
    fixture = (tmp_path / "operator_kinds_fixture.cpp").read_text()
    assert fixture.count("out.emplace_back(std::move(v));") == 79
    assert "if (optionals_present) v.sparsity = testing::sample_sparsity();" in fixture
    assert '#include "kind_samples.hpp"' in (tmp_path / "include" / "npu" / "ir" / "testing" / "operator_kinds_fixture.hpp").read_text()


@pytest.mark.parametrize(
    "edit, message",
    [
        (edit_row("Noop", 1, "lowish"), "Noop: class 'lowish' is not one of"),
        (edit_row("Gather", 2, "input axis"), "Gather.axis in inputs: not a field of type 'tensor'"),
        (edit_row("Concatenation", 2, "inputs"), "Concatenation.inputs in inputs: not a field of type 'tensor'"),
        (edit_row("GatherKernel", 2, "input indices sparsity"),
         "GatherKernel.sparsity in inputs: not a field of type 'tensor'"),
        (edit_row("Noop", 3, ""), "Noop: outputs is empty"),
    ],
)
def test_broken_rows_are_refused(tmp_path, edit, message):
    opset = copy_set(tmp_path, edit)
    opset_gen.check(opset)
    with pytest.raises(opset_gen.TableError) as err:
        opset_gen.check_kind_queries(opset)
    assert message in str(err.value)


def test_the_kind_count_is_checked(tmp_path):
    opset = copy_set(tmp_path, lambda text: text.replace("\nDramToHost ", "\n# DramToHost "))
    with pytest.raises(opset_gen.TableError) as err:
        opset_gen.check(opset)
    assert "78 kinds, expected 79" in str(err.value)


def test_verifier_arms_cover_every_kind(tmp_path):
    opset = copy_set(tmp_path)
    opset_gen.check(opset)
    opset_gen.generate(opset, str(tmp_path / "out"))
    header = (tmp_path / "out" / "include" / "npu" / "ir" / "verify_arms.hpp").read_text(encoding="utf-8")
    dispatch = (tmp_path / "out" / "operator_kinds_verify.cpp").read_text(encoding="utf-8")
    names = [row.name for row in opset.rows]
    assert len(names) == 79
    for position, name in enumerate(names):
        assert f"verify_arm(const VerifyContext& cx, const kinds::{name}& v);  // {position}\n" in header
        assert f"case OperatorKind::{name}:\n      return verify_arm(cx, option.get<{position}>());" in dispatch
    assert dispatch.count("case OperatorKind::") == 79
