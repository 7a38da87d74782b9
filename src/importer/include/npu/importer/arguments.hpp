// Reading the arguments of one FX call node by schema position and name.
//
// An argument is looked for at its position in `args` first (kwargs is then
// not consulted), else under its name in `kwargs`, else it is absent. The
// keyword-only position `kKeywordOnly` reaches no positional argument. A
// located `None` is present without a value: nullable reads give no value,
// non-nullable reads hand it to the conversion, which rejects it.
//
// Conversions (`from_argument<T>`), and the type word of their failure
// "incompatible argument type for <word>, input is <debug form>":
//   bool "bool" (Bool), std::int64_t "i64" (Int), double "f64" (Float only),
//   std::string "String" (Node; a Value holding a str, once the host side has
//   installed its text reader), int list "Vec<i64>" (VecInt, EmptyList),
//   float list "Vec<f64>" (VecFloat, EmptyList), AtenScalar "Scalar" (Bool,
//   Int, Float), TorchDtype "Kind" (Dtype), SymExpr "SymExpr" (Int, SymExpr),
//   SymExpr list "Vec<SymExpr>" (VecInt, VecSymExpr, EmptyList).
//
// Tensor arguments: a node reference gives its registered output 0; an Int or
// a Float literal becomes a new 0-d RawInt64 / Float64 tensor of the context
// (one per read); Value and None give no tensor. Every failure is an error
// report; the node and the context are unchanged but for constant tensors.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npu/aten/torch.hpp"
#include "npu/base/error.hpp"
#include "npu/fx/gm.hpp"
#include "npu/importer/context.hpp"
#include "npu/importer/value_text.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::importer {

inline constexpr std::uint64_t kKeywordOnly = std::numeric_limits<std::uint64_t>::max();

// The outcome of a located read: the mode it was read in and the value.
template <class T>
struct Nullability {
  bool nullable = false;
  std::optional<T> value;  // always set in the non-nullable mode
};

// The argument at (position, name), or null when absent.
const fx::Argument* locate_argument(const fx::Node& node, std::uint64_t position, std::string_view name);
// The located argument, null for `None`; "failed to find argument" when absent.
base::Result<const fx::Argument*> find_argument(const fx::Node& node, std::uint64_t position, std::string_view name);

// The conversion of one located, non-None argument. Defined for the types
// listed above (explicitly instantiated in arguments.cpp).
template <class T>
base::Result<T> from_argument(const fx::Argument& argument);

// Absent gives no value; otherwise the read in the given mode.
template <class T>
base::Result<std::optional<Nullability<T>>> lookup_argument(const fx::Node& node, std::uint64_t position,
                                                            std::string_view name, bool nullable);
// Non-nullable read: absent gives the default, or "failed to find argument".
template <class T>
base::Result<T> get_argument(const fx::Node& node, std::uint64_t position, std::string_view name,
                             std::optional<T> fallback);
// Nullable read; `fallback` is no default (outer empty), a default of no
// value, or a default value.
template <class T>
base::Result<std::optional<T>> get_optional_argument(const fx::Node& node, std::uint64_t position,
                                                     std::string_view name,
                                                     std::optional<std::optional<T>> fallback);

base::Result<std::optional<TensorIndex>> tensor_index_of_argument(const fx::Argument* argument,
                                                                  ImportContext& context);
base::Result<TensorIndex> get_tensor_argument(const fx::Node& node, std::uint64_t position, std::string_view name,
                                              ImportContext& context);
base::Result<std::optional<TensorIndex>> get_optional_tensor_argument(const fx::Node& node, std::uint64_t position,
                                                                      std::string_view name,
                                                                      ImportContext& context);
// A required tensor list: "failed to find argument" when absent, "failed to
// get tensor list" for None, else tensor_list_of_argument.
base::Result<std::vector<TensorIndex>> get_tensor_list_argument(const fx::Node& node, std::uint64_t position,
                                                                std::string_view name, ImportContext& context);
base::Result<std::optional<std::vector<TensorIndex>>> tensor_list_of_argument(const fx::Argument* argument,
                                                                              const ImportContext& context);
// An optional list of optional tensors that must be present: "failed to find
// argument" when absent, no list for None, else optional_tensor_list_of_argument.
base::Result<std::optional<std::vector<std::optional<TensorIndex>>>> get_optional_tensor_list_argument(
    const fx::Node& node, std::uint64_t position, std::string_view name, ImportContext& context);
base::Result<std::optional<std::vector<std::optional<TensorIndex>>>> optional_tensor_list_of_argument(
    const fx::Argument* argument, const ImportContext& context);

// The registered tensor of a node output; "failed to get tensor (<source>)".
base::Result<TensorIndex> tensor_of_output(const ImportContext& context, std::string_view node, std::uint64_t index);
// Outputs 0 .. count-1, the first failure ending the read.
base::Result<std::vector<TensorIndex>> output_tensors(const ImportContext& context, std::string_view node,
                                                      std::uint64_t count);
// Outputs 0, 1, ... up to the first index without a registered tensor (for
// operators whose output count is the node's): possibly none, never a failure.
std::vector<TensorIndex> registered_outputs(const ImportContext& context, std::string_view node);

aten::TorchDtype fx_dtype_to_torch_dtype(fx::Dtype dtype);
// { the dtype of the node's single tensor meta, Cpu }.
base::Result<aten::TensorOptions> dtype_of_tensor_meta(const fx::Node& node);

}  // namespace npu::importer
