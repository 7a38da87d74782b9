// The class CompiledGraph of native_compiler and the compiled-IR capsule.
//
// A CompiledGraph holds one `compiler::CompiledIr` {ir, tag}, set when it is
// made and never changed. Its methods, in order: is_edf, task_num,
// npu_task_num, cpu_task_num (None for anything but an EDF), serialize, the
// static deserialize(bytes, tag) and encapsulate. The class has no
// constructor, no subclasses, no documentation and no module name.
//
// The capsule: named "norvane_compiler.CompiledIr " followed by this build's
// git short hash, its pointer a holder whose slot holds a heap CompiledIr
// until the first extraction takes it (one atomic exchange). A capsule of
// another build (another or no hash after the prefix) is reported once per
// hash at WARN (target "norvane_compiler_ir") and then refused with
// TypeError "Unexpected capsule name", its pointer never read: its payload is
// a record of another build.
//
// Everything here needs the interpreter lock.
#pragma once

#include "npu/base/error.hpp"
#include "npu/compiler/compile.hpp"
#include "npu/pyboundary/python.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::compile_api {

// The type object, created on first use and never freed (borrowed).
base::Result<PyObject*> compiled_graph_type();

// A new CompiledGraph holding `value`.
base::Result<pyboundary::PyRef> create_compiled_graph(compiler::CompiledIr value);

// The capsule name's prefix; the build's git short hash follows it.
inline constexpr std::string_view kCapsulePrefix = "norvane_compiler.CompiledIr ";

// A new capsule holding `value`.
base::Result<pyboundary::PyRef> make_compiled_ir_capsule(compiler::CompiledIr value);

// The value moved out of the capsule that `object.encapsulate()` returns:
// the method's own exception; TypeError "'T' object cannot be converted to
// 'PyCapsule'", "Capsule name is null", "Unexpected capsule name"; ValueError
// "This capsule has been already used".
base::Result<compiler::CompiledIr> extract_compiled_ir(PyObject* object);

// Records a capsule's hash that differs from this build's and warns the
// first time it is seen.
void check_capsule_version(std::string_view hash);

}  // namespace npu::compile_api
