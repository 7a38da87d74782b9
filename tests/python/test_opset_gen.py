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
            # Columns the new row leaves out are empty.
            lines[hits[0]] = new + " |" * (lines[hits[0]].count("|") - new.count("|"))
        return "\n".join(lines)

    return edit


def test_the_aten_table_passes_and_generates(tmp_path):
    opset = opset_gen.load(os.path.join(ATEN, "aten_set.json"))
    opset_gen.check(opset)
    files = opset_gen.generate(opset, str(tmp_path))
    assert len(files) == 9  # with the shape-rule dispatch and the stored form
    stored = (tmp_path / "aten_ops_json.cpp").read_text()
    assert "base::detail::read_union_into_with<AtenOperator>" in stored and "w.string_value(\"Relu\");" in stored
    header = (tmp_path / "include" / "npu" / "aten" / "aten_ops.hpp").read_text()
    assert "struct Convolution {" in header and "using Noop = base::Unit<\"Noop\">;" in header
    # Unchanged content is not rewritten.
    before = os.stat(files[0]).st_mtime_ns
    opset_gen.generate(opset, str(tmp_path))
    assert os.stat(files[0]).st_mtime_ns == before


def test_the_kind_stored_form_holds_every_kind(tmp_path):
    opset = opset_gen.load(os.path.join(ROOT, "src", "ir", "operator_kinds.json"))
    opset_gen.check(opset)
    opset_gen.generate(opset, str(tmp_path))
    stored = (tmp_path / "operator_kinds_json.cpp").read_text()
    assert "ReadError::message(" not in stored and "unreachable(" not in stored.split("default:")[0]
    assert "read_union_alternative_into<OperatorOption, 35>(content, into)" in stored
    # The graph-holding kinds are stored through the graph's own form.
    assert "read_union_alternative_into<OperatorOption, 1>(content, into)" in stored and "base::todo(" not in stored


@pytest.mark.parametrize(
    "edit, message",
    [
        (replace_row("Abs", None), "201 variants, expected 202"),
        (replace_row("Abs", "Abs | aten::acos | | A 1"), "overload 'aten::acos' repeated"),
        (replace_row("Abs", "Acos | aten::abs | | A 1"), "name 'Acos' repeated"),
        (replace_row("Abs", "Absolute | aten::abs | | A 1"), "name Absolute is not Abs, the CamelCase of aten::abs"),
        (replace_row("Abs", "Abs | aten::abs | x: int | A 1"), "63 variants without fields, expected 64"),
        (replace_row("Gelu", "Gelu | aten::gelu | approximate: string | A 1"), "Gelu.approximate: type 'string' is not"),
        (replace_row("SymView", "SymView | twin View | size: sym list; extra: int | twin"), "SymView: fields"),
        (replace_row("SymView", "SymView | twin View | size: int | twin"), "SymView.size: int where View has int list"),
        (replace_row("SymView", "SymView | twin Abs | size: sym list | twin"), "SymView: fields ['size'] differ"),
        (replace_row("SymView", "SymView | twin Nothing | size: sym list | twin"), "twin of 'Nothing'"),
        (replace_row("Cat", "Cat | aten::cat | tensors: tensor list; extra: optional tensor | H 0"),
         "Cat: operands in more than one field shape"),
        (replace_row("Cat", "Cat | aten::cat | tensors tensor list | H 0"), "is not 'name: type'"),
    ],
)
def test_broken_tables_fail(tmp_path, edit, message):
    with pytest.raises(opset_gen.TableError) as err:
        opset_gen.check(copy_set(tmp_path, edit_table=edit))
    assert message in str(err.value)


@pytest.mark.parametrize(
    "edit, message",
    [
        (replace_row("Abs", "Abs | aten::abs | | B 2"), "64 rows with the shape rule 'A 1', expected 65"),
        (replace_row("Abs", "Abs | aten::abs | | A1"), "Abs: shape rule 'A1' is not a family letter"),
        (replace_row("Abs", "Abs | aten::abs | | twin"), "Abs is not a twin but has the rule 'twin'"),
        (replace_row("SymView", "SymView | twin View | size: sym list | M 1"),
         "the twin SymView has the rule 'M 1', expected 'twin'"),
        (replace_row("Abs", "Abs | aten::abs | | Z 1"), "shape rule 'Z 1' is not one of"),
        (replace_row("Abs", "Abs | aten::abs | | A 1 static"), "rows with a rule over symbolic sizes, expected 155"),
        (replace_row("Abs", "Abs | aten::abs | | A 1 fixed"), "Abs: shape rule 'A 1 fixed' is not a family letter"),
        (replace_row("Addmm", "Addmm | aten::addmm | beta: scalar; alpha: scalar | Q static"),
         "Addmm: family Q has no rule over symbolic sizes to leave out"),
    ],
)
def test_broken_shape_rules_fail(tmp_path, edit, message):
    opset = copy_set(tmp_path, edit_table=edit)
    with pytest.raises(opset_gen.TableError) as err:
        opset_gen.check_shape_rules(opset)
    assert message in str(err.value)


def test_the_shape_rule_dispatch(tmp_path):
    opset = opset_gen.load(os.path.join(ATEN, "aten_set.json"))
    opset_gen.check_shape_rules(opset)
    opset_gen.generate(opset, str(tmp_path))
    text = (tmp_path / "aten_ops_shape_dispatch.cpp").read_text()

    def case(name):
        start = text.index(f"case AtenVariant::{name}:")
        return text[start:text.index("case", start + 5)]

    # The input count checked before the rule, except for "0" and for L.
    assert "if (in.sizes.size() != 2) return input_count_error();" in case("Mm")
    assert "input_count_error" not in case("Cat") and "family_h(" in case("Cat")
    assert "input_count_error" not in case("AdaptiveAvgPool2d")
    assert "return rule_not_built();" in case("Addmm")
    assert "return symbolic_twin_rule();" in case("SymView")

    # The second switch, over symbolic sizes: the twins' own rules, none for
    # the families without one and the rows marked static.
    sym = text[text.index("dispatch_sym_shape_rule"):]

    def sym_case(name):
        start = sym.index(f"case AtenVariant::{name}:")
        return sym[start:sym.index("case", start + 5)]

    assert "if (in.sizes.size() != 1) return input_count_error();" in sym_case("SymView")
    assert "family_twin(" in sym_case("SymView") and "input_count_error" not in sym_case("SymArange")
    assert "family_h(" in sym_case("Cat")
    for name in ("Addmm", "Convolution", "AvgPool2d", "IndexSelect", "SplitCopyTensor"):
        assert "return rule_not_built();" in sym_case(name), name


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


def replace_import(name, steps):
    """Sets the import cell (the last column) of the row `name`."""

    def edit(text):
        lines = text.split("\n")
        hits = [i for i, line in enumerate(lines) if line.split("|")[0].strip() == name]
        assert len(hits) == 1
        cells = lines[hits[0]].split("|")
        lines[hits[0]] = "|".join(cells[:-1] + [" " + steps])
        return "\n".join(lines)

    return edit


def test_the_importer_rows_pass_and_generate(tmp_path):
    opset = opset_gen.load(os.path.join(ATEN, "aten_set.json"))
    opset_gen.check_importers(opset)
    out = tmp_path / "importers.cpp"
    assert opset_gen.main(["opset_gen.py", "--importers", os.path.join(ATEN, "aten_set.json"), str(out)]) == 0
    text = out.read_text()
    assert "import_AddTensor" in text and "table[static_cast<std::size_t>(aten::AtenVariant::AnyDim)]" in text
    # Reading order is kept: the in-place add reads and checks alpha before its outputs.
    body = text[text.index("import_Add_Tensor"):]
    assert body.index("check_alpha_is_one") < body.index("output_tensors")
    # `out *` takes the outputs as registered, which cannot fail.
    split = text[text.index("import_SplitCopyTensor"):]
    assert split.index("registered_outputs(context, name);") < split.index("get_tensor_argument")

    def importer(name):
        start = text.index(f"base::Result<AtenImport> import_{name}(")
        return text[start:text.index("\n}\n", start)]

    # A twin row builds the symbolic record and keeps what try_concretize gives.
    view = importer("View")
    assert "aten::ops::SymView record;" in view and ".try_concretize()" in view
    assert "get_argument<std::vector<symbolic::SymExpr>>(node, 1, \"size\", std::nullopt)" in view
    # Fields that carry tensors go through their readers, with the context.
    assert 'get_tensor_list_argument(node, 0, "tensors", context)' in importer("Cat")
    assert 'get_optional_tensor_argument(node, 2, "bias", context)' in importer("Convolution")
    to_copy = importer("ToCopy")
    assert to_copy.index('"self"') < to_copy.index("dtype_of_tensor_meta(node)") < to_copy.index('"non_blocking"')
    assert 'std::optional<std::string>(std::string("none"))' in importer("Gelu")
    # An optional argument that must be present: no default, None allowed.
    assert 'get_optional_argument<std::vector<double>>(node, 2, "scale_factors", std::nullopt)' in \
        importer("UpsampleNearest2dVec")


def test_list_defaults_take_the_items_of_their_type(tmp_path):
    opset = copy_set(tmp_path, edit_table=replace_import(
        "UpsampleNearest2dVec", "out 1; in input 0; arg output_size 1 [4, 4]; arg scale_factors 2 [2.0, 1.5e-1, 3]"))
    opset_gen.check_importers(opset)
    text = opset_gen.emit_importers(opset, None)
    assert "std::optional<std::optional<std::vector<std::int64_t>>>(std::vector<std::int64_t>{4, 4})" in text
    assert "std::optional<std::optional<std::vector<double>>>(std::vector<double>{2.0, 1.5e-1, 3})" in text


@pytest.mark.parametrize(
    "name, steps, message",
    [
        ("AnyDim", "out 1; in self 0; arg dim 1 required", "fields ['keepdim'] are not read"),
        ("AnyDim", "out 1; in self 0; arg dim 1 required; arg dim 2 1; arg keepdim 2 false", "field dim read twice"),
        ("AnyDim", "out 1; in self 0; arg depth 1 required; arg dim 1 required; arg keepdim 2 false",
         "arg depth is not a field"),
        ("AnyDim", "in self 0; arg dim 1 required; arg keepdim 2 false", "0 out steps, expected 1"),
        ("AnyDim", "out 0; in self 0; arg dim 1 required; arg keepdim 2 false", "out takes one positive count or *"),
        ("UnbindCopyInt", "out all; in self 0; arg dim 1 0", "out takes one positive count or *"),
        ("SliceCopyTensor",
         "twin SymSliceCopyTensor; out 1; arg dim 1 0; arg start 2 none; arg end 3 none; arg step 4 s0; in self 0",
         "field step: default 's0' is not a literal of 'sym'"),
        ("AnyDim", "out 1; in self 0; arg dim 1 required; arg keepdim 2 maybe", "default 'maybe' is not a literal"),
        ("AnyDim", "out 1; in self 0; arg dim 1 none; arg keepdim 2 false", "default none for a non-optional type"),
        ("AnyDim", "out 1; in self 0; arg dim x required; arg keepdim 2 false", "neither a number nor kw"),
        ("AnyDim", "out 1; read self 0; arg dim 1 required; arg keepdim 2 false", "step 'read' is not one of"),
        ("Add_Tensor", "check alpha_is_one; arg alpha kw Int(1); out 1; in self 0; in other 1",
         "check alpha_is_one before its field alpha is read"),
        ("SymView", "out 1; in self 0; arg size 1 required", "a variant without an overload of its own"),
        ("View", "out 1; twin SymView; in self 0; arg size 1 required", "twin takes one variant name and comes first"),
        ("View", "twin SymViewCopy; out 1; in self 0; arg size 1 required", "twin SymViewCopy is not a symbolic twin of View"),
        ("View", "twin SymView; out 1; in self 0", "fields ['size'] are not read"),
        ("ToCopy", "out 1; in self 0; meta non_blocking; arg options kw false",
         "meta non_blocking: the field's type is 'bool', not 'options'"),
        ("ToCopy", "out 1; in self 0; arg non_blocking kw false", "fields ['options'] are not read"),
        ("Cat", "out 1; arg tensors 0 []; arg dim 1 0", "the 'tensor list' reader takes only the default required"),
        ("ClampTensor", "out 1; in self 0; arg min 1 none; arg max 2 required",
         "the 'optional tensor' reader takes only the default required"),
        ("Gelu", "out 1; in self 0; arg approximate kw none", "default none for a non-optional type"),
        ("Gelu", "out 1; in self 0; arg approximate kw tanh", "default 'tanh' is not a literal"),
        ("AvgPool1d", "out 1; in self 0; arg kernel_size 1 required; arg stride 2 [1.5]; arg padding 3 [0]; "
         "arg ceil_mode 4 false; arg count_include_pad 5 true", "field stride: default '[1.5]' is not a literal of 'int list'"),
        ("AnyDim", "", "AnyDim: aten::any.dim is an overload of its own without importer steps"),
    ],
)
def test_broken_importer_rows_fail(tmp_path, name, steps, message):
    with pytest.raises(opset_gen.TableError) as err:
        opset_gen.check_importers(copy_set(tmp_path, edit_table=replace_import(name, steps)))
    assert message in str(err.value)



PRIMITIVE = os.path.join(ROOT, "src", "primitive")


def copy_primitive_set(tmp_path, edit_table):
    shutil.copy(os.path.join(PRIMITIVE, "primitive_set.json"), tmp_path / "primitive_set.json")
    text = open(os.path.join(PRIMITIVE, "primitive_ops.table"), encoding="utf-8").read()
    (tmp_path / "primitive_ops.table").write_text(edit_table(text), encoding="utf-8")
    return opset_gen.load(str(tmp_path / "primitive_set.json"))


@pytest.mark.parametrize(
    "edit, message",
    [
        (replace_row("Concat", "Concat | axis: unsigned | concat | concat | at least one | Concat\\n axis: {axes}"),
         "{axes} is not an attribute"),
        (replace_row("Concat", "Concat | axis: unsigned | concat | concat | at least one | Concat { axis"),
         "a brace outside a placeholder"),
        (replace_row("Concat", "Concat | axis: unsigned | same | concat | at least one | Concat"),
         "29 kinds with the rule 'same', expected 28"),
        (replace_row("Concat", "Concat | axis: unsigned | join | concat | at least one | Concat"),
         "Concat: rule 'join' is not one of"),
        (replace_row("Concat", "Concat | axis: unsigned | concat | join | at least one | Concat"),
         "Concat: check group 'join' is not one of"),
        (replace_row("Concat", "Concat | axis: unsigned | concat | pad | 1 | Concat"),
         "2 kinds in the check group 'pad', expected 1"),
        (replace_row("Concat", "Concat | axis: unsigned | concat | concat | many | Concat"),
         "Concat: input count 'many' is not one of 1, 2, 3, at least one, none"),
        (replace_row("SymTile", "SymTile | axis: unsigned; size: sym | sym_tile | tile | 2 | SymTile"),
         "SymTile takes '2' inputs, but Tile of the same check group 'tile' takes '1'"),
        (replace_row("Reduce", "Reduce | axes: unsigned list; op_kind: binary op | reduce | reduce | none | Reduce"),
         "the check group 'reduce' checks its count itself, but 'none' is not a count"),
    ],
)
def test_broken_primitive_tables_fail(tmp_path, edit, message):
    opset = copy_primitive_set(tmp_path, edit)
    with pytest.raises(opset_gen.TableError) as err:
        opset_gen.check(opset)
        opset_gen.check_templates_and_rules(opset)
        opset_gen.check_check_groups(opset)
    assert message in str(err.value)


def test_the_primitive_text_rule_and_check_dispatch(tmp_path):
    opset = opset_gen.load(os.path.join(PRIMITIVE, "primitive_set.json"))
    opset_gen.check(opset)
    opset_gen.check_templates_and_rules(opset)
    opset_gen.check_check_groups(opset)
    opset_gen.generate(opset, str(tmp_path))
    text = (tmp_path / "primitive_ops_text.cpp").read_text()
    # A kind without a template prints its name; attributes go through their
    # type word's text.
    assert 'out += "Reshape";' in text and 'out += "Pad(";' in text
    assert "base::display_fmt(out, v.value);" in text and "base::debug_fmt(f, v.sparsity);" in text
    rules = (tmp_path / "primitive_ops_rules.cpp").read_text()
    assert "return rule_same(op.get<26>(), in);" in rules  # Scatter
    assert "return rule_second(op.get<16>(), in);" in rules  # GatherElements
    # The verifier's checks: the exact count first, but where the group
    # checks it itself, or the kind takes no exact count.
    checks = (tmp_path / "include" / "npu" / "primitive" / "primitive_ops_checks.hpp").read_text()
    assert ("NPU_TRY(checker.input_count(3));\n      return check_scatter(checker, op.get<26>());" in checks)
    assert "      return check_reduce(checker, op.get<30>(), 1);" in checks
    assert "// inputs: at least one\n      return check_concat(checker, op.get<9>());" in checks
    assert "// inputs: none\n      return check_none(checker, op.get<0>());" in checks
