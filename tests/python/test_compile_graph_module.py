"""compile on the GraphModule road: the import into the DFG with its cluster
checks and dumps, the bridge runs (one, or two through the ".lir" dump), and
the compile cache around them. Models are traced by the stand-in of the
maker's package; the stand-in bridge answers (tools/standins/bridge)."""

import fcntl
import json
import os
import re
import stat
import subprocess
import sys
import time

import pytest
import torch
from torch.fx.experimental.proxy_tensor import make_fx
from torch.fx.passes.shape_prop import ShapeProp

import _npu_compile_testing as ct
import _npu_fx_testing as fxt
import _npu_testing
import native_compiler
from norvane_llm.parallelize import hash as standin_hash

PANIC = _npu_testing.panic_type()
KEY = "ab12cd"
# The ".dfg.dot" dump of relu: the graph's cluster around its operators'
# cluster, the Aten node with one port on each side and its footprint, the
# two interface tensors in bold with their live edges.
DFG_DOT = """digraph DAG {
rankdir=TB;
subgraph cluster_graph0 {
subgraph cluster_graph0_subgraph0 {
graph0_subgraph0_operator0 [label=<
        <TABLE BGCOLOR='#d122b816' BORDER='0' CELLBORDER='1' CELLSPACING='0'>
        <TR><TD colspan='1' PORT='Input0'>Input0</TD></TR>
        <TR>
        <TD colspan='1'>O0] Aten<BR ALIGN='left'/>Relu<BR ALIGN='left'/>name: relu<BR ALIGN='left'/><BR ALIGN='left'/></TD>
        </TR>
<TR><TD colspan='1' PORT='Output0'>Output0</TD></TR>
        </TABLE>
  >
  xlabel="0B"
  shape="plaintext"];

graph0_subgraph0_tensor0 [label="T0] in#0  \\lf32\\loffset: 0, [None=2:3, None=3:1]\\lno buffer\\lsram\\lname: \\lsource: \\{(arg0_1, 0)\\}\\l"
  xlabel="24 B / 24 B"
  shape="box"
  style="filled, bold"
  fillcolor="Snow1"];

graph0_subgraph0_tensor0 -> graph0_subgraph0_operator0:Input0;
graph0_subgraph0_tensor1 [label="T1] out#0  \\lf32\\loffset: 0, [None=2:3, None=3:1]\\lno buffer\\lsram\\lname: \\lsource: \\{(relu, 0)\\}\\l"
  xlabel="24 B / 24 B"
  shape="box"
  style="filled, bold"
  fillcolor="Snow1"];

graph0_subgraph0_operator0:Output0 -> graph0_subgraph0_tensor1;
  label = "";
}
  label = "dfg";
}
}
"""
LONE_HALF = (
    "For now, both caches must exist when the target IR is dfg+edf; having only one is regarded as invalid situation"
)
X = torch.randn(2, 3)


def relu(x):
    return torch.relu(x)


def relu_trunc_relu(x):
    return torch.relu(torch.trunc(torch.relu(x)))


@pytest.fixture(autouse=True)
def fixed_key(monkeypatch):
    monkeypatch.setattr(standin_hash, "mode", "fixed")
    monkeypatch.setattr(standin_hash, "fixed_key", KEY)
    monkeypatch.delenv("DUMP_DFG_FOR_CACHE_TEST", raising=False)


@pytest.fixture
def umask_022():
    old = os.umask(0o022)
    yield
    os.umask(old)


def compile_relu(**kwargs):
    return native_compiler.compile(relu, [X], **kwargs)


def dfg_operators(g):
    """The operators of a DFG's stored form, read from its envelope (the JSON
    text after its 8-byte length)."""
    data = g.serialize()
    length = int.from_bytes(data[:8], "little")
    return json.loads(data[8 : 8 + length])["Dfg"]["operators"]["operators"]


def kind_of(g):
    return ct.extract_compiled_ir(g)[0]


def tag_of(g):
    return ct.extract_compiled_ir(g)[1]


def names(directory):
    return sorted(p.name for p in directory.iterdir())


def edf_stats(events):
    return [m for level, target, m in events if target == "norvane_compiler_python::compiler" and level == "INFO"]


# --- the import --------------------------------------------------------------


def test_two_accelerated_clusters_are_refused_before_any_file(tmp_path, standin_bridge):
    dump = tmp_path / "d"
    with pytest.raises(RuntimeError) as info:
        native_compiler.compile(relu_trunc_relu, [X], target_ir="dfg", dump_path=str(dump), dump_tag="t")
    assert re.fullmatch(
        r"Unexpected number of clusters: 2 accelerated and 3 unaccelerated \(1 and 2 expected, respectively\)\n\n"
        r"Location:\n    src/compile_api/src/graph_module\.cpp:\d+:\d+",
        str(info.value),
    )
    assert names(dump) == []
    assert standin_bridge.runs() == []


def hand_built(build):
    """A GraphModule of the graph `build` makes, with ShapeProp's tensor_meta
    on X: graphs that tracing never gives."""
    graph = torch.fx.Graph()
    build(graph)
    gm = torch.fx.GraphModule(torch.nn.Module(), graph)
    ShapeProp(gm).propagate(X)
    return gm


def compile_as_it_is(gm, **kwargs):
    return native_compiler.compile(gm, [X], skip_trace=True, skip_preprocess=True, **kwargs)


def test_one_host_cluster_holds_the_inputs_and_the_output(standin_bridge):
    # The output returns the input itself: the placeholder and the output fall
    # in one host cluster, which has the accelerated relu as its consumer.
    def build(graph):
        x = graph.placeholder("x")
        graph.call_function(torch.ops.aten.relu.default, (x,))
        graph.output(x)

    g = compile_as_it_is(hand_built(build), target_ir="dfg")
    assert kind_of(g) == "Dfg"
    assert standin_bridge.runs() == []


def test_a_placeholder_whose_target_is_no_name_is_refused():
    def build(graph):
        x = graph.placeholder("x")
        graph.output(graph.call_function(torch.ops.aten.relu.default, (x,)))

    gm = hand_built(build)
    placeholder = next(iter(gm.graph.nodes))
    placeholder.target = torch.ops.aten.relu.default
    with pytest.raises(RuntimeError) as info:
        compile_as_it_is(gm, target_ir="dfg")
    assert re.fullmatch(
        r'Placeholder node x has an unexpected target TorchOp\("aten::relu", Py\(0x[0-9a-f]+\)\)\n\n'
        r"Location:\n    src/compile_api/src/graph_module\.cpp:\d+:\d+",
        str(info.value),
    )


@pytest.mark.parametrize(
    "returned, held",
    [
        (lambda r: "logits", "a value of type 'str'"),
        (lambda r: torch.float32, "Dtype(Float32)"),
        (lambda r: 3, "Int(3)"),
    ],
)
def test_an_output_node_holding_no_tensors_is_refused(returned, held, standin_bridge):
    # Read as one opaque value, such an output would leave the DFG without
    # outputs and pruning would remove every operator.
    def build(graph):
        x = graph.placeholder("x")
        graph.output(returned(graph.call_function(torch.ops.aten.relu.default, (x,))))

    for target in ("dfg", "edf"):
        with pytest.raises(RuntimeError) as info:
            compile_as_it_is(hand_built(build), target_ir=target)
        assert re.fullmatch(
            re.escape(f"output node output returns {held}, not tensors") +
            r"\n\nLocation:\n    src/importer/src/driver\.cpp:\d+:\d+",
            str(info.value),
        )
    assert standin_bridge.runs() == []


def test_a_traced_graph_module_returning_a_dict_is_refused_through_both_skips():
    # The graph keeps the dict as torch.fx's own kind of dict.
    def model(x):
        return {"y": torch.relu(x)}

    gm = make_fx(model)(X)
    ShapeProp(gm).propagate(X)
    refused = r"^output node output returns a value of type 'immutable_dict', not tensors\n"
    with pytest.raises(RuntimeError, match=refused):
        compile_as_it_is(gm, target_ir="dfg")


def test_the_dfg_target_dumps_the_dfg_and_its_drawing_and_runs_no_bridge(tmp_path, standin_bridge):
    dump = tmp_path / "d"
    g = compile_relu(target_ir="dfg", dump_path=str(dump), dump_tag="t")
    assert kind_of(g) == "Dfg" and tag_of(g) == "t"
    assert (dump / "t.dfg").read_bytes() == g.serialize()
    assert (dump / "t.dfg.dot").read_text() == DFG_DOT
    assert names(dump) == ["t.dfg", "t.dfg.dot"]
    assert standin_bridge.runs() == []
    # The same model without dumps gives the same DFG.
    assert compile_relu(target_ir="DFG").serialize() == g.serialize()


def test_the_drawing_of_a_real_model_renders(tmp_path, standin_bridge):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "road"))
    try:
        from models import road_model
    finally:
        sys.path.pop(0)
    model, x = road_model("cnn")
    dump = tmp_path / "d"
    g = native_compiler.compile(model, [x], target_ir="dfg", dump_path=str(dump), dump_tag="t")
    dot = (dump / "t.dfg.dot").read_text()
    assert len(re.findall(r"^graph0_subgraph0_operator\d+ \[label=<$", dot, re.M)) == len(dfg_operators(g))
    rendered = subprocess.run(["dot", "-Tpng", "-o", str(tmp_path / "t.png")], input=dot, text=True,
                              capture_output=True)
    assert (rendered.returncode, rendered.stderr) == (0, "")


# --- the bridge runs ---------------------------------------------------------


def test_edf_with_dumps_runs_two_steps_through_the_lir_dump(tmp_path, standin_bridge):
    dump = tmp_path / "d"
    g, events = fxt.capture_events(
        lambda: compile_relu(target_ir="edf", dump_path=str(dump), dump_tag="t", only_cpu_tasks=True), "DEBUG"
    )
    assert g.is_edf() and tag_of(g) == "t"
    first, second = standin_bridge.compiles()
    assert first.options["target_ir"] == "lir" and second.options["target_ir"] == "edf"
    assert first.models == [(dump / "t.dfg").read_bytes()]
    assert second.models == [(dump / "t.lir").read_bytes()]
    for request in (first, second):
        assert request.options["graph_dump_path"] == str(dump / "t.edf.dot")
        assert request.fields["log_path"] == str(dump / "t.log")
        assert request.env["DUMP_PE_PROGRAM"] == "1" and request.env["SKIP_ATEN_KERNELIZATION"] == "true"
    assert edf_stats(events) == [f"Edf stats: cpu tasks: {g.cpu_task_num()}, npu_tasks: {g.npu_task_num()}"]
    assert [m for _, _, m in events if m.startswith("to dfg:\n")] != []
    assert "t.dfg.dot" not in names(dump)
    assert list(standin_bridge.scratch.iterdir()) == []


@pytest.mark.parametrize("target, dump_lir, kind", [("edf", False, "Edf"), ("lir", True, "Lir")])
def test_one_step_runs(target, dump_lir, kind, tmp_path, standin_bridge):
    dump = tmp_path / "d"
    g = compile_relu(target_ir=target, dump_path=str(dump), dump_tag="t", dump_lir=dump_lir)
    assert kind_of(g) == kind
    (request,) = standin_bridge.compiles()
    assert request.options["target_ir"] == target
    assert request.options["graph_dump_path"] == str(dump / f"t.{target}.dot")
    assert request.models == [(dump / "t.dfg").read_bytes()]
    assert "t.lir" not in names(dump)
    assert (dump / f"t.{target}.dot").exists()


def test_dfg_and_edf_give_the_edf_then_the_dfg(tmp_path, standin_bridge):
    dump = tmp_path / "d"
    edf, dfg = compile_relu(target_ir="dfg+edf", dump_path=str(dump), dump_tag="t")
    assert (kind_of(edf), kind_of(dfg)) == ("Edf", "Dfg") and tag_of(edf) == tag_of(dfg) == "t"
    assert dfg.serialize() == (dump / "t.dfg").read_bytes()
    first, second = standin_bridge.compiles()
    assert first.options["graph_dump_path"] == second.options["graph_dump_path"] == str(dump / "t.edf.dot")
    assert {"t.dfg.dot", "t.edf.dot", "t.lir"} <= set(names(dump))


def test_without_dumps_the_request_has_no_dump_fields(standin_bridge):
    g = compile_relu(target_ir="edf", verbose=False)
    assert g.is_edf() and tag_of(g) is None
    (request,) = standin_bridge.compiles()
    assert "graph_dump_path" not in request.options
    assert "log_path" not in request.fields and "temp_dir" not in request.fields
    assert request.fields.get("verbose", 0) == 0
    assert request.env["DUMP_PE_PROGRAM"] is None and request.env["SKIP_ATEN_KERNELIZATION"] == "false"
    assert list(standin_bridge.scratch.iterdir()) == []


def test_an_empty_directory_is_the_current_one(tmp_path, standin_bridge, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    edf, dfg = compile_relu(target_ir="dfg+edf", dump_path="", dump_tag="t", cache_dir="")
    dumps = ["t.dfg", "t.dfg.dot", "t.edf.dot", "t.lir", "t.log", "t.out.txt"]
    assert names(work) == sorted(dumps + [f"{KEY}.dfg", f"{KEY}.edf"])
    assert (work / f"{KEY}.edf").read_bytes() == edf.serialize()
    # The lookup looks there too: a hit starts no bridge.
    runs = len(standin_bridge.runs())
    assert compile_relu(target_ir="dfg+edf", cache_dir="")[1].serialize() == dfg.serialize()
    assert len(standin_bridge.runs()) == runs
    dfg_file = tmp_path / "m.dfg"
    dfg_file.write_bytes(dfg.serialize())
    for name in dumps:
        (work / name).unlink()
    native_compiler.compile_from_path(str(dfg_file), dump_path="", dump_tag="t")
    assert names(work) == sorted(["t.edf.dot", "t.lir", "t.log", "t.out.txt", f"{KEY}.dfg", f"{KEY}.edf"])


# --- the compile cache -------------------------------------------------------


def test_a_miss_writes_the_file_and_a_hit_starts_no_bridge(tmp_path, standin_bridge, umask_022):
    cache = tmp_path / "made" / "cache"
    missed = compile_relu(cache_dir=str(cache), dump_tag="first")
    assert names(cache) == [f"{KEY}.edf"]
    entry = cache / f"{KEY}.edf"
    assert stat.S_IMODE(entry.stat().st_mode) == 0o644
    assert entry.read_bytes() == missed.serialize()
    runs = len(standin_bridge.runs())
    hit = compile_relu(cache_dir=str(cache), dump_tag="second", enable_cache=False)
    assert len(standin_bridge.runs()) == runs
    assert hit.serialize() == missed.serialize() and tag_of(hit) == "second"


def test_files_of_any_cache_id_are_found_and_other_names_are_not(tmp_path, standin_bridge):
    cache = tmp_path / "c"
    compile_relu(cache_dir=str(cache), cache_id="x")
    assert names(cache) == [f"x-{KEY}.edf"]
    runs = len(standin_bridge.runs())
    compile_relu(cache_dir=str(cache), cache_id="y")
    compile_relu(cache_dir=str(cache))
    assert len(standin_bridge.runs()) == runs
    # Another key that ends in this one, and a directory of the entry's name, are not entries.
    (cache / f"x-{KEY}.edf").rename(cache / f"X{KEY}.edf")
    (cache / "sub").mkdir()
    os.rename(cache / "sub", cache / f"y-{KEY}.edf")
    compile_relu(cache_dir=str(cache), cache_id="z")
    assert len(standin_bridge.runs()) > runs
    assert names(cache) == sorted([f"X{KEY}.edf", f"y-{KEY}.edf", f"z-{KEY}.edf"])


def test_the_first_entry_in_listing_order_is_taken_among_many(tmp_path, standin_bridge):
    # Entries of several ids deep in a listing of hundreds: whichever the listing gives first decides,
    # the one holding garbage as well as the one holding the result.
    cache = tmp_path / "c"
    good = compile_relu(cache_dir=str(cache)).serialize()
    (cache / f"{KEY}.edf").unlink()
    for i in range(600):
        (cache / f"{i:040x}.edf").write_bytes(b"")
    for j in range(40):
        (cache / f"id{j}-{KEY}.edf").write_bytes(b"")
    # Only the entries the listing gives after its first 300 stay, so the first of them is far in.
    listing = os.listdir(cache)
    for name in listing[:300]:
        if name.endswith(f"-{KEY}.edf"):
            (cache / name).unlink()
    entries = [name for name in os.listdir(cache) if name.endswith(f"-{KEY}.edf")]
    assert len(entries) >= 2 and os.listdir(cache).index(entries[0]) >= 200
    runs = len(standin_bridge.runs())
    for first, rest in [(b"garbage", good), (good, b"garbage")]:
        (cache / entries[0]).write_bytes(first)
        for name in entries[1:]:
            (cache / name).write_bytes(rest)
        if first == good:
            assert compile_relu(cache_dir=str(cache)).serialize() == good
        else:
            with pytest.raises(RuntimeError, match="^fail to deserialize: "):
                compile_relu(cache_dir=str(cache))
    assert len(standin_bridge.runs()) == runs


def test_links_are_followed(tmp_path, standin_bridge):
    cache = tmp_path / "c"
    good = compile_relu(cache_dir=str(cache)).serialize()
    (cache / f"{KEY}.edf").rename(tmp_path / "result")
    (tmp_path / "sub").mkdir()
    os.symlink(tmp_path / "missing", cache / f"a-{KEY}.edf")
    os.symlink(tmp_path / "sub", cache / f"b-{KEY}.edf")
    runs = len(standin_bridge.runs())
    compile_relu(cache_dir=str(cache), cache_id="c")
    assert len(standin_bridge.runs()) > runs
    (cache / f"c-{KEY}.edf").unlink()
    os.symlink(tmp_path / "result", cache / f"d-{KEY}.edf")
    runs = len(standin_bridge.runs())
    assert compile_relu(cache_dir=str(cache)).serialize() == good
    assert len(standin_bridge.runs()) == runs


def test_a_settled_directory_is_listed_once_until_it_changes(tmp_path, standin_bridge):
    # A lookup keeps the listing of a directory unchanged for a moment before it, and later lookups
    # search that listing while the directory stays unchanged; the files themselves are read afresh.
    cache = tmp_path / "c"
    good = compile_relu(cache_dir=str(cache)).serialize()
    for i in range(300):
        (cache / f"{i:040x}.edf").write_bytes(b"")

    def listed(calls, touch=False):
        before = ct.directory_listings_read()
        for i in range(calls):
            if touch:  # a change just before each lookup, however slow the machine
                (cache / f"touched-{i}").write_bytes(b"")
            compile_relu(cache_dir=str(cache))
        return ct.directory_listings_read() - before

    assert listed(2, touch=True) == 2  # changed just now: listed each time
    time.sleep(0.3)
    assert listed(3) == 1
    runs = len(standin_bridge.runs())
    # Written in place: the directory is unchanged, the file is read again.
    (cache / f"{KEY}.edf").write_bytes(b"garbage")
    with pytest.raises(RuntimeError, match="^fail to deserialize: "):
        compile_relu(cache_dir=str(cache))
    # Moved away and linked back from outside: a change seen at once, however soon it follows.
    (cache / f"{KEY}.edf").rename(tmp_path / "result")
    os.symlink(tmp_path / "result", cache / f"d-{KEY}.edf")
    (tmp_path / "result").write_bytes(good)
    assert compile_relu(cache_dir=str(cache)).serialize() == good
    time.sleep(0.3)
    assert listed(2) == 1
    assert len(standin_bridge.runs()) == runs
    # The link's target replaced by a directory leaves the cache directory as it was: the link is
    # followed again and no longer taken.
    (tmp_path / "result").unlink()
    (tmp_path / "result").mkdir()
    assert listed(1) == 0
    assert len(standin_bridge.runs()) > runs
    # Another directory under the same name is listed anew.
    os.rename(cache, tmp_path / "old")
    cache.mkdir()
    (cache / f"{KEY}.edf").write_bytes(good)
    time.sleep(0.3)
    runs = len(standin_bridge.runs())
    assert listed(2) == 1
    assert len(standin_bridge.runs()) == runs


def test_a_damaged_file_fails_every_lookup(tmp_path, standin_bridge):
    cache = tmp_path / "c"
    cache.mkdir()
    (cache / f"{KEY}.edf").write_bytes(b"garbage")
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            compile_relu(cache_dir=str(cache))
        assert str(info.value).startswith("fail to deserialize: ")
    assert standin_bridge.runs() == []


def test_a_directory_in_the_way_fails_the_write_and_leaves_no_temporary(tmp_path, standin_bridge):
    cache = tmp_path / "c"
    (cache / f"{KEY}.edf").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        compile_relu(cache_dir=str(cache))
    assert names(cache) == [f"{KEY}.edf"]
    assert standin_bridge.compiles()


def test_a_cache_dir_naming_a_file(tmp_path, standin_bridge):
    path = tmp_path / "file"
    path.write_text("")
    with pytest.raises(FileExistsError):
        compile_relu(cache_dir=str(path))
    assert standin_bridge.compiles()


def test_dfg_and_edf_keeps_both_halves(tmp_path, standin_bridge):
    cache = tmp_path / "c"
    edf, dfg = compile_relu(target_ir="dfg+edf", cache_dir=str(cache))
    assert names(cache) == [f"{KEY}.dfg", f"{KEY}.edf"]
    assert (cache / f"{KEY}.dfg").read_bytes() == dfg.serialize()
    runs = len(standin_bridge.runs())
    edf2, dfg2 = compile_relu(target_ir="dfg+edf", cache_dir=str(cache))
    assert len(standin_bridge.runs()) == runs
    assert (edf2.serialize(), dfg2.serialize()) == (edf.serialize(), dfg.serialize())
    (cache / f"{KEY}.edf").unlink()
    with pytest.raises(PANIC) as info:
        compile_relu(target_ir="dfg+edf", cache_dir=str(cache))
    assert str(info.value) == LONE_HALF


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


KILLED_WRITES = """
import os, random, signal, sys, time
import _npu_compile_testing as ct
path, kills = sys.argv[1], int(sys.argv[2])
ir = ct.ir_bytes("dfg", data_bytes=1 << 16)
for _ in range(kills):
    pid = os.fork()
    if pid == 0:
        while True:
            ct.write_cache([path], ir)
    time.sleep(random.uniform(0, 0.006))
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
"""


def test_writes_killed_midway_leave_nothing_once_the_next_write_has_run(tmp_path, standin_bridge, monkeypatch):
    cache = tmp_path / "c"
    cache.mkdir()
    subprocess.run(
        [sys.executable, "-c", KILLED_WRITES, str(cache / f"{KEY}.dfg"), "300"], env=child_env(), check=True, timeout=300
    )
    monkeypatch.setattr(standin_hash, "fixed_key", "next")
    compile_relu(cache_dir=str(cache))
    assert set(names(cache)) <= {f"{KEY}.dfg", "next.edf"} and "next.edf" in names(cache)


def test_a_write_removes_the_temporaries_no_writer_holds_and_nothing_else(tmp_path, standin_bridge):
    cache = tmp_path / "c"
    cache.mkdir()
    outside = tmp_path / "outside"
    outside.write_bytes(b"")
    abandoned = [f".{KEY}.edf.tmpAbc123", ".x-K.dfg.tmp000000", ".K.lir.tmpzzzzzz", f".{KEY}.edf.tmp{KEY}"]
    kept = [
        f"{KEY}.edf.tmpAbc123",  # no leading dot
        f".{KEY}.edf.tmpAbc12",  # five random characters
        f".{KEY}.edf.tmpAbc12-",
        f".{KEY}.txt.tmpAbc123",  # not a cache kind
        ".edf.tmpAbc123",  # no name before the kind
        f".{KEY}.edf.tmp.Abc123",
        f".{KEY}.edftmpAbc123",
    ]
    for name in abandoned + kept:
        (cache / name).write_bytes(b"x")
    (cache / ".K.edf.tmpdirect").mkdir()
    (cache / ".K.edf.tmplinked").symlink_to(outside)
    held = cache / ".K.edf.tmpheld00"
    held.write_bytes(b"x")
    with open(held, "rb") as writer:
        fcntl.flock(writer, fcntl.LOCK_EX)
        compile_relu(cache_dir=str(cache))
    assert names(cache) == sorted(kept + [f"{KEY}.edf", ".K.edf.tmpdirect", ".K.edf.tmplinked", held.name])
    assert outside.exists()


PAIR_WRITER = """
import os, sys
import _npu_compile_testing as ct
root, rounds, key = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ir = ct.ir_bytes("edf")
for r in range(rounds):
    directory = os.path.join(root, str(r))
    os.makedirs(directory, exist_ok=True)
    ct.write_cache([f"{directory}/{key}.edf", f"{directory}/{key}.dfg"], ir)
"""

PAIR_READER = """
import os, sys
import _npu_compile_testing as ct
root, rounds, key = sys.argv[1], int(sys.argv[2]), sys.argv[3]
halves = 0
for r in range(rounds):
    directory = os.path.join(root, str(r))
    while True:
        found = ct.read_cache(directory, key, ["edf", "dfg"])
        if all(found):
            break
        halves += any(found)
print(halves)
"""


def test_a_pair_being_written_is_seen_whole_or_not_at_all(tmp_path):
    # Eight writers write the pair into a fresh directory each round, two readers look it up
    # until they find it: none of them ever finds one file of the pair without the other.
    rounds = "30"
    args = [str(tmp_path), rounds, KEY]
    readers = [
        subprocess.Popen([sys.executable, "-c", PAIR_READER, *args], env=child_env(), stdout=subprocess.PIPE, text=True)
        for _ in range(2)
    ]
    writers = [subprocess.Popen([sys.executable, "-c", PAIR_WRITER, *args], env=child_env()) for _ in range(8)]
    try:
        assert [writer.wait(timeout=300) for writer in writers] == [0] * 8
        assert [reader.communicate(timeout=300)[0] for reader in readers] == ["0\n", "0\n"]
    finally:
        for process in readers + writers:
            process.kill()


@pytest.mark.parametrize(
    "kwargs, key, message",
    [
        ({"cache_id": "a/b"}, KEY, "invalid cache_id: a/b"),
        ({}, "../x", "invalid cache key: ../x"),
        ({"cache_id": "a\0b"}, KEY, "embedded null byte"),
        ({}, "a\0b", "embedded null byte"),
    ],
)
def test_names_leaving_the_cache_directory_are_refused(kwargs, key, message, tmp_path, standin_bridge, monkeypatch):
    monkeypatch.setattr(standin_hash, "fixed_key", key)
    cache = tmp_path / "c"
    with pytest.raises(ValueError) as info:
        compile_relu(cache_dir=str(cache), **kwargs)
    assert str(info.value) == message
    assert not cache.exists()
    assert standin_bridge.runs() == []


def test_a_nul_in_the_cache_dir(standin_bridge):
    with pytest.raises(ValueError) as info:
        compile_relu(cache_dir="c\0d")
    assert str(info.value) == "embedded null byte"


@pytest.mark.parametrize("switch, dumped", [("1", True), ("0", False), (None, False)])
def test_the_cache_test_switch_imports_again_on_a_hit(switch, dumped, tmp_path, standin_bridge, monkeypatch):
    cache = tmp_path / "c"
    compile_relu(target_ir="dfg", cache_dir=str(cache))
    if switch is not None:
        monkeypatch.setenv("DUMP_DFG_FOR_CACHE_TEST", switch)
    dump = tmp_path / "d"
    hit = compile_relu(target_ir="dfg", cache_dir=str(cache), dump_path=str(dump), dump_tag="t")
    assert (dump / "t.dfg").exists() == dumped
    if dumped:
        assert (dump / "t.dfg").read_bytes() == hit.serialize()
    assert "t.dfg.dot" not in names(dump)


def test_fx_never_touches_the_cache(tmp_path):
    cache = tmp_path / "c"
    assert isinstance(compile_relu(target_ir="fx", cache_dir=str(cache)), torch.fx.GraphModule)
    assert not cache.exists()


def test_a_failed_write_of_dfg_and_edf_leaves_neither_file(tmp_path, standin_bridge, monkeypatch):
    # A file size limit between the EDF's bytes and the DFG's (which carries the weights) fails the
    # second temporary: nothing is renamed and no temporary stays.
    cache = tmp_path / "c"
    code = f"""
import resource, signal, os, sys, torch
import native_compiler
from norvane_llm.parallelize import hash as h
h.mode, h.fixed_key = "fixed", {KEY!r}
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
model = torch.nn.Linear(64, 64)
resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
try:
    native_compiler.compile(model, [torch.randn(2, 64)], target_ir="dfg+edf", cache_dir={str(cache)!r})
except OSError as error:
    print(type(error).__name__, error.errno == __import__("errno").EFBIG)
print(sorted(os.listdir({str(cache)!r})))
"""
    monkeypatch.delenv("NORVANE_STANDIN_BRIDGE_LOG")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert result.stdout == "OSError True\n[]\n", result.stderr
