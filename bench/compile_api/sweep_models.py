"""Sweep of transformers, torchvision and timm models through the
preparation and the compile road: each model with random weights (nothing is
downloaded), in eval mode, on a small input, traced once with the stand-in of
the maker's package and compiled to "dfg" and to "edf" with the stand-in
bridge.

One line per model: the trace's and each compile's wall time in seconds and
"ok", or the failing phase and the first line of its error. A model that does
not trace is reported as such (its compiles are not tried). The summary
counts the models that compile to both targets.

The transformers models (small configs, transformers_models.py) run beside
the torch this project pins:

    PYTHONPATH=build/dev/python:tools/standins/python taskset -c 8 \\
        python3 bench/compile_api/sweep_models.py --only transformers

torchvision and timm need a torch that loads them (PyPI's torchvision does
not load beside the torch this project pins, so they run in a venv of their
own); a package missing skips its models with a message:

    PYTHONPATH=build/dev/python:tools/standins/python taskset -c 8 \\
        /work/venv-tv/bin/python bench/compile_api/sweep_models.py

Run by hand against a build with the Python modules (tools/test.sh builds
one in build/dev). Options: --only NAME (repeatable; a model's name, a
pattern of qualified names with "*", or "transformers", "torchvision" or
"timm"), --size N (the image side of the
torchvision and timm models that take any size; 64 unless given; ViT-style
models keep the size they are built for), --list (the names only), --isolate
(each model in a child interpreter, so that a crash loses one line only;
with --chunk N, N models to a child, a crash losing the model it ran),
--json FILE (the results as JSON), --wide (the wide sets of wide_models.py
beside the tables: every transformers model type the tables lack, the text
models called as users call them, every torchvision model, a sample of timm's
families; a model that does not run on the inputs made for it is "not built"
and counted apart).
"""

import argparse
import fnmatch
import json
import os
import subprocess
import sys
import time

import torch

import native_compiler
import norvane_torch_ext

BRIDGE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(native_compiler.__file__))),
                          "standins", "bridge")


class Input:
    """The shape of a model's inputs (`count` of them); `side` is the image side that --size
    may change (None where the model fixes its input size)."""

    def __init__(self, shape, side=None, count=1):
        self.shape, self.side, self.count = shape, side, count

    def tensors(self, side=None):
        shape = self.shape if side is None or self.side is None else (*self.shape[:-2], side, side)
        return tuple(torch.randn(*shape) for _ in range(self.count))


def image(size):
    return Input((1, 3, size, size), side=size)


def fixed(size):
    return Input((1, 3, size, size))


def video(frames, size):
    return Input((1, 3, frames, size, size))


# name, maker arguments, input
TORCHVISION = [
    ("resnet18", {}, image(64)), ("resnet50", {}, image(64)), ("resnext50_32x4d", {}, image(64)),
    ("wide_resnet50_2", {}, image(64)), ("mobilenet_v2", {}, image(64)), ("mobilenet_v3_small", {}, image(64)),
    ("mobilenet_v3_large", {}, image(64)), ("efficientnet_b0", {}, image(64)), ("efficientnet_v2_s", {}, image(64)),
    ("regnet_x_400mf", {}, image(64)), ("regnet_y_400mf", {}, image(64)), ("densenet121", {}, image(64)),
    ("squeezenet1_0", {}, image(64)), ("squeezenet1_1", {}, image(64)), ("shufflenet_v2_x1_0", {}, image(64)),
    ("mnasnet0_5", {}, image(64)), ("googlenet", {"aux_logits": False, "init_weights": False}, image(64)),
    ("inception_v3", {"aux_logits": False, "init_weights": False}, image(96)), ("vgg11", {}, image(64)),
    ("alexnet", {}, image(64)), ("convnext_tiny", {}, image(64)), ("vit_b_16", {}, fixed(224)),
    ("swin_t", {}, image(64)), ("swin_v2_t", {}, image(64)), ("maxvit_t", {}, fixed(224)),
    ("segmentation.fcn_resnet50", {"weights_backbone": None, "aux_loss": False}, image(64)),
    ("segmentation.deeplabv3_mobilenet_v3_large", {"weights_backbone": None}, image(64)),
    ("segmentation.lraspp_mobilenet_v3_large", {"weights_backbone": None}, image(64)),
    ("video.r3d_18", {}, video(4, 32)), ("video.mc3_18", {}, video(4, 32)), ("video.r2plus1d_18", {}, video(4, 32)),
    ("video.s3d", {}, video(16, 224)), ("video.swin3d_t", {}, video(4, 64)),
    ("optical_flow.raft_small", {}, Input((1, 3, 128, 128), count=2)),
    ("detection.fasterrcnn_mobilenet_v3_large_320_fpn", {"weights_backbone": None}, image(64)),
    ("detection.ssdlite320_mobilenet_v3_large", {"weights_backbone": None}, image(64)),
]

# name, input (timm's smallest member of each family that builds cheaply)
TIMM = [
    ("resnet18", image(64)), ("resnet50d", image(64)), ("efficientnet_b0", image(64)),
    ("mobilenetv3_small_100", image(64)), ("mobilenetv3_large_100", image(64)), ("regnetx_002", image(64)),
    ("regnety_002", image(64)), ("vit_tiny_patch16_224", fixed(224)), ("deit_tiny_patch16_224", fixed(224)),
    ("convnext_atto", image(64)), ("levit_128s", fixed(224)), ("mixer_s16_224", fixed(224)),
    ("poolformer_s12", image(64)), ("coatnet_nano_rw_224", fixed(224)), ("maxvit_nano_rw_256", fixed(256)),
    ("ghostnet_100", image(64)), ("rexnet_100", image(64)), ("dla34", image(64)),
    ("hrnet_w18_small", image(64)), ("cspresnet50", image(64)), ("cspdarknet53", image(64)),
    ("mobilevit_xxs", image(64)), ("efficientformer_l1", fixed(224)), ("repvgg_a0", image(64)),
    ("densenet121", image(64)), ("inception_v3", image(96)), ("xception41", image(96)),
    ("res2net50_26w_4s", image(64)), ("resnest14d", image(64)), ("selecsls42b", image(64)),
    ("tinynet_e", image(64)), ("lcnet_050", image(64)), ("mnasnet_small", image(64)),
    ("fbnetc_100", image(64)), ("hardcorenas_a", image(64)), ("tf_efficientnetv2_b0", image(64)),
    ("convmixer_768_32", image(64)), ("pit_ti_224", fixed(224)), ("cait_xxs24_224", fixed(224)),
    ("crossvit_tiny_240", fixed(240)), ("swin_tiny_patch4_window7_224", fixed(224)),
    ("beit_base_patch16_224", fixed(224)), ("edgenext_xx_small", image(64)), ("fastvit_t8", image(64)),
    ("efficientvit_b0", image(64)), ("mobileone_s0", image(64)), ("vovnet39a", image(64)),
    ("dpn68", image(64)), ("nf_resnet26", image(64)), ("gernet_s", image(64)),
    ("efficientnet_lite0", image(64)), ("mobilenetv4_conv_small", image(64)),
    ("mobilenetv4_hybrid_medium", image(64)), ("vit_small_patch16_224", fixed(224)),
    ("eva02_tiny_patch14_224", fixed(224)), ("gcvit_xxtiny", fixed(224)), ("twins_svt_small", fixed(224)),
    ("visformer_tiny", fixed(224)), ("tnt_s_patch16_224", fixed(224)), ("sequencer2d_s", fixed(224)),
    ("coat_lite_tiny", fixed(224)), ("volo_d1_224", fixed(224)), ("xcit_nano_12_p16_224", fixed(224)),
    ("convit_tiny", fixed(224)), ("halonet26t", fixed(256)), ("botnet26t_256", fixed(256)),
    ("lambda_resnet26t", fixed(256)), ("skresnet18", image(64)), ("seresnet18", image(64)),
    ("regnetz_b16", image(64)), ("resnetv2_50x1_bit", image(64)), ("hgnet_tiny", image(64)),
    ("inception_next_tiny", image(64)), ("starnet_s1", image(64)), ("repghostnet_050", image(64)),
    ("ghostnetv2_100", image(64)), ("davit_tiny", image(64)), ("focalnet_tiny_srf", image(64)),
    ("pvt_v2_b0", image(64)), ("mvitv2_tiny", fixed(224)), ("nest_tiny", fixed(224)),
    ("gmlp_ti16_224", fixed(224)), ("resmlp_12_224", fixed(224)), ("vgg11", image(64)),
    ("ese_vovnet19b_dw", image(64)), ("efficientvit_m0", fixed(224)), ("tiny_vit_5m_224", fixed(224)),
    ("hiera_tiny_224", fixed(224)), ("mambaout_femto", image(64)), ("rdnet_tiny", image(64)),
    ("nextvit_small", image(64)), ("tresnet_m", image(64)),
]


def load(source):
    try:
        return __import__(source)
    except Exception as error:  # torchvision raises RuntimeError beside a torch it was not built for
        print(f"{source}: skipped, it does not load ({type(error).__name__}: {str(error).splitlines()[0]})")
        return None


def transformers_models():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import transformers_models as table

    return table.MODELS


# A maker takes the image side (None: the model's own) and gives the model,
# its positional inputs and its keyword arguments.


def transformers_maker(make):
    return lambda side: make()


def torchvision_maker(name, kwargs, spec):
    def make(side):
        import torchvision.models as models

        module = models
        *groups, last = name.split(".")
        for group in groups:
            module = getattr(module, group)
        return getattr(module, last)(weights=None, **kwargs), spec.tensors(side), {}

    return make


def timm_maker(name, spec):
    def make(side):
        import timm

        return timm.create_model(name, pretrained=False), spec.tensors(side), {}

    return make


def wide_sets():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import wide_models

    return wide_models


def subjects(only, wide=False):
    """(qualified name, maker) of every model of the packages that load."""
    out = []
    patterns = [o for o in only if "*" in o]
    wanted = lambda source, name: (not only or source in only or f"{source}.{name}" in only or name in only
                                   or any(fnmatch.fnmatchcase(f"{source}.{name}", p) for p in patterns))
    asked = lambda source: not only or source in only or any(o.startswith((f"{source}.", "*")) for o in only)
    if asked("transformers") and load("transformers"):
        out += [(f"transformers.{n}", transformers_maker(m)) for n, m in transformers_models().items()
                if wanted("transformers", n)]
    if asked("torchvision") and load("torchvision"):
        out += [(f"torchvision.{n}", torchvision_maker(n, k, x)) for n, k, x in TORCHVISION if wanted("torchvision", n)]
    if asked("timm") and load("timm"):
        out += [(f"timm.{n}", timm_maker(n, x)) for n, x in TIMM if wanted("timm", n)]
    if wide:
        out += wide_subjects(only, wanted, asked)
    return out


def wide_subjects(only, wanted, asked):
    wide = wide_sets()
    out = []
    if asked("transformers") and load("transformers"):
        table = transformers_models()
        extra = {**wide.transformers_wide(table), **wide.transformers_calls(table)}
        out += [(f"transformers.{n}", wide_maker(m)) for n, m in extra.items() if wanted("transformers", n)]
    if asked("torchvision") and load("torchvision"):
        out += [(f"torchvision.{n}", wide_maker(m)) for n, m in wide.torchvision_wide({n for n, _, _ in TORCHVISION}).items()
                if wanted("torchvision", n)]
    if asked("timm") and load("timm"):
        out += [(f"timm.{n}", wide_maker(m)) for n, m in wide.timm_wide({n for n, _ in TIMM}).items()
                if wanted("timm", n)]
    return out


class WideMaker:
    """A maker of the wide sets; `built` answers whether its model runs on its inputs (the reason if not)
    without tracing it, so that --isolate starts no child for a model that is not built."""

    def __init__(self, make):
        self.make = make

    def __call__(self, side):
        return self.make()

    def built(self):
        try:
            self.make()
        except Exception as error:
            if type(error).__name__ != "NotBuilt":
                raise
            return str(error)
        return None


def wide_maker(make):
    return WideMaker(make)


def first_line(error):
    text = str(error).strip().splitlines()
    return f"{type(error).__name__}: {text[0] if text else ''}"


def run(name, make, side=None):
    """The model's record: phase times in seconds, and its failure if any."""
    record = {"model": name}
    torch.manual_seed(0)
    try:
        model, inputs, kwargs = make(side)
    except Exception as error:
        if type(error).__name__ != "NotBuilt":
            raise
        record["failure"] = ("build", str(error))
        return record
    try:
        first = inputs[0][0] if isinstance(inputs[0], list) else inputs[0]
        record["input"] = list(first.shape)
        model = model.eval()
        start = time.perf_counter()
        gm = norvane_torch_ext.trace_module(model, list(inputs), kwargs)
        record["trace"] = time.perf_counter() - start
        record["nodes"] = len(gm.graph.nodes)
    except BaseException as error:
        if isinstance(error, KeyboardInterrupt):
            raise
        record["failure"] = ("trace", first_line(error))
        return record
    for target in ("dfg", "edf"):
        start = time.perf_counter()
        try:
            native_compiler.compile(gm, list(inputs), target_ir=target, skip_trace=True, skip_preprocess=True)
        except BaseException as error:  # PanicException derives from BaseException
            if isinstance(error, KeyboardInterrupt):
                raise
            record[target] = first_line(error)
        else:
            record[target] = "ok"
        record[f"{target}_seconds"] = time.perf_counter() - start
    return record


def line(record):
    shape = "x".join(map(str, record.get("input", [])))
    name = f"{record['model']} ({shape})" if shape else record["model"]
    if "failure" in record:
        phase, text = record["failure"]
        return f"{name:<60} {phase} fails: {text}"
    times = f"trace {record['trace']:7.2f}s dfg {record['dfg_seconds']:7.2f}s edf {record['edf_seconds']:7.2f}s"
    results = "ok" if record["dfg"] == record["edf"] == "ok" else f"dfg: {record['dfg']} | edf: {record['edf']}"
    return f"{name:<60} {record['nodes']:>6} nodes  {times}  {results}"


def in_children(names, side, wide, chunk):
    """The records of the models, in order, run by child interpreters of this script, `chunk` models to
    a child; a child that dies loses the model it was running, and the next child starts after it."""
    pending = list(names)
    while pending:
        batch, pending = pending[:chunk], pending[chunk:]
        command = [sys.executable, os.path.abspath(__file__), "--record"] + (["--wide"] if wide else [])
        for name in batch:
            command += ["--only", name]
        if side is not None:
            command += ["--size", str(side)]
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        done = set()
        for text in child.stdout:
            if text.startswith("{"):
                record = json.loads(text)
                done.add(record["model"])
                yield record
        tail = (child.stderr.read().strip().splitlines() or [""])[-1]
        child.wait()
        left = [name for name in batch if name not in done]
        if left:
            yield {"model": left[0], "failure": ("child", f"exit status {child.returncode}: {tail}")}
            pending = left[1:] + pending


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--isolate", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--wide", action="store_true")
    parser.add_argument("--chunk", type=int, default=1, help="models per child interpreter with --isolate")
    parser.add_argument("--size", type=int, help="image side of the models that take any (default 64)")
    parser.add_argument("--record", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    os.environ["PATH"] = os.pathsep.join([BRIDGE_DIR, os.environ.get("PATH", "")])
    chosen = subjects(set(options.only), options.wide)
    if options.list:
        print("\n".join(name for name, _ in chosen))
        return
    if options.record:
        for name, make in chosen:
            print(json.dumps(run(name, make, options.size)), flush=True)
        return
    if not chosen:
        print("no model to sweep")
        return
    print(f"torch {torch.__version__}; bridge from {BRIDGE_DIR}")
    records = []
    if options.isolate:
        # A wide model that is not built starts no child when each model has one.
        unbuilt = {}
        if options.chunk == 1:
            unbuilt = {name: make.built() for name, make in chosen if isinstance(make, WideMaker)}
        kept = [name for name, _ in chosen if unbuilt.get(name) is None]
        results = in_children(kept, options.size, options.wide, options.chunk)
        stream = ({"model": name, "failure": ("build", unbuilt[name])} if unbuilt.get(name) is not None
                  else next(results) for name, _ in chosen)
    else:
        stream = (run(name, make, options.size) for name, make in chosen)
    for record in stream:
        records.append(record)
        print(line(record), flush=True)
    passed = sum(1 for r in records if r.get("dfg") == "ok" and r.get("edf") == "ok")
    tried = [r for r in records if r.get("failure", ("",))[0] != "build"]
    traced = sum(1 for r in tried if "failure" not in r)
    print(f"{passed} of {len(tried)} models compile to dfg and edf ({traced} trace; "
          f"{len(records) - len(tried)} not built)")
    if options.json:
        with open(options.json, "w") as out:
            json.dump(records, out, indent=1)


if __name__ == "__main__":
    main()
