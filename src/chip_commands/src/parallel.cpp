// The parallel copy and fill records: stored forms, texts and the copy
// check.
#include "npu/chip_commands/parallel.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "npu/base/display.hpp"
#include "npu/shape/kind_ops.hpp"

namespace npu::chip_commands {

namespace {

using Wide = __int128;

// Decimal text of a 128-bit value.
std::string wide_text(Wide value) {
  const bool negative = value < 0;
  // The negation is done in the unsigned type, because negating the smallest signed value would
  // overflow.
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
               : static_cast<unsigned __int128>(value);
  std::string digits;
  // Remainders come out lowest digit first, so each goes to the front: -128 yields 8, 2, 1 and
  // then the sign. The body runs at least once, which makes zero print as "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.insert(digits.begin(), '-');
  return digits;
}

// Both operands are widened before the addition, so an offset of 2^64 - 1 with size 1 ends at 2^64
// and does not wrap to 0 and slip past a bound check.
Wide end_of(std::uint64_t offset, std::uint64_t size) { return static_cast<Wide>(offset) + static_cast<Wide>(size); }

std::string shape_text(const BufferShape& shape) { return base::display_string(shape); }

}  // namespace

// -- Stored forms ---------------------------------------------------------------

void npu_write_json(base::JsonWriter& w, const CommandParallelCopy& value) {
  base::detail::write_record_fields(w, value);
}
base::ReadResult<CommandParallelCopy> npu_read_json(base::SerialValue v, std::type_identity<CommandParallelCopy>) {
  return base::detail::read_record_fields<CommandParallelCopy>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, CommandParallelCopy& out) {
  return base::detail::read_record_fields_into(v, out);
}
void npu_write_json(base::JsonWriter& w, const CommandParallelMemSet& value) {
  base::detail::write_record_fields(w, value);
}
base::ReadResult<CommandParallelMemSet> npu_read_json(base::SerialValue v,
                                                      std::type_identity<CommandParallelMemSet>) {
  return base::detail::read_record_fields<CommandParallelMemSet>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, CommandParallelMemSet& out) {
  return base::detail::read_record_fields_into(v, out);
}

// -- Texts ----------------------------------------------------------------------

void npu_display(std::string& out, const CommandParallelCopyRange& r) {
  // Ends are exclusive: source 0, destination 4 and size 4 print as "(0..4) -> (4..8)".
  out += '(';
  out += std::to_string(r.source_offset);
  out += "..";
  out += wide_text(end_of(r.source_offset, r.size));
  out += ") -> (";
  out += std::to_string(r.destination_offset);
  out += "..";
  out += wide_text(end_of(r.destination_offset, r.size));
  out += ')';
}

void npu_display(std::string& out, const CommandParallelCopyInner& r) {
  out += "partitioning_range: ";
  npu_display(out, r.partitioning_range);
  out += ", in_slice_range: ";
  npu_display(out, r.in_slice_range);
}

void npu_debug(base::DebugFormatter& f, const CommandParallelCopyInner& r) {
  std::string text;
  npu_display(text, r);
  f.write(text);
}

// -- Checks ---------------------------------------------------------------------

base::Result<void> CommandParallelCopyRange::check(std::uint64_t s, std::uint64_t t) const {
  // The end is exclusive, so a range reaching exactly the size passes, as does an empty one
  // starting there.
  if (end_of(source_offset, size) > static_cast<Wide>(s))
    NPU_BAIL("source offset({}) + size({})) <= source size({})", source_offset, size, s);
  if (end_of(destination_offset, size) > static_cast<Wide>(t))
    NPU_BAIL("destination offset({}) + size({})) <= destination size({})", destination_offset, size, t);
  return {};
}

base::Result<void> CommandParallelCopyInner::check(const BufferShape& source, const BufferShape& destination,
                                                   AxisIndex partitioning_axis, AxisIndex in_slice_axis,
                                                   const ElementType& element_type, bool overlap,
                                                   std::int64_t byte_offset) const {
  namespace bs = shape::buffer_shape;
  // Both axis lookups abort when the index does not exist, so callers must validate the axes
  // first, as verify does.
  NPU_TRY(partitioning_range.check(bs::axis_or_abort(source, partitioning_axis.value).size,
                                   bs::axis_or_abort(destination, partitioning_axis.value).size));
  const std::uint64_t in_slice_size = bs::axis_or_abort(source, in_slice_axis.value).size;
  NPU_TRY(in_slice_range.check(in_slice_size, bs::axis_or_abort(destination, in_slice_axis.value).size));

  const CommandParallelCopyRange& p = partitioning_range;
  // The offsets are unsigned, so the smaller is taken from the larger to avoid wrapping.
  const std::uint64_t distance = p.source_offset >= p.destination_offset ? p.source_offset - p.destination_offset
                                                                          : p.destination_offset - p.source_offset;
  // Clearing the lowest set bit leaves 0 only for a power of two: 4 & 3 is 0 and passes, 6 & 5 is
  // 4 and fails. A distance of 0, a copy within the same slices, is allowed.
  if (distance != 0 && (distance & (distance - 1)) != 0)
    NPU_BAIL("partitioning range should be next power of two by HW constraint(source: {}, partitioning_range: {})",
             shape_text(source), base::debug_string(p));
  // The bounds and the distance hold for each copy; what follows matters only when the caller says
  // the two buffers may share memory.
  if (!overlap) return {};

  // The offset in elements; |byte_offset| fits 64 bits, the element count
  // of a 4-bit type may not.
  const std::uint64_t magnitude = byte_offset < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(byte_offset)
                                                  : static_cast<std::uint64_t>(byte_offset);
  const std::uint64_t bits_per_element = element_type.bit_width();
  const Wide bits = static_cast<Wide>(magnitude) * 8;
  // The zero test must come first, as it guards the remainder. Three bytes are 24 bits: 6 elements
  // of a 4-bit type, but no whole number of 16-bit ones.
  if (bits_per_element == 0 || bits % static_cast<Wide>(bits_per_element) != 0)
    NPU_BAIL("byte offset ({}) is no whole number of {} elements", byte_offset, base::display_string(element_type));
  const Wide elements = bits / static_cast<Wide>(bits_per_element);
  // The sign is put back after the exact division of the magnitude.
  const Wide e = byte_offset < 0 ? -elements : elements;

  const Wide ps = p.source_offset;
  const Wide pd = p.destination_offset;
  const Wide n = p.size;
  // If the source and destination slices do not meet, no row can collide, whatever the in-slice
  // ranges are. Slices 0..2 copied to 2..4 return here.
  if (ps + n <= pd || pd + n <= ps) return {};

  const std::uint64_t volume = bs::slice_volume(source);
  if (in_slice_size == 0 || volume % in_slice_size != 0)
    NPU_BAIL("slice volume ({}) is no multiple of the in_slice_axis size ({})", volume, in_slice_size);
  // Elements covered by one step of the in-slice axis: a slice of 80 elements with an axis of size
  // 10 has rows of 8, and an offset of 16 elements is then 2 rows. The offset must be whole rows
  // for the ranges to be compared as row numbers.
  const Wide row = static_cast<Wide>(volume / in_slice_size);
  if (row == 0 || e % row != 0)
    NPU_BAIL("offset ({}) is no multiple of the row volume ({})", wide_text(e), wide_text(row));
  const Wide q = e / row;

  // The source start is shifted by the buffer offset, which puts it in the same row numbering as
  // the destination. It may be negative, hence the signed wide type.
  const Wide u = q + static_cast<Wide>(in_slice_range.source_offset);
  const Wide t = in_slice_range.destination_offset;
  const Wide m = in_slice_range.size;
  // A source starting at or after the destination passes even when the rows meet. Otherwise the
  // source must end before the destination starts: rows 0..4 to 4..8 pass, since 0 + 4 <= 4, while
  // 0..4 to 2..6 reach the error.
  if (u >= t) return {};
  if (u + m <= t || t + m <= u) return {};
  NPU_BAIL("unsafe parallel copy command(source: {}, dest: {}, offset: {}, range: {})", shape_text(source),
           shape_text(destination), wide_text(e), base::display_string(*this));
}

base::Result<void> CommandParallelCopy::verify(bool overlap, std::int64_t byte_offset) const {
  namespace bs = shape::buffer_shape;
  const BufferShape& in = input_shape;
  const BufferShape& out = output_shape;
  // Axes are numbered across the whole shape: chip and cluster first, then partitioning, in-slice
  // and tail. With no chip or cluster axes, one partitioning axis and one in-slice axis, the only
  // valid indices are 0 for partitioning and 1 for in-slice.
  const std::size_t c = in.chip_shape.inner.size() + in.cluster_shape.inner.size();
  const std::size_t p = in.partitioning_shape.inner.size();
  const std::size_t i = in.in_slice_shape.inner.size();
  const std::size_t pa = partitioning_axis.value;
  const std::size_t ia = in_slice_axis.value;
  if (pa < c || pa >= c + p) NPU_BAIL("partitioning_axis ({}) must be a partitioning axis", pa);
  const std::size_t major = bs::slice_major_axis_index(in);
  if (ia < c + p || ia >= c + p + i || ia > major)
    NPU_BAIL("in_slice_axis ({}) must be an in_slice_head axis && outer or equal to major axis ({})", ia, major);

  struct Part {
    const shape::TaggedShape BufferShape::*member;
    const char* name;
  };
  static constexpr Part parts[] = {{&BufferShape::cluster_shape, "cluster"},
                                   {&BufferShape::partitioning_shape, "partitioning"},
                                   {&BufferShape::in_slice_shape, "in_slice"},
                                   {&BufferShape::tail_shape, "tail"}};
  // Equal axis counts per group come before the size loop, so that one position means the same
  // group in both shapes.
  for (const Part& part : parts) {
    if ((in.*part.member).inner.size() != (out.*part.member).inner.size())
      NPU_BAIL("input ({}) and output({}) should have same {} dimension", shape_text(in), shape_text(out), part.name);
  }
  const std::size_t axes = bs::num_axes(in);
  for (std::size_t position = 0; position < axes; ++position) {
    // The copied axis may differ in size between input and output; the range check bounds each
    // side by its own size.
    if (position == ia) continue;
    const axis::TaggedAxis* b = bs::axis(out, position);
    if (b == nullptr || bs::axis(in, position)->size != b->size)
      NPU_BAIL("input ({}) and output({}) in_slice axes except in_slice_axis ({}) should have same size",
               shape_text(in), shape_text(out), ia);
  }
  if (in.tail_shape_alignment != out.tail_shape_alignment)
    NPU_BAIL("input ({}) and output({}) should have same alignment", shape_text(in), shape_text(out));
  // Runs after the axis checks above because it aborts on an axis that does not exist.
  NPU_TRY(range_from_input.check(in, out, partitioning_axis, in_slice_axis, element_type, overlap, byte_offset));
  // These ranges copy within the output, so it is both source and destination with a byte offset
  // of 0, and the overlap check is on whatever the caller passed.
  for (const CommandParallelCopyInner& r : ranges_from_output)
    NPU_TRY(r.check(out, out, partitioning_axis, in_slice_axis, element_type, true, 0));
  return {};
}

}  // namespace npu::chip_commands
