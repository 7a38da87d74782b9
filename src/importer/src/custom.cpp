// The custom-operator name sets and their importers.
#include "npu/importer/custom.hpp"

#include <unordered_set>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "npu/base/debug.hpp"
#include "npu/base/once.hpp"
#include "npu/element/element_type.hpp"
#include "npu/fx/gm.hpp"
#include "npu/importer/arguments.hpp"
#include "npu/importer/value_text.hpp"
#include "npu/ir/operator.hpp"
#include "npu/kernels/kernels.hpp"
#include "targets.hpp"

namespace npu::importer {

namespace {

using CustomNameSet = std::unordered_set<std::string_view, fx::TextHash, std::equal_to<>>;

// The set is built on the first call and shared from then on. Its views point at string literals,
// which live as long as the program.
const CustomNameSet& compression_names() {
  static base::Once<CustomNameSet> cell;
  return cell.get_or_init([] {
    return CustomNameSet{"norvane::type_emulation_in", "norvane::type_emulation_out", "norvane::away_from_zero_fp2fxp",
                   "norvane::fp32_to_fp8_cast"};
  });
}

// No name appears in both sets, so a target belongs to one of the two importers at most.
const CustomNameSet& rewriter_names() {
  static base::Once<CustomNameSet> cell;
  return cell.get_or_init(
      [] { return CustomNameSet{"norvane::sparse_select", "norvane::gather_i32", "norvane::sparse_select_v1_5"}; });
}

// The cast-type words of norvane::type_emulation_in, compared exactly.
constexpr std::pair<std::string_view, element::ElementKind> kCastTypes[] = {
    {"float32", element::ElementKind::Float32}, {"bf16", element::ElementKind::Bfloat16},
    {"bfloat16", element::ElementKind::Bfloat16}, {"fp8-E4M3", element::ElementKind::Float8e4m3},
    {"int4", element::ElementKind::RawInt4},     {"int5", element::ElementKind::RawInt5},
    {"int8", element::ElementKind::RawInt8},     {"int9", element::ElementKind::RawInt9},
};

// Two words may share a kind: bf16 and bfloat16 both give Bfloat16. Another spelling, such as
// BF16, ends in the error.
base::Result<element::ElementType> cast_type_of(std::string_view word) {
  for (const auto& [name, kind] : kCastTypes) {
    if (name == word) return element::ElementType::plain(kind);
  }
  NPU_BAIL("can't find element type for {}", word);
}

// The importers read some arguments from the positional list only.
base::Result<void> needs_positional(const fx::Node& node, std::size_t count) {
  // Keyword arguments do not count here. Callers index node.args directly after this check, so
  // count must be one more than the highest position they read.
  if (node.args.size() < count)
    NPU_BAIL("node {} needs {} positional arguments, but got {}", node.name, count, node.args.size());
  return {};
}

// A host reader's failure under the importer's own words.
template <class T>
base::Result<T> worded(base::Result<T> read, std::string_view words) {
  // The words are put straight in front of the reader's message, so they have to bring their own
  // separator, such as a trailing colon and space.
  if (!read) NPU_BAIL("{}{}", words, read.error().message());
  return read;
}

// The scope at position 2: none for None or the host's None.
base::Result<std::optional<std::string>> scope_of(const fx::Node& node) {
  // Needs at least three positional arguments; both callers run needs_positional(node, 3) first.
  const fx::Argument& argument = node.args[2];
  if (argument.is<fx::arg::None>()) return std::nullopt;
  return worded(host_optional_text(argument), "node's third argument type is not Optional[str]: ");
}

base::Result<TensorIndex> self_tensor(const fx::Node& node, ImportContext& context) {
  const fx::Argument* self = NPU_TRY(find_argument(node, 0, "self"));
  auto tensor = NPU_TRY(tensor_index_of_argument(self, context));
  // An argument that is present but stands for no tensor is an error, because these operators
  // cannot do without their input.
  if (!tensor) NPU_BAIL("failed to get tensor index");
  return *tensor;
}

// An integer argument read as a literal or through the host reader.
template <class T>
base::Result<T> integer_argument(const fx::Argument& argument, base::Result<T> (*host)(const fx::Argument&),
                                 std::string_view words) {
  // A literal is range-checked instead of being wrapped by the cast: 2147483648 is refused for
  // int32_t, and -1 for uint64_t. Anything other than a literal goes to the host reader, whose
  // error gets the caller's words.
  if (const auto* literal = argument.get_if<fx::arg::Int>()) {
    if (!std::in_range<T>(literal->value)) NPU_BAIL("out of range integral type conversion attempted");
    return static_cast<T>(literal->value);
  }
  return worded(host(argument), words);
}

base::Result<std::vector<ir::Operator>> one_operator(std::string_view name, ir::OperatorOption option) {
  std::vector<ir::Operator> out;
  // Moved in with push_back, since a braced initializer list would copy the operator.
  out.push_back(ir::Operator{std::string(name), std::move(option)});
  return out;
}

}  // namespace

// Tests the same set that import_model_compression checks, so a name accepted here is not turned
// down there as unknown.
bool model_compression_ops(std::string_view name) { return compression_names().contains(name); }
bool model_rewriter_ops(std::string_view name) { return rewriter_names().contains(name); }

// The name argument finds the registered output tensor, while the finished operator is labelled
// with node.name. The node's target must be a TorchOp, because detail::torch_op treats anything
// else as unreachable.
base::Result<std::vector<ir::Operator>> import_model_compression(const fx::Node& node, std::string_view name,
                                                                 ImportContext& context) {
  const fx::TorchOp& op = detail::torch_op(node);
  const std::string_view target = op.name;
  if (!compression_names().contains(target)) return base::Unexpected(detail::not_importable(node));
  const std::vector<TensorIndex> outputs = NPU_TRY(output_tensors(context, name, 1));
  const TensorIndex self = NPU_TRY(self_tensor(node, context));
  // FpToFxp is the starting value and stays in place for norvane::away_from_zero_fp2fxp, the one
  // name in the set without a branch below. A name added to the set without a branch would
  // silently become FpToFxp too.
  kernels::ModelCompressionOp inner{kernels::ModelCompressionOp::FpToFxp{}};
  if (target == "norvane::fp32_to_fp8_cast") {
    inner = kernels::ModelCompressionOp::Fp32ToFp8e4{};
  } else if (target == "norvane::type_emulation_in") {
    // Positions 1 and 2 are read directly below, so the count is checked before either of them.
    NPU_TRY(needs_positional(node, 3));
    const std::string word = NPU_TRY(worded(host_text(node.args[1]), "node's second argument type is not string: "));
    // The word is resolved before the scope is read, so when both are bad the error is about the
    // word.
    kernels::compression::TypeEmulationCastIn cast{NPU_TRY(cast_type_of(word)), std::nullopt};
    cast.scope = NPU_TRY(scope_of(node));
    inner = std::move(cast);
  } else if (target == "norvane::type_emulation_out") {
    NPU_TRY(needs_positional(node, 3));
    inner = kernels::compression::TypeEmulationCastOut{NPU_TRY(scope_of(node))};
  }
  ir::kinds::ModelCompression kind;
  kind.inputs = {self};
  kind.output = outputs[0];
  *kind.inner = std::move(inner);
  return one_operator(node.name, std::move(kind));
}

// Handles two layouts: gather_i32 returns from its own branch, and the two sparse_select names
// share the code after it. Both register a single output.
base::Result<std::vector<ir::Operator>> import_model_rewriter(const fx::Node& node, std::string_view name,
                                                              ImportContext& context) {
  const fx::TorchOp& op = detail::torch_op(node);
  const std::string_view target = op.name;
  if (!rewriter_names().contains(target)) return base::Unexpected(detail::not_importable(node));
  const std::vector<TensorIndex> outputs = NPU_TRY(output_tensors(context, name, 1));
  ir::kinds::ModelRewriter kind;
  kind.output = outputs[0];
  if (target == "norvane::gather_i32") {
    const TensorIndex self = NPU_TRY(get_tensor_argument(node, 0, "self", context));
    // The index tensor sits at position 2, after dim at position 1, but becomes the second entry
    // of kind.inputs.
    const TensorIndex index = NPU_TRY(get_tensor_argument(node, 2, "index", context));
    auto dim = NPU_TRY(lookup_argument<std::int64_t>(node, 1, "dim", false));
    // There is no default for dim, so a node without it cannot be imported.
    if (!dim) NPU_BAIL("failed to find argument");
    const bool sparse_grad = NPU_TRY(get_argument<bool>(node, 3, "sparse_graph", false));
    kind.inputs = {self, index};
    *kind.inner = kernels::ModelRewriterOp(kernels::rewriter::GatherI32{*dim->value, sparse_grad});
    return one_operator(node.name, std::move(kind));
  }
  // norvane::sparse_select and norvane::sparse_select_v1_5.
  const TensorIndex self = NPU_TRY(get_tensor_argument(node, 0, "self", context));
  // The indices arrive as a list of tensors, and exactly one entry is accepted: an empty list and
  // a list of two both fail.
  const fx::Argument* indices_argument = NPU_TRY(find_argument(node, 1, "indices"));
  auto indices = NPU_TRY(tensor_list_of_argument(indices_argument, context));
  if (!indices) NPU_BAIL("indices should not be None");
  if (indices->size() != 1) NPU_BAIL("only one index should be provided, but got {}", base::debug_string(*indices));
  // The two values after indices are read from the positional list, so four positional arguments
  // are required even if they were given by keyword. A fifth is optional.
  NPU_TRY(needs_positional(node, 4));
  kernels::rewriter::SparseSelect select;
  select.indices = std::move(*indices);
  select.axis = 0;
  // This value is signed, so a negative literal is accepted. The group size and tile size are
  // unsigned and refuse one.
  select.dummy_index =
      NPU_TRY(integer_argument<std::int32_t>(node.args[2], &host_i32, "node's third argument type is not integer: "));
  select.index_group_size =
      NPU_TRY(integer_argument<std::uint64_t>(node.args[3], &host_u64, "node's fourth argument type is not integer: "));
  // This default stands unless a fifth positional argument replaces it.
  select.valid_count_tile_size = 1;
  if (node.args.size() > 4)
    select.valid_count_tile_size =
        NPU_TRY(integer_argument<std::uint64_t>(node.args[4], &host_u64, "node's fifth argument type is not integer: "));
  // Fixed here and not read from the node, so it is the same for both sparse_select names.
  select.sparse_ratio = shape::SparseRatio{0.5F, 0.15F, true};
  // Only self is listed as an input of the kind; the index tensor travels inside select.indices.
  kind.inputs = {self};
  *kind.inner = kernels::ModelRewriterOp(std::move(select));
  return one_operator(node.name, std::move(kind));
}

}  // namespace npu::importer
