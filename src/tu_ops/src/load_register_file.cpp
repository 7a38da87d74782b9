// Register-file writes and loads: sizes, shapes, checks and texts.
#include "npu/tu_ops/load_register_file.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/access.hpp"
#include "npu/shape/kind_ops.hpp"
#include "debug_result.hpp"
#include "npu/tu_ops/stage_errors.hpp"

namespace npu::tu_ops {

namespace bk = shape::broadcast_kinds;

namespace {

// Sizes, shapes and checks a write into a register file and the load that wraps it. A write's
// valid byte count follows from its flit pattern, and the capacity checks and the pruned output
// shape are built on that count. Sums and products of the write's sizes go through the checked
// helpers, which name both operands when they overflow. The load's verify tests the limits that
// span the fetch network and the write, then runs each one's own verify, the network's first.
base::Result<std::uint64_t> checked_sum(std::uint64_t a, std::string_view a_name, std::uint64_t b,
                                        std::string_view b_name) {
  const auto sum = base::checked_add(a, b);
  if (!sum) NPU_BAIL("{} {} + {} {} overflows 64 bits", a_name, a, b_name, b);
  return *sum;
}

base::Result<std::uint64_t> checked_product(std::uint64_t a, std::string_view a_name, std::uint64_t b,
                                            std::string_view b_name) {
  const auto product = base::checked_mul(a, b);
  if (!product) NPU_BAIL("{} {} x {} {} overflows 64 bits", a_name, a, b_name, b);
  return *product;
}

// A stored write whose flit size or period is 0 divides by zero in every
// size; it is refused before any of them runs.
base::Result<void> check_flit_pattern(const WriteToRegisterFile& w) {
  if (w.flit_size == 0) NPU_BAIL("a register-file write of flit_size 0 writes nothing");
  if (w.write_flits_per_period == 0) NPU_BAIL("a register-file write of write_flits_per_period 0 has no period");
  return {};
}

base::Result<shape::BufferShape> source_buffer_shape(const multishape::MultiShape& source) {
  if (source.tail_alignment == 0) NPU_BAIL("the source shape of a register-file write has no tail alignment");
  return shape::multi_shape::to_buffer_shape(source);
}

base::Result<void> check_capacity(std::uint64_t required, std::uint64_t capacity) {
  // A demand equal to the capacity passes. The error carries the required bytes, not the capacity.
  if (required > capacity) return std::unexpected(InsufficientRegisterFile{required}.to_error());
  return {};
}

// Valid bytes plus `rows` times the offset.
base::Result<std::uint64_t> tensor_register_file_demand(const WriteToRegisterFile& w, std::uint64_t rows) {
  const std::uint64_t valid = NPU_TRY(w.valid_bytes());
  const std::uint64_t offsets = NPU_TRY(checked_product(rows, "rows", w.rf_offset, "rf_offset"));
  // The offset counts once per row: 1024 valid bytes, 8 rows and an rf_offset of 32 need 1024 +
  // 256 = 1280 bytes.
  return checked_sum(valid, "valid bytes", offsets, "rows x rf_offset");
}

}  // namespace

// Goes through bits so that types narrower than a byte work: 3 bytes of a 4-bit type are 24 / 4 =
// 6 elements, while 3 bytes of a 16-bit type fail because 24 is no multiple of 16.
base::Result<std::uint64_t> elements_in_bytes(const element::ElementType& type, std::uint64_t bytes) {
  const std::uint64_t bits_per_element = type.codegen_bit_width();
  // The order of the tests matters: a zero width is caught before it can divide, and the bound on
  // bytes comes before the multiplication by 8, which could otherwise wrap.
  if (bits_per_element == 0 || bytes > std::numeric_limits<std::uint64_t>::max() / 8 ||
      bytes * 8 % bits_per_element != 0)
    NPU_BAIL("{} bytes are no whole number of {} elements", bytes, base::display_string(type));
  return bytes * 8 / bits_per_element;
}

// -- The write -----------------------------------------------------------------

base::Result<std::uint64_t> WriteToRegisterFile::valid_bytes() const {
  NPU_TRY(check_flit_pattern(*this));
  // Splits rf_size into flits and the flits into periods; bytes short of a whole flit are dropped.
  // With rf_size 320, flit_size 32, a period of 4 and 3 valid flits there are 10 flits, so 2 full
  // periods and 2 flits left over: 2 x 3 + min(2, 3) = 8 valid flits, or 256 bytes.
  const std::uint64_t flits = rf_size / flit_size;
  const std::uint64_t full = flits / write_flits_per_period;
  const std::uint64_t rest = flits % write_flits_per_period;
  const std::uint64_t in_full =
      NPU_TRY(checked_product(full, "full periods", write_valid_flits_per_period, "write_valid_flits_per_period"));
  // The remaining flits open one more period, so no more than write_valid_flits_per_period of them
  // count.
  const std::uint64_t valid_flits =
      NPU_TRY(checked_sum(in_full, "valid flits", std::min(rest, write_valid_flits_per_period), "remaining flits"));
  return checked_product(flit_size, "flit_size", valid_flits, "valid flits");
}

// Returns the first failure. Several messages spell out the condition that must hold, filled in
// with the values that broke it, as in "rf_offset 5 % mac_width 8 == 0".
base::Result<void> WriteToRegisterFile::verify() const {
  NPU_TRY(check_flit_pattern(*this));
  // Converted early because the tail alignment is compared with the flit size at the end; a source
  // shape without one fails here.
  const shape::BufferShape input = NPU_TRY(source_buffer_shape(source_shape));
  const config::Config& config = config::global_config();
  // Everything but the vector register file is held to the tensor file's rules. That includes the
  // mock file, which is spared just the capacity check.
  const bool tensor_file = register_file_type != RegisterFileType::VectorRegisterFile;
  if (tensor_file) {
    if (config.mac_width == 0) NPU_BAIL("mac_width 0 aligns no register-file offset");
    if (rf_offset % config.mac_width != 0) NPU_BAIL("rf_offset {} % mac_width {} == 0", rf_offset, config.mac_width);
  } else {
    // For the vector file both the alignment unit and the capacity are four times the configured
    // value, multiplied in 64 bits.
    const std::uint64_t width = std::uint64_t{4} * config.ve_max_access_width;
    if (width == 0) NPU_BAIL("ve_processing_width 0 aligns no register-file offset");
    if (rf_offset % width != 0) NPU_BAIL("rf_offset {} % ve_processing_width {} == 0", rf_offset, width);
  }
  if (register_file_type != RegisterFileType::MockTensorRegisterFile) {
    // The row count is not known at this level, so the offset counts once here. The tensor file
    // size checks below count it once per row and can therefore demand more.
    const std::uint64_t required = NPU_TRY(checked_sum(rf_offset, "rf_offset", NPU_TRY(valid_bytes()), "valid bytes"));
    const std::uint64_t capacity = tensor_file ? std::uint64_t{config.register_file_size}
                                               : std::uint64_t{4} * config.ve_register_file_size;
    NPU_TRY(check_capacity(required, capacity));
  }
  if (tensor_file && write_valid_flits_per_period > write_flits_per_period)
    NPU_BAIL("write_valid_flits_per_period {} <= write_flits_per_period {}", write_valid_flits_per_period,
             write_flits_per_period);
  if (config.fetch_network_width == 0) NPU_BAIL("fetch_network_width 0 divides no rf_size");
  if (rf_size % config.fetch_network_width != 0)
    NPU_BAIL("rf_size {} % fetch_network_width {} == 0", rf_size, config.fetch_network_width);
  // One flit has to match the source's tail alignment: with flit_size 32 and an 8-bit type the
  // alignment must be 32 elements. A flit that holds no whole number of elements already fails in
  // the conversion.
  const std::uint64_t per_flit = NPU_TRY(elements_in_bytes(element_type, flit_size));
  if (input.tail_shape_alignment != per_flit)
    NPU_BAIL(
        "invalid tail shape alignment: input_shape.tail_shape_alignment() ({}) != "
        "self.element_type.codegen_length_from_bytes(self.flit_size) ({})",
        input.tail_shape_alignment, per_flit);
  return {};
}

base::Result<shape::BufferShape> WriteToRegisterFile::output_shape() const {
  NPU_TRY(check_flit_pattern(*this));
  // With every flit valid, no data offset and an rf_size no smaller than the in-slice volume, the
  // source shape itself is the result. Otherwise the code below describes the data inside a slice
  // by its element count alone.
  if (write_flits_per_period == write_valid_flits_per_period && data_offset == 0 &&
      rf_size >= multishape::in_slice_volume(source_shape))
    return source_buffer_shape(source_shape);
  const std::uint64_t count = NPU_TRY(elements_in_bytes(element_type, NPU_TRY(valid_bytes())));
  shape::BufferShape b = NPU_TRY(source_buffer_shape(source_shape));
  const std::uint64_t alignment =
      NPU_TRY(elements_in_bytes(element_type, config::global_config().aligned_fetch_network_width()));
  // elements_in_bytes accepts 0 bytes and returns 0, so a zero word width has to be caught here.
  if (alignment == 0) NPU_BAIL("an aligned fetch-network word of 0 bytes aligns no register-file tail");
  shape::TaggedShape tail;
  // The valid elements become a single untagged tail axis and the in-slice part stays empty, so
  // only the partitioning still comes from the source. For 256 valid bytes of a 16-bit type that
  // axis has 128 elements.
  tail.inner.push_back(axis::TaggedAxis{axis::AxisTag::none(), count});
  return shape::buffer_shape::with_configured_parts(std::move(b.partitioning_shape), shape::TaggedShape{},
                                                    std::move(tail), alignment);
}

// source_shape is printed under the name input_shape and flit_size is left out. The output shape
// is worked out on each call, and its result, error or not, goes to debug_result.
void npu_debug(base::DebugFormatter& f, const WriteToRegisterFile& w) {
  base::DebugStruct d(f, "WriteToRegisterFile");
  d.field("register_file_type", w.register_file_type).field("input_shape", w.source_shape);
  detail::debug_result(d, "output_shape", w.output_shape());
  d.field("element_type", w.element_type)
      .field("data_offset", w.data_offset)
      .field("rf_offset", w.rf_offset)
      .field("rf_size", w.rf_size)
      .field("write_flits_per_period", w.write_flits_per_period)
      .field("write_valid_flits_per_period", w.write_valid_flits_per_period)
      .field("interleaving_flit_count", w.interleaving_flit_count);
  d.finish();
}

// A Sub context may fill the whole register file, any other gets half. With a file of 8192 bytes a
// demand of 5000 passes for Sub and fails otherwise, where the limit is 4096.
base::Result<void> check_tensor_register_file_size(const WriteToRegisterFile& write, std::uint64_t rows,
                                                   const ExecutionContext& context) {
  const std::uint64_t size = config::global_config().register_file_size;
  return check_capacity(NPU_TRY(tensor_register_file_demand(write, rows)),
                        context.is<ExecutionContext::Sub>() ? size : size >> 1);
}

// Measures the same demand as the check by context, but here the mode picks the limit: the whole
// file for Full and half of it for any other mode.
base::Result<void> check_trf_mode_size(const WriteToRegisterFile& write, std::uint64_t rows, isa::TrfMode mode) {
  const std::uint64_t size = config::global_config().register_file_size;
  return check_capacity(NPU_TRY(tensor_register_file_demand(write, rows)),
                        mode == isa::TrfMode::Full ? size : size >> 1);
}

// -- The load ------------------------------------------------------------------

void npu_write_json(base::JsonWriter& w, const LoadRegisterFile& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<LoadRegisterFile> npu_read_json(base::SerialValue v, std::type_identity<LoadRegisterFile>) {
  return base::detail::read_record_fields<LoadRegisterFile>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, LoadRegisterFile& out) {
  return base::detail::read_record_fields_into(v, out);
}

base::Result<void> LoadRegisterFile::verify() const {
  const shape::BroadcastKind& kind = fetch_network.broadcast_kind;
  // Refused whatever the target register file is.
  if (kind.is<bk::Dim1Leftward>() || kind.is<bk::Dim1Rightward>() || kind.is<bk::CustomDim1Broadcast>() ||
      kind.is<bk::CustomBroadcast>())
    NPU_BAIL("broadcast_kind {} is not supported for sarovind", base::debug_string(kind));
  const bool into_vector_file = write_to_rf.register_file_type == RegisterFileType::VectorRegisterFile;
  if (kind.is<bk::InterTranspose>()) {
    // Worked out only for an inter-transpose, so an error in it cannot affect other kinds. A chunk
    // of 255 passes and 256 fails; a vector register file is refused at any chunk size, with the
    // same message.
    const std::uint64_t chunk = NPU_TRY(fetch_network.dim0_chunk_size());
    if (chunk > 255 || into_vector_file) NPU_BAIL("dim0_chunk_size({}) should be less than u8::MAX", chunk);
  }
  // A Dim0 broadcast into a vector register file must have a chunk volume of 1; for tensor files
  // the volume is not restricted here.
  if (const auto* dim0 = kind.get_if<bk::Dim0Broadcast>(); dim0 != nullptr && into_vector_file &&
                                                           dim0->dim0_chunk_volume != 1)
    NPU_BAIL("dim0_chunk_axes will be ignored for load_register_file");
  const std::uint64_t in_slice = multishape::in_slice_volume(fetch_network.output_shape);
  // Must come before the byte conversion below, which returns a bare number and so cannot report
  // an overflow.
  if (in_slice > std::numeric_limits<std::uint64_t>::max() / 8)
    NPU_BAIL("the in-slice volume {} of the fetch network's output overflows its byte count", in_slice);
  const std::uint64_t slice_size = fetch_network.element_type.codegen_size_in_bytes_with_length(in_slice);
  // The write takes the bytes from data_offset on, and this window may end exactly where the slice
  // ends: offset 64 with rf_size 192 fits a slice of 256 bytes, offset 65 does not.
  const std::uint64_t window =
      NPU_TRY(checked_sum(write_to_rf.data_offset, "data_offset", write_to_rf.rf_size, "rf_size"));
  if (window > slice_size)
    NPU_BAIL("data_offset {} + rf_size {} <= slice_size {}", write_to_rf.data_offset, write_to_rf.rf_size, slice_size);
  NPU_TRY(fetch_network.verify());
  return write_to_rf.verify();
}

base::Result<shape::BufferShape> LoadRegisterFile::output_shape() const {
  shape::BufferShape shape = NPU_TRY(fetch_network.output_shape_as_buffer_shape());
  if (write_to_rf.data_offset == 0 && write_to_rf.rf_size >= multishape::in_slice_volume(write_to_rf.source_shape)) {
    // Only the tail axes are replaced, by those of the sequencer's source; the tail alignment and
    // all other parts stay as the fetch network gives them.
    shape.tail_shape = fetch_sequencer.sequencer.source_shape.tail_shape;
    return shape;
  }
  return write_to_rf.output_shape();
}

// -- The commit payload's text -----------------------------------------------------

void npu_display(std::string& out, const WriteToTensorRegisterFile& t) {
  const WriteToRegisterFile& w = t.write_to_register_file;
  out += fmt::format("fn_shape: {}, {}\n", base::display_string(w.source_shape), base::display_string(w.element_type));
  out += fmt::format("interleaving_flit_count: {}, flit({}) pruning: valid({}) / period({})\n",
                     w.interleaving_flit_count, w.flit_size, w.write_valid_flits_per_period,
                     w.write_flits_per_period);
  // Prints the output shape stored beside the write instead of deriving it, so this text needs no
  // error path.
  out += fmt::format("output_shape: {}\n", base::display_string(t.output_shape));
}

}  // namespace npu::tu_ops
