"""Writes the seed corpora of the fuzzing harnesses from the test fixtures.

    python3 tools/fuzz_seeds.py <output dir> [<build dir>]

makes <output dir>/json_records (every raw string literal of the C++ tests
of the record components: JSON texts, valid and not) and
<output dir>/config_yaml (the built-in chip documents and the YAML texts of
the configuration and YAML tests) and <output dir>/norvane_ir (IR envelopes
with an empty side table around the JSON texts of the IR tests, each as it
stands and under every IR variant key) and <output dir>/bridge_reply, one
file per distinct input, named by its hash. The seeds are remade on every
run, so they follow the tests.

With a build that holds the Python modules and the stand-in bridge (the
build directory, default build/dev, as tools/test.sh makes it), the road's
models are compiled to a DFG, an LIR and an EDF, whose bytes are whole IR
values for norvane_ir, and the stand-in bridge is run on version queries and
on compile requests of those values, in each of its answering fault modes:
everything it writes (filler, length, message) is a bridge_reply seed. Without
one, bridge_reply gets the framed replies of the bridge message tests only.
"""

import ast
import hashlib
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Components whose tests hold JSON texts of records.
JSON_TESTS = ["axis", "base", "element", "isa", "multishape", "shape", "symbolic", "tensor", "utils"]
YAML_TESTS = ["tests/config", "tests/base/yaml_test.cpp"]
# Tests whose JSON texts are IR payloads or parts of them.
IR_TESTS = ["tests/serial", "tests/lir", "tests/ir/graph_serial_test.cpp", "tests/ir/json_test.cpp"]
IR_KEYS = ["Dfg", "LoweredDfg", "ClusteredDfg", "Lir", "ResourceLir", "Edf"]
# The test whose byte strings are bridge replies.
REPLY_TESTS = "tests/bridge/messages_test.cpp"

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


BYTE_LIST = re.compile(r"bytes\(\{([^}]*)\}\)")


def byte_lists(text):
    """The byte strings written as bytes({0x0a, 'v', ...}) in a C++ test."""
    out = []
    for match in BYTE_LIST.finditer(text):
        try:
            out.append(bytes(ast.literal_eval(item.strip()) if not item.strip().startswith("'")
                             else ord(ast.literal_eval(item.strip())) for item in match.group(1).split(",")))
        except (ValueError, SyntaxError, TypeError):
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


# Compiles each road model to every IR kind the bridge answers (an EDF also
# with the stand-in's node kinds each several times) and writes the IR bytes
# as <out>/<model>.<kind>; run in a child interpreter that finds the modules,
# the maker's stand-ins and the road's models.
ROAD_VALUES = """
import os, sys
import native_compiler
from models import ROAD_MODELS, road_model
for name, _, _ in ROAD_MODELS:
    model, x = road_model(name)
    for kind, nodes in [("dfg", None), ("lir", None), ("edf", None), ("edf", "Cpu,Npu,Copy,Cpu,Npu,Copy")]:
        if nodes:
            os.environ["NORVANE_STANDIN_BRIDGE_EDF_NODES"] = nodes
        ir = native_compiler.compile(model, [x], target_ir=kind)
        os.environ.pop("NORVANE_STANDIN_BRIDGE_EDF_NODES", None)
        suffix = "-nodes" if nodes else ""
        with open(os.path.join(sys.argv[1], name + suffix + "." + kind), "wb") as f:
            f.write(ir.serialize())
"""

# The stand-in bridge's fault modes that answer (those that hang, crash or
# write a megabyte are left out); code:N only answers a compile.
BRIDGE_FAULTS = ["ok", "junk", "zero_length", "garbage", "non_utf8", "wrong_wire", "long_length", "zero_in_junk"]
COMPILE_FAULTS = ["code:8", "code:17", "code:99", "unreadable"]


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, payload):
    """A length-delimited field."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def framed(message):
    return len(message).to_bytes(8, "big") + message


def compile_request(model, kind):
    """BridgeRequest {compile {options {target_ir kind, enable_cache true}, models [model], verbose false}}."""
    options = field(1, kind.encode()) + bytes([0x78, 0x01])
    return framed(field(2, field(1, options) + field(4, model) + bytes([0x28, 0x00])))


def road_seeds(build):
    """(IR values of the road's models, the stand-in bridge's answers), or
    None when `build` lacks the modules or the stand-in."""
    bridge = build / "standins" / "bridge" / "norvane-compiler-bridge"
    modules = build / "python"
    if not bridge.exists() or not any(modules.glob("native_compiler*.so")):
        return None
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([str(bridge.parent), env.get("PATH", "")])
    env["PYTHONPATH"] = os.pathsep.join(
        [str(modules), str(ROOT / "tools" / "standins" / "python"), str(ROOT / "tools" / "road")])
    env.pop("NORVANE_STANDIN_BRIDGE_FAULT", None)
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run([sys.executable, "-c", ROAD_VALUES, scratch], env=env, check=True, cwd=scratch)
        values = {p.name: p.read_bytes() for p in sorted(pathlib.Path(scratch).iterdir())}
        requests = [(framed(bytes([0x0A, 0x00])), BRIDGE_FAULTS)]
        for name, data in values.items():
            if name.endswith(".dfg"):
                requests += [(compile_request(data, "lir"), BRIDGE_FAULTS + COMPILE_FAULTS),
                             (compile_request(data, "edf"), BRIDGE_FAULTS + COMPILE_FAULTS)]
            elif name.endswith(".lir"):
                requests.append((compile_request(data, "edf"), BRIDGE_FAULTS))
        answers = []
        for request, faults in requests:
            for fault in faults:
                env["NORVANE_STANDIN_BRIDGE_FAULT"] = f"version={fault},compile={fault}"
                run = subprocess.run([str(bridge)], input=request, env=env, capture_output=True, cwd=scratch)
                if run.stdout:
                    answers.append(run.stdout)
    return list(values.values()), answers


def main():
    out = pathlib.Path(sys.argv[1])
    build = (pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "build" / "dev").resolve()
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
    # The framed replies of the bridge message tests: the messages as
    # written there, each in a frame.
    reply_inputs = [framed(m) for m in byte_lists((ROOT / REPLY_TESTS).read_text())]
    road = road_seeds(build)
    if road is None:
        print(f"seeds: no modules and stand-in bridge in {build}: no road values, no bridge answers")
    else:
        ir_inputs += road[0]
        reply_inputs += road[1]
    print(f"seeds: json_records {write(out / 'json_records', json_texts)}, "
          f"config_yaml {write(out / 'config_yaml', yaml_texts)}, "
          f"norvane_ir {write(out / 'norvane_ir', ir_inputs)}, "
          f"bridge_reply {write(out / 'bridge_reply', reply_inputs)}")


if __name__ == "__main__":
    main()
