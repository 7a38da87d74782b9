// The body of native_compiler.compile.
//
// One call runs, in this order, stopping at the first failure: argument
// conversion (parameter order), the target IR check, the dump options (the
// dump directory is created, the option dict converted and dumped as
// "<dump_tag>.config.yaml"), the compiled-IR roads, the preparation of the
// model into a torch.fx.GraphModule (trace_module, preprocess, or the model
// itself when both skips are set), its printing, and, for every target but
// "fx" (which returns the GraphModule), the cache key from hash_compilation,
// the compile cache's lookup, the compile of the GraphModule on a miss and
// the cache's write.
//
// The compiled-IR roads: a model whose `encapsulate` gives this build's
// capsule holding an LIR is compiled to EDF (target "edf" only); any failure
// of the extraction that is an ordinary exception is dropped and the model
// goes on. A `bytes` model is decoded once: an EDF comes back as it is
// (whatever the target), an LIR is compiled to EDF from the bytes as given
// (target "edf" only), anything else is ValueError.
#pragma once

#include "npu/base/error.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::compile_api {

// The parameters of `compile`, in declaration order; extra keywords are
// collected.
inline constexpr pyboundary::Param kCompileParams[] = {
    {"model"},
    {"input_args"},
    {"target_npu", false},
    {"input_kwargs", false, pyboundary::ParamKind::KeywordOnly},
    {"target_ir", false, pyboundary::ParamKind::KeywordOnly},
    {"config", false, pyboundary::ParamKind::KeywordOnly},
    {"verbose", false, pyboundary::ParamKind::KeywordOnly},
    {"enable_cache", false, pyboundary::ParamKind::KeywordOnly},
    {"ignore_compile_error", false, pyboundary::ParamKind::KeywordOnly},
    {"skip_trace", false, pyboundary::ParamKind::KeywordOnly},
    {"skip_preprocess", false, pyboundary::ParamKind::KeywordOnly},
    {"print_fx_graph", false, pyboundary::ParamKind::KeywordOnly},
    {"only_cpu_tasks", false, pyboundary::ParamKind::KeywordOnly},
    {"experimental_lower_only_einsum_by_dpe", false, pyboundary::ParamKind::KeywordOnly},
    {"dump_tag", false, pyboundary::ParamKind::KeywordOnly},
    {"dump_path", false, pyboundary::ParamKind::KeywordOnly},
    {"dump_lir", false, pyboundary::ParamKind::KeywordOnly},
    {"cache_dir", false, pyboundary::ParamKind::KeywordOnly},
    {"cache_id", false, pyboundary::ParamKind::KeywordOnly},
    {"extra_args_for_hash", false, pyboundary::ParamKind::KeywordOnly},
};

// `compile` for the arguments matched to kCompileParams.
base::Result<pyboundary::PyRef> compile(const pyboundary::Arguments& args);

}  // namespace npu::compile_api
