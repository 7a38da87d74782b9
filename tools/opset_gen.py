#!/usr/bin/env python3
"""Generates the C++ of an operator set declared as a table.

    opset_gen.py SET.json OUT_DIR

SET.json describes the set: the table file (one row per variant, in
declaration order, columns separated by "|"), what each column holds, the
checks the rows must pass, the field type words with their C++ types, and the
names of what is emitted. The table is the one declaration of the set; this
script checks it and writes, into OUT_DIR,

    include/<include_dir>/<output>.hpp   the records (one per variant, with its
                                         field declaration), the variant
                                         enumeration, the union class and the
                                         declarations of its tables
    <output>_special.cpp, <output>_equal.cpp
                                         the union's constructors, copy, move and
                                         destructor; its equality
    <output>_text.cpp                    the debug and text forms
    <output>_tables.cpp                  the column tables, operand selectors and
                                         the twin map
    <output>_json.cpp                    the union's JSON writer and reader (sets
                                         with "json")
    <output>_queries.cpp                 for a set with "kind_queries" (the operator
                                         kinds): each kind's class and the tensor
                                         fields it reads and writes
    <shape_rules output>                 for a set with "shape_rules": the dispatch
                                         of the output-shape rules by variant
    include/<checks_header>              for a set with "checks": the verifier's
                                         per-kind checks by check group, a
                                         template over the verifier's checker
    include/<fixture dir>/<output>_fixture.hpp, <output>_fixture.cpp
                                         every variant filled with sample values,
                                         optional fields present or absent (tests)

A failed check prints "FILE:LINE: message" and exits with status 1, so the
build stops. Files whose content is unchanged are not rewritten. Standard
library only.
"""

from __future__ import annotations

import json
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Any

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class TableError(Exception):
    pass


@dataclass
class Field:
    name: str
    type: str


@dataclass
class Row:
    line: int
    cells: dict[str, str]
    fields: list[Field] = field(default_factory=list)
    position: int = 0

    @property
    def name(self) -> str:
        return self.cells["name"]


@dataclass
class OpSet:
    config: dict[str, Any]
    config_path: str
    table_path: str
    rows: list[Row]

    def vocabulary(self) -> dict[str, Any]:
        return self.config["vocabulary"]

    def by_name(self) -> dict[str, Row]:
        return {r.name: r for r in self.rows}

    def twin_target(self, row: Row) -> str | None:
        """The concrete variant a twin row names, or None for other rows."""
        twins = self.config.get("twins")
        if not twins:
            return None
        value = row.cells.get(twins["column"], "")
        marker = twins["marker"] + " "
        return value[len(marker):].strip() if value.startswith(marker) else None

    def column_value(self, row: Row, column: str) -> str | None:
        """The row's own value in a text column: None for the none mark and for a twin."""
        if self.twin_target(row) is not None and column == self.config["twins"]["column"]:
            return None
        value = row.cells.get(column, "")
        spec = self.column(column)
        if value == "" or value == spec.get("none"):
            return None
        return value

    def resolved_value(self, row: Row, column: str) -> str | None:
        """Like column_value, but a twin gives its concrete variant's value."""
        target = self.twin_target(row)
        if target is not None and column == self.config["twins"]["column"]:
            return self.column_value(self.by_name()[target], column)
        return self.column_value(row, column)

    def column(self, name: str) -> dict[str, Any]:
        for c in self.config["columns"]:
            if c["name"] == name:
                return c
        raise KeyError(name)


# ---------------------------------------------------------------------------
# Reading.


def read_table(path: str, columns: list[dict[str, Any]]) -> list[Row]:
    """Rows of a table file: "#" lines and blank lines are skipped, the first
    other line names the columns, every later line is one row."""
    names = [c["name"] for c in columns]
    kinds = {c["name"]: c["kind"] for c in columns}
    rows: list[Row] = []
    header: list[str] | None = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, start=1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            cells = [c.strip() for c in line.split("|")]
            if header is None:
                header = cells
                if header != names:
                    raise TableError(f"{path}:{number}: the columns are {header}, expected {names}")
                continue
            if len(cells) != len(header):
                raise TableError(f"{path}:{number}: {len(cells)} cells, expected {len(header)}")
            row = Row(line=number, cells=dict(zip(header, cells)), position=len(rows))
            for name, value in row.cells.items():
                if kinds[name] == "fields":
                    row.fields = parse_fields(path, number, value)
            rows.append(row)
    if header is None:
        raise TableError(f"{path}: no header line")
    return rows


def parse_fields(path: str, line: int, text: str) -> list[Field]:
    fields: list[Field] = []
    if not text:
        return fields
    for item in text.split(";"):
        name, sep, type_word = item.partition(":")
        name, type_word = name.strip(), " ".join(type_word.split())
        if not sep or not IDENT.match(name) or not type_word:
            raise TableError(f"{path}:{line}: field {item.strip()!r} is not 'name: type'")
        fields.append(Field(name, type_word))
    return fields


def load(config_path: str) -> OpSet:
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    table_path = os.path.join(os.path.dirname(config_path), config["table"])
    rows = read_table(table_path, config["columns"])
    return OpSet(config, config_path, table_path, rows)


# ---------------------------------------------------------------------------
# Checks.


def camel_case(text: str, rule: dict[str, Any]) -> str:
    """The CamelCase name of a text: the prefix removed, each part (split at
    the first separator) stripped of its leading characters, split at the
    second separator, every piece with its first letter in upper case; a
    trailing separator of a part stays."""
    if text.startswith(rule["strip_prefix"]):
        text = text[len(rule["strip_prefix"]):]
    part_sep, piece_sep = rule["separators"][0], rule["separators"][1]
    out = []
    for part in text.split(part_sep):
        part = part.lstrip(rule["strip_leading"])
        pieces = [p for p in part.split(piece_sep) if p]
        out.append("".join(p[0].upper() + p[1:] for p in pieces))
        if part.endswith(piece_sep):
            out.append(piece_sep)
    return "".join(out)


def check(opset: OpSet) -> None:
    errors: list[str] = []
    config, rows, path = opset.config, opset.rows, opset.table_path

    def fail(row: Row | None, message: str) -> None:
        errors.append(f"{path}:{row.line if row else 0}: {message}")

    vocabulary = opset.vocabulary()
    by_name: dict[str, Row] = {}
    for row in rows:
        if not IDENT.match(row.name):
            fail(row, f"variant name {row.name!r} is not an identifier")
        seen = set()
        for f in row.fields:
            if f.type not in vocabulary:
                fail(row, f"{row.name}.{f.name}: type {f.type!r} is not a type word of {opset.config_path}")
            if f.name in seen:
                fail(row, f"{row.name}: field {f.name} repeated")
            seen.add(f.name)

    for column in config["columns"]:
        if not column.get("unique"):
            continue
        first: dict[str, Row] = {}
        for row in rows:
            value = row.name if column["kind"] == "name" else opset.column_value(row, column["name"])
            if value is None:
                continue
            if value in first:
                fail(row, f"{column['name']} {value!r} repeated (first at line {first[value].line})")
            else:
                first[value] = row
        if column["kind"] == "name":
            by_name = first

    for count in config.get("counts", []):
        if "column" in count:
            found = sum(1 for r in rows if opset.column_value(r, count["column"]) is not None)
        elif count.get("without_fields"):
            found = sum(1 for r in rows if not r.fields)
        else:
            found = len(rows)
        if found != count["expected"]:
            fail(None, f"{found} {count['what']}, expected {count['expected']}")

    naming = config.get("naming")
    if naming:
        for row in rows:
            value = opset.column_value(row, naming["column"])
            if value is not None and camel_case(value, naming) != row.name:
                fail(row, f"name {row.name} is not {camel_case(value, naming)}, the CamelCase of {value}")

    twins = config.get("twins")
    if twins:
        changes = twins["changes"]
        for row in rows:
            target = opset.twin_target(row)
            if target is None:
                continue
            concrete = by_name.get(target)
            if concrete is None or opset.twin_target(concrete) is not None:
                fail(row, f"{row.name}: twin of {target!r}, which is not a concrete variant")
                continue
            if [f.name for f in row.fields] != [f.name for f in concrete.fields]:
                fail(row, f"{row.name}: fields {[f.name for f in row.fields]} differ from "
                     f"{target}'s {[f.name for f in concrete.fields]}")
                continue
            for mine, theirs in zip(row.fields, concrete.fields):
                if mine.type != theirs.type and theirs.type not in changes.get(mine.type, []):
                    fail(row, f"{row.name}.{mine.name}: {mine.type} where {target} has {theirs.type}")

    operands = config.get("operands")
    if operands:
        shapes = {s["type"] for s in operands["shapes"]}
        for row in rows:
            used = sorted({f.type for f in row.fields if f.type in shapes})
            if len(used) > 1:
                fail(row, f"{row.name}: operands in more than one field shape ({', '.join(used)})")

    if errors:
        raise TableError("\n".join(errors))


SHAPE_RULE = re.compile(r"^([A-Z]|twin)(?: ([0-9]))?(?: ([a-z]+))?$")


def shape_rule(value: str) -> tuple[str, str, str] | None:
    """(rule, count, word) of a shape cell: the family letter or the twin mark,
    the input count ("" when the rule names none) and the trailing word ("" when
    there is none); None for a cell of another form."""
    m = SHAPE_RULE.match(value)
    if not m:
        return None
    return m.group(1), m.group(2) or "", m.group(3) or ""


def has_symbolic_rule(rules: dict[str, Any], rule: str, word: str) -> bool:
    """Whether a row with this rule and word has a rule over symbolic sizes."""
    sym = rules.get("symbolic")
    if sym is None:
        return False
    return rule not in sym["families_without"] and word != sym["static_only_word"]


def check_shape_rules(opset: OpSet) -> None:
    """A set with "shape_rules": every row names one rule (a family letter or the
    twin mark, which exactly the twin rows carry, with an optional input count and,
    for a set with a symbolic dispatch, its word for a rule over concrete sizes
    only), each rule has the count of rows the configuration expects, and so do
    the rows with and without a rule over symbolic sizes."""
    rules = opset.config.get("shape_rules")
    if not rules:
        return
    errors: list[str] = []
    found: dict[str, int] = {}
    sym = rules.get("symbolic")
    with_sym = without_sym = 0
    for row in opset.rows:
        value = row.cells.get(rules["column"], "")
        is_twin = opset.twin_target(row) is not None
        parsed = shape_rule(value)
        if parsed is None or (parsed[2] and (sym is None or parsed[2] != sym["static_only_word"])):
            errors.append(f"{opset.table_path}:{row.line}: {row.name}: shape rule {value!r} is not a family letter "
                          f"with an optional input count")
            continue
        rule, count, word = parsed
        if rule == rules["twin"]:
            if not is_twin:
                errors.append(f"{opset.table_path}:{row.line}: {row.name} is not a twin but has the rule {value!r}")
            elif word:
                errors.append(f"{opset.table_path}:{row.line}: the twin {row.name} has no rule over concrete sizes")
        elif is_twin:
            errors.append(f"{opset.table_path}:{row.line}: the twin {row.name} has the rule {value!r}, "
                          f"expected {rules['twin']!r}")
        if word and rule in (sym or {}).get("families_without", []):
            errors.append(f"{opset.table_path}:{row.line}: {row.name}: family {rule} has no rule over symbolic "
                          f"sizes to leave out")
        key = f"{rule} {count}" if count else rule
        found[key] = found.get(key, 0) + 1
        if has_symbolic_rule(rules, rule, word):
            with_sym += 1
        else:
            without_sym += 1
    for value, expected in rules["counts"].items():
        if found.get(value, 0) != expected:
            errors.append(f"{opset.table_path}:0: {found.get(value, 0)} rows with the shape rule {value!r}, "
                          f"expected {expected}")
    for value in found:
        if value not in rules["counts"]:
            errors.append(f"{opset.table_path}:0: shape rule {value!r} is not one of {opset.config_path}")
    if sym is not None:
        for what, n in (("with a rule", with_sym), ("without", without_sym)):
            if n != sym["counts"][what]:
                errors.append(f"{opset.table_path}:0: {n} rows {what} over symbolic sizes, "
                              f"expected {sym['counts'][what]}")
    if errors:
        raise TableError("\n".join(errors))


TEMPLATE_FIELD = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")


def text_template(text: str) -> list[tuple[str, str]]:
    """The pieces of a text-column cell: ("text", literal) with "\\n" turned
    into a line feed, and ("field", name) for each "{name}"."""
    pieces: list[tuple[str, str]] = []
    at = 0
    for m in TEMPLATE_FIELD.finditer(text):
        if m.start() > at:
            pieces.append(("text", text[at:m.start()].replace("\\n", "\n")))
        pieces.append(("field", m.group(1)))
        at = m.end()
    if at < len(text):
        pieces.append(("text", text[at:].replace("\\n", "\n")))
    return pieces


def check_templates_and_rules(opset: OpSet) -> None:
    """A set with a text column: every placeholder names an attribute of its
    kind whose type word says how it is written, and no brace stands alone. A
    set with "rules": every row names a rule word of the configuration, each
    word with its expected count of kinds."""
    errors: list[str] = []
    union = opset.config["union"]
    if union.get("display") == "template":
        vocabulary = opset.vocabulary()
        for row in opset.rows:
            text = row.cells[union["text_column"]]
            fields = {f.name: f.type for f in row.fields}
            for kind, piece in text_template(text):
                if kind == "text" and ("{" in piece or "}" in piece):
                    errors.append(f"{opset.table_path}:{row.line}: {row.name}: a brace outside a placeholder")
                elif kind == "field" and piece not in fields:
                    errors.append(f"{opset.table_path}:{row.line}: {row.name}: {{{piece}}} is not an attribute")
                elif kind == "field" and vocabulary[fields[piece]].get("text") not in ("display", "debug"):
                    errors.append(f"{opset.table_path}:{row.line}: {row.name}.{piece}: type {fields[piece]!r} "
                                  f"has no text")
    rules = opset.config.get("rules")
    if rules:
        found: dict[str, int] = {}
        for row in opset.rows:
            word = row.cells[rules["column"]]
            if word not in rules["counts"]:
                errors.append(f"{opset.table_path}:{row.line}: {row.name}: rule {word!r} is not one of "
                              f"{opset.config_path}")
            found[word] = found.get(word, 0) + 1
        for word, expected in rules["counts"].items():
            if found.get(word, 0) != expected:
                errors.append(f"{opset.table_path}:0: {found.get(word, 0)} kinds with the rule {word!r}, "
                              f"expected {expected}")
    if errors:
        raise TableError("\n".join(errors))


def check_check_groups(opset: OpSet) -> None:
    """A set with "checks": every row names a check group of the configuration
    and an input count it allows, each group has its expected count of kinds,
    all kinds of a group take the same count, and a group that checks its
    count in its body takes an exact one."""
    checks = opset.config.get("checks")
    if not checks:
        return
    errors: list[str] = []
    found: dict[str, int] = {}
    group_count: dict[str, tuple[str, Row]] = {}
    for row in opset.rows:
        group, count = row.cells[checks["group_column"]], row.cells[checks["count_column"]]
        if group not in checks["counts"]:
            errors.append(f"{opset.table_path}:{row.line}: {row.name}: check group {group!r} is not one of "
                          f"{opset.config_path}")
        if count not in checks["input_counts"]:
            errors.append(f"{opset.table_path}:{row.line}: {row.name}: input count {count!r} is not one of "
                          f"{', '.join(checks['input_counts'])}")
        found[group] = found.get(group, 0) + 1
        first = group_count.setdefault(group, (count, row))
        if first[0] != count:
            errors.append(f"{opset.table_path}:{row.line}: {row.name} takes {count!r} inputs, but {first[1].name} "
                          f"of the same check group {group!r} takes {first[0]!r}")
        if group in checks["count_in_body"] and not count.isdigit():
            errors.append(f"{opset.table_path}:{row.line}: {row.name}: the check group {group!r} checks its count "
                          f"itself, but {count!r} is not a count")
    for group, expected in checks["counts"].items():
        if found.get(group, 0) != expected:
            errors.append(f"{opset.table_path}:0: {found.get(group, 0)} kinds in the check group {group!r}, "
                          f"expected {expected}")
    if errors:
        raise TableError("\n".join(errors))


# ---------------------------------------------------------------------------
# Emitting.

BANNER = "// Generated by tools/opset_gen.py from {table} and {config}; do not edit.\n"


class Emitter:
    def __init__(self, opset: OpSet, root: str | None):
        self.opset = opset
        self.config = opset.config
        self.union = self.config["union"]
        self.cls = self.union["class"]
        self.kind = self.union["kind_enum"]
        self.rec_ns = self.config["records_namespace"]
        rel = (lambda p: os.path.relpath(p, root).replace(os.sep, "/")) if root else os.path.basename
        self.banner = BANNER.format(table=rel(opset.table_path), config=rel(opset.config_path))

    def cpp(self, type_word: str) -> str:
        return self.opset.vocabulary()[type_word]["cpp"]

    def rec(self, row: Row) -> str:
        return f"{self.rec_ns}::{row.name}"

    def ns_open(self) -> str:
        return f"namespace {self.config['namespace']} {{\n"

    def ns_close(self) -> str:
        return f"}}  // namespace {self.config['namespace']}\n"

    def header_name(self) -> str:
        return f"{self.config['include_dir']}/{self.config['output']}.hpp"

    # -- header -------------------------------------------------------------

    def header(self) -> str:
        rows = self.opset.rows
        o = [self.banner, "#pragma once\n\n"]
        for inc in ["array", "cstddef", "cstdint", "optional", "string", "string_view", "type_traits", "utility",
                    "vector"]:
            o.append(f"#include <{inc}>\n")
        o.append("\n#include \"npu/base/error.hpp\"\n#include \"npu/base/fields.hpp\"\n")
        if "json" in self.config:
            o.append("#include \"npu/base/serial.hpp\"\n")
        for inc in self.config.get("includes", []):
            o.append(f"#include \"{inc}\"\n")
        o.append("\n" + self.ns_open())
        o.append(f"\n// One record per variant, named after it, its fields in declaration order.\n")
        o.append(f"// The field declarations are templates, so that only the sources that walk the\n")
        o.append(f"// fields (text forms, stored forms) instantiate them.\nnamespace {self.rec_ns} {{\n\n")
        for row in rows:
            if not row.fields:
                o.append(f"using {row.name} = base::Unit<\"{row.name}\">;\n")
                continue
            o.append(f"struct {row.name} {{\n")
            for f in row.fields:
                # A type word marked "no_default" gets no member initialiser: a boxed or
                # declared-only type is made only where the record is.
                init = "" if self.opset.vocabulary()[f.type].get("no_default") else "{}"
                o.append(f"  {self.cpp(f.type)} {f.name}{init};\n")
            # The explicit form of the field declaration, as a template: only
            # the sources that walk a record's fields instantiate its tuple of
            # fields, not every source that includes the header.
            entries = ", ".join(f"base::field(\"{f.name}\", &S::{f.name})" for f in row.fields)
            o.append(f"  NPU_RECORD_NAME({row.name})\n  template <class S = {row.name}>\n")
            o.append(f"  static constexpr auto npu_fields() {{\n    return std::make_tuple({entries});\n  }}\n")
            o.append(f"  friend bool operator==(const {row.name}&, const {row.name}&) = default;\n}};\n")
        o.append(f"\n}}  // namespace {self.rec_ns}\n\n")

        o.append(f"// The variants in declaration order; a value is the variant's position.\n")
        o.append(f"enum class {self.kind} : std::uint16_t {{\n")
        for row in rows:
            o.append(f"  {row.name},\n")
        o.append("};\n")
        o.append(f"inline constexpr std::size_t {self.union['count_constant']} = {len(rows)};\n\n")
        for table in self.union.get("tables", []):
            o.append(f"// {table['comment']}\n")
            o.append(f"extern const std::array<std::string_view, {len(rows)}> {table['array']};\n")
        o.append("\n")

        inline = self.union.get("inline_bytes")
        if inline is None:
            alts = ", ".join(self.rec(r) for r in rows)
        else:
            # Each variant larger than the inline room is boxed (the size decides,
            # where the records are complete), so the union is as large as the room.
            room = f"k{self.cls}InlineBytes"
            o.append("// The room of a variant held in place in the union; a larger one is boxed.\n")
            o.append(f"inline constexpr std::size_t {room} = {inline};\n\n")
            alts = ", ".join(f"base::InlineUpTo<{self.rec(r)}, {room}>" for r in rows)
        o.append(f"using {self.cls}Union = base::Union<{alts}>;\n\n")
        o.append(f"// The special members, equality and text forms are compiled once, out of line.\n")
        o.append(f"class {self.cls} : public {self.cls}Union {{\n public:\n")
        o.append(f"  {self.cls}();  // {rows[0].name}\n")
        for row in rows:
            o.append(f"  {self.cls}({self.rec(row)} value);  // NOLINT(google-explicit-constructor)\n")
        c = self.cls
        o.append(f"  {c}(const {c}& other);\n  {c}({c}&& other) noexcept;\n")
        o.append(f"  {c}& operator=(const {c}& other);\n  {c}& operator=({c}&& other) noexcept;\n  ~{c}();\n\n")
        o.append(f"  friend bool operator==(const {c}& a, const {c}& b);\n")
        o.append(f"  // The debug form, and the text form: the name, then one line per field.\n")
        o.append(f"  NPU_DEBUG_HOOK({c})\n  NPU_DISPLAY_HOOK({c})\n\n")
        if "json" in self.config:
            o.append(f"  // The stored form (JSON), compiled once, out of line; also read in place.\n"
                     f"  NPU_JSON_HOOKS({c})\n  NPU_JSON_READ_INTO_HOOK({c})\n\n")
        o.append(f"  {self.kind} kind() const {{ return static_cast<{self.kind}>(index()); }}\n")
        o.append(f"  std::string_view name() const {{ return variant(); }}\n")
        for table in self.union.get("tables", []):
            o.append(f"  std::string_view {table['accessor']}() const {{ return {table['array']}[index()]; }}\n")
        o.append("\n")
        for member in self.union.get("members", []):
            o.append(f"  {member}\n" if member else "\n")
        o.append("};\n\n")
        if inline is not None:
            o.append(f"static_assert(sizeof({c}) <= {room} + sizeof(void*), \"the union is its inline room and its index\");\n\n")

        operands = self.config.get("operands")
        if operands:
            o.append("// The fields of a variant that hold tensor operands, by field shape (a variant has\n")
            o.append("// fields of one shape at most).\n")
            o.append(f"template <bool Mutable>\nstruct {operands['struct']} {{\n")
            o.append("  template <class T>\n  using Ref = std::conditional_t<Mutable, T*, const T*>;\n")
            for s in operands["shapes"]:
                o.append(f"  std::vector<Ref<{self.cpp(s['type'])}>> {s['member']};\n")
            o.append("};\n")
            o.append(f"{operands['struct']}<false> {operands['function']}(const {c}& op);\n")
            o.append(f"{operands['struct']}<true> {operands['function']}({c}& op);\n\n")

        twins = self.config.get("twins")
        if twins:
            o.append("// The concrete twin of a symbolic variant; none for the others.\n")
            o.append(f"std::optional<{self.kind}> concrete_twin({self.kind} kind);\n")
            o.append("// A symbolic operator's twin with its expressions evaluated (the first failure\n")
            o.append("// is the result); none for an operator that is not symbolic.\n")
            o.append(f"std::optional<base::Result<{c}>> {twins['function']}(const {c}& op, {twins['context']} context);\n\n")
        o.append(self.ns_close())
        return "".join(o)

    def source_prelude(self, extra: list[str] = ()) -> str:
        o = [self.banner, f"#include \"{self.header_name()}\"\n"]
        # Headers completing the types the header only declares (boxed payloads).
        for inc in self.config.get("source_includes", []):
            o.append(f"#include \"{inc}\"\n")
        for inc in extra:
            o.append(f"#include {inc}\n")
        o.append("\n" + self.ns_open() + "\n")
        return "".join(o)

    # -- sources ------------------------------------------------------------

    # The union's out-of-line members. The variant's own copy and move
    # constructors, and its emplace of a value whose copy may throw, reach an
    # alternative through its recursive in-place constructor, which costs
    # template steps in proportion to the square of the number of
    # alternatives. The members here copy a record (a boxed one with its box,
    # deeply) first when they copy, and then place it with a non-throwing
    # emplace, one switch case per variant: that instantiation, shared by
    # construction, copy and move, is far cheaper. A move takes a boxed
    # record's box and leaves the source holding the first variant. Equality
    # compiles in a source of its own.
    def switch(self, subject: str, case: str) -> str:
        o = [f"  switch ({subject}.index()) {{\n"]
        for row in self.opset.rows:
            o.append(f"    case {row.position}:\n      {case.format(i=row.position)}\n")
        o.append("    default:\n      break;\n  }\n")
        return "".join(o)

    def special(self) -> str:
        c, rows = self.cls, self.opset.rows
        o = [self.source_prelude()]
        o.append(f"{c}::{c}() : {c}Union(std::in_place_index<0>) {{}}\n")
        for row in rows:
            if row.position == 0:
                o.append(f"{c}::{c}({self.rec(row)} value) : {c}Union(std::in_place_index<0>, std::move(value)) {{}}\n")
            else:
                o.append(f"{c}::{c}({self.rec(row)} value) : {c}() {{ emplace<{row.position}>(std::move(value)); }}\n")
        o.append(f"\n{c}::{c}(const {c}& other) : {c}() {{\n  auto& out = as_variant();\n")
        o.append(self.switch("other", "{{\n        auto copy = std::get<{i}>(other.as_variant());\n"
                             "        out.emplace<{i}>(std::move(copy));\n        break;\n      }}"))
        o.append("}\n\n")
        o.append(f"{c}::{c}({c}&& other) noexcept : {c}() {{ *this = std::move(other); }}\n\n")
        o.append(f"// Copies first, so that a failed copy leaves the target as it was.\n")
        o.append(f"{c}& {c}::operator=(const {c}& other) {{\n  if (this != &other) *this = {c}(other);\n  return *this;\n}}\n\n")
        o.append(f"{c}& {c}::operator=({c}&& other) noexcept {{\n  if (this == &other) return *this;\n  auto& out = as_variant();\n")
        o.append(self.switch("other", "out.emplace<{i}>(std::move(std::get<{i}>(other.as_variant())));\n      break;"))
        o.append("  other.settle_moved_from();\n  return *this;\n}\n\n")
        o.append(f"{c}::~{c}() = default;\n\n")
        o.append(self.ns_close())
        return "".join(o)

    def equal(self) -> str:
        c = self.cls
        o = [self.source_prelude()]
        o.append(f"bool operator==(const {c}& a, const {c}& b) {{\n  if (a.index() != b.index()) return false;\n")
        o.append(self.switch("a", "return a.get<{i}>() == b.get<{i}>();"))
        o.append("  return true;\n}\n\n")
        o.append(self.ns_close())
        return "".join(o)

    def text(self) -> str:
        c = self.cls
        prefix = json.dumps(self.union.get("text_line_prefix", "\n"))
        sep = json.dumps(self.union.get("text_separator", ": "))
        o = [self.source_prelude(["<variant>", "\"npu/base/debug.hpp\""])]
        o.append("namespace {\n\n")
        o.append("// The text form of one record: its name, then per field the line prefix, the name,\n")
        o.append("// the separator and the value's one-line debug form.\n")
        o.append("template <class R>\nvoid write_text(std::string& out, const R& record) {\n")
        o.append("  out += base::variant_name<R>();\n  if constexpr (base::Record<R>) {\n")
        o.append("    base::for_each_field<R>([&](const auto& field) {\n")
        o.append(f"      out += {prefix};\n      out += field.name;\n      out += {sep};\n")
        o.append("      base::DebugFormatter f(out);\n      base::debug_fmt(f, record.*(field.member));\n")
        o.append("    });\n  }\n}\n\n}  // namespace\n\n")
        o.append(f"void npu_debug(base::DebugFormatter& f, const {c}& value) {{\n")
        o.append("  value.visit([&](const auto& record) { base::debug_fmt(f, record); });\n}\n\n")
        if self.union.get("display") == "template":
            o.append(self.template_display())
        elif self.union.get("display") != "own":  # "own": the set's sources define the text form
            o.append(f"void npu_display(std::string& out, const {c}& value) {{\n")
            o.append("  value.visit([&](const auto& record) { write_text(out, record); });\n}\n\n")
        o.append(self.ns_close())
        return "".join(o)

    def template_display(self) -> str:
        """The text form from the text column: per kind its literal pieces and
        its attributes, each in the text its type word names ("display" or
        "debug"); an empty cell gives the kind name."""
        c, column = self.cls, self.union["text_column"]
        o = [f"void npu_display(std::string& out, const {c}& value) {{\n  switch (value.index()) {{\n"]
        for row in self.opset.rows:
            o.append(f"    case {row.position}: {{\n")
            pieces = text_template(row.cells[column] or row.name)
            uses = any(kind == "field" for kind, _ in pieces)
            if uses:
                o.append(f"      const auto& v = value.get<{row.position}>();\n")
            for kind, piece in pieces:
                if kind == "text":
                    o.append(f"      out += {json.dumps(piece)};\n")
                    continue
                word = self.opset.vocabulary()[next(f.type for f in row.fields if f.name == piece)]
                if word["text"] == "display":
                    o.append(f"      base::display_fmt(out, v.{piece});\n")
                else:
                    o.append(f"      {{\n        base::DebugFormatter f(out);\n        base::debug_fmt(f, v.{piece});\n      }}\n")
            o.append("      return;\n    }\n")
        o.append("    default:\n      return;\n  }\n}\n\n")
        return "".join(o)

    def rule_dispatch(self) -> str:
        """The output-shape rule of each kind by its word: one switch per
        function of the set's "rules", calling rule_<word>(record, input)."""
        rules, c = self.config["rules"], self.cls
        ns = rules["rules_namespace"]
        o = [self.source_prelude([f"\"{rules['rules_header']}\""])]
        o.append(f"namespace {ns} {{\n\n")
        for fn in rules["functions"]:
            o.append(f"base::Result<{fn['result']}> {fn['name']}(const {c}& op, {fn['input']} in) {{\n")
            o.append("  switch (op.kind()) {\n")
            for row in self.opset.rows:
                o.append(f"    case {self.kind}::{row.name}:\n")
                o.append(f"      return rule_{row.cells[rules['column']]}(op.get<{row.position}>(), in);\n")
            o.append(f"  }}\n  __builtin_unreachable();\n}}\n\n")
        o.append(f"}}  // namespace {ns}\n")
        o.append(self.ns_close())
        return "".join(o)

    def check_dispatch(self) -> str:
        """The verifier's per-kind checks, a template over its checker: an
        exact input count refused through checker.input_count(n) (or handed
        to a group that checks it in its body), then check_<group>(checker,
        record), found by argument-dependent lookup on the checker."""
        checks, c = self.config["checks"], self.cls
        o = [self.banner, "#pragma once\n\n", "#include \"npu/base/error.hpp\"\n",
             f"#include \"{self.header_name()}\"\n\n", self.ns_open(), "\n"]
        o.append("// The checks of one kind, by its check group; the inputs it takes in the\n"
                 "// comment of its case.\n")
        o.append(f"template <class Checker>\nbase::Result<void> {checks['function']}(const {c}& op, "
                 f"const Checker& checker) {{\n")
        o.append("  switch (op.kind()) {\n")
        for row in self.opset.rows:
            group, count = row.cells[checks["group_column"]], row.cells[checks["count_column"]]
            record = f"op.get<{row.position}>()"
            o.append(f"    case {self.kind}::{row.name}:  // inputs: {count}\n")
            if group in checks["count_in_body"]:
                o.append(f"      return check_{group}(checker, {record}, {count});\n")
                continue
            if count.isdigit():
                o.append(f"      NPU_TRY(checker.input_count({count}));\n")
            o.append(f"      return check_{group}(checker, {record});\n")
        o.append("  }\n  __builtin_unreachable();\n}\n\n")
        o.append(self.ns_close())
        return "".join(o)

    def tables(self) -> str:
        c, rows = self.cls, self.opset.rows
        o = [self.source_prelude()]
        for table in self.union.get("tables", []):
            o.append(f"const std::array<std::string_view, {len(rows)}> {table['array']} = {{\n")
            for row in rows:
                value = self.opset.resolved_value(row, table["column"])
                o.append(f"    {json.dumps(value or '')},  // {row.name}\n")
            o.append("};\n\n")

        operands = self.config.get("operands")
        if operands:
            o.append("namespace {\n\n")
            o.append(f"template <bool Mutable, class Op>\n{operands['struct']}<Mutable> collect(Op& op) {{\n")
            o.append(f"  {operands['struct']}<Mutable> out;\n  switch (op.kind()) {{\n")
            for row in rows:
                parts = []
                for s in operands["shapes"]:
                    names = [f.name for f in row.fields if f.type == s["type"]]
                    if names:
                        parts.append(f"out.{s['member']} = {{{', '.join('&v.' + n for n in names)}}};")
                if parts:
                    o.append(f"    case {self.kind}::{row.name}: {{\n")
                    o.append(f"      auto& v = op.template get<{row.position}>();\n")
                    for p in parts:
                        o.append(f"      {p}\n")
                    o.append("      break;\n    }\n")
            o.append("    default:\n      break;\n  }\n  return out;\n}\n\n}  // namespace\n\n")
            o.append(f"{operands['struct']}<false> {operands['function']}(const {c}& op) {{ return collect<false>(op); }}\n")
            o.append(f"{operands['struct']}<true> {operands['function']}({c}& op) {{ return collect<true>(op); }}\n\n")

        twins = self.config.get("twins")
        if twins:
            by_name = self.opset.by_name()
            o.append(f"std::optional<{self.kind}> concrete_twin({self.kind} kind) {{\n  switch (kind) {{\n")
            for row in rows:
                target = self.opset.twin_target(row)
                if target:
                    o.append(f"    case {self.kind}::{row.name}:\n      return {self.kind}::{target};\n")
            o.append("    default:\n      return std::nullopt;\n  }\n}\n\n")
            o.append(f"std::optional<base::Result<{c}>> {twins['function']}(const {c}& op, {twins['context']} context) {{\n")
            o.append("  switch (op.kind()) {\n")
            for row in rows:
                target = self.opset.twin_target(row)
                if not target:
                    continue
                concrete = by_name[target]
                o.append(f"    case {self.kind}::{row.name}:\n")
                o.append(f"      return [&]() -> base::Result<{c}> {{\n")
                o.append(f"        const auto& v = op.get<{row.position}>();\n")
                o.append(f"        {self.rec(concrete)} out;\n")
                for mine, theirs in zip(row.fields, concrete.fields):
                    if mine.type == theirs.type:
                        o.append(f"        out.{theirs.name} = v.{mine.name};\n")
                    else:
                        o.append(f"        out.{theirs.name} = NPU_TRY({twins['convert']}(v.{mine.name}, context, "
                                 f"std::type_identity<{self.cpp(theirs.type)}>{{}}));\n")
                o.append(f"        return {c}(std::move(out));\n      }}();\n")
            o.append("    default:\n      return std::nullopt;\n  }\n}\n\n")
        o.append(self.ns_close())
        return "".join(o)

    # -- shape-rule dispatch --------------------------------------------------

    def shape_dispatch(self) -> str:
        """The dispatch of the output-shape rules: per variant the input count
        check its rule names (unless the family checks it itself), then the
        family's rule on the variant's record. A set with a symbolic dispatch
        gets its second switch here too: the same checks and family overloads
        on the symbolic input, the twins' own rules, and "not yet implemented"
        for the rows without a rule over symbolic sizes."""
        rules, c = self.config["shape_rules"], self.cls
        ns = rules["rules_namespace"]
        o = [self.source_prelude([f"\"{rules['rules_header']}\""])]
        o.append(f"namespace {ns} {{\n\n")

        def arity(count: str, rule: str, sizes: str) -> str:
            # "0" refuses any input with the rule's own message.
            if count in ("", "0") or rule in rules["arity_in_rule"]:
                return ""
            return f"      if ({sizes}.size() != {count}) return input_count_error();\n"

        o.append(f"base::Result<std::vector<SizeList>> {rules['function']}(const {c}& op, const RuleInput& in) {{\n")
        o.append("  switch (op.kind()) {\n")
        for row in self.opset.rows:
            rule, count, _ = shape_rule(row.cells[rules["column"]])
            o.append(f"    case {self.kind}::{row.name}:\n")
            if rule == rules["twin"]:
                o.append("      return symbolic_twin_rule();\n")
                continue
            if rule == rules["not_built"]:
                o.append("      return rule_not_built();\n")
                continue
            o.append(arity(count, rule, "in.sizes"))
            o.append(f"      return family_{rule.lower()}(op.get<{row.position}>(), in);\n")
        o.append("  }\n  return symbolic_twin_rule();\n}\n\n")

        sym = rules.get("symbolic")
        if sym is not None:
            o.append(f"base::Result<{sym['result']}> {sym['function']}(const {c}& op, const {sym['input']}& in) {{\n")
            o.append("  switch (op.kind()) {\n")
            for row in self.opset.rows:
                rule, count, word = shape_rule(row.cells[rules["column"]])
                o.append(f"    case {self.kind}::{row.name}:\n")
                if not has_symbolic_rule(rules, rule, word):
                    o.append("      return rule_not_built();\n")
                    continue
                o.append(arity(count, rule, "in.sizes"))
                family = "twin" if rule == rules["twin"] else rule.lower()
                o.append(f"      return family_{family}(op.get<{row.position}>(), in);\n")
            o.append("  }\n  return rule_not_built();\n}\n\n")
        o.append(f"}}  // namespace {ns}\n")
        o.append(self.ns_close())
        return "".join(o)

    # -- stored form ----------------------------------------------------------

    # A set with "json" gets its union's JSON writer and readers in a source of
    # their own. The reader in place finds the variant through the base union
    # reader's name table and reads it by one switch case per variant, in its
    # place in the union; the other reader reads into a default union.
    def json_source(self) -> str:
        c, rows, spec = self.cls, self.opset.rows, self.config["json"]
        o = [self.source_prelude(["<utility>", "<variant>", "\"npu/base/panic.hpp\"", "\"npu/base/serial.hpp\""]
                                 + [f"\"{inc}\"" for inc in spec.get("includes", [])])]
        o.append(f"void npu_write_json(base::JsonWriter& w, const {c}& value) {{\n  switch (value.index()) {{\n")
        for row in rows:
            o.append(f"    case {row.position}:\n")
            if not row.fields:
                o.append(f"      w.string_value({json.dumps(row.name)});\n      return;\n")
            else:
                o.append(f"      w.begin_object();\n      w.key({json.dumps(row.name)});\n")
                o.append(f"      base::detail::write_record_fields(w, value.get<{row.position}>());\n")
                o.append("      w.end_object();\n      return;\n")
        o.append("    default:\n      base::unreachable();\n  }\n}\n\n")
        o.append(f"base::ReadResult<void> npu_read_json_into(base::SerialValue v, {c}& out) {{\n")
        o.append(f"  return base::detail::read_union_into_with<{c}>(\n")
        o.append(f"      v, out, [](std::size_t position, base::SerialValue content, {c}& into) -> base::ReadResult<void> {{\n")
        o.append("        switch (position) {\n")
        for row in rows:
            o.append(f"          case {row.position}: {{\n")
            if not row.fields:
                o.append(f"            (void)content;\n            into = {c}({self.rec(row)}{{}});\n            return {{}};\n")
            else:
                o.append(f"            return base::detail::read_union_alternative_into<{c}, {row.position}>(content, into);\n")
            o.append("          }\n")
        o.append("          default:\n            base::unreachable();\n        }\n      });\n}\n\n")
        o.append(f"base::ReadResult<{c}> npu_read_json(base::SerialValue v, std::type_identity<{c}>) {{\n")
        o.append(f"  base::ReadResult<{c}> result(std::in_place);  // every path returns it\n")
        o.append("  if (auto read = npu_read_json_into(v, *result); !read) result = base::ReadFailure(std::move(read).error());\n")
        o.append("  return result;\n}\n\n")
        o.append(self.ns_close())
        return "".join(o)

    # -- fixture ------------------------------------------------------------

    def fixture_header_name(self) -> str:
        return f"{self.config['fixture']['include_dir']}/{self.config['output']}_fixture.hpp"

    def fixture_header(self) -> str:
        fx = self.config["fixture"]
        return "".join([
            self.banner, "#pragma once\n\n#include <vector>\n\n", f"#include \"{self.header_name()}\"\n",
            "".join(f"#include \"{inc}\"\n" for inc in fx.get("includes", [])), "\n",
            self.ns_open(), "\n",
            "// Every variant in declaration order, each field holding a sample value that is\n",
            "// not the field's default; optional fields hold one when `optionals_present`, else\n",
            "// are absent.\n",
            f"std::vector<{self.cls}> {fx['function']}(bool optionals_present);\n\n", self.ns_close()])

    def fixture_source(self) -> str:
        fx, vocabulary = self.config["fixture"], self.opset.vocabulary()
        o = [self.banner, f"#include \"{self.fixture_header_name()}\"\n\n", self.ns_open(), "\n"]
        o.append(f"std::vector<{self.cls}> {fx['function']}(bool optionals_present) {{\n")
        o.append(f"  std::vector<{self.cls}> out;\n  out.reserve({len(self.opset.rows)});\n")
        o.append("  (void)optionals_present;  // unused when no field is optional\n")
        for row in self.opset.rows:
            o.append("  {\n" f"    {self.rec(row)} v;\n")
            for i, f in enumerate(row.fields):
                word = vocabulary[f.type]
                sample = word["sample"].replace("$n", str(i + 2))
                guard = "if (optionals_present) " if word.get("optional") else ""
                o.append(f"    {guard}v.{f.name} = {sample};\n")
            o.append("    out.emplace_back(std::move(v));\n  }\n")
        o.append("  return out;\n}\n\n")
        o.append(self.ns_close())
        return "".join(o)


# ---------------------------------------------------------------------------
# Operator kinds: the class of each kind and the tensors it reads and writes.
#
# A set with "kind_queries" names a class column and two tensor columns. A
# tensor column lists fields in order: "f" a tensor field, "f*" every element
# of a tensor-list field, "f?" an optional tensor field when present; "@"
# alone hands the kind to the set's own rule (an overload of kind_inputs or
# kind_outputs for its record, const and mutable).


def tensor_words(opset: OpSet, row: Row, column: str) -> list[tuple[str, str]] | None:
    """The (field, shape) pairs of a tensor column, shape one of "one",
    "list", "optional"; None for "@"."""
    text = row.cells[column].strip()
    if text == "@":
        return None
    words = []
    for word in text.split():
        if word.endswith("*"):
            words.append((word[:-1], "list"))
        elif word.endswith("?"):
            words.append((word[:-1], "optional"))
        else:
            words.append((word, "one"))
    return words


def check_kind_queries(opset: OpSet) -> None:
    spec = opset.config["kind_queries"]
    errors = []
    for row in opset.rows:
        if row.cells[spec["class_column"]] not in spec["classes"]:
            errors.append(f"{opset.table_path}:{row.line}: {row.name}: class {row.cells[spec['class_column']]!r} "
                          f"is not one of {sorted(spec['classes'])}")
        types = {f.name: f.type for f in row.fields}
        for column in (spec["inputs_column"], spec["outputs_column"]):
            words = tensor_words(opset, row, column)
            if words is not None and not words:
                errors.append(f"{opset.table_path}:{row.line}: {row.name}: {column} is empty")
            for name, shape in words or []:
                allowed = spec["tensor_types"][shape]  # a type word, or a list of them
                allowed = [allowed] if isinstance(allowed, str) else allowed
                if types.get(name) not in allowed:
                    errors.append(f"{opset.table_path}:{row.line}: {row.name}.{name} in {column}: not a field "
                                  f"of type {' or '.join(repr(a) for a in allowed)}")
    if errors:
        raise TableError("\n".join(errors))


def emit_kind_queries(opset: OpSet, e: Emitter) -> str:
    spec, rows, kind = opset.config["kind_queries"], opset.rows, e.kind
    o = [e.source_prelude([f"\"{inc}\"" for inc in spec.get("includes", [])] + ["<array>", "<variant>"])]
    o.append(f"namespace {{\n\nconstexpr std::array<KindClass, {len(rows)}> kClasses = {{\n")
    for row in rows:
        o.append(f"    {spec['classes'][row.cells[spec['class_column']]]},  // {row.name}\n")
    o.append("};\n\n")
    for what, column, hook in (("inputs", spec["inputs_column"], "kind_inputs"),
                               ("outputs", spec["outputs_column"], "kind_outputs")):
        o.append(f"template <bool Mutable, class Op>\nvoid collect_{what}(Op& op, SlotVisitor<Mutable> out) {{\n")
        o.append("  switch (op.kind()) {\n")
        for row in rows:
            o.append(f"    case {kind}::{row.name}: {{\n")
            o.append(f"      auto& v = op.template get<{row.position}>();\n")
            words = tensor_words(opset, row, column)
            if words is None:
                o.append(f"      {hook}(v, out);\n")
            for name, shape in words or []:
                if shape == "one":
                    o.append(f"      out(&v.{name});\n")
                elif shape == "list":
                    o.append(f"      for (auto& t : v.{name}) out(&t);\n")
                else:
                    o.append(f"      if (v.{name}) out(&*v.{name});\n")
            o.append("      break;\n    }\n")
        o.append("  }\n}\n\n")
    o.append("}  // namespace\n\n")
    o.append(f"KindClass kind_class({kind} kind) {{ return kClasses[static_cast<std::size_t>(kind)]; }}\n\n")
    for what in ("inputs", "outputs"):
        ref = what[:-1] + "_refs"
        o.append(f"void {ref}(const {e.cls}& op, SlotVisitor<false> out) {{ collect_{what}<false>(op, out); }}\n")
        o.append(f"void {ref}({e.cls}& op, SlotVisitor<true> out) {{ collect_{what}<true>(op, out); }}\n")
    o.append("\n" + e.ns_close())
    return "".join(o)


def emit_verify_arms_header(opset: OpSet, e: Emitter) -> str:
    """One verifier arm per kind, declared: each must be defined by hand, so a
    kind without an arm fails the link."""
    spec, rows = opset.config["verify_arms"], opset.rows
    o = [e.banner, "#pragma once\n\n", f"#include \"{e.header_name()}\"\n"]
    for inc in spec.get("includes", []):
        o.append(f"#include \"{inc}\"\n")
    o.append("\n" + e.ns_open() + "\n")
    o.append(f"class {spec['context']};\n\n")
    o.append(f"// The arms, one per kind in kind order; `{spec['dispatch']}` picks the operator's.\n")
    for row in rows:
        o.append(f"{spec['result']} {spec['arm']}(const {spec['context']}& cx, const {e.rec(row)}& v);  "
                 f"// {row.position}\n")
    o.append(f"\n{spec['result']} {spec['dispatch']}(const {spec['context']}& cx, const {e.cls}& option);\n\n")
    o.append(e.ns_close())
    return "".join(o)


def emit_verify_dispatch(opset: OpSet, e: Emitter) -> str:
    spec, rows, kind = opset.config["verify_arms"], opset.rows, e.kind
    o = [e.banner, f"#include \"{spec['header']}\"\n\n#include <variant>\n\n", e.ns_open(), "\n"]
    o.append(f"{spec['result']} {spec['dispatch']}(const {spec['context']}& cx, const {e.cls}& option) {{\n")
    o.append("  switch (option.kind()) {\n")
    for row in rows:
        o.append(f"    case {kind}::{row.name}:\n      return {spec['arm']}(cx, option.get<{row.position}>());\n")
    o.append("  }\n  __builtin_unreachable();\n}\n\n")
    o.append(e.ns_close())
    return "".join(o)

# ---------------------------------------------------------------------------
# Importers: a set with "importers" names a steps column. A row's cell lists,
# separated by ";" and in reading order (the order is the order of the
# failures), what the variant's importer reads:
#
#   out N                   the node's N registered output tensors
#   out *                   the node's outputs as registered: 0, 1, ... up
#                           to the first index without a tensor (none is an
#                           empty list, never a failure)
#   in NAME POS             a required tensor argument, appended to the inputs
#   arg FIELD POS DEFAULT   the variant's field FIELD, read at POS (a number, or
#                           "kw" for keyword-only) with the reader of the
#                           field's type word; DEFAULT is "required" (absent
#                           fails; an optional field may still be None, which
#                           gives no value), "none" (an optional field: absent
#                           gives no value) or a literal of the type: true,
#                           false, an integer, a float, [a, b] for a list
#                           (integers, or floats for a float list), Int(n) /
#                           Float(x) / Bool(b) for a scalar, an integer for
#                           a symbolic size (its constant)
#   check NAME              the named check over the fields read so far
#   meta FIELD              the field (the type word of "meta") from the node's
#                           tensor meta, through the function "meta" names
#   twin NAME               (first step only) the row builds its symbolic twin
#                           NAME: the arg steps read the twin's fields, and the
#                           operator is what AtenOperator::try_concretize gives
#                           (the concrete variant when every size is constant)
#
# A reader with a "function" reads a tensor-carrying field (an optional tensor,
# a tensor list, an optional list of optional tensors) through that function,
# which takes the import context; it takes only the default "required". A text
# literal is double-quoted: "none".
#
# Every row with an overload of its own has steps, so every overload of the
# set imports; a row without an overload has none. opset_gen.py --importers
# SET.json OUT.cpp [SOURCE_ROOT] checks the cells against the variants' fields
# (every field set once, every reader known) and writes one importer function
# per built row and the table of importers by variant.

STEP_WORDS = {"out", "in", "arg", "check", "meta", "twin"}


@dataclass
class Step:
    word: str
    args: list[str]


def parse_steps(text: str) -> list[Step]:
    steps = []
    for item in text.split(";"):
        words = item.split(None, 3) if item.strip().startswith("arg") else item.split()
        if not words:
            continue
        steps.append(Step(words[0], words[1:]))
    return steps


# The items a list literal may hold, by the list's reader type: an integer
# list takes no fraction (it would narrow in the generated C++).
INT_LITERAL = r"-?[0-9]+"
FLOAT_LITERAL = r"-?[0-9]+(\.[0-9]+)?(e-?[0-9]+)?"
LIST_ITEM_LITERALS = {"std::vector<std::int64_t>": INT_LITERAL, "std::vector<double>": FLOAT_LITERAL}


def importer_literal(opset: OpSet, type_word: str, text: str) -> str | None:
    """The C++ of a default literal of a reader type, or None when it does not parse."""
    readers = opset.config["importers"]["readers"]
    reader = readers[type_word]
    base_type = reader["type"]
    text = text.strip()
    if base_type == "bool":
        return text if text in ("true", "false") else None
    if base_type == "std::int64_t":
        return f"std::int64_t{{{text}}}" if re.fullmatch(INT_LITERAL, text) else None
    if base_type == "double":
        return f"double{{{text}}}" if re.fullmatch(FLOAT_LITERAL, text) else None
    if base_type in LIST_ITEM_LITERALS:
        m = re.fullmatch(r"\[(.*)\]", text)
        if not m:
            return None
        items = [i.strip() for i in m.group(1).split(",") if i.strip()]
        if not all(re.fullmatch(LIST_ITEM_LITERALS[base_type], i) for i in items):
            return None
        return f"{base_type}{{{', '.join(items)}}}"
    if base_type == "symbolic::SymExpr":
        return f"symbolic::SymExpr::constant({text})" if re.fullmatch(INT_LITERAL, text) else None
    if base_type == "std::string":
        return f"std::string({text})" if re.fullmatch(r'"[^"\\]*"', text) else None
    if base_type == "aten::AtenScalar":
        m = re.fullmatch(r"(Int|Float|Bool)\((.*)\)", text)
        if not m:
            return None
        fn = {"Int": "integer", "Float": "floating", "Bool": "boolean"}[m.group(1)]
        return f"aten::AtenScalar::{fn}({m.group(2)})"
    return None


def importer_built_row(opset: OpSet, row: Row, steps: list[Step], fail) -> Row | None:
    """The row whose record the importer builds: the row itself, or the
    symbolic twin its leading twin step names (None after a failure)."""
    twins = [i for i, step in enumerate(steps) if step.word == "twin"]
    if not twins:
        return row
    if twins != [0] or len(steps[0].args) != 1:
        fail("twin takes one variant name and comes first, once")
        return None
    twin = opset.by_name().get(steps[0].args[0])
    if twin is None or opset.twin_target(twin) != row.name:
        fail(f"twin {steps[0].args[0]} is not a symbolic twin of {row.name}")
        return None
    return twin


def check_importers(opset: OpSet) -> None:
    spec = opset.config["importers"]
    column, readers, checks = spec["column"], spec["readers"], spec["checks"]
    errors: list[str] = []
    for row in opset.rows:
        cell = row.cells.get(column, "")
        overload = opset.column_value(row, "overload")

        def fail(message: str) -> None:
            errors.append(f"{opset.table_path}:{row.line}: {row.name}: {message}")

        if not cell:
            if overload is not None:
                fail(f"{overload} is an overload of its own without importer steps")
            continue
        if overload is None:
            fail("an importer row for a variant without an overload of its own")
            continue
        steps = parse_steps(cell)
        built = importer_built_row(opset, row, steps, fail)
        if built is None:
            continue
        fields = {f.name: f.type for f in built.fields}
        set_fields: list[str] = []
        outs = 0
        for step in steps:
            if step.word not in STEP_WORDS:
                fail(f"step {step.word!r} is not one of {sorted(STEP_WORDS)}")
                continue
            if step.word == "twin":
                continue
            if step.word == "out":
                outs += 1
                if len(step.args) != 1 or not (step.args[0] == "*" or
                                               step.args[0].isdigit() and int(step.args[0]) > 0):
                    fail("out takes one positive count or *")
            elif step.word == "in":
                if len(step.args) != 2 or not step.args[1].isdigit():
                    fail("in takes a name and a position")
            elif step.word == "meta":
                meta = spec["meta"]
                if len(step.args) != 1 or step.args[0] not in fields:
                    fail(f"meta {' '.join(step.args)!r} is not a field of the variant")
                    continue
                if fields[step.args[0]] != meta["type"]:
                    fail(f"meta {step.args[0]}: the field's type is {fields[step.args[0]]!r}, not {meta['type']!r}")
                if step.args[0] in set_fields:
                    fail(f"field {step.args[0]} read twice")
                set_fields.append(step.args[0])
            elif step.word == "check":
                if len(step.args) != 1 or step.args[0] not in checks:
                    fail(f"check {' '.join(step.args)!r} is not one of {sorted(checks)}")
                elif checks[step.args[0]]["field"] not in set_fields:
                    fail(f"check {step.args[0]} before its field {checks[step.args[0]]['field']} is read")
            else:
                if len(step.args) != 3:
                    fail("arg takes a field, a position and a default")
                    continue
                name, pos, default = step.args
                if name not in fields:
                    fail(f"arg {name} is not a field of the variant")
                    continue
                if name in set_fields:
                    fail(f"field {name} read twice")
                set_fields.append(name)
                if pos != "kw" and not pos.isdigit():
                    fail(f"position {pos!r} is neither a number nor kw")
                reader = readers.get(fields[name])
                if reader is None:
                    fail(f"field {name}: no reader for the type word {fields[name]!r}")
                    continue
                if reader.get("function"):
                    if default != "required":
                        fail(f"field {name}: the {fields[name]!r} reader takes only the default required")
                elif default == "none" and not reader.get("optional"):
                    fail(f"field {name}: default none for a non-optional type")
                elif default not in ("required", "none") and importer_literal(opset, fields[name], default) is None:
                    fail(f"field {name}: default {default!r} is not a literal of {fields[name]!r}")
        if outs != 1:
            fail(f"{outs} out steps, expected 1")
        missing = [f for f in fields if f not in set_fields]
        if missing:
            fail(f"fields {missing} are not read")
    if errors:
        raise TableError("\n".join(errors))


def emit_importers(opset: OpSet, root: str | None) -> str:
    e = Emitter(opset, root)
    spec = opset.config["importers"]
    column, readers, checks = spec["column"], spec["readers"], spec["checks"]
    o = [e.banner]
    o.append('#include "npu/importer/rows.hpp"\n\n')
    o.append("namespace npu::importer::rows {\n\nnamespace {\n\n")
    built = []
    for row in opset.rows:
        cell = row.cells.get(column, "")
        if not cell:
            continue
        built.append(row)
        steps = parse_steps(cell)
        record_row = importer_built_row(opset, row, steps, lambda message: None)
        fields = {f.name: f.type for f in record_row.fields}
        o.append(f"base::Result<AtenImport> import_{row.name}(const fx::Node& node, std::string_view name,\n"
                 f"    ImportContext& context) {{\n")
        o.append("  (void)node;\n")
        inputs = []
        for step in steps:
            if step.word == "twin":
                continue
            if step.word == "out" and step.args[0] == "*":
                o.append("  auto outputs = registered_outputs(context, name);\n")
            elif step.word == "meta":
                o.append(f"  auto f_{step.args[0]} = NPU_TRY({spec['meta']['function']}(node));\n")
            elif step.word == "out":
                o.append(f"  auto outputs = NPU_TRY(output_tensors(context, name, {step.args[0]}));\n")
            elif step.word == "in":
                var = f"in_{len(inputs)}"
                inputs.append(var)
                o.append(f"  auto {var} = NPU_TRY(get_tensor_argument(node, {step.args[1]}, \"{step.args[0]}\", context));\n")
            elif step.word == "check":
                c = checks[step.args[0]]
                o.append(f"  NPU_TRY({c['function']}(f_{c['field']}));\n")
            else:
                name, pos, default = step.args
                reader = readers[fields[name]]
                t = reader.get("type")
                cpos = "kKeywordOnly" if pos == "kw" else pos
                if reader.get("function"):
                    o.append(f"  auto f_{name} = NPU_TRY({reader['function']}(node, {cpos}, \"{name}\", context));\n")
                elif reader.get("optional"):
                    d = ("std::nullopt" if default == "required" else
                         f"std::optional<std::optional<{t}>>(std::optional<{t}>())" if default == "none" else
                         f"std::optional<std::optional<{t}>>({importer_literal(opset, fields[name], default)})")
                    o.append(f"  auto f_{name} = NPU_TRY(get_optional_argument<{t}>(node, {cpos}, \"{name}\", {d}));\n")
                else:
                    d = ("std::nullopt" if default == "required" else
                         f"std::optional<{t}>({importer_literal(opset, fields[name], default)})")
                    o.append(f"  auto f_{name} = NPU_TRY(get_argument<{t}>(node, {cpos}, \"{name}\", {d}));\n")
        o.append(f"  aten::{e.rec(record_row)} record;\n")
        for f in record_row.fields:
            o.append(f"  record.{f.name} = std::move(f_{f.name});\n")
        inner = "aten::AtenOperator(std::move(record))"
        if record_row is not row:
            inner += ".try_concretize()"
        o.append(f"  return AtenImport{{{{{', '.join(inputs)}}}, std::move(outputs), {inner}}};\n")
        o.append("}\n\n")
    o.append("}  // namespace\n\n")
    o.append(f"const std::array<Importer, aten::kAtenVariantCount> kImporters = [] {{\n")
    o.append(f"  std::array<Importer, aten::kAtenVariantCount> table{{}};\n")
    for row in built:
        o.append(f"  table[static_cast<std::size_t>(aten::AtenVariant::{row.name})] = &import_{row.name};\n")
    o.append("  return table;\n}();\n\n}  // namespace npu::importer::rows\n")
    return "".join(o)


def importers_main(argv: list[str]) -> int:
    if len(argv) not in (4, 5):
        print("usage: opset_gen.py --importers SET.json OUT.cpp [SOURCE_ROOT]", file=sys.stderr)
        return 2
    try:
        opset = load(argv[2])
        check(opset)
        check_importers(opset)
    except TableError as err:
        print(err, file=sys.stderr)
        return 1
    write_if_changed(argv[3], emit_importers(opset, argv[4] if len(argv) == 5 else None))
    return 0


def write_if_changed(path: str, text: str) -> None:
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def generate(opset: OpSet, out_dir: str, root: str | None = None) -> list[str]:
    e = Emitter(opset, root)
    base = opset.config["output"]
    files = {
        os.path.join(out_dir, "include", e.header_name()): e.header(),
        os.path.join(out_dir, f"{base}_special.cpp"): e.special(),
        os.path.join(out_dir, f"{base}_equal.cpp"): e.equal(),
        os.path.join(out_dir, f"{base}_text.cpp"): e.text(),
        os.path.join(out_dir, f"{base}_tables.cpp"): e.tables(),
    }
    if "kind_queries" in opset.config:
        files[os.path.join(out_dir, f"{base}_queries.cpp")] = emit_kind_queries(opset, e)
    if "verify_arms" in opset.config:
        files[os.path.join(out_dir, "include", opset.config["verify_arms"]["header"])] = \
            emit_verify_arms_header(opset, e)
        files[os.path.join(out_dir, f"{base}_verify.cpp")] = emit_verify_dispatch(opset, e)
    if "json" in opset.config:
        files[os.path.join(out_dir, f"{base}_json.cpp")] = e.json_source()
    if "fixture" in opset.config:
        files[os.path.join(out_dir, "include", e.fixture_header_name())] = e.fixture_header()
        files[os.path.join(out_dir, f"{base}_fixture.cpp")] = e.fixture_source()
    if "shape_rules" in opset.config:
        files[os.path.join(out_dir, opset.config["shape_rules"]["output"])] = e.shape_dispatch()
    if "rules" in opset.config:
        files[os.path.join(out_dir, opset.config["rules"]["output"])] = e.rule_dispatch()
    if "checks" in opset.config:
        files[os.path.join(out_dir, "include", opset.config["checks"]["checks_header"])] = e.check_dispatch()
    for path, text in files.items():
        write_if_changed(path, text)
    return list(files)


def main(argv: list[str]) -> int:
    if len(argv) > 1 and argv[1] == "--importers":
        return importers_main(argv)
    if len(argv) not in (3, 4):
        print("usage: opset_gen.py SET.json OUT_DIR [SOURCE_ROOT]", file=sys.stderr)
        return 2
    try:
        opset = load(argv[1])
        check(opset)
        if "kind_queries" in opset.config:
            check_kind_queries(opset)
        check_shape_rules(opset)
        check_templates_and_rules(opset)
        check_check_groups(opset)
    except TableError as err:
        print(err, file=sys.stderr)
        return 1
    generate(opset, argv[2], argv[3] if len(argv) == 4 else None)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
