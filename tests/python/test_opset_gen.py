"""The operator-set generator refuses a table that breaks the set's rules."""

import json
import os
import shutil
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import opset_gen  # noqa: E402

ATEN = os.path.join(ROOT, "src", "aten")


def copy_set(tmp_path, edit_table=None, edit_config=None):
    shutil.copy(os.path.join(ATEN, "aten_ops.table"), tmp_path / "aten_ops.table")
    with open(os.path.join(ATEN, "aten_set.json"), encoding="utf-8") as f:
        config = json.load(f)
    if edit_config:
        edit_config(config)
    (tmp_path / "aten_set.json").write_text(json.dumps(config), encoding="utf-8")
    if edit_table:
        path = tmp_path / "aten_ops.table"
        path.write_text(edit_table(path.read_text(encoding="utf-8")), encoding="utf-8")
    return opset_gen.load(str(tmp_path / "aten_set.json"))


def replace_row(old, new):
    def edit(text):
        lines = text.split("\n")
        hits = [i for i, line in enumerate(lines) if line.split("|")[0].strip() == old]
        assert len(hits) == 1
        if new is None:
            del lines[hits[0]]
        else:
            lines[hits[0]] = new
        return "\n".join(lines)

    return edit


def test_the_aten_table_passes_and_generates(tmp_path):
    opset = opset_gen.load(os.path.join(ATEN, "aten_set.json"))
    opset_gen.check(opset)
    files = opset_gen.generate(opset, str(tmp_path))
    assert len(files) == 8
    stored = (tmp_path / "aten_ops_json.cpp").read_text()
    assert "base::detail::read_union_with<AtenOperator>" in stored and "w.string_value(\"Relu\");" in stored
    header = (tmp_path / "include" / "npu" / "aten" / "aten_ops.hpp").read_text()
    assert "struct Convolution {" in header and "using Noop = base::Unit<\"Noop\">;" in header
    # Unchanged content is not rewritten.
    before = os.stat(files[0]).st_mtime_ns
    opset_gen.generate(opset, str(tmp_path))
    assert os.stat(files[0]).st_mtime_ns == before


def test_the_kind_stored_form_refuses_the_kinds_it_cannot_hold(tmp_path):
    opset = opset_gen.load(os.path.join(ROOT, "src", "ir", "operator_kinds.json"))
    opset_gen.check(opset)
    opset_gen.generate(opset, str(tmp_path))
    stored = (tmp_path / "operator_kinds_json.cpp").read_text()
    refused = [name for name in ("SubGraph", "Primitive", "SarovindCommand", "Repeat", "Noop", "Aten")
               if f"operator kind {name} is not supported by this build" in stored]
    assert refused == ["SubGraph", "Primitive", "SarovindCommand", "Repeat"]
    assert 'base::todo("the stored form of Graph");' in stored


@pytest.mark.parametrize(
    "edit, message",
    [
        (replace_row("Abs", None), "201 variants, expected 202"),
        (replace_row("Abs", "Abs | aten::acos |"), "overload 'aten::acos' repeated"),
        (replace_row("Abs", "Acos | aten::abs |"), "name 'Acos' repeated"),
        (replace_row("Abs", "Absolute | aten::abs |"), "name Absolute is not Abs, the CamelCase of aten::abs"),
        (replace_row("Abs", "Abs | aten::abs | x: int"), "63 variants without fields, expected 64"),
        (replace_row("Gelu", "Gelu | aten::gelu | approximate: string"), "Gelu.approximate: type 'string' is not"),
        (replace_row("SymView", "SymView | twin View | size: sym list; extra: int"), "SymView: fields"),
        (replace_row("SymView", "SymView | twin View | size: int"), "SymView.size: int where View has int list"),
        (replace_row("SymView", "SymView | twin Abs | size: sym list"), "SymView: fields ['size'] differ"),
        (replace_row("SymView", "SymView | twin Nothing | size: sym list"), "twin of 'Nothing'"),
        (replace_row("Cat", "Cat | aten::cat | tensors: tensor list; extra: optional tensor"),
         "Cat: operands in more than one field shape"),
        (replace_row("Cat", "Cat | aten::cat | tensors tensor list"), "is not 'name: type'"),
    ],
)
def test_broken_tables_fail(tmp_path, edit, message):
    with pytest.raises(opset_gen.TableError) as err:
        opset_gen.check(copy_set(tmp_path, edit_table=edit))
    assert message in str(err.value)


def test_the_count_of_overloads_is_checked(tmp_path):
    def edit(config):
        config["counts"][1]["expected"] = 190

    opset = copy_set(tmp_path, edit_config=edit)
    with pytest.raises(opset_gen.TableError, match="191 rows with an overload of their own, expected 190"):
        opset_gen.check(opset)


def test_a_failed_check_fails_the_command(tmp_path, capsys):
    copy_set(tmp_path, edit_table=replace_row("Abs", None))
    assert opset_gen.main(["opset_gen.py", str(tmp_path / "aten_set.json"), str(tmp_path / "out")]) == 1
    assert "aten_ops.table" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()
