// Pass records and shapes for the tests of the passes and of their holders.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "npu/ve_passes/ve_pass.hpp"

namespace npu::ve_passes::testing {

using multishape::AxisClass;
using multishape::MultiShapeAxis;

// An `Orig` axis `label_stride=(offset,size)`.
inline MultiShapeAxis ax(std::string_view label, std::uint64_t stride, std::uint64_t size, std::uint64_t offset = 0) {
  // The factory takes the offset before the size, the reverse of this helper's parameters, which
  // put the offset last so that it can default to 0.
  return MultiShapeAxis::axis(multishape::MultiShapeAxisKind::orig(), axis::AxisTag::label_stride_of(label, stride),
                              offset, size);
}
// `classes` is taken by value so that its axis lists can be moved out. A class listed twice ends
// with its last list, since `insert_or_assign` replaces the earlier one.
inline MultiShape shape_with(std::vector<std::pair<AxisClass, std::vector<MultiShapeAxis>>> classes) {
  MultiShape s;
  for (auto& [cls, axes] : classes) s.shape.insert_or_assign(cls, std::move(axes));
  return s;
}

// A pass over one InSlice axis with every field filled, and its program.
inline VePass full_pass() {
  VePass p;
  p.input_shape = shape_with({{AxisClass::InSlice, {ax("C", 1, 8)}}});
  p.input_element_type = ElementType::plain(element::ElementKind::Float32);
  // Reads `p.input_shape`, so it has to follow that assignment. Both pairs use register 0 on
  // purpose of form: `PairList` may repeat a key, which a map would collapse.
  p.rhs_shapes = {{VeRegisterId(VeRegisterId::Vrf{VrfId{0}}), p.input_shape},
                  {VeRegisterId(VeRegisterId::Vrf{VrfId{0}}), MultiShape{}}};
  p.branch_log_shape = MultiShape{};
  p.cache_element_type = ElementType::plain(element::ElementKind::RawInt32);
  p.cache_size_in_8way = 3;
  p.original_shape = TaggedShape{};
  p.nodes.push_back(VePassNode{AluId{10}, VePassOp(VePassOp::Ternary{vector_ops::TernaryOp::MaskFmaF, {0, 2}}),
                               {VePassBranch{VeReadSource(VeReadSource::Cached{GroupId{1}}), std::nullopt,
                                             ValidBranchIds(ValidBranchIds::ValidGroup{GroupId{1}})}}});
  // A closing `WriteVrf` makes `output_vrf_tensor` return a tensor. `output_shape` and
  // `output_element_type` stay unset, so both are derived from the nodes.
  p.nodes.push_back(VePassNode{AluId{29}, VePassOp(VePassOp::WriteVrf{}), {}});
  p.gen_branch = GenBranch(GenBranch::WithBranchDecls{vector_ops::BranchDecls{}});
  p.aug_branch = AugBranch(AugBranch::WithCount{4});
  p.cache_write_back_option = CacheWriteBackOption::WithoutWriteBackSpecTest;
  return p;
}

inline VeMultiPass full_program() {
  VeMultiPass m;
  m.num_inputs = 2;
  // The initialisers follow the field order of `VePassWithContext`: input 1 is the branch log, no
  // interleaving operand is given, the input shape is present but empty, and the output shape is
  // absent.
  m.pass_contexts.push_back(VePassWithContext{full_pass(), MultiPassOperand(MultiPassOperand::External{0}),
                                              RhsMap{{MultiPassOperand(MultiPassOperand::Internal{1})}, {}},
                                              MultiPassOperand(MultiPassOperand::External{1}), std::nullopt,
                                              MultiShape{}, std::nullopt});
  m.mask_operands = {{MultiPassOperand(MultiPassOperand::External{1}), TaggedShape{}}};
  return m;
}

}  // namespace npu::ve_passes::testing
