"""The stand-in bridge for the Python tests: where it is built, and the
compile requests it logs, decoded."""

import json
import os

import native_compiler

STANDIN_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(native_compiler.__file__))), "standins", "bridge")


def _varint(data, i):
    value = shift = 0
    while True:
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, i


def fields(data):
    """The fields of one protobuf message: [(number, value)], a value being
    bytes (length-delimited) or an int (varint)."""
    out = []
    i = 0
    while i < len(data):
        key, i = _varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _varint(data, i)
        elif wire == 2:
            length, i = _varint(data, i)
            value, i = data[i : i + length], i + length
        else:
            raise ValueError(f"wire type {wire}")
        out.append((number, value))
    return out


class Request:
    """A logged compile request: its options (target_ir, graph_dump_path), the
    request fields (log_path, temp_dir, verbose), its models and the bridge
    environment entries."""

    def __init__(self, run):
        frame = bytes.fromhex(run["request"])[8:]
        ((number, compile_request),) = fields(frame)
        assert number == 2, "not a compile request"
        self.env = run["env"]
        self.models = []
        self.fields = {}
        self.options = {}
        names = {2: "config_yaml", 3: "log_path", 5: "verbose", 6: "temp_dir"}
        for number, value in fields(compile_request):
            if number == 1:
                for option, content in fields(value):
                    name = {1: "target_ir", 2: "graph_dump_path", 7: "target_npu", 15: "enable_cache"}.get(option)
                    if name:
                        self.options[name] = content.decode() if isinstance(content, bytes) else content
            elif number == 4:
                self.models.append(bytes(value))
            elif number in names:
                self.fields[names[number]] = value.decode() if isinstance(value, bytes) else value


class Bridge:
    def __init__(self, log):
        self.log = log

    def runs(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def compiles(self):
        """The compile requests logged so far."""
        return [Request(run) for run in self.runs() if bytes.fromhex(run["request"])[8:9] == b"\x12"]
