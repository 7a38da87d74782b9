// The bodies of native_compiler.compile_from_path and check_norvane_ir, and
// the IR-bytes check that `compile` shares with them.
//
// compile_from_path runs, in this order, stopping at the first failure:
// argument conversion (parameter order); reading the model file (its OS
// error); the source format (a ".dfg" or ".lir" file); the target IR check
// (lower-cased; "fx" and "dfg+edf" are refused as "invalid target_ir: ..."
// too, having no model format); the direction (no LIR to DFG); the dump
// options (the dump directory, "<dump_tag>.config.yaml"); the compile
// arguments, with a scratch directory, "<tag>.<kind>.dot" and "<tag>.log"
// when dumping; the compile (in two steps, with "<dump_path>/<tag>.lir",
// for a DFG compiled to EDF with dumps and dump_lir); the bridge's files
// copied into the dump directory as "<tag>.<name>". The scratch directory
// is removed whenever the call ends.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "npu/base/error.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/ref.hpp"
#include "npu/serial/norvane_ir.hpp"

namespace npu::compile_api {

inline constexpr pyboundary::Param kCompileFromPathParams[] = {
    {"model_path"},
    {"target_npu", false},
    {"target_ir", false, pyboundary::ParamKind::KeywordOnly},
    {"config", false, pyboundary::ParamKind::KeywordOnly},
    {"verbose", false, pyboundary::ParamKind::KeywordOnly},
    {"enable_cache", false, pyboundary::ParamKind::KeywordOnly},
    {"only_cpu_tasks", false, pyboundary::ParamKind::KeywordOnly},
    {"experimental_lower_only_einsum_by_dpe", false, pyboundary::ParamKind::KeywordOnly},
    {"dump_tag", false, pyboundary::ParamKind::KeywordOnly},
    {"dump_path", false, pyboundary::ParamKind::KeywordOnly},
    {"dump_lir", false, pyboundary::ParamKind::KeywordOnly},
};

inline constexpr pyboundary::Param kCheckNorvaneIrParams[] = {{"model"}, {"ir_kind"}};

base::Result<pyboundary::PyRef> compile_from_path(const pyboundary::Arguments& args);
base::Result<pyboundary::PyRef> check_norvane_ir(const pyboundary::Arguments& args);

// The IR that `bytes` hold, or ValueError with the decoder's outermost
// message.
base::Result<serial::NorvaneIr> decode_ir_bytes(std::span<const std::uint8_t> bytes);

// Whether `ir` is of the kind named `ir_kind`: "dfg", "lir" and "edf" match
// their variant; "ldfg", "cdfg" and "gir" match nothing; any other name is
// ValueError "Matching variant not found".
base::Result<bool> ir_is_of_kind(const serial::NorvaneIr& ir, std::string_view ir_kind);

// Whether `bytes` hold IR of the kind `ir_kind`: the name is checked first,
// then the bytes decoded.
base::Result<bool> check_ir_bytes(std::span<const std::uint8_t> bytes, std::string_view ir_kind);

// A report of the compile roads as it reaches Python: those whose message
// is the user's (compiler::FailureMark) raise RuntimeError with it alone;
// OS errors and Python exceptions pass unchanged.
base::Error python_facing(const base::Error& error);

}  // namespace npu::compile_api
