"""Writes the seed corpora of the fuzzing harnesses from the test fixtures.

    python3 tools/fuzz_seeds.py <output dir>

makes <output dir>/json_records (every raw string literal of the C++ tests
of the record components: JSON texts, valid and not) and
<output dir>/config_yaml (the built-in chip documents and the YAML texts of
the configuration and YAML tests) and <output dir>/norvane_ir (IR envelopes
with an empty side table around the JSON texts of the IR tests, each as it
stands and under every IR variant key), one file per distinct input, named by
its hash. The seeds are remade on every run, so they follow the tests.
"""

import ast
import hashlib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Components whose tests hold JSON texts of records.
JSON_TESTS = ["axis", "base", "element", "isa", "multishape", "shape", "symbolic", "tensor", "utils"]
YAML_TESTS = ["tests/config", "tests/base/yaml_test.cpp"]
# Tests whose JSON texts are IR payloads or parts of them.
IR_TESTS = ["tests/serial", "tests/lir", "tests/ir/graph_serial_test.cpp", "tests/ir/json_test.cpp"]
IR_KEYS = ["Dfg", "LoweredDfg", "ClusteredDfg", "Lir", "ResourceLir", "Edf"]

RAW = re.compile(r'R"\((.*?)\)"', re.S)
# A run of adjacent ordinary string literals, concatenated as C++ does.
PLAIN_RUN = re.compile(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+')
PLAIN = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def raw_literals(text):
    """Raw string literals, adjacent ones joined."""
    out, last_end, current = [], None, None
    for match in RAW.finditer(text):
        if current is not None and text[last_end : match.start()].strip() == "":
            current += match.group(1)
        else:
            if current is not None:
                out.append(current)
            current = match.group(1)
        last_end = match.end()
    if current is not None:
        out.append(current)
    return out


def plain_literals(text):
    text = RAW.sub("", text)
    out = []
    for run in PLAIN_RUN.finditer(text):
        pieces = PLAIN.findall(run.group(0))
        try:
            out.append("".join(ast.literal_eval('"' + p + '"') for p in pieces))
        except (ValueError, SyntaxError):
            continue
    return out


def sources(paths):
    for path in paths:
        path = ROOT / path
        yield from sorted(path.rglob("*.cpp")) if path.is_dir() else [path]


def envelope(text):
    """The IR envelope of `text` with an empty side table (B = 0, M = 0)."""
    data = text.encode("utf-8")
    return len(data).to_bytes(8, "little") + data + bytes(16)


def write(directory, texts):
    directory.mkdir(parents=True, exist_ok=True)
    for old in directory.iterdir():
        old.unlink()
    seen = set()
    for text in texts:
        data = text if isinstance(text, bytes) else text.encode("utf-8")
        name = hashlib.sha1(data).hexdigest()
        if name not in seen:
            seen.add(name)
            (directory / name).write_bytes(data)
    return len(seen)


def main():
    out = pathlib.Path(sys.argv[1])
    json_texts = [t for s in sources(f"tests/{c}" for c in JSON_TESTS) for t in raw_literals(s.read_text())]
    yaml_texts = [p.read_text() for p in sorted((ROOT / "src/config/chips").glob("*.yaml"))]
    yaml_texts += [
        t for s in sources(YAML_TESTS) for t in plain_literals(s.read_text()) + raw_literals(s.read_text())
        if ":" in t or "- " in t or "\n" in t
    ]
    ir_texts = [t for s in sources(IR_TESTS) for t in raw_literals(s.read_text())]
    ir_inputs = [envelope(t) for t in ir_texts]
    ir_inputs += [envelope('{"%s":%s}' % (key, t)) for t in ir_texts for key in IR_KEYS]
    ir_inputs += [envelope('{"LoweredDfg":{"graph":%s}}' % t) for t in ir_texts]
    print(f"seeds: json_records {write(out / 'json_records', json_texts)}, "
          f"config_yaml {write(out / 'config_yaml', yaml_texts)}, "
          f"norvane_ir {write(out / 'norvane_ir', ir_inputs)}")


if __name__ == "__main__":
    main()
