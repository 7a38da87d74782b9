# Settings shared by tools/test.sh and tools/main.sh; sourced with $root set
# to the repository root.

# The interpreter the modules are built for and tested with.
python="$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)')"

# ccache: paths under the repository root are hashed relative to it, so a
# clone in another folder reuses the cache (cmake/NpuToolchain.cmake maps the
# relative paths ccache then hands the compiler to repository-relative source
# locations). ccache leaves the prefix maps out of its hash, so the namespace
# keeps these objects apart from any built under other path mappings.
export CCACHE_BASEDIR="$root"
export CCACHE_NAMESPACE="npu-repo-relative"

# Both builds of CI (tools/test.sh, then pip install . in tools/main.sh) name
# the same compiler, so the second finds every object of the first in the
# cache: pip would otherwise pick the interpreter's g++ and CMake c++, and
# ccache keeps the two apart. Precompiled headers are cached too (the
# sloppiness ccache needs for them).
export CXX="${CXX:-g++}"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
