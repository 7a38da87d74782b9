"""Compiled IR at 100 MB of tensor data: CompiledGraph.serialize and
deserialize as a share of memcpy's bandwidth, encapsulate's cost against the
tensor bytes, and the peak memory of compile_from_path on a 100 MB ".lir".

- serialize, deserialize: the tensor bytes over the best time of one call,
  divided by the bandwidth of one memcpy of the same size between two
  buffers already touched (ctypes.memmove), measured in the same run. The
  targets: serialize at least 25 %, deserialize at least 50 %.
- encapsulate: the best time of one call at 1 MB and at 100 MB of tensor
  data; the target is flat (under 1 ms at 100 MB), since the capsule shares
  the tensor blocks.
- compile_from_path: a child process compiles a ".lir" file of 100 MB of
  tensor data to EDF through the stand-in bridge; its peak resident memory
  (VmHWM, reset just before the call) above its resident memory before the
  call, divided by the file's size. The target is at most 4.

Run by hand against a build with the Python modules and the stand-in bridge
(tools/test.sh builds both in build/dev), on a core of its own:

    PYTHONPATH=build/dev/python taskset -c 5 python3 bench/compile_api/bench_compiled_graph.py

Options: --megabytes 100, --repeat 5 (best of).
"""

import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
import time

import _npu_compile_testing as ct
import native_compiler

CompiledGraph = native_compiler.CompiledGraph
MB = 1 << 20
STANDIN_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(native_compiler.__file__))), "standins", "bridge")

CHILD = r"""
import os, sys
import native_compiler

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

path, warm = sys.argv[1], sys.argv[2]
native_compiler.compile_from_path(warm)  # first use of everything
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
g = native_compiler.compile_from_path(path)
assert g.is_edf()
print(status("VmHWM") - before)
"""


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def memcpy_bandwidth(size, repeat):
    src = ctypes.create_string_buffer(b"\x5a" * size, size)
    dst = ctypes.create_string_buffer(size)
    ctypes.memmove(dst, src, size)
    return size / best(lambda: ctypes.memmove(dst, src, size), repeat)


def peak_ratio(size, megabytes):
    with tempfile.TemporaryDirectory() as dir:
        path = os.path.join(dir, "model.lir")
        warm = os.path.join(dir, "warm.lir")
        with open(path, "wb") as f:
            f.write(ct.ir_bytes("lir", data_bytes=size))
        with open(warm, "wb") as f:
            f.write(ct.ir_bytes("lir", data_bytes=1024))
        file_size = os.path.getsize(path)
        env = dict(os.environ, PATH=os.pathsep.join([STANDIN_DIR, os.environ.get("PATH", "")]))
        env.pop("NORVANE_STANDIN_BRIDGE_LOG", None)
        out = subprocess.run([sys.executable, "-c", CHILD, path, warm], env=env, check=True, capture_output=True, text=True)
        growth = int(out.stdout.strip())
    return growth, file_size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    size = args.megabytes * MB

    floor = memcpy_bandwidth(size, args.repeat)
    data = ct.ir_bytes("dfg", data_bytes=size)
    g = CompiledGraph.deserialize(data, "t")
    serialize = size / best(g.serialize, args.repeat)
    deserialize = size / best(lambda: CompiledGraph.deserialize(data, "t"), args.repeat)
    print(f"memcpy {size // MB} MB          {floor / 1e9:6.2f} GB/s")
    print(f"serialize               {serialize / 1e9:6.2f} GB/s  {100 * serialize / floor:5.1f} % of memcpy (target >= 25 %)")
    print(f"deserialize             {deserialize / 1e9:6.2f} GB/s  {100 * deserialize / floor:5.1f} % of memcpy (target >= 50 %)")

    small = CompiledGraph.deserialize(ct.ir_bytes("lir", data_bytes=MB), "t")
    large = CompiledGraph.deserialize(ct.ir_bytes("lir", data_bytes=size), "t")
    for name, graph in (("1 MB", small), (f"{size // MB} MB", large)):
        print(f"encapsulate {name:>7}     {1e6 * best(graph.encapsulate, args.repeat):8.1f} us (target < 1000 us, flat)")
    del data, g, small, large

    growth, file_size = peak_ratio(size, args.megabytes)
    print(f"compile_from_path .lir  peak RSS growth {growth / MB:7.1f} MB = {growth / file_size:4.2f} x the file "
          f"({file_size / MB:.1f} MB; target <= 4)")


if __name__ == "__main__":
    main()
