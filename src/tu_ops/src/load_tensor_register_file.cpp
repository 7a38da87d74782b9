// The tensor register file's load and sequencer, and the element-type width
// rules they share with the contraction checks.
#include "npu/tu_ops/load_tensor_register_file.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/config/config.hpp"
#include "npu/shape/kind_ops.hpp"
#include "debug_result.hpp"
#include "mac_rows.hpp"

namespace npu::tu_ops {

using element::ElementKind;
using element::ElementType;

namespace {

// Gives the width rules that depend on an element type, the checks of a tensor register file load,
// and the shape its sequencer delivers. The width rules look up a type's class and scale
// configured widths, and fail with this text where the class defines none. The load's checks rest
// on the MAC row count, over which the valid bytes must spread evenly. The sequencer settles its
// output type and projection first, then splits the axes so that the tail fills whole MAC rows.
constexpr std::string_view kUnreachable = "internal error: entered unreachable code";

base::Error undefined_for(std::string_view rule, const ElementType& type) {
  return base::Error(fmt::format("{}: {} is not defined for {}", kUnreachable, rule, base::debug_string(type.kind())));
}

base::Result<std::uint64_t> checked_product(std::uint64_t a, std::uint64_t b, std::string_view what) {
  const auto product = base::checked_mul(a, b);
  if (!product) NPU_BAIL("{} {} x {} overflows 64 bits", what, a, b);
  return *product;
}

}  // namespace

// -- Width rules -------------------------------------------------------------

base::Result<std::uint64_t> mac_width(const ElementType& type) {
  if (auto width = widths::mac_row_width(type.kind(), config::global_config().mac_width)) return *width;
  return std::unexpected(undefined_for("mac_width", type));
}

// The accumulator class picks the configured width, and HalfInt gets half the integer one, so 32
// becomes 16. Undefined leaves the switch and ends in the error below.
base::Result<std::uint64_t> max_acc_width(const ElementType& type) {
  const config::Config& config = config::global_config();
  switch (widths::classes_of(type.kind()).accumulator) {
    case widths::Accumulator::Float:
      return std::uint64_t{config.fp_acc_width};
    case widths::Accumulator::Int:
      return std::uint64_t{config.int_acc_width};
    case widths::Accumulator::HalfInt:
      return std::uint64_t{config.int_acc_width} >> 1;
    case widths::Accumulator::Undefined:
      break;
  }
  return std::unexpected(undefined_for("max_acc_width", type));
}

base::Result<std::uint64_t> shift_reuse_limit(const ElementType& type) {
  const std::uint8_t limit = widths::classes_of(type.kind()).shift_reuse_limit;
  // A limit of 0 in the class table means that none is defined, so callers never receive 0.
  if (limit == 0) return std::unexpected(base::Error(std::string(kUnreachable)));
  return std::uint64_t{limit};
}

base::Result<std::uint64_t> accumulator_capacity(std::uint64_t rows, bool col_major, const ElementType& type,
                                                 std::uint64_t shift) {
  const config::Config& config = config::global_config();
  // Without col_major the capacity is just the number of accumulator groups for the given rows,
  // and type and shift play no part. With col_major the rows argument is ignored and mac_height
  // takes its place.
  if (!col_major) {
    if (rows == 0) NPU_BAIL("an accumulator of 0 MAC rows has no groups");
    return config.accumulator_groups(rows);
  }
  // Relies on the order of ElementKind: each kind up to and including Float64 takes the
  // floating-point width, so reordering the enumeration would change the result.
  const std::uint64_t acc =
      type.kind() <= ElementKind::Float64 ? std::uint64_t{config.fp_acc_width} : std::uint64_t{config.int_acc_width};
  std::uint64_t row = NPU_TRY(mac_width(type));
  if (type.kind() == ElementKind::DoubleInt4) row = NPU_TRY(checked_product(row, 2, "mac_width"));
  // Shifting a 64-bit value by 64 or more is undefined, so the count is reduced first; a shift of
  // 65 acts like 1.
  row >>= shift % 64;
  // The smaller of the two widths is the share one entry takes. With an accumulator of 32 and a
  // row of 64 shifted by 2, d is min(32, 16) = 16, which gives 2 entries per group.
  const std::uint64_t d = std::min(acc, row);
  // A large enough shift brings the row to 0, which must be caught before the modulo and the
  // division.
  if (d == 0) NPU_BAIL("accumulator width {} over MAC row {} leaves no accumulator entries", acc, row);
  if (acc % d != 0) NPU_BAIL("accumulator width {} is no multiple of {}", acc, d);
  if (config.mac_height == 0) NPU_BAIL("mac_height 0 has no accumulator groups");
  return checked_product(acc / d, config.accumulator_groups(config.mac_height), "accumulator entries");
}

// -- The load ------------------------------------------------------------------

base::Result<std::uint64_t> mac_rows_of(const std::vector<axis::TaggedAxis>& axes) {
  // Starting at 1 makes an empty axis list count as one MAC row. An axis of size 0 gives 0 rows,
  // which callers that divide by the result must refuse.
  std::uint64_t rows = 1;
  for (const axis::TaggedAxis& a : axes) rows = NPU_TRY(checked_product(rows, a.size, "MAC rows"));
  return rows;
}

base::Result<std::uint64_t> LoadTensorRegisterFile::words_per_mac_row() const {
  // The valid bytes are split over the MAC rows and then into fetch-network words, neither with a
  // remainder. With 1024 valid bytes, 8 rows and words of 32 bytes, a row gets 128 bytes, or 4
  // words.
  const std::uint64_t valid = NPU_TRY(load_register_file.write_to_rf.valid_bytes());
  const std::uint64_t m = NPU_TRY(mac_rows());
  if (m == 0) NPU_BAIL("a tensor register file load over 0 MAC rows");
  if (valid % m != 0) NPU_BAIL("valid bytes {} are no whole number of {} MAC rows", valid, m);
  const std::uint64_t per_row = valid / m;
  const std::uint64_t width = config::global_config().fetch_network_width;
  if (width == 0 || per_row % width != 0)
    NPU_BAIL("{} bytes per MAC row are no whole number of fetch-network words of {}", per_row, width);
  return per_row / width;
}

base::Result<void> LoadTensorRegisterFile::verify() const {
  const WriteToRegisterFile& write = load_register_file.write_to_rf;
  const std::uint64_t m = NPU_TRY(mac_rows());
  if (m == 0) NPU_BAIL("a tensor register file load over 0 MAC rows");
  const std::uint64_t row_bytes =
      NPU_TRY(checked_product(m, config::global_config().aligned_fetch_network_width(), "MAC rows"));
  // rf_size has to give every MAC row the same number of aligned words: 8 rows with aligned words
  // of 32 bytes need a multiple of 256. The zero test keeps the modulo defined.
  if (row_bytes == 0 || write.rf_size % row_bytes != 0) NPU_BAIL("mis-aligned rf_size");
  // A count of 0 skips the check. As m is not 0 either, the group used as divisor below cannot be
  // 0.
  if (const std::uint64_t i = write.interleaving_flit_count; i != 0) {
    std::uint64_t words = NPU_TRY(checked_product(m, NPU_TRY(words_per_mac_row()), "MAC rows"));
    // With dual_channel on, half the words are checked. For 8 rows of 4 words that is 16 instead
    // of 32, so a count of 2, a group of 16, passes and a count of 4, a group of 32, does not.
    if (const auto* main = execution_context.get_if<ExecutionContext::Main>(); main && main->dual_channel) words >>= 1;
    const std::uint64_t group = NPU_TRY(checked_product(m, i, "MAC rows"));
    if (words % group != 0) NPU_BAIL("mis-aligned interleaving_flit_count");
  }
  return load_register_file.verify();
}

// Supplies this load's MAC rows as the row count that multiplies rf_offset; verify_trf_mode does
// the same.
base::Result<void> LoadTensorRegisterFile::check_register_file_size(const ExecutionContext& context) const {
  return check_tensor_register_file_size(load_register_file.write_to_rf, NPU_TRY(mac_rows()), context);
}

base::Result<void> LoadTensorRegisterFile::verify_trf_mode(isa::TrfMode mode) const {
  return check_trf_mode_size(load_register_file.write_to_rf, NPU_TRY(mac_rows()), mode);
}

bool LoadTensorRegisterFile::has_plain_fetch() const {
  return load_register_file.fetch_sequencer.sequencer.has_contiguous_projection();
}

void npu_debug(base::DebugFormatter& f, const LoadTensorRegisterFile& l) {
  base::DebugStruct d(f, "LoadTensorRegisterFile");
  d.field("load_register_file", l.load_register_file).field("output_shape", l.output_shape);
  detail::debug_result(d, "mac_rows", l.mac_rows());
  d.field("execution_context", l.execution_context);
  d.finish();
}

// -- The sequencer -------------------------------------------------------------

base::Result<ElementType> TensorRegisterFileSequencer::output_element_type() const {
  const ElementType& e = sequencer.element_type;
  // The three floating-point kinds keep their type whole. The 4-bit kinds become RawInt8 when
  // int4_to_int8 is set and otherwise a fresh type with fixed arguments, not the input's own; Int8
  // comes out as RawInt8. Kinds not listed are an error.
  switch (e.kind()) {
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
      return e;
    case ElementKind::RawInt4:
    case ElementKind::Int4:
      if (int4_to_int8) return ElementType::plain(ElementKind::RawInt8);
      return ElementType::new_int4(0, 1.0);
    case ElementKind::DoubleInt4:
      if (int4_to_int8) return ElementType::plain(ElementKind::RawInt8);
      return ElementType::new_double_int4(0, 1.0);
    case ElementKind::RawInt8:
    case ElementKind::Int8:
      return ElementType::plain(ElementKind::RawInt8);
    case ElementKind::RawInt9:
      return ElementType::plain(ElementKind::RawInt9);
    default:
      return std::unexpected(base::Error(std::string(kUnreachable)));
  }
}

base::Result<shape::StridedAxes> TensorRegisterFileSequencer::projection() const {
  shape::StridedAxes out = sequencer.projection;
  // Only a DoubleInt4 input that is widened needs new strides; all others use the sequencer's
  // projection as it is.
  if (!int4_to_int8 || sequencer.element_type.kind() != ElementKind::DoubleInt4) return out;
  // Any value between -kHalf and kHalf can be doubled without overflow. Both ends are tested
  // because strides and base are signed.
  constexpr std::int64_t kHalf = std::numeric_limits<std::int64_t>::max() / 2;
  const auto doubled = [&](std::int64_t& value) -> base::Result<void> {
    if (value > kHalf || value < -kHalf) NPU_BAIL("a double-int4 stride or base {} overflows when widened", value);
    value *= 2;
    return {};
  };
  for (axis::StridedAxis& a : out.axes) NPU_TRY(doubled(a.stride));
  NPU_TRY(doubled(out.base));
  // Each double element turns into two, so the old strides are doubled and a new innermost axis of
  // size 2 and stride 1 steps through the pair. An axis of stride 3 now has stride 6.
  out.axes.push_back(axis::StridedAxis{axis::AxisTag::from_label_text("type"), 2, 1});
  return out;
}

base::Result<std::size_t> TensorRegisterFileSequencer::tail_split_index() const {
  const std::uint64_t a = NPU_TRY(mac_width(NPU_TRY(output_element_type())));
  if (a == 0) NPU_BAIL("a MAC row of 0 elements splits no tail");
  const shape::StridedAxes axes = NPU_TRY(projection());
  // p is the product of the axis sizes from k on, and the first k, going outwards, where it is a
  // multiple of the MAC row wins. For sizes 4, 8, 16 and a row of 32, p is 1, then 16, then 128,
  // so the split is at 1.
  std::uint64_t p = 1;
  // The first pass has k one past the last axis and multiplies nothing, so a row of 1 element
  // gives an empty tail. k is unsigned, hence the exit by break at 0 instead of a loop condition.
  for (std::size_t k = axes.axes.size();; --k) {
    if (k < axes.axes.size()) p = NPU_TRY(checked_product(p, axes.axes[k].size, "tail volume"));
    if (p % a == 0) return k;
    if (k == 0) break;
  }
  NPU_BAIL("invalid output tail shape");
}

base::Result<shape::BufferShape> TensorRegisterFileSequencer::output_shape() const {
  const std::uint64_t a = NPU_TRY(mac_width(NPU_TRY(output_element_type())));
  const std::size_t k = NPU_TRY(tail_split_index());
  const shape::StridedAxes axes = NPU_TRY(projection());
  shape::TaggedShape in_slice;
  shape::TaggedShape tail;
  // Axes before the split go to the in-slice part and the rest to the tail, both in their old
  // order.
  for (std::size_t i = 0; i < axes.axes.size(); ++i)
    (i < k ? in_slice : tail).inner.push_back(axis::TaggedAxis{axes.axes[i].tag, axes.axes[i].size});
  // A row count of 1, which an empty axis list also gives, adds no axes; otherwise the MAC-row
  // axes come last in the in-slice part.
  if (NPU_TRY(mac_rows_of(mac_rows_axes)) > 1)
    in_slice.inner.insert(in_slice.inner.end(), mac_rows_axes.begin(), mac_rows_axes.end());
  return shape::buffer_shape::with_configured_parts(sequencer.source_shape.partitioning_shape, std::move(in_slice),
                                                    std::move(tail), a);
}

void npu_debug(base::DebugFormatter& f, const TensorRegisterFileSequencer& s) {
  base::DebugStruct d(f, "TensorRegisterFileSequencer");
  d.field("sequencer", s.sequencer);
  detail::debug_result(d, "output_shape", s.output_shape());
  detail::debug_result(d, "mac_rows", mac_rows_of(s.mac_rows_axes));
  d.finish();
}

}  // namespace npu::tu_ops
