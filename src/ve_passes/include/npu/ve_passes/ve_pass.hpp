// The vector-engine passes: the nodes of a pass, their operations and branch
// settings, the register operands, the single pass `VePass` and the
// multi-pass program `VeMultiPass` with its operand wiring.
//
// Stored forms (compact JSON): records field by field; identifiers as bare
// integers; unions tagged by variant name, a variant without fields as the
// bare name: {"FpToFxp":{"int_width":8}}, "WriteVrf", {"Vrf":{"id":2}},
// {"External":0}. The pairs of `rhs_shapes` and `mask_operands` are arrays
// of exactly two elements. Every key is required (null reads an optional
// field as absent) except `is_reduce` of `Filter` (false) and
// `cache_alloc_type` of `WriteCache` (`Auto`).
//
// Texts: the nodes, branches and register operands have text forms of their
// own (ve_pass_text.cpp); a `VePass` prints its header lines, its input
// shape, and each node with the shape after it when the node changes it; a
// `VeMultiPass` renders as a table of its reads, passes and writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu/axis/axis_tag.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/text_table.hpp"
#include "npu/element/element_type.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/vector_ops/pass_ops.hpp"

namespace npu::ve_passes {

using axis::AxisTagLabel;
using element::ElementType;
using multishape::MultiShape;
using shape::TaggedShape;
using vector_ops::AluId;
using vector_ops::BranchId;
using vector_ops::PoValue;

// A list of pairs stored as two-element arrays, [key, value]; it may repeat
// a key and keeps its order. An array of any other length fails "an array
// of length 2" expected.
template <class K, class V>
struct PairList : std::vector<std::pair<K, V>> {
  using List = std::vector<std::pair<K, V>>;
  using List::List;
  PairList(List list) : List(std::move(list)) {}

  friend void npu_write_json(base::JsonWriter& w, const PairList& value) {
    base::write_json(w, static_cast<const List&>(value));
  }
  friend base::ReadResult<PairList> npu_read_json(base::SerialValue v, std::type_identity<PairList>) {
    auto list = base::read_list_with<std::pair<K, V>>(v, [](base::SerialValue e) {
      return base::read_pair_with<K, V>(
          e, [](base::SerialValue k) { return base::read_json<K>(k); },
          [](base::SerialValue x) { return base::read_json<V>(x); }, base::PairLength::ExactlyTwo);
    });
    if (!list) return base::ReadFailure(std::move(list).error());
    return PairList(std::move(*list));
  }
};

// ---------------------------------------------------------------------------
// Identifiers: bare integers, debug `VrfId(2)`.

#define NPU_VE_ID_(Name)                                        \
  struct Name {                                                 \
    std::uint64_t value = 0;                                    \
    NPU_NEWTYPE_FIELDS(Name, value)                             \
    friend auto operator<=>(const Name&, const Name&) = default; \
  };
NPU_VE_ID_(GroupId)
NPU_VE_ID_(VrfId)
NPU_VE_ID_(VaccId)
NPU_VE_ID_(RowId)
NPU_VE_ID_(BrLogId)
NPU_VE_ID_(ScalarRegSramId)
#undef NPU_VE_ID_

// ---------------------------------------------------------------------------
// Register operands. Text "VrfId(2)", "VaccId(0, 5)", "BrLogId2",
// "ScalarSramId(1)".

namespace registers {
struct Vrf {
  VrfId id;
  NPU_FIELDS(Vrf, id)
  friend bool operator==(const Vrf&, const Vrf&) = default;
};
struct Vacc {
  VaccId id;
  RowId row_id;
  NPU_FIELDS(Vacc, id, row_id)
  friend bool operator==(const Vacc&, const Vacc&) = default;
};
struct BrLog {
  BrLogId id;
  NPU_FIELDS(BrLog, id)
  friend bool operator==(const BrLog&, const BrLog&) = default;
};
struct ScalarRegSram {
  ScalarRegSramId id;
  NPU_FIELDS(ScalarRegSram, id)
  friend bool operator==(const ScalarRegSram&, const ScalarRegSram&) = default;
};
}  // namespace registers

struct VeRegisterId : base::Union<registers::Vrf, registers::Vacc, registers::BrLog, registers::ScalarRegSram> {
  using Union::Union;
  using Vrf = registers::Vrf;
  using Vacc = registers::Vacc;
  using BrLog = registers::BrLog;
  using ScalarRegSram = registers::ScalarRegSram;
  NPU_DISPLAY_HOOK(VeRegisterId)
};

// ---------------------------------------------------------------------------
// Branch selections and read sources.

namespace branch_ids {
struct ValidBranch {
  std::vector<BranchId> ids;
  NPU_FIELDS(ValidBranch, ids)
  friend bool operator==(const ValidBranch&, const ValidBranch&) = default;
};
struct ValidGroup {
  GroupId id;
  NPU_FIELDS(ValidGroup, id)
  friend bool operator==(const ValidGroup&, const ValidGroup&) = default;
};
struct ValidBitmap {
  std::uint8_t bitmap = 0;
  NPU_FIELDS(ValidBitmap, bitmap)
  friend bool operator==(const ValidBitmap&, const ValidBitmap&) = default;
};
using ValidAlways = base::Unit<"ValidAlways">;
}  // namespace branch_ids

// Text "1,2,5", "G3", "0b101", "true".
struct ValidBranchIds : base::Union<branch_ids::ValidBranch, branch_ids::ValidGroup, branch_ids::ValidBitmap,
                                    branch_ids::ValidAlways> {
  using Union::Union;
  using ValidBranch = branch_ids::ValidBranch;
  using ValidGroup = branch_ids::ValidGroup;
  using ValidBitmap = branch_ids::ValidBitmap;
  using ValidAlways = branch_ids::ValidAlways;
  // The bitmap of a `ValidBitmap`; none for the other selections.
  std::optional<std::uint8_t> bitmap() const;
  NPU_DISPLAY_HOOK(ValidBranchIds)
};

namespace sources {
struct Const {
  PoValue v;
  NPU_FIELDS(Const, v)
  friend bool operator==(const Const&, const Const&) = default;
};
struct Cached {
  std::optional<GroupId> write_cache_filter;
  NPU_FIELDS(Cached, write_cache_filter)
  friend bool operator==(const Cached&, const Cached&) = default;
};
struct Load {
  VeRegisterId id;
  std::optional<MultiShape> reshape_as;
  NPU_FIELDS(Load, id, reshape_as)
  friend bool operator==(const Load&, const Load&) = default;
};
}  // namespace sources

// Text: the constant ("7i"), "Cached" or "Cached(G1)", "LoadVrf { id: VrfId(0) }"
// with "(<shape>)" after it when reshaped.
struct VeReadSource : base::Union<sources::Const, sources::Cached, sources::Load> {
  using Union::Union;
  using Const = sources::Const;
  using Cached = sources::Cached;
  using Load = sources::Load;
  NPU_DISPLAY_HOOK(VeReadSource)
};

// Text "[G1] %r=Cached", "[true] ,7i".
struct VePassBranch {
  std::optional<VeReadSource> operand;
  std::optional<PoValue> operand2;
  ValidBranchIds valid_branch_ids;
  NPU_FIELDS(VePassBranch, operand, operand2, valid_branch_ids)
  friend bool operator==(const VePassBranch&, const VePassBranch&) = default;
  NPU_DISPLAY_HOOK(VePassBranch)
};

// ---------------------------------------------------------------------------
// The operation of a node.

namespace pass_ops {
struct Ternary {
  vector_ops::TernaryOp op = vector_ops::TernaryOp::FmaF;
  std::vector<std::uint64_t> position;
  NPU_FIELDS(Ternary, op, position)
  friend bool operator==(const Ternary&, const Ternary&) = default;
};
struct Binary {
  vector_ops::BinaryOp op = vector_ops::BinaryOp::BitAndI;
  std::vector<std::uint64_t> position;
  NPU_FIELDS(Binary, op, position)
  friend bool operator==(const Binary&, const Binary&) = default;
};
struct Unary {
  vector_ops::UnaryOp op = vector_ops::UnaryOp::Exp;
  NPU_FIELDS(Unary, op)
  friend bool operator==(const Unary&, const Unary&) = default;
};
struct WriteCache {
  vector_ops::CacheAllocType cache_alloc_type;
  NPU_RECORD_NAME(WriteCache)
  template <class = void>
  static constexpr auto npu_fields() {
    return std::make_tuple(base::field("cache_alloc_type", &WriteCache::cache_alloc_type).defaulted([] {
      return vector_ops::CacheAllocType(vector_ops::CacheAllocType::Auto{});
    }));
  }
  friend bool operator==(const WriteCache&, const WriteCache&) = default;
};
struct FxpToFp {
  std::uint32_t int_width = 0;
  NPU_FIELDS(FxpToFp, int_width)
  friend bool operator==(const FxpToFp&, const FxpToFp&) = default;
};
struct FpToFxp {
  std::uint32_t int_width = 0;
  NPU_FIELDS(FpToFxp, int_width)
  friend bool operator==(const FpToFxp&, const FpToFxp&) = default;
};
struct Filter {
  bool is_reduce = false;
  bool is_reduce_last = false;
  NPU_RECORD_NAME(Filter)
  template <class = void>
  static constexpr auto npu_fields() {
    return std::make_tuple(base::field("is_reduce", &Filter::is_reduce).defaulted([] { return false; }),
                           base::field("is_reduce_last", &Filter::is_reduce_last));
  }
  friend bool operator==(const Filter&, const Filter&) = default;
};
using WriteVrf = base::Unit<"WriteVrf">;
struct Split {
  vector_ops::SplitConcatMode mode = vector_ops::SplitConcatMode::Bypass;
  NPU_FIELDS(Split, mode)
  friend bool operator==(const Split&, const Split&) = default;
};
struct Concat {
  vector_ops::SplitConcatMode mode = vector_ops::SplitConcatMode::Bypass;
  NPU_FIELDS(Concat, mode)
  friend bool operator==(const Concat&, const Concat&) = default;
};
struct LocalReduce {
  std::vector<vector_ops::LocalReduceOp> ops;
  std::vector<AxisTagLabel> reduce_axes;
  bool store = false;
  vector_ops::StoreMode store_mode = vector_ops::StoreMode::Blocking;
  NPU_FIELDS(LocalReduce, ops, reduce_axes, store, store_mode)
  friend bool operator==(const LocalReduce&, const LocalReduce&) = default;
};
struct GlobalReduce {
  vector_ops::GlobalReduceOp op = vector_ops::GlobalReduceOp::GlobalReduceMulF;
  std::uint64_t reduction_ratio = 0;
  bool broadcast = false;
  NPU_FIELDS(GlobalReduce, op, reduction_ratio, broadcast)
  friend bool operator==(const GlobalReduce&, const GlobalReduce&) = default;
};
}  // namespace pass_ops

// Text by variant: "fma, pos:[0, 2]", "0 + 1", "exp", "WriteCache",
// "ToFp(fxp_int:8)", "ToFxp(fxp_int:8)", "Filter", "WriteVrf", "SplitBypass",
// "ConcatBuffering", "LReduce(+,max_f) [axes=C W]", "GReduceAddF [ratio=4]".
struct VePassOp
    : base::Union<pass_ops::Ternary, pass_ops::Binary, pass_ops::Unary, pass_ops::WriteCache, pass_ops::FxpToFp,
                  pass_ops::FpToFxp, pass_ops::Filter, pass_ops::WriteVrf, pass_ops::Split, pass_ops::Concat,
                  pass_ops::LocalReduce, pass_ops::GlobalReduce> {
  using Union::Union;
  using Ternary = pass_ops::Ternary;
  using Binary = pass_ops::Binary;
  using Unary = pass_ops::Unary;
  using WriteCache = pass_ops::WriteCache;
  using FxpToFp = pass_ops::FxpToFp;
  using FpToFxp = pass_ops::FpToFxp;
  using Filter = pass_ops::Filter;
  using WriteVrf = pass_ops::WriteVrf;
  using Split = pass_ops::Split;
  using Concat = pass_ops::Concat;
  using LocalReduce = pass_ops::LocalReduce;
  using GlobalReduce = pass_ops::GlobalReduce;

  // The element type of the stream after the operation, given whether the
  // stream entering it is float: Float32 or RawInt32.
  ElementType result_type(bool float_lanes) const;

  NPU_DISPLAY_HOOK(VePassOp)
};

// One stage of the pipeline. Text "FpFma: fma, pos:[0] [G1] %r=Cached, ";
// an `alu_id` above 30 aborts the text.
struct VePassNode {
  AluId alu_id;
  VePassOp pass_op;
  std::vector<VePassBranch> branches;
  NPU_FIELDS(VePassNode, alu_id, pass_op, branches)
  friend bool operator==(const VePassNode&, const VePassNode&) = default;
  NPU_DISPLAY_HOOK(VePassNode)
};

// ---------------------------------------------------------------------------
// The pass and the multi-pass program.

// Where a pass's operand comes from: input n of the program (text "Input0")
// or the result of pass n (text "Internal3").
struct MultiPassOperand : base::Union<base::Newtype<"External", std::uint64_t>, base::Newtype<"Internal", std::uint64_t>> {
  using Union::Union;
  using External = base::Newtype<"External", std::uint64_t>;
  using Internal = base::Newtype<"Internal", std::uint64_t>;
  NPU_DISPLAY_HOOK(MultiPassOperand)
};

struct RhsMap {
  std::vector<MultiPassOperand> vrfs;
  std::vector<MultiPassOperand> scalar_reg_srams;
  NPU_FIELDS(RhsMap, vrfs, scalar_reg_srams)
  friend bool operator==(const RhsMap&, const RhsMap&) = default;
};

namespace gen_branches {
struct WithBranchDecls {
  vector_ops::BranchDecls branch_decls;
  NPU_FIELDS(WithBranchDecls, branch_decls)
  friend bool operator==(const WithBranchDecls&, const WithBranchDecls&) = default;
};
struct WithCount {
  std::uint64_t group_size = 0;
  NPU_FIELDS(WithCount, group_size)
  friend bool operator==(const WithCount&, const WithCount&) = default;
};
}  // namespace gen_branches

// Text "none", "log", "[<decls>]".
struct GenBranch : base::Union<base::Unit<"WithNone">, base::Unit<"WithLog">, gen_branches::WithBranchDecls> {
  using Union::Union;
  using WithNone = base::Unit<"WithNone">;
  using WithLog = base::Unit<"WithLog">;
  using WithBranchDecls = gen_branches::WithBranchDecls;
  NPU_DISPLAY_HOOK(GenBranch)
};

// Text "none", "count 4", "valid".
struct AugBranch : base::Union<base::Unit<"WithNone">, gen_branches::WithCount, base::Unit<"WithValid">> {
  using Union::Union;
  using WithNone = base::Unit<"WithNone">;
  using WithCount = gen_branches::WithCount;
  using WithValid = base::Unit<"WithValid">;
  NPU_DISPLAY_HOOK(AugBranch)
};

NPU_ENUM(CacheWriteBackOption, std::uint8_t, WriteBack, WithoutWriteBack, WriteBackSpecTest, WithoutWriteBackSpecTest)

struct VePass {
  MultiShape input_shape;
  ElementType input_element_type;
  PairList<VeRegisterId, MultiShape> rhs_shapes;
  std::optional<MultiShape> branch_log_shape;
  std::optional<MultiShape> cache_shape;
  std::optional<ElementType> cache_element_type;
  std::optional<std::uint64_t> cache_size_in_8way;
  std::optional<TaggedShape> original_shape;
  std::optional<MultiShape> output_shape;
  std::optional<ElementType> output_element_type;
  std::vector<VePassNode> nodes;
  GenBranch gen_branch;
  AugBranch aug_branch;
  bool write_log = false;
  bool is_split_concat_noop = false;
  std::uint64_t num_branch_ids = 0;
  bool is_valid_count_simulated_by_branch = false;
  CacheWriteBackOption cache_write_back_option = CacheWriteBackOption::WriteBack;
  NPU_FIELDS(VePass, input_shape, input_element_type, rhs_shapes, branch_log_shape, cache_shape, cache_element_type,
             cache_size_in_8way, original_shape, output_shape, output_element_type, nodes, gen_branch, aug_branch,
             write_log, is_split_concat_noop, num_branch_ids, is_valid_count_simulated_by_branch,
             cache_write_back_option)
  friend bool operator==(const VePass&, const VePass&) = default;

  // -- Shapes and element types (ve_pass_shapes.cpp) --------------------------

  // The shape after the last node, from `input_shape`.
  base::Result<MultiShape> infer_output_shape() const;
  // The declared `output_shape`, else the derived one.
  base::Result<MultiShape> output_shape_or_derived() const;
  // The declared `output_element_type`, else the type after the last node:
  // each node must enter with Float32, RawInt32 or Int32 ("not supported").
  base::Result<ElementType> output_element_type_or_derived() const;
  // `output_shape_or_derived` as a buffer shape.
  base::Result<shape::BufferShape> output_buffer_shape() const;
  // The tensor a pass ending in `WriteVrf` leaves in the register file.
  base::Result<std::optional<tensor::TensorLike>> output_vrf_tensor() const;

  // The header lines, the input shape and the nodes with the shapes they
  // make; a node whose shape cannot be derived aborts.
  NPU_DISPLAY_HOOK(VePass)
};

struct VePassWithContext {
  VePass ve_pass;
  MultiPassOperand lhs;
  RhsMap rhs_map;
  std::optional<MultiPassOperand> branch_log;
  std::optional<MultiPassOperand> interleaving_group_0_operand;
  std::optional<MultiShape> input_shape;
  std::optional<MultiShape> output_shape;
  NPU_FIELDS(VePassWithContext, ve_pass, lhs, rhs_map, branch_log, interleaving_group_0_operand, input_shape,
             output_shape)
  friend bool operator==(const VePassWithContext&, const VePassWithContext&) = default;
};

struct VeMultiPass {
  std::uint64_t num_inputs = 0;
  std::vector<VePassWithContext> pass_contexts;
  PairList<MultiPassOperand, TaggedShape> mask_operands;
  NPU_FIELDS(VeMultiPass, num_inputs, pass_contexts, mask_operands)
  friend bool operator==(const VeMultiPass&, const VeMultiPass&) = default;

  // The rows of the program's table: the reads, one block per pass, the
  // writes; a program without passes aborts.
  std::vector<std::vector<std::string>> display_graph() const;
  // The rows in the simple table style.
  base::TextTable to_table() const;
};

// -- The stream's shape (ve_pass_shapes.cpp) ---------------------------------------
//
// The vector engine covers the InSlice axes with two packed pseudo-axes:
// "ve_way" up to `ve_max_access_width` elements, "ve_fp_way" up to half of it.

// Packs the InSlice class into "ve_way" (outer alias only).
base::Result<void> pack_ve_way(MultiShape& shape);
// Packs the InSlice class into "ve_fp_way".
base::Result<void> pack_ve_fp_way(MultiShape& shape);
// The stream's shape after one node of `op`, given the shape entering it;
// `has_original_shape` when the pass has an `original_shape`.
base::Result<MultiShape> ve_pass_shape(const VePassOp& op, const MultiShape& shape, bool has_original_shape);
// The shape after a local reduction over the axes labelled in `reduce_axes`.
base::Result<MultiShape> ve_pass_axes(const MultiShape& shape, std::span<const AxisTagLabel> reduce_axes,
                                      bool has_original_shape);

// ", " + name + ":" + operand for each pair, after `text`.
std::string pass_list_text(std::string text, std::span<const std::pair<std::string, MultiPassOperand>> pairs);

}  // namespace npu::ve_passes
