// The test module of the compile roads: IR bytes of every variant and the
// compiled-IR capsule extraction, whose errors `compile` hides.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cache.hpp"
#include "ir_samples.hpp"
#include "npu/base/error.hpp"
#include "npu/compile_api/compiled_graph.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/module.hpp"
#include "npu/pyboundary/ref.hpp"
#include "npu/serial/norvane_ir.hpp"

namespace {

namespace py = npu::pyboundary;
namespace base = npu::base;
using base::Result;
using py::Arguments;
using py::FunctionSpec;
using py::Param;
using py::PyRef;

Result<std::uint64_t> count_argument(const Arguments& args, std::size_t index, std::string_view name,
                                     std::uint64_t fallback) {
  if (args[index] == nullptr) return fallback;
  return py::extract_u64(args[index], name);
}

// The serialized bytes of a sample IR (tests/compiler/ir_samples.hpp).
constexpr Param kIrBytesParams[] = {
    {"kind"}, {"data_bytes", false}, {"npu", false}, {"cpu", false}, {"copy", false}};
constexpr FunctionSpec kIrBytes{
    .name = "ir_bytes",
    .doc = NPU_PY_SIGNATURE("ir_bytes(kind, data_bytes=0, npu=1, cpu=1, copy=2)"),
    .params = kIrBytesParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      const std::string kind = NPU_TRY(py::extract_str(args[0], "kind"));
      const std::uint64_t data = NPU_TRY(count_argument(args, 1, "data_bytes", 0));
      const std::uint64_t npu = NPU_TRY(count_argument(args, 2, "npu", 1));
      const std::uint64_t cpu = NPU_TRY(count_argument(args, 3, "cpu", 1));
      const std::uint64_t copy = NPU_TRY(count_argument(args, 4, "copy", 2));
      const npu::serial::NorvaneIr ir = npu::compiler::testing::sample_ir(kind, data, npu, cpu, copy);
      const npu::tensor::Buffer bytes = NPU_TRY(ir.to_bytes());
      return py::new_bytes(bytes.as_bytes());
    },
};

// extract_compiled_ir(value): (variant name, tag or None).
constexpr Param kValue[] = {{"value"}};
constexpr FunctionSpec kExtract{
    .name = "extract_compiled_ir",
    .doc = NPU_PY_SIGNATURE("extract_compiled_ir(value)"),
    .params = kValue,
    .body = [](const Arguments& args) -> Result<PyRef> {
      npu::compiler::CompiledIr value = NPU_TRY(npu::compile_api::extract_compiled_ir(args[0]));
      PyRef variant = NPU_TRY(py::new_str(value.ir.variant()));
      PyRef tag = value.tag ? NPU_TRY(py::new_str(*value.tag)) : PyRef::none();
      return py::check(PyTuple_Pack(2, variant.get(), tag.get()));
    },
};

// The best of `repeat` (at least one) runs of `run`, in seconds, as a float;
// the first failure ends the runs.
template <class F>
Result<PyRef> best_seconds(std::uint64_t repeat, F&& run) {
  double best = 0;
  for (std::uint64_t i = 0; i < std::max<std::uint64_t>(repeat, 1); ++i) {
    const auto start = std::chrono::steady_clock::now();
    NPU_TRY(run());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = i == 0 ? seconds : std::min(best, seconds);
  }
  return py::check(PyFloat_FromDouble(best));
}

// validate_dfg_seconds(data, repeat): the best of `repeat` runs of the
// validation of the DFG that `data` holds, in seconds (the benchmarks time
// the validation apart from the import).
constexpr Param kValidateParams[] = {{"data"}, {"repeat"}};
constexpr FunctionSpec kValidateSeconds{
    .name = "validate_dfg_seconds",
    .doc = NPU_PY_SIGNATURE("validate_dfg_seconds(data, repeat)"),
    .params = kValidateParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      const std::span<const std::uint8_t> data = NPU_TRY(py::extract_bytes(args[0], "data"));
      const std::uint64_t repeat = NPU_TRY(py::extract_u64(args[1], "repeat"));
      npu::serial::NorvaneIr ir = NPU_TRY(npu::serial::NorvaneIr::from_bytes(data));
      const auto* dfg = ir.get_if<npu::serial::NorvaneIr::Dfg>();
      if (dfg == nullptr) return base::Unexpected(base::value_error("not a DFG"));
      return best_seconds(repeat, [&] { return dfg->value.validate(); });
    },
};

// readback_check_seconds(data, repeat): the best of `repeat` runs of the
// writers' read-back check over `data`, in seconds.
constexpr FunctionSpec kReadbackSeconds{
    .name = "readback_check_seconds",
    .doc = NPU_PY_SIGNATURE("readback_check_seconds(data, repeat)"),
    .params = kValidateParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      const std::span<const std::uint8_t> data = NPU_TRY(py::extract_bytes(args[0], "data"));
      const std::uint64_t repeat = NPU_TRY(py::extract_u64(args[1], "repeat"));
      npu::tensor::Buffer bytes = npu::tensor::Buffer::from_bytes(data);
      return best_seconds(repeat, [&] { return npu::serial::NorvaneIr::check_bytes(bytes); });
    },
};

// last_readback_check_seconds(): the thread time in seconds that the
// read-back check of this thread's last write of IR bytes took (the
// benchmarks set it against the write's own time).
constexpr FunctionSpec kLastCheckSeconds{
    .name = "last_readback_check_seconds",
    .doc = NPU_PY_SIGNATURE("last_readback_check_seconds()"),
    .body = [](const Arguments&) -> Result<PyRef> {
      return py::check(PyFloat_FromDouble(npu::serial::NorvaneIr::last_check_seconds()));
    },
};

// directory_listings_read(): how many cache directory listings the lookups
// have read so far (the others searched a kept listing).
constexpr FunctionSpec kListingsRead{
    .name = "directory_listings_read",
    .doc = NPU_PY_SIGNATURE("directory_listings_read()"),
    .body = [](const Arguments&) -> Result<PyRef> {
      return py::new_int(npu::compile_api::directory_listings_read());
    },
};

// write_cache(paths, ir): the IR that `ir` holds written to each of `paths`
// as one group, as a compile writes its results.
constexpr Param kWriteCacheParams[] = {{"paths"}, {"ir"}};
constexpr FunctionSpec kWriteCache{
    .name = "write_cache",
    .doc = NPU_PY_SIGNATURE("write_cache(paths, ir)"),
    .params = kWriteCacheParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      PyObject* paths = NPU_TRY(py::extract_sequence(args[0], "paths"));
      const std::vector<PyRef> items = NPU_TRY(py::sequence_items(paths));
      const std::span<const std::uint8_t> data = NPU_TRY(py::extract_bytes(args[1], "ir"));
      const npu::serial::NorvaneIr ir = NPU_TRY(npu::serial::NorvaneIr::from_bytes(data));
      std::vector<npu::compile_api::CacheWrite> writes;
      for (const PyRef& item : items) writes.push_back({NPU_TRY(py::extract_str(item.get(), "paths")), &ir});
      NPU_TRY(npu::compile_api::write_cache(writes));
      return PyRef::none();
    },
};

// read_cache(cache_dir, key, kinds): for each kind, whether the lookup of a
// compile asking for these kinds together found it.
constexpr Param kReadCacheParams[] = {{"cache_dir"}, {"key"}, {"kinds"}};
constexpr FunctionSpec kReadCache{
    .name = "read_cache",
    .doc = NPU_PY_SIGNATURE("read_cache(cache_dir, key, kinds)"),
    .params = kReadCacheParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      const std::string directory = NPU_TRY(py::extract_str(args[0], "cache_dir"));
      const std::string key = NPU_TRY(py::extract_str(args[1], "key"));
      PyObject* sequence = NPU_TRY(py::extract_sequence(args[2], "kinds"));
      const std::vector<PyRef> items = NPU_TRY(py::sequence_items(sequence));
      std::vector<std::string> names;
      for (const PyRef& item : items) names.push_back(NPU_TRY(py::extract_str(item.get(), "kinds")));
      const std::vector<std::string_view> kinds(names.begin(), names.end());
      const auto found = NPU_TRY(npu::compile_api::read_cache(directory, key, kinds));
      PyRef answer = NPU_TRY(py::check(PyTuple_New(static_cast<Py_ssize_t>(found.size()))));
      for (std::size_t i = 0; i < found.size(); ++i)
        PyTuple_SET_ITEM(answer.get(), static_cast<Py_ssize_t>(i), py::new_bool(found[i].has_value()).release());
      return answer;
    },
};

Result<void> fill(PyObject* m) {
  NPU_TRY(py::add_function<kIrBytes>(m));
  NPU_TRY(py::add_function<kExtract>(m));
  NPU_TRY(py::add_function<kValidateSeconds>(m));
  NPU_TRY(py::add_function<kReadbackSeconds>(m));
  NPU_TRY(py::add_function<kLastCheckSeconds>(m));
  NPU_TRY(py::add_function<kListingsRead>(m));
  NPU_TRY(py::add_function<kWriteCache>(m));
  NPU_TRY(py::add_function<kReadCache>(m));
  return {};
}

py::ModuleSlot slot("_npu_compile_testing", "Functions that exercise the compile roads.", &fill);

}  // namespace

NPU_PY_EXPORT PyObject* npu_compile_testing_init() { return slot.init(); }
