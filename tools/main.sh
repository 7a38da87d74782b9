#!/usr/bin/env bash
# Set-up, build and installation of the package (pip install .), then the
# full version text printed by the installed module, from outside the tree.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"

source "$root/tools/common.sh"
"$python" -m pip install --no-build-isolation --root-user-action=ignore "$root"

outside="$(mktemp -d)"
trap 'rmdir "$outside"' EXIT
cd "$outside"
"$python" -c "import native_compiler, torch_gm_rs; print(native_compiler.full_version())"
