#!/usr/bin/env bash
# Set-up of a Debian machine for building and testing: installs whichever of
# the Debian and pip packages below is missing, and nothing when all are
# there, so running it again costs a second.
set -euo pipefail

PYTHON="${PYTHON:-python3}"

APT_PACKAGES=(
  g++ cmake ninja-build ccache
  libfmt-dev libyaml-cpp-dev libtsl-ordered-map-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libprotobuf-dev protobuf-compiler libsimdjson-dev pybind11-dev
  graphviz
)

missing=()
for package in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} > 0)); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Python packages: torch exactly at 2.13.0 (the CPU build on the machine's
# disk; an unpinned torch would pull a CUDA build), pybind11 3.1 or newer (the
# one the build uses), transformers at the version the real-model tests were
# written against (it leaves torch as it is; torchvision is left out: PyPI's
# builds do not load beside this torch), the others at any version (xxhash:
# the stand-in cache key's digest).
mapfile -t requirements < <("$PYTHON" - <<'PY'
from importlib import metadata


def version(name):
    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return None


def at_least(text, wanted):
    parts = []
    for piece in text.split("+")[0].split(".")[: len(wanted)]:
        digits = "".join(c for c in piece if c.isdigit())
        parts.append(int(digits or 0))
    return tuple(parts) >= wanted


checks = [
    ("torch==2.13.0", "torch", lambda v: v.split("+")[0] == "2.13.0"),
    ("PyYAML", "PyYAML", None),
    ("numpy", "numpy", None),
    ("sympy", "sympy", None),
    ("xxhash", "xxhash", None),
    ("pytest", "pytest", None),
    ("scikit-build-core>=0.10", "scikit-build-core", lambda v: at_least(v, (0, 10))),
    ("pybind11>=3.1", "pybind11", lambda v: at_least(v, (3, 1))),
    ("transformers==5.18.0", "transformers", lambda v: v == "5.18.0"),
]
for requirement, name, ok in checks:
    found = version(name)
    if found is None or (ok is not None and not ok(found)):
        print(requirement)
PY
)
if ((${#requirements[@]} > 0)); then
  echo "setup: installing Python packages: ${requirements[*]}"
  "$PYTHON" -m pip install --root-user-action=ignore "${requirements[@]}"
fi
echo "setup: everything is installed"
