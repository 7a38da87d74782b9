// What the fetch sequencer delivers and how it fetches: the element types,
// the conversion, the output shape, the fetch size, the axes its lowering
// keeps, and the index table of the indirect loop.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/config.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/tu_ops/fetch_sequencer.hpp"
#include "npu/tu_ops/labels.hpp"

namespace npu::tu_ops {
namespace {

using element::ElementKind;
using element::ElementType;

// ---------------------------------------------------------------------------
// The conversion table.

using KindSet = std::uint32_t;
// Each kind is used as a shift count into 32 bits, so a kind numbered 32 or higher would make the
// shift undefined.
static_assert(element::kElementKindCount <= 32, "a kind set holds every kind");

// Folds the kinds into one mask, starting from zero so that an empty list gives an empty set.
// Kinds numbered 1 and 3 give binary 1010.
template <class... Kinds>
constexpr KindSet kind_set(Kinds... kinds) {
  return (KindSet{0} | ... | (KindSet{1} << static_cast<unsigned>(kinds)));
}

// A row takes the full cross product of its two sets: an input from `inputs` may go with an output
// from `outputs` in whatever pairing.
struct ConversionRow {
  FetchTypeConversion conversion;
  KindSet inputs;
  KindSet outputs;
};

namespace kinds {
using enum ElementKind;
// `Inputs` and `Outputs` arrive as parenthesized lists, so placing one after `kind_set` forms a
// call. The bare kind names resolve through the `using enum` of this namespace.
#define NPU_FETCH_CONVERSION_ROW_(Name, Inputs, Outputs) \
  ConversionRow{FetchTypeConversion::Name, kind_set Inputs, kind_set Outputs},
constexpr std::array kConversionRows{NPU_FETCH_TYPE_CONVERSIONS(NPU_FETCH_CONVERSION_ROW_)};
#undef NPU_FETCH_CONVERSION_ROW_
}  // namespace kinds

bool holds(KindSet set, ElementKind kind) { return (set >> static_cast<unsigned>(kind) & 1U) != 0; }

// The row of the table that takes the pair, `None`'s row left out.
std::optional<FetchTypeConversion> table_conversion(ElementKind input, ElementKind output) {
  // The first matching row wins, so the order of rows decides if two of them ever take the same
  // pair.
  for (const ConversionRow& row : kinds::kConversionRows) {
    if (holds(row.inputs, input) && holds(row.outputs, output)) return row.conversion;
  }
  return std::nullopt;
}

bool is_double_int4(const ElementType& type) { return type.kind() == ElementKind::DoubleInt4; }

// Elements of `type` in `bytes` bytes as generated code counts them; a type
// wider than the bytes, or one that does not fill them whole, is a report.
base::Result<std::uint64_t> elements_in(const ElementType& type, std::uint64_t bytes, std::string_view what) {
  // The zero test comes first in the condition below because `bits` is also the divisor. For 32
  // bytes, a 4-bit type gives 256 / 4 = 64 elements, while a 5-bit type leaves a remainder of 1
  // and is reported.
  const std::uint64_t bits = type.codegen_bit_width();
  const auto available = base::checked_mul<std::uint64_t>(bytes, 8);
  if (bits == 0 || !available || *available < bits || *available % bits != 0)
    NPU_BAIL("element type {} does not fill {} ({} bytes) with whole elements", base::debug_string(type), what,
             bytes);
  return *available / bits;
}

// Whether the i4-to-i32 conversion information of the fetch sizes holds:
// a 4-bit source widened to 32-bit integers.
base::Result<bool> is_i4_to_i32(const FetchSequencer& s) {
  // Looks at the stored type, not at a lookup's value type. Other kinds return false before the
  // conversion is asked for, so an unsupported conversion is not reported from here for them.
  const ElementKind kind = s.sequencer.element_type.kind();
  if (kind != ElementKind::Int4 && kind != ElementKind::RawInt4) return false;
  const FetchTypeConversion conversion = NPU_TRY(s.conversion_kind());
  return conversion == FetchTypeConversion::Int4ToInt32;
}

// The stride of the axis tagged `tag` inside one slice of the target shape
// is 1; an axis the slice does not hold is a report.
base::Result<bool> has_unit_slice_stride(const shape::BufferShape& target, const axis::AxisTag& tag,
                                         std::string_view what) {
  auto found = shape::buffer_shape::slice_axis_size_and_stride(target, axis::AxisSelector::tag(tag));
  if (!found)
    return base::Unexpected(
        found.error().context(fmt::format("the {} {} is not an axis of the target slice", what,
                                          base::debug_string(tag))));
  return found->second == 1;
}

}  // namespace

// Bitwise compatibility is tested before the table, so such a pair gives `None` even if a row
// would also take it.
base::Result<FetchTypeConversion> fetch_type_conversion(const ElementType& input, const ElementType& output) {
  if (element::element_types_bitwise_compatible(input, output)) return FetchTypeConversion::None;
  if (auto found = table_conversion(input.kind(), output.kind())) return *found;
  NPU_BAIL("unsupported fetch type conversion {}, {}", base::debug_string(input), base::debug_string(output));
}

// ---------------------------------------------------------------------------
// Element types and the conversion.

const ElementType& FetchSequencer::input_element_type() const {
  // With a table lookup the later stages see the table's values, so the value type stands in for
  // the stored type. The reference points into this object and lives no longer than the
  // alternative it came from.
  if (const auto* lookup = fetch_mode.get_if<fetch::TableLookUp>()) return lookup->value_type;
  if (const auto* lookup = fetch_mode.get_if<fetch::MultipleTableLookUp>()) return lookup->value_type;
  return sequencer.element_type;
}

// The zero-point loop names its own output type and takes precedence over the conversion field.
// Without a loop or a dequantization the elements leave with the type they came in with.
const ElementType& FetchSequencer::output_element_type() const {
  if (const auto* loop = fetch_mode.get_if<fetch::TensorLoopWithZeropoints>()) return loop->output_element_type;
  if (const auto* per_tensor = conversion.get_if<fetch::DequantizePerTensor>()) return per_tensor->element_type;
  if (const auto* per_axis = conversion.get_if<fetch::DequantizePerAxis>()) return per_axis->element_type;
  return input_element_type();
}

// The zero-point loop carries its widening in the fetch mode, so it demands an unset conversion
// field. Other modes derive the kind from the dequantization's element type, and no dequantization
// means `None`.
base::Result<FetchTypeConversion> FetchSequencer::conversion_kind() const {
  if (const auto* loop = fetch_mode.get_if<fetch::TensorLoopWithZeropoints>()) {
    if (!config::global_config().is_s_variant()) NPU_BAIL("currently only support sarovind-s");
    if (!conversion.is<base::Unit<"None">>())
      NPU_BAIL("Expect FetchConversion::None, but {} was set", base::debug_string(conversion));
    // The raw widenings of 4- and 8-bit integers, as the table gives them.
    const ElementKind input = sequencer.element_type.kind();
    const ElementKind output = loop->output_element_type.kind();
    constexpr KindSet kInputs = kind_set(ElementKind::RawInt4, ElementKind::RawInt8);
    constexpr KindSet kOutputs = kind_set(ElementKind::RawInt5, ElementKind::RawInt9, ElementKind::RawInt32);
    // Narrows the table to the raw widenings: a pair must be in these two sets and also have a
    // row.
    if (holds(kInputs, input) && holds(kOutputs, output)) {
      if (auto found = table_conversion(input, output)) return *found;
    }
    base::todo();
  }
  const ElementType* output = nullptr;
  if (const auto* per_tensor = conversion.get_if<fetch::DequantizePerTensor>()) output = &per_tensor->element_type;
  if (const auto* per_axis = conversion.get_if<fetch::DequantizePerAxis>()) output = &per_axis->element_type;
  if (output == nullptr) return FetchTypeConversion::None;
  const ElementType& input = input_element_type();
  // A dequantization that would leave the bits as they are is refused rather than treated as
  // `None`, so a no-op has a single spelling.
  if (element::element_types_bitwise_compatible(input, *output)) NPU_BAIL("should be FetchConversion::None");
  const FetchTypeConversion kind = NPU_TRY(fetch_type_conversion(input, *output));
  if (kind == FetchTypeConversion::None) NPU_BAIL("should be FetchConversion::None");
  return kind;
}

// ---------------------------------------------------------------------------
// The output shape.

base::Result<shape::BufferShape> FetchSequencer::output_shape() const {
  // The target shape counts stored elements. The steps below turn it into output elements, check
  // or restore word alignment, and replace the partitioning last.
  shape::BufferShape shape = NPU_TRY(sequencer.target_shape());
  const ElementType& input = input_element_type();
  const ElementType& output = output_element_type();
  // One DoubleInt4 element counts as two elements of another type, so the shape needs rescaling
  // when exactly one side is DoubleInt4. If both are, the factors cancel.
  if (is_double_int4(input) != is_double_int4(output)) {
    if (is_double_int4(input)) {
      const auto& tail = shape.tail_shape.inner;
      // Both the alignment and the innermost tail size are doubled, so both products are tested
      // beforehand. An empty tail has only the alignment to test.
      const bool fits = base::checked_mul<std::uint64_t>(shape.tail_shape_alignment, 2) &&
                        (tail.empty() || base::checked_mul<std::uint64_t>(tail.back().size, 2));
      if (!fits) NPU_BAIL("the tail of {} overflows when scaled up by 2", base::display_string(shape));
    }
    // In this branch one of the two factors is 2 and the other is 1: a DoubleInt4 input doubles
    // the shape, a DoubleInt4 output halves it. Halving can fail, hence the check on the second
    // call.
    shape.scale_up(is_double_int4(input) ? 2 : 1);
    NPU_TRY(shape.scale_down(is_double_int4(output) ? 2 : 1, false));
  }

  // Output elements per SRAM access, the unit the tail must fill. A 32-byte access holds 8
  // elements of 32 bits.
  const std::uint64_t word =
      NPU_TRY(elements_in(output, config::global_config().sram_access_width, "sram_access_width"));
  const bool custom = fetch_size_mode.is<fetch::CustomFetchSize>();
  const std::uint64_t aligned_tail = shape::buffer_shape::aligned_tail_volume(shape);
  // Only a custom fetch size may leave a tail that ends inside a word; it is regrouped below. In
  // other modes it is an error.
  if (!custom && aligned_tail % word != 0) NPU_BAIL("output_shape should be aligned to sram_access_width");
  if (aligned_tail % word != 0) {
    // Realigning regroups the elements within a slice, so the slice as a whole must already come
    // to whole words.
    if (shape::buffer_shape::slice_volume(shape) % word != 0)
      NPU_BAIL("slice volume of output shape should be multiple of word size");
    // The plain product of the sizes, without padding. When it differs from the aligned volume the
    // tail carries padding, and it is collapsed to its aligned form before being realigned.
    std::uint64_t tail_volume = 1;
    for (const axis::TaggedAxis& a : shape.tail_shape.inner) tail_volume = base::strict_mul(tail_volume, a.size);
    if (tail_volume != aligned_tail) shape::buffer_shape::collapse_tail(shape, shape::buffer_shape::TailForm::Aligned);
    shape::buffer_shape::realign_tail(shape, word);
  }
  // Replaces only the partitioning part; the slice and tail computed above stay as they are.
  if (output_partitioning_shape) shape.partitioning_shape = *output_partitioning_shape;
  return shape;
}

// ---------------------------------------------------------------------------
// The fetch size.

base::Result<std::uint64_t> FetchSequencer::fetch_size() const {
  // Outside the main context one size is allowed, the first of the list, and a custom size must
  // equal it. In the main context a custom size is returned as given, and the remaining modes
  // compute one.
  const config::Config& config = config::global_config();
  if (!is_main_context) {
    const bool i4_to_i32 = NPU_TRY(is_i4_to_i32(*this));
    const std::uint64_t allowed = base::at(config.sub_fetch_size_list(false, i4_to_i32), 0);
    const auto* custom = fetch_size_mode.get_if<fetch::CustomFetchSize>();
    if (custom != nullptr && custom->fetch_size != allowed)
      NPU_BAIL("sub fetch unit should have {}B fetch size, but {}B given", allowed, custom->fetch_size);
    return allowed;
  }
  if (const auto* custom = fetch_size_mode.get_if<fetch::CustomFetchSize>()) return custom->fetch_size;
  // These two modes add a condition on the tail alignment and do not change the size itself, which
  // is computed the same way for them as for the rest.
  if (fetch_size_mode.is<base::Unit<"PreserveTailAlignmentAndFetchDummy">>()) {
    NPU_ENSURE_EQ(target_tail_shape_alignment(), input_shape().tail_shape_alignment,
                  "self.target_tail_shape_alignment()", "self.input_shape().tail_shape_alignment()");
  } else if (const auto* target = fetch_size_mode.get_if<fetch::TargetTailAlignment>()) {
    NPU_ENSURE_EQ(target_tail_shape_alignment(), target->alignment, "self.target_tail_shape_alignment()",
                  "alignment");
  }
  return main_context_fetch_size();
}

// Picks the largest listed size that divides the innermost lowered run and stays within what the
// fetch network can carry. With a run of 24, a limit of 32 and sizes 8, 16 and 32, the result is
// 8.
base::Result<std::uint64_t> FetchSequencer::main_context_fetch_size() const {
  const config::Config& config = config::global_config();
  // The preserved axes shape the lowering and through it the length of the last axis, so a change
  // in `axes_to_preserve` can change the fetch size.
  const std::vector<axis::AxisSelector> keep = NPU_TRY(axes_to_preserve());
  const LoweredSequencer lowered = NPU_TRY(sequencer.lower(keep, target_tail_shape_alignment()));
  if (lowered.axes.empty()) NPU_BAIL("the fetch sequencer lowers to no axis");
  const std::uint64_t run = lowered.axes.back().size;

  const ElementType& output = output_element_type();
  // Output elements per input element. Integer division turns the case of a DoubleInt4 output from
  // another input, 1 / 2, into 0, which is refused before it is used as a divisor below.
  const std::uint64_t ratio = (is_double_int4(input_element_type()) ? 2 : 1) / (is_double_int4(output) ? 2 : 1);
  if (ratio == 0) NPU_BAIL("a DoubleInt4 output needs a DoubleInt4 input");
  const std::uint64_t word = NPU_TRY(elements_in(output, config.fetch_network_width, "fetch_network_width"));
  // The most stored bytes whose output still fits the network width. For a 32-byte width and a
  // 32-bit output, `word` is 8, and 8 stored 4-bit elements take 4 bytes. A ratio of 2 halves the
  // limit, as each stored element yields two.
  const std::uint64_t limit = sequencer.element_type.size_in_bytes_with_length(word) / ratio;
  if (limit < 1) NPU_BAIL("no fetch size fits below a limit of 0 bytes");

  const bool i4_to_i32 = NPU_TRY(is_i4_to_i32(*this));
  std::optional<std::uint64_t> best;
  for (std::uint64_t size : config.sub_fetch_size_list(true, i4_to_i32)) {
    // The zero test must precede the modulo. The maximum is kept, so the order of the list does
    // not matter.
    if (size != 0 && size <= limit && run % size == 0) best = std::max(best.value_or(0), size);
  }
  if (!best) NPU_BAIL("no fetch size divides the run of {} bytes below the limit of {} bytes", run, limit);
  return *best;
}

// ---------------------------------------------------------------------------
// The axes the lowering keeps.

base::Result<std::vector<axis::AxisSelector>> FetchSequencer::axes_to_preserve() const {
  using axis::AxisSelector;
  // Selectors are appended by fetch mode, padding, conversion, interleave and sparse axes in turn.
  // The same axis may be added more than once, as nothing here removes repeats.
  std::vector<AxisSelector> keep;
  bool keep_last = false;

  if (const auto* tables = fetch_mode.get_if<fetch::MultipleTableLookUp>()) {
    const auto& axes = sequencer.projection.axes;
    const auto found = std::find_if(axes.begin(), axes.end(),
                                    [&](const axis::StridedAxis& a) { return a.tag == tables->tiled_axis_tag; });
    if (found == axes.end())
      NPU_BAIL("the tiled axis {} is not an axis of the projection", base::debug_string(tables->tiled_axis_tag));
    // Selected by its position among the projection's axes.
    keep.push_back(AxisSelector::index(static_cast<std::uint64_t>(found - axes.begin())));
  } else if (const auto* loop = fetch_mode.get_if<fetch::TensorLoopWithZeropoints>()) {
    const shape::BufferShape shape = NPU_TRY(sequencer.target_shape());
    const shape::BufferShape& zero_points = loop->zero_points_shape;
    // An axis counts as shared when an equal one appears in either the slice or the tail part of
    // the zero points, whichever part it has in the target.
    const auto in_zero_points = [&](const axis::TaggedAxis& a) {
      for (const shape::TaggedShape* part : {&zero_points.in_slice_shape, &zero_points.tail_shape}) {
        if (std::find(part->inner.begin(), part->inner.end(), a) != part->inner.end()) return true;
      }
      return false;
    };
    // Positions run on from the slice axes into the tail axes and also count the unmatched ones.
    // With slice axes A, B and tail axis C, of which A and C are shared, positions 0 and 2 are
    // kept.
    std::uint64_t position = 0;
    for (const shape::TaggedShape* part : {&shape.in_slice_shape, &shape.tail_shape}) {
      for (const axis::TaggedAxis& a : part->inner) {
        if (in_zero_points(a)) keep.push_back(AxisSelector::index(position));
        ++position;
      }
    }
    // Different tails mean the innermost run of the data does not match that of the zero points,
    // so the last axis is kept too.
    keep_last = zero_points.tail_shape != shape.tail_shape;
  } else if (const auto* indirect = fetch_mode.get_if<fetch::IndirectLoop>()) {
    keep.push_back(AxisSelector::tag(indirect->indirect_axis));
    const shape::BufferShape shape = NPU_TRY(sequencer.target_shape());
    // A stride of 1 puts the indirect axis innermost in the slice; the last axis is then kept as
    // well.
    keep_last = NPU_TRY(has_unit_slice_stride(shape, indirect->indirect_axis, "indirect axis"));
  }

  // Padding other than `LastAxisPad` adds nothing. The flag is only ever raised here, so one
  // padded slice is enough to keep the last axis.
  const auto add_padding = [&](const fetch::SlicePadding& padding) {
    const auto* pad = padding.get_if<fetch::LastAxisPad>();
    if (pad == nullptr) return;
    keep.push_back(AxisSelector::tag(pad->last_axis));
    if (pad->valid_count_axis) keep.push_back(AxisSelector::tag(*pad->valid_count_axis));
    keep_last = true;
  };
  if (const auto* all = padding.get_if<fetch::AllSlice>()) {
    add_padding(all->value);
  } else {
    for (const fetch::SlicePadding& each : padding.get<fetch::PerSlice>().value) add_padding(each);
  }

  if (const auto* per_axis = conversion.get_if<fetch::DequantizePerAxis>()) {
    keep.push_back(AxisSelector::tag(per_axis->axis));
    const shape::BufferShape shape = NPU_TRY(sequencer.target_shape());
    // Raises the flag instead of assigning the result, so that a stride other than 1 does not undo
    // an earlier request.
    if (NPU_TRY(has_unit_slice_stride(shape, per_axis->axis, "dequantization axis"))) keep_last = true;
  }
  // Added once, after every source has had its chance to ask for it.
  if (keep_last) keep.push_back(AxisSelector::last());
  if (interleave) keep.push_back(AxisSelector::tag(axis::AxisTag::label_stride_of(labels::kInterleave, 1)));
  for (const axis::StridedAxis& a : sequencer.projection.axes) {
    if (a.tag.is_sparse_label_stride()) keep.push_back(AxisSelector::tag(a.tag));
  }
  return keep;
}

// ---------------------------------------------------------------------------
// The index table of the indirect loop.

namespace fetch {
namespace {

// One width serves the whole table, while `row_bytes` speaks for the first row alone; later rows
// may differ in length.
struct RowLayout {
  std::uint64_t width = 1;      // bytes per index
  std::uint64_t row_bytes = 0;  // the first row's bytes
  std::uint64_t indices = 0;    // every row's indices together
};

// Single empty rows are accepted as long as some row holds an index. An empty first row gives
// `row_bytes` 0.
base::Result<RowLayout> row_layout(const IndirectIndices& table) {
  if (table.indices_vec.empty()) NPU_BAIL("indirect indices hold no row");
  std::uint16_t largest = 0;
  RowLayout layout;
  for (const std::vector<std::uint16_t>& row : table.indices_vec) {
    layout.indices += row.size();
    for (std::uint16_t index : row) largest = std::max(largest, index);
  }
  if (layout.indices == 0) NPU_BAIL("indirect indices hold only empty rows");
  // One index above 255 widens the whole table. Rows {1, 2, 300} and {4, 5, 6} give a width of 2,
  // 6 row bytes and 6 indices.
  layout.width = largest > 255 ? 2 : 1;
  layout.row_bytes = table.indices_vec.front().size() * layout.width;
  return layout;
}

// Writes indices in `width` bytes each, least significant byte first.
void put_indices(std::span<const std::uint16_t> indices, std::uint64_t width, std::uint8_t* out) {
  // Width 1 is chosen only when no index exceeds 255, so the cast drops nothing. On a
  // little-endian host the 16-bit values already lie in the wanted order and are copied whole;
  // 0x0102 is stored as 02 01.
  if (width == 1) {
    for (std::size_t i = 0; i < indices.size(); ++i) out[i] = static_cast<std::uint8_t>(indices[i]);
  } else if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, indices.data(), indices.size_bytes());
  } else {
    for (std::size_t i = 0; i < indices.size(); ++i) {
      out[2 * i] = static_cast<std::uint8_t>(indices[i] & 0xFF);
      out[2 * i + 1] = static_cast<std::uint8_t>(indices[i] >> 8);
    }
  }
}

}  // namespace

base::Result<std::uint64_t> IndirectIndices::row_bytes() const { return NPU_TRY(row_layout(*this)).row_bytes; }

// Without data only the shape is built, and the match between rows and bitmap is not tested. With
// data, each distinct row is written once and then copied to the slices that share it.
base::Result<tensor::TensorLike> IndirectIndices::to_tensor(bool with_data) const {
  const config::Config& config = config::global_config();
  const RowLayout layout = NPU_TRY(row_layout(*this));
  const element::ElementType raw_int8 = element::ElementType::plain(ElementKind::RawInt8);
  const auto untagged = [](std::uint64_t size) {
    return shape::TaggedShape{{axis::TaggedAxis{axis::AxisTag::none(), size}}};
  };
  // The tail counts bytes, not indices, because the element type is an 8-bit one. It is aligned to
  // the SRAM access width, which the slot size below must match.
  shape::BufferShape shape{untagged(config.num_chips), untagged(config.num_clusters), untagged(config.num_slices),
                           shape::TaggedShape{}, untagged(layout.row_bytes), config.sram_access_width};
  // Must come before the bit arithmetic below, which relies on powers of two for the level count
  // and the mask.
  NPU_TRY(shape::buffer_shape::check_partitioning(shape));
  if (!with_data) return tensor::TensorLike::with_buffer_shape(std::move(shape), raw_int8);

  // The three counts are powers of two now, and so is their product.
  const std::uint64_t slices = std::uint64_t{config.num_slices} * config.num_clusters * config.num_chips;
  const auto levels = static_cast<unsigned>(std::countr_zero(slices));
  // Slice s takes level i's position from bit levels - 1 - i of s, as the
  // bitmap marks level i by that bit: the shared bits of s are the bitmap's.
  const std::uint64_t shared = broadcast_bitmap.bits & (slices - 1);
  // Each shared level halves the number of distinct rows. With 8 slices and shared bits 010 there
  // are 3 levels, one of them shared, leaving 4 rows.
  const std::uint64_t rows = std::uint64_t{1} << (levels - static_cast<unsigned>(std::popcount(shared)));
  const std::uint64_t per_row = layout.row_bytes / layout.width;
  // Only the total is compared, so single rows may be longer or shorter than the first. An empty
  // first row makes `needed` 0 and fails here, since the total is not 0; `per_row` is therefore at
  // least 1 below.
  const auto needed = base::checked_mul(rows, per_row);
  if (!needed || *needed != layout.indices)
    NPU_BAIL("indirect indices hold {} indices, but {} rows of {} indices fill the slices", layout.indices, rows,
             per_row);

  const std::uint64_t word = config.sram_access_width;
  // Rounds a row up to whole words: 6 bytes with a 32-byte word take a slot of 32. An overflow in
  // any step leaves an empty optional, which reaches the one test below.
  const auto padded = base::checked_add(layout.row_bytes, word - 1);
  const auto slot = padded ? std::optional(*padded / word * word) : std::nullopt;
  const auto total = slot ? base::checked_mul(slices, *slot) : std::nullopt;
  if (!total || *total > tensor::kMaxBlockCapacity)
    NPU_BAIL("the index table of {} slices of {} bytes does not fit a buffer", slices, layout.row_bytes);
  // The loops below write the buffer in full: index bytes, zero padding up to the slot's end, then
  // the shared copies.
  tensor::Buffer buffer = tensor::Buffer::with_capacity(*total);
  std::uint8_t* out = buffer.data_mut<std::uint8_t>().data();

  // Each row once, in the first slice that takes it: the slices whose shared
  // bits are clear, in increasing order; the rows' indices run on across row
  // ends as one stream.
  std::uint64_t s = 0;
  std::uint64_t left = per_row;
  std::uint8_t* at = out;
  for (const std::vector<std::uint16_t>& row : indices_vec) {
    std::span<const std::uint16_t> rest(row);
    while (!rest.empty()) {
      // Stops at the end of the source row or of the slot, whichever comes first. Rows {1, 2}, {3,
      // 4, 5}, {6, 7, 8} fill four slots of two: 1 2, 3 4, 5 6, 7 8.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), left));
      put_indices(rest.first(take), layout.width, at);
      at += take * layout.width;
      rest = rest.subspan(take);
      left -= take;
      if (left == 0) {
        std::memset(at, 0, *slot - layout.row_bytes);
        // Setting the shared bits lets the carry of the increment pass over them, and the mask
        // clears them again. With 8 slices and shared bits 010, `s` runs 0, 1, 4, 5. After the
        // last row it becomes 8, so `at` points just past the buffer and is not written through,
        // as the indices are used up.
        s = ((s | shared) + 1) & ~shared;
        at = out + s * *slot;
        left = per_row;
      }
    }
  }
  // Each shared level, innermost first, doubles the block of slices below
  // it; a block under a shared level further out is doubled with that one.
  for (unsigned bit = 0; bit < levels; ++bit) {
    // Working outward matters: an outer copy takes the inner blocks along, so these must be
    // complete by then. With shared bits 110, slices 0-1 are first copied to 2-3, then 0-3 to 4-7.
    if ((shared >> bit & 1U) == 0) continue;
    const std::uint64_t block = (std::uint64_t{1} << bit) * *slot;
    // The shared bits above this one. A start with one of them set lies in a half not yet filled,
    // such as slice 4 in the example above, so it is skipped.
    const std::uint64_t outer_shared = shared & ~((std::uint64_t{2} << bit) - 1);
    for (std::uint64_t start = 0; start < slices; start += std::uint64_t{2} << bit) {
      if ((start & outer_shared) != 0) continue;
      // Source and target are adjacent halves of equal size and do not overlap, as `memcpy`
      // requires.
      std::memcpy(out + start * *slot + block, out + start * *slot, block);
    }
  }
  return tensor::TensorLike::make(std::move(shape), raw_int8, std::move(buffer));
}

}  // namespace fetch
}  // namespace npu::tu_ops
