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
