"""The main road: the road's models compiled by the installed front end with
the stand-ins (the maker's packages on the Python path, the stand-in bridge
on PATH). One line per model and check; the exit status is 1 when any check
fails.

    python3 tools/road/main_road.py [--only cnn]
"""

import argparse
import sys
import tempfile
import traceback

import torch

import native_compiler
from models import ROAD_MODELS, road_model


def compile_model(model, x, **kwargs):
    return native_compiler.compile(model, [x], **kwargs)


def check_fx(model, x, _scratch):
    gm = compile_model(model, x, target_ir="fx")
    if not isinstance(gm, torch.fx.GraphModule):
        raise AssertionError(f"not a GraphModule: {type(gm).__name__}")
    torch.testing.assert_close(gm(x), model(x))
    return f"GraphModule of {len(gm.graph.nodes)} nodes"


CHECKS = [
    ("fx", check_fx),
]


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", action="append", help="a model name; all when not given")
    args = parser.parse_args(argv)
    failures = 0
    for name, _, _ in ROAD_MODELS:
        if args.only and name not in args.only:
            continue
        model, x = road_model(name)
        with tempfile.TemporaryDirectory(prefix="road-") as scratch:
            for check_name, check in CHECKS:
                try:
                    detail = check(model, x, scratch)
                    print(f"{name} {check_name}: ok, {detail}", flush=True)
                except (KeyboardInterrupt, SystemExit):
                    raise
                except BaseException as error:  # an abort (PanicException) is a mismatch too
                    failures += 1
                    print(f"{name} {check_name}: MISMATCH, {type(error).__name__}: {error}", flush=True)
                    traceback.print_exc(file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
