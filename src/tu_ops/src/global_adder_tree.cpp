// The global adder tree's output shape and the stored forms of its records.
#include "npu/tu_ops/global_adder_tree.hpp"

#include <algorithm>
#include <utility>

#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"

namespace npu::tu_ops {

using axis::AxisTag;
using axis::TaggedAxis;

// Works out the buffer shape a global adder tree leaves and stores its records. Promoted in-slice
// axes and, for a partial broadcast, the contracted axes that stay are gathered as entries, sorted
// by position and appended to the partitioning axes that are not contracted; padding then widens
// the result. A padding record is stored as an array of tag, first and second amount, while the
// tree uses the generic record reader and writer.
void npu_write_json(base::JsonWriter& w, const OutputPadding& value) {
  w.begin_array();
  base::write_json(w, value.tag);
  w.unsigned_value(value.first);
  w.unsigned_value(value.second);
  w.end_array();
}

// Elements are read in the order the writer emits them, and the first one that fails ends the
// read. An array longer than three is accepted and its extra elements are ignored.
base::ReadResult<OutputPadding> npu_read_json(base::SerialValue v, std::type_identity<OutputPadding>) {
  if (!v.is_array() || v.size() < 3) return base::ReadFailure(base::ReadError::wrong_kind(base::fixed_length_text(3)));
  auto it = v.elements().begin();
  auto tag = base::read_json<AxisTag>(*it);
  if (!tag) return base::ReadFailure(std::move(tag).error());
  auto first = base::read_json<std::uint64_t>(*++it);
  if (!first) return base::ReadFailure(std::move(first).error());
  auto second = base::read_json<std::uint64_t>(*++it);
  if (!second) return base::ReadFailure(std::move(second).error());
  return OutputPadding{std::move(*tag), *first, *second};
}

void npu_debug(base::DebugFormatter& f, const OutputPadding& p) {
  base::DebugTuple(f, "").field(p.tag).field(p.first).field(p.second).finish();
}

void npu_write_json(base::JsonWriter& w, const GlobalAdderTree& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<GlobalAdderTree> npu_read_json(base::SerialValue v, std::type_identity<GlobalAdderTree>) {
  return base::detail::read_record_fields<GlobalAdderTree>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, GlobalAdderTree& out) {
  return base::detail::read_record_fields_into(v, out);
}

namespace {

// An axis entering the output partitioning at a position.
struct Entry {
  std::uint64_t position;
  // Borrowed from the tree's input shape, which output_shape leaves untouched, so the pointer
  // holds while entries are sorted and copied.
  const TaggedAxis* axis;
};

// By position, then by the axis: its tag's order, then its size.
bool entry_before(const Entry& a, const Entry& b) {
  if (a.position != b.position) return a.position < b.position;
  const auto order = AxisTag::cmp(a.axis->tag, b.axis->tag);
  if (order != 0) return order < 0;
  return a.axis->size < b.axis->size;
}

}  // namespace

base::Result<shape::BufferShape> GlobalAdderTree::output_shape() const {
  // With nothing promoted and nothing padded the input shape comes back whole, contracted axes
  // included, and num_contraction_axes is not checked.
  if (promoted_axes.empty() && output_padding.empty()) return input_shape;
  const std::vector<TaggedAxis>& partitioning = input_shape.partitioning_shape.inner;
  const std::vector<TaggedAxis>& in_slice = input_shape.in_slice_shape.inner;
  const std::uint64_t contracted = num_contraction_axes;
  if (contracted > partitioning.size())
    NPU_BAIL("num_contraction_axes {} exceeds the {} partitioning axes", contracted, partitioning.size());
  // The contracted axes are the last ones of the partitioning: of 5 axes with 2 contracted,
  // indices 3 and 4 are contracted and 0 to 2 stay. The check above keeps this subtraction from
  // wrapping.
  const std::size_t first_contracted = partitioning.size() - contracted;

  // Which in-slice positions move up; each at most once.
  std::vector<char> promoted(in_slice.size(), 0);
  for (const std::uint64_t p : promoted_axes) {
    if (p >= in_slice.size())
      NPU_BAIL("promoted axis position {} is out of range of the {} in-slice axes", p, in_slice.size());
    // A duplicate would place one axis twice and make the in-slice size computed below,
    // in_slice.size() - promoted_axes.size(), too small or wrap it.
    if (promoted[p] != 0) NPU_BAIL("promoted axis position {} is listed twice", p);
    promoted[p] = 1;
  }

  std::vector<Entry> entries;
  if (const auto* broadcast = promotion_info.get_if<PromotionInfo::PartialBroadcast>()) {
    // The contracted positions no promoted axis goes to keep their axes.
    const std::vector<std::uint64_t>& destinations = broadcast->destinations;
    // Indexed from first_contracted. A destination outside the contracted range marks nothing
    // here.
    std::vector<char> taken(contracted, 0);
    for (const std::uint64_t d : destinations)
      if (d >= first_contracted && d < partitioning.size()) taken[d - first_contracted] = 1;
    // Promoted axes pair with destinations by index, as far as the shorter list goes.
    const std::size_t paired = std::min(promoted_axes.size(), destinations.size());
    entries.reserve(contracted + paired);
    // With first_contracted 3, five partitioning axes and a single destination of 4, position 3
    // keeps its axis and position 4 is left to the promoted one.
    for (std::size_t k = first_contracted; k < partitioning.size(); ++k)
      if (taken[k - first_contracted] == 0) entries.push_back(Entry{k, &partitioning[k]});
    for (std::size_t i = 0; i < paired; ++i) entries.push_back(Entry{destinations[i], &in_slice[promoted_axes[i]]});
  } else {
    entries.reserve(promoted_axes.size());
    // Without a partial broadcast the promoted axes take consecutive positions from
    // first_contracted on, in the order listed, and no contracted axis is kept.
    for (std::size_t i = 0; i < promoted_axes.size(); ++i)
      entries.push_back(Entry{first_contracted + i, &in_slice[promoted_axes[i]]});
  }
  // Positions serve only to order the entries: they are appended one after another below, so a gap
  // between positions leaves no hole in the output.
  if (!std::is_sorted(entries.begin(), entries.end(), entry_before))
    std::stable_sort(entries.begin(), entries.end(), entry_before);

  // Chip, cluster and tail shapes and the tail alignment pass through; the partitioning and
  // in-slice parts start empty and are rebuilt below.
  shape::BufferShape out{input_shape.chip_shape, input_shape.cluster_shape, {}, {}, input_shape.tail_shape,
                         input_shape.tail_shape_alignment};
  std::vector<TaggedAxis>& out_partitioning = out.partitioning_shape.inner;
  out_partitioning.reserve(first_contracted + entries.size());
  out_partitioning.insert(out_partitioning.end(), partitioning.begin(),
                          partitioning.begin() + static_cast<std::ptrdiff_t>(first_contracted));
  for (const Entry& e : entries) out_partitioning.push_back(*e.axis);
  std::vector<TaggedAxis>& out_in_slice = out.in_slice_shape.inner;
  out_in_slice.reserve(in_slice.size() - promoted_axes.size());
  for (std::size_t j = 0; j < in_slice.size(); ++j)
    if (promoted[j] == 0) out_in_slice.push_back(in_slice[j]);

  // Padding is applied to the rebuilt partitioning, so it can widen a promoted axis too. It goes
  // to the first axis with the tag, and repeated tags add up: size 6 padded by 1 and 2 becomes 9,
  // and a further 0 and 1 makes it 10.
  for (const OutputPadding& padding : output_padding) {
    const auto target = std::find_if(out_partitioning.begin(), out_partitioning.end(),
                                     [&](const TaggedAxis& a) { return a.tag == padding.tag; });
    if (target == out_partitioning.end())
      NPU_BAIL("cannot find padding target axis {} in output partitioning ({})", base::display_string(padding.tag),
               base::debug_string(out_partitioning));
    // The two amounts are added first and then the size, both checked, so an overflow in either
    // sum ends in the same error instead of a wrapped size.
    const auto amount = base::checked_add(padding.first, padding.second);
    const auto padded = amount ? base::checked_add(target->size, *amount) : std::nullopt;
    if (!padded)
      NPU_BAIL("padding {} by {} and {} gives a size beyond 64 bits", base::display_string(*target), padding.first,
               padding.second);
    target->size = *padded;
  }
  return out;
}

}  // namespace npu::tu_ops
