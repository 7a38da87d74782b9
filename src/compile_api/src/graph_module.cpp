/*
 * Turns a prepared GraphModule into the IR that a request asks for. The import yields a checked
 * DFG, which is either the answer itself or the model sent to the bridge; a dump directory in the
 * request adds files along the way. Steps hand failures upwards as Result values, while a dump
 * directory without a tag, or a failed model write in the one-step run, panics. The import must be
 * over and its memory returned before the bridge's request is built, and the scratch directory
 * must outlive the bridge run.
 */
#include "graph_module.hpp"

#include <memory>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"
#include "npu/bridge/client.hpp"
#include "npu/compile_api/compiled_graph.hpp"
#include "npu/compile_api/from_path.hpp"
#include "npu/compiler/files.hpp"
#include "npu/importer_py/driver.hpp"
#include "npu/ir/graph_logger.hpp"
#include "npu/pyboundary/exception.hpp"

namespace npu::compile_api {
namespace {

namespace py = pyboundary;
using base::Result;

// A report whose message is all the user reads (RuntimeError).
base::Error road_failure(std::string message) { return py::runtime_error_message(base::Error(std::move(message))); }

// Unwraps the tag where a dump file name is built from it, so a dump directory without a tag stops
// the process there. The result refers into the caller's optional, which must outlive it.
const std::string& dump_tag_of(const std::optional<std::string>& dump_tag) {
  if (!dump_tag) base::panic("a dump directory needs a dump tag");
  return *dump_tag;
}

// The clusters the road takes: one accelerated cluster, the graph's inputs
// in the first host cluster and its output in the last.
Result<void> check_cluster_shape(const importer::ClusteredImport& clusters) {
  const std::size_t accelerated = clusters.accelerated.size();
  const std::size_t host = clusters.unaccelerated.size();
  // The counts are tested first because the checks after this one call front() and back() on the
  // host clusters, which is undefined for an empty list. One accelerated cluster with three host
  // clusters stops here and is reported as "1 accelerated and 3 unaccelerated".
  if (accelerated != 1 || host < 1 || host > 2)
    return base::Unexpected(NPU_ERR(
        "Unexpected number of clusters: {} accelerated and {} unaccelerated (1 and 2 expected, respectively)",
        accelerated, host));
  if (!clusters.unaccelerated.front().producers.empty())
    return base::Unexpected(NPU_ERR("The first unaccelerated cluster should not have any producers"));
  // With a single host cluster, front() and back() are the same element, so only the producer rule
  // above applies to it.
  if (host == 2 && !clusters.unaccelerated.back().consumers.empty())
    return base::Unexpected(NPU_ERR("The second unaccelerated cluster should not have any consumers"));
  return {};
}

// Needs check_cluster_shape to have passed, since it takes the first and last host cluster
// unchecked. Each placeholder name must be in the first cluster's set and the output name in the
// last one's; with one host cluster both lookups use the same set.
Result<void> check_graph_ends(const fx::Graph& graph, const importer::ClusteredImport& clusters) {
  const importer::NameSet& first = clusters.unaccelerated.front().node_names;
  const importer::NameSet& last = clusters.unaccelerated.back().node_names;
  bool output_seen = false;
  for (const auto& [name, node] : graph.named_nodes) {
    if (node.op == fx::Op::Placeholder) {
      if (!node.target.is<fx::target::Str>())
        return base::Unexpected(
            NPU_ERR("Placeholder node {} has an unexpected target {}", name, base::debug_string(node.target)));
      if (!first.contains(name))
        return base::Unexpected(NPU_ERR(
            "The accelerated cluster has a placeholder node {} that is not present in the first unaccelerated cluster",
            name));
    } else if (node.op == fx::Op::Output) {
      if (output_seen) return base::Unexpected(NPU_ERR("Multiple output nodes in the accelerated cluster"));
      output_seen = true;
      if (!last.contains(name))
        return base::Unexpected(NPU_ERR(
            "The accelerated cluster has the output node {} that is not present in the second unaccelerated cluster",
            name));
    }
  }
  return {};
}

Result<void> dump_dfg(const ir::Graph& dfg, const std::string& dump_dir, const std::string& dump_tag) {
  auto bytes = serial::NorvaneIr::dfg_to_bytes(dfg);
  if (!bytes) return base::Unexpected(road_failure(fmt::format("fail to serialize: {}", bytes.error().message())));
  const std::string path = compiler::join_path(dump_dir, fmt::format("{}.dfg", dump_tag));
  // The view borrows from the serialized bytes, which therefore have to stay alive until
  // write_file returns.
  const std::span<const std::uint8_t> view = bytes->as_bytes();
  if (auto written = compiler::write_file(path, {reinterpret_cast<const char*>(view.data()), view.size()}); !written)
    return base::Unexpected(
        road_failure(fmt::format("fail to dump out a dfg into {}: {}", path, written.error().message())));
  return {};
}

// The ".dfg.dot" dump: the DFG drawn under the name "dfg".
Result<void> dump_dfg_dot(const ir::Graph& dfg, const std::string& dump_dir, const std::string& dump_tag) {
  ir::GraphLogger logger =
      ir::GraphLogger::with_filepath(compiler::join_path(dump_dir, fmt::format("{}.dfg.dot", dump_tag)));
  logger.log(dfg, "dfg");
  // A failure to write the drawing shows up in the result of flush, so this is the call whose
  // result has to be checked.
  if (auto flushed = logger.flush(); !flushed)
    return base::Unexpected(road_failure(fmt::format("fail to write a dot graph file: {}", flushed.error().message())));
  return {};
}

// The request of the GraphModule road; with dumps, its scratch directory.
Result<bridge::CompileArgs> compile_request(const GraphModuleCompile& request, bridge::IrKind kind,
                                            std::optional<compiler::ScratchDir>& scratch) {
  bridge::CompileArgs args = bridge::CompileArgs::create();
  args.set_target_npu(request.target_npu);
  args.set_target_ir(kind);
  args.verbose = request.verbose;
  args.options.set_enable_cache(request.enable_cache);
  if (request.config != nullptr) args.set_config(*request.config);
  if (request.dump_dir) {
    const std::string& dump_dir = *request.dump_dir;
    const std::string& dump_tag = dump_tag_of(request.dump_tag);
    auto made = compiler::ScratchDir::create();
    if (!made)
      return base::Unexpected(road_failure(fmt::format("fail to create a directory: {}", made.error().message())));
    // Moved into the caller's optional because the request carries only the path. Held in a local,
    // the directory would be removed on return, before the bridge could put anything in it.
    scratch.emplace(std::move(*made));
    args.set_temp_dir(scratch->path());
    // With the tag "m" and a kind named "edf", the graph dump is "m.edf.dot" and the log is
    // "m.log", both in the dump directory.
    args.set_graph_dump_path(
        compiler::join_path(dump_dir, fmt::format("{}.{}.dot", dump_tag, bridge::ir_kind_name(kind))));
    // Dumping forces verbose on. This has to follow the assignment from the request above, which
    // would otherwise switch it off again.
    args.verbose = true;
    args.set_log_path(compiler::join_path(dump_dir, fmt::format("{}.log", dump_tag)));
    args.set_dump_pe_program(true);
  }
  args.set_skip_aten_kernelization(request.only_cpu_tasks);
  // Set only when the caller gave a number; otherwise the arguments keep what create() put there.
  if (request.lower_only_einsum_by_dpe) args.set_lower_only_einsum_by_dpe(*request.lower_only_einsum_by_dpe);
  return args;
}

// The bridge runs of one DFG, the dump collection included.
Result<compiler::OutputIr> run_bridge(const ir::Graph& dfg, const GraphModuleCompile& request, bridge::IrKind kind) {
  // Stays empty unless the request has a dump directory. When a compile below fails, the early
  // return destroys it together with its files, so nothing is collected from a failed run.
  std::optional<compiler::ScratchDir> scratch;
  bridge::CompileArgs args = NPU_TRY(compile_request(request, kind, scratch));
  // The LIR detour needs all three conditions: a "lir" target runs in one step even with dump_lir
  // set, and dump_lir, which is on by default, has no effect without a dump directory.
  const bool two_steps = request.dump_dir && kind == bridge::IrKind::Edf && request.dump_lir;
  compiler::OutputIr output;
  if (two_steps) {
    // The DFG's bytes are written straight into the first request.
    const std::string lir_path =
        compiler::join_path(*request.dump_dir, fmt::format("{}.lir", dump_tag_of(request.dump_tag)));
    // On this path a failed write goes back as an ordinary error, unlike in the one-step branch
    // below.
    auto write = [&](const serial::NorvaneIr::Allocate& allocate) { return write_dfg_model(dfg, allocate); };
    output = NPU_TRY(compiler::compile_written_through_lir(args, write, bridge::ModelFormat::Dfg, lir_path,
                                                           &py::check_signals));
  } else {
    // One step: the DFG's bytes are written straight into the request; a
    // failure to write them is an abort on this road.
    auto write = [&](const serial::NorvaneIr::Allocate& allocate) -> Result<void> {
      if (auto written = write_dfg_model(dfg, allocate); !written)
        base::panic(fmt::format("convert failed: {}", written.error().message()));
      return {};
    };
    output = NPU_TRY(compiler::compile_written_model(args, write, bridge::ModelFormat::Dfg, &py::check_signals));
  }
  if (const auto* edf = output.get_if<compiler::OutputIr::Edf>()) compiler::log_edf_stats(edf->value);
  NPU_TRY(compiler::collect_bridge_dumps(request.dump_tag, scratch ? &*scratch : nullptr, request.dump_dir));
  return output;
}

}  // namespace

namespace {

// The import's DFG; the FX records and everything else the import built are
// freed when it returns.
Result<ir::Graph> imported_dfg(PyObject* graph_module, bool ignore_compile_error) {
  const importer::FxImportSource source =
      NPU_TRY(importer::read_fx_graph(py::PyRef::borrow(graph_module), ignore_compile_error));
  importer::ParameterCache cache;
  importer::ClusteredImport clusters = NPU_TRY(importer::cluster_graph(source, cache));
  // The shape check must stay ahead of the check of the graph's ends, which relies on at least one
  // host cluster being there.
  NPU_TRY(check_cluster_shape(clusters));
  NPU_TRY(check_graph_ends(source.graph, clusters));
  // This moves the graph out of the clusters, so a new check that reads it belongs above this
  // line.
  return importer::reorder_graph_io(std::move(clusters.graph), clusters.bindings);
}

// Gives the free pages of the heap back to the system. The import's records
// (about as much again as the DFG, interleaved with it) are freed in pieces
// the allocator keeps; without this, what comes next (the serialized bytes,
// the bridge's request) would take fresh pages on top of them.
void return_free_pages() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace

Result<ir::Graph> fx_graph_to_dfg(PyObject* graph_module, bool ignore_compile_error,
                                  const std::optional<std::string>& dump_dir,
                                  const std::optional<std::string>& dump_tag) {
  ir::Graph dfg = NPU_TRY(imported_dfg(graph_module, ignore_compile_error));
  // Has to come after imported_dfg has returned, as its locals are freed only then, and before the
  // dump, which already allocates serialized bytes.
  return_free_pages();
  if (dump_dir) NPU_TRY(dump_dfg(dfg, *dump_dir, dump_tag_of(dump_tag)));
  return dfg;
}

// Both writers in run_bridge go through here: the two-step one returns this failure, the one-step
// one turns it into a panic.
Result<void> write_dfg_model(const ir::Graph& dfg, const serial::NorvaneIr::Allocate& allocate) {
  if (auto written = serial::NorvaneIr::write_dfg_bytes(dfg, allocate); !written)
    return base::Unexpected(road_failure(fmt::format("fail to serialize dfg: {}", written.error().message())));
  return {};
}

// For "dfg+edf" with a dump directory, the DFG is written as ".dfg" and ".dfg.dot", a copy is
// kept, the bridge is asked for "edf", and the outcome holds the EDF first and the DFG beside it.
// For "lir" there is no ".dfg.dot" and the second value stays empty. Names are compared exactly,
// so the target must already be in lower case.
Result<CompileOutcome> compile_graph_module(PyObject* graph_module, const GraphModuleCompile& request) {
  ir::Graph dfg = NPU_TRY(fx_graph_to_dfg(graph_module, request.ignore_compile_error, request.dump_dir,
                                          request.dump_tag));
  const bool dfg_target = request.target_ir == "dfg" || request.target_ir == "dfg+edf";
  if (dfg_target && request.dump_dir) NPU_TRY(dump_dfg_dot(dfg, *request.dump_dir, dump_tag_of(request.dump_tag)));
  // Nothing after this needs the DFG, so it is moved into the result and the bridge is never
  // started.
  if (request.target_ir == "dfg") return CompileOutcome{{serial::NorvaneIr::Dfg{std::move(dfg)}, request.dump_tag}, {}};

  std::optional<compiler::CompiledIr> kept;
  // The DFG is copied, not moved, because run_bridge still has to serialize it.
  if (request.target_ir == "dfg+edf") kept = compiler::CompiledIr{serial::NorvaneIr::Dfg{dfg}, request.dump_tag};
  // A kept DFG also marks the combined target, whose bridge part is plain "edf". Otherwise the
  // view borrows the request's own string.
  const std::string_view kind_name = kept ? std::string_view("edf") : std::string_view(request.target_ir);
  const bridge::IrKind kind = NPU_TRY(bridge::ir_kind_from_name(kind_name));
  auto output = run_bridge(dfg, request, kind);
  // Bridge errors are converted by python_facing, which is why this result is unpacked by hand;
  // errors of the earlier steps are passed on as they are.
  if (!output) return base::Unexpected(python_facing(output.error()));
  return CompileOutcome{{compiler::into_norvane_ir(std::move(*output)), request.dump_tag}, std::move(kept)};
}

Result<py::PyRef> compiled_graph_pair(compiler::CompiledIr first, compiler::CompiledIr second) {
  py::PyRef first_object = NPU_TRY(create_compiled_graph(std::move(first)));
  py::PyRef second_object = NPU_TRY(create_compiled_graph(std::move(second)));
  // PyTuple_Pack takes its own references, so both PyRefs still release theirs on return. If
  // creating the second object fails, the first is released the same way.
  return py::check(PyTuple_Pack(2, first_object.get(), second_object.get()));
}

}  // namespace npu::compile_api
