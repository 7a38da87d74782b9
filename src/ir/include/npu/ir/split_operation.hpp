// The structured loop operator: the payload of the `SplitOperation` kind. It
// either rearranges the pieces of split tensors (`Reshape`, `Split`, `Join`)
// or runs inner graphs per piece or per loop iteration (`Repeat`, `Chain`,
// `Contraction`, `Seq`, `Fold`). The operation owns its graphs by value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu/axis/axis_index.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/graph.hpp"
#include "npu/shape/shape.hpp"

namespace npu::ir {

// How a `Contraction` body combines the pieces: `Fold` takes exactly two
// inputs, `Group` any number.
NPU_ENUM(ContractionMode, std::uint8_t, Fold, Group)

// Where an input of a `Seq` step comes from: a position in the operator's
// inputs, or the position of an earlier step whose single output it reads.
using GraphSource = base::Union<base::Newtype<"External", std::uint64_t>, base::Newtype<"Internal", std::uint64_t>>;

// One step of a `Seq` body; `sources` has one entry per input of `inner`.
struct GraphWithSource {
  Graph inner;
  std::vector<GraphSource> sources;
  NPU_FIELDS(GraphWithSource, inner, sources)
  friend bool operator==(const GraphWithSource&, const GraphWithSource&) = default;
};

// The loop of a `Seq` or `Fold` as text: its axes as "W=4", bracketed.
std::string loop_text(const shape::TaggedShape& loop);

// Refines the axes of `first` by those of `second`: for each axis o of
// `second` in order, the first axis r of `first` that `TaggedAxis::carve`
// cuts by o is replaced by its pieces and o (o left out when its size is 1),
// sorted stably by label stride, smallest first. An o that cuts no axis
// changes nothing.
void refine_split_axes(std::vector<axis::TaggedAxis>& first, std::span<const axis::TaggedAxis> second);

// The volume of the piece of `tensor` that one iteration of `loop` sees:
// the tensor's volume divided by the product of the loop's sizes without
// the axes at `tiled` (positions past the loop are ignored). The loop left
// must lead the tensor's split tactic, else "loop for tensor([..]) should
// contain loop for operation([..])"; an axis of size 0 in it, or a product
// beyond 64 bits, is a report too.
base::Result<std::uint64_t> loop_tile_volume(const tensor::TensorLike& tensor, std::span<const axis::TaggedAxis> loop,
                                             std::span<const std::uint64_t> tiled);

namespace split_op {

// Copies of the loop body, one per piece; `input_broadcasts` names, per
// operator input position, the output split axes it is broadcast along;
// `slice` gives the piece sizes along some output split axes.
struct Repeat {
  std::vector<Graph> graphs;
  std::vector<std::pair<std::uint64_t, std::vector<axis::AxisIndex>>> input_broadcasts;
  std::vector<std::pair<axis::AxisIndex, std::vector<std::uint64_t>>> slice;
  NPU_FIELDS(Repeat, graphs, input_broadcasts, slice)
  friend bool operator==(const Repeat&, const Repeat&) = default;
};

struct Chain {
  Graph inner;
  NPU_FIELDS(Chain, inner)
  friend bool operator==(const Chain&, const Chain&) = default;
};

struct Contraction {
  Graph inner;
  ContractionMode mode = ContractionMode::Fold;
  NPU_FIELDS(Contraction, inner, mode)
  friend bool operator==(const Contraction&, const Contraction&) = default;
};

using Reshape = base::Unit<"Reshape">;
using Split = base::Unit<"Split">;
using Join = base::Unit<"Join">;

// The loop axes outermost first; `tiled_loop_indices` holds, per input, the
// loop positions that do not tile it.
struct Seq {
  shape::TaggedShape outer_loop;
  std::vector<std::vector<std::uint64_t>> tiled_loop_indices;
  std::vector<GraphWithSource> inner;
  NPU_FIELDS(Seq, outer_loop, tiled_loop_indices, inner)
  NPU_DEBUG_HOOK(Seq)
  friend bool operator==(const Seq&, const Seq&) = default;
};

// `tiled_loop_indices` covers the leading inputs; the inputs after them are
// the accumulating tensors.
struct Fold {
  shape::TaggedShape fold_loop;
  std::vector<std::vector<std::uint64_t>> tiled_loop_indices;
  Graph inner;
  NPU_FIELDS(Fold, fold_loop, tiled_loop_indices, inner)
  NPU_DEBUG_HOOK(Fold)
  friend bool operator==(const Fold&, const Fold&) = default;
};

}  // namespace split_op

struct SplitOperation : base::Union<split_op::Repeat, split_op::Chain, split_op::Contraction, split_op::Reshape,
                                    split_op::Split, split_op::Join, split_op::Seq, split_op::Fold> {
  using Union::Union;

  // The graphs held, in order: every graph of a `Repeat`, the body of
  // `Chain`, `Contraction` and `Fold`, each step's graph of a `Seq`.
  std::vector<const Graph*> graphs() const;
  std::vector<Graph*> graphs_mut();
  // The graph whose interface the memory maps pair with the operator's
  // tensors: the first of `Repeat` and `Seq`, the body of the others; none
  // for the rearranging variants and for a loop without bodies.
  const Graph* body_graph() const;
  // Whether every operator of every held graph is lowered (true without one).
  bool is_lowered() const;
  // Whether the operation is consistent with the operator's tensors, given
  // in the order of its lists: success or the first failing rule's report.
  // The bodies of `Seq` and `Fold` are validated as graphs on the way.
  base::Result<void> verify(std::span<const tensor::TensorLike* const> inputs,
                            std::span<const tensor::TensorLike* const> outputs) const;

  NPU_JSON_HOOKS(SplitOperation)
  NPU_DISPLAY_HOOK(SplitOperation)
};

}  // namespace npu::ir
