// The vector register file indexers' output shape and the sequencer's
// queries over its present read indexers.
#include "npu/tu_ops/vector_register_file_sequencer.hpp"

#include <iterator>

#include "npu/base/checked.hpp"
#include "npu/config/config.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/tu_ops/labels.hpp"

namespace npu::tu_ops {

namespace {

// The modules whose broadcast read takes half the access width.
bool reads_half_width(SarovindAlu module) {
  // A module not listed takes the full width, so a new module that reads half the width has to be
  // added to these cases.
  switch (module) {
    case SarovindAlu::FpFma:
    case SarovindAlu::FpFpu:
    case SarovindAlu::FpExp:
    case SarovindAlu::FpMul0:
    case SarovindAlu::FpMul1:
      return true;
    default:
      return false;
  }
}

// Keeps tag and size in order and drops the stride, so the zero strides output_shape() gives its
// added axes never reach the result. An empty range gives a shape without inner axes.
shape::TaggedShape vrf_tagged_axes(std::vector<axis::StridedAxis>::const_iterator first,
                          std::vector<axis::StridedAxis>::const_iterator last) {
  shape::TaggedShape out;
  out.inner.reserve(static_cast<std::size_t>(std::distance(first, last)));
  for (auto it = first; it != last; ++it) out.inner.push_back(axis::TaggedAxis{it->tag, it->size});
  return out;
}

// The present read indexers, in list order.
std::vector<const VectorRegisterFileIndexer*> present_read_indexers(const VectorRegisterFileSequencer& s) {
  // The pointers refer into `s` itself, so they hold only while `s` lives and its indexer list is
  // unchanged.
  std::vector<const VectorRegisterFileIndexer*> out;
  for (const auto& indexer : s.read_indexer)
    if (indexer) out.push_back(&*indexer);
  return out;
}

// The one value all present indexers give: each indexer's value in turn (the
// first failure is the result), then the report of the invariant that
// breaks, `empty_text` without indexers, `differ_text` when two differ.
template <class Get>
auto agreed_by_read_indexers(const VectorRegisterFileSequencer& s, Get&& get, std::string_view empty_text,
            std::string_view differ_text) -> decltype(get(*s.read_indexer.front())) {
  using Value = decltype(get(*s.read_indexer.front()));
  std::vector<typename Value::value_type> values;
  for (const VectorRegisterFileIndexer* indexer : present_read_indexers(s)) values.push_back(NPU_TRY(get(*indexer)));
  if (values.empty()) NPU_BAIL("{}", empty_text);
  // Comparing with the first value is enough to show that all agree; a single indexer skips the
  // loop.
  for (std::size_t i = 1; i < values.size(); ++i)
    if (!(values[i] == values.front())) NPU_BAIL("{}", differ_text);
  return std::move(values.front());
}

}  // namespace

// Builds the full axis list first (projection axes, then tile axes, then the broadcast axis) and
// only then cuts it into an outer and an inner part. The cut depends on the innermost sizes, so
// the order of these steps decides the result.
base::Result<shape::BufferShape> VectorRegisterFileIndexer::output_shape() const {
  const std::uint64_t width = config::global_config().ve_max_access_width;
  std::vector<axis::StridedAxis> axes = sequencer.projection.axes;
  for (std::size_t k = 0; k < tile_axis_size.size(); ++k) {
    const TileAxisSize& tile = tile_axis_size[k];
    axis::StridedAxis axis{axis::AxisTag::from_label_text(labels::kTileAxis), tile.size, 0};
    // Each earlier round added one axis, so adding k turns an index into the original list into a
    // place in the grown one, given ascending indices. With axes [A, B] and tile indices 0 and 1,
    // the first tile lands at 0 and the second at 2: [T, A, T, B]. A sum that overflows or reaches
    // the end appends instead.
    const auto at = base::checked_add<std::uint64_t>(tile.index, k);
    if (at && *at < axes.size()) {
      axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(*at), std::move(axis));
    } else {
      axes.push_back(std::move(axis));
    }
  }
  // Appended last, the broadcast axis is the first one the split below consumes. At full width it
  // makes up the inner part alone; at half width, say 16 of 32, the next axis outward has to
  // supply the missing factor of 2.
  if (read_mode == VrfReadMode::BroadcastRead)
    axes.push_back(axis::StridedAxis{axis::AxisTag::from_label_text(labels::kBroadcastRead),
                                     reads_half_width(indexer_module) ? width >> 1 : width, 0});
  // The split point: the shortest innermost run whose volume is a multiple
  // of the width.
  std::size_t split = axes.size();
  std::uint64_t volume = 1;
  while (true) {
    // Zero is handled apart because a remainder by 0 is undefined; only volume 0 counts as a
    // multiple of width 0. For width 32 and sizes [5, 4, 8] the volume runs 1, 8, 32, so the cut
    // leaves [5] outside and [4, 8] inside.
    const bool whole = width == 0 ? volume == 0 : volume % width == 0;
    if (whole) break;
    if (split == 0) NPU_BAIL("invalid output tail shape");
    const auto next = base::checked_mul(volume, axes[split - 1].size);
    if (!next) NPU_BAIL("the volume of the vector register file access overflows 64 bits");
    volume = *next;
    --split;
  }
  // Taken after the last insertion, since growing the vector would invalidate the iterator.
  const auto cut = axes.cbegin() + static_cast<std::ptrdiff_t>(split);
  return shape::buffer_shape::with_configured_parts(sequencer.source_shape.partitioning_shape,
                                                    vrf_tagged_axes(axes.cbegin(), cut), vrf_tagged_axes(cut, axes.cend()), width);
}

// The getter itself cannot fail, so the errors left are having no present indexer and two
// differing source shapes.
base::Result<shape::BufferShape> VectorRegisterFileSequencer::input_shape() const {
  return agreed_by_read_indexers(
      *this, [](const VectorRegisterFileIndexer& i) { return base::Result<shape::BufferShape>(i.sequencer.source_shape); },
      "assertion failed: !input_shapes.is_empty()",
      "assertion failed: input_shapes.into_iter().all(|x| x == &input_shape)");
}

// Here the getter can fail too: a failed split in one indexer is returned before any comparison
// between indexers.
base::Result<shape::BufferShape> VectorRegisterFileSequencer::output_shape() const {
  return agreed_by_read_indexers(
      *this, [](const VectorRegisterFileIndexer& i) { return i.output_shape(); },
      "assertion failed: !output_shapes.is_empty()",
      "assertion failed: output_shapes.into_iter().all(|x| x == output_shape)");
}

base::Result<element::ElementType> VectorRegisterFileSequencer::element_type() const {
  return agreed_by_read_indexers(
      *this,
      [](const VectorRegisterFileIndexer& i) { return base::Result<element::ElementType>(i.sequencer.element_type); },
      "assertion failed: !element_types.is_empty()",
      "assertion failed: element_types.into_iter().all(|x| x == &element_type)");
}

}  // namespace npu::tu_ops
