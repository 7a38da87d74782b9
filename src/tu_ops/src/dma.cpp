/*
 * Checks DMA commands against the tensors they move, and prints or serializes them. The verify
 * method turns both sides of a bundle into descriptor access patterns, has the transfer between
 * them checked, then compares the end of each SRAM side with a bound on one slice's share of the
 * tensor. Side 0 is the source and side 1 the destination, and the same index picks bases, strides
 * and names. Failed checks return as errors, while the descriptor dump writes a side's error
 * message into its text and goes on.
 */
#include "npu/tu_ops/dma.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/config/config.hpp"
#include "npu/isa/access_pattern.hpp"
#include "npu/isa/address.hpp"
#include "npu/shape/queries.hpp"
#include "npu/tensor/tensor.hpp"

namespace npu::tu_ops {

namespace {

// Indexed by side, so the order must match bases and strides: source first.
constexpr std::string_view kSideNames[2] = {"source", "destination"};

// The last byte offset an access reaches: the base plus, over the loops that
// step upward, (limit - 1) x stride. Loops with a negative stride reach
// below the base and leave the end where it is. Each step is below
// 2^16 x 2^31 and the eight below 2^50, so only the sum with the base can
// pass 64 bits (and then a partial sum would too).
base::Result<std::uint64_t> access_end(const isa::AccessPattern& pattern, std::size_t side) {
  std::uint64_t steps = 0;
  for (std::size_t i = 0; i < isa::kLoopLevels; ++i) {
    const std::uint64_t limit = pattern.iteration_config.limits[i];
    const std::int32_t stride = pattern.indexer_config.strides[i];
    // A zero limit would wrap limit - 1 to 2^64 - 1, and a negative stride would become a huge
    // unsigned number in the cast below, so both are skipped first. With base 100, limits 4 and 3
    // and strides 8 and -2, only the first loop counts: 3 x 8 = 24, giving an end of 124.
    if (limit == 0 || stride < 0) continue;
    steps += (limit - 1) * static_cast<std::uint64_t>(stride);
  }
  const auto end = base::checked_add(pattern.indexer_config.base, steps);
  if (!end) NPU_BAIL("the {} access range of the DMA bundle ends beyond 64 bits", kSideNames[side]);
  return *end;
}

// The end inside its PE: the decomposed address without its chip, cluster
// and PE coordinates.
base::Result<std::uint64_t> local_end(std::uint64_t end, const isa::SramLayout& sram) {
  // The split into coordinates takes a signed address, so an end above 2^63 - 1 stops here.
  const auto address = base::narrow<std::int64_t>(end);
  if (!address) NPU_BAIL("out of range integral type conversion attempted");
  isa::SramCoordinates c = sram.decompose(*address);
  // Only the coordinates down to the PE are cleared. The slice stays in the address, which is why
  // slice_bound adds room for the PE's other slices.
  c.chip = 0;
  c.cluster = 0;
  c.pe = 0;
  const auto local = base::narrow<std::uint64_t>(sram.compose(c));
  if (!local) NPU_BAIL("out of range integral type conversion attempted");
  return *local;
}

// One slice's share of `range` bytes, plus the address space of the PE's
// other slices.
base::Result<std::uint64_t> slice_bound(std::uint64_t range, const config::Config& cfg) {
  if (cfg.num_slices == 0) NPU_BAIL("a DMA range of {} bytes cannot be divided among 0 slices", range);
  // Only an exact multiple passes, so the division below drops no bytes.
  if (range % cfg.num_slices != 0)
    NPU_BAIL("a DMA range of {} bytes is not a multiple of num_slices ({})", range, cfg.num_slices);
  if (cfg.num_slices_per_pe == 0) NPU_BAIL("num_slices_per_pe is 0: no slice holds a DMA range");
  // The cast comes before the product so that it is formed in 64 bits, and the zero check above
  // keeps the subtraction from wrapping. For a range of 4096 bytes, 64 slices, 4 slices per PE and
  // 1024 bytes of address space per slice, the bound is 4096 / 64 + 3 x 1024 = 3136.
  const std::uint64_t others = static_cast<std::uint64_t>(cfg.size_sram_slice_address_space) *
                               (static_cast<std::uint64_t>(cfg.num_slices_per_pe) - 1);
  const auto bound = base::checked_add(range / cfg.num_slices, others);
  if (!bound) NPU_BAIL("the SRAM bound of a DMA range of {} bytes exceeds 64 bits", range);
  return *bound;
}

// The descriptor side of one side of a bundle: a loop per axis (outermost
// first, as the axes stand: the descriptor's innermost loop is the bundle's
// innermost axis) over the side's base.
base::Result<isa::AccessPattern> descriptor_side(const DmaBundle& bundle, std::size_t side) {
  // Descriptor bases are unsigned, so a negative bundle base is an error.
  const auto base = base::narrow<std::uint64_t>(bundle.bases[side]);
  if (!base) NPU_BAIL("out of range integral type conversion attempted");
  std::array<std::uint64_t, isa::kLoopLevels> sizes{};
  std::array<std::int64_t, isa::kLoopLevels> strides{};
  if (bundle.axes.size() > isa::kLoopLevels) {
    // Too many loops: the descriptor's own report names how many.
    const std::vector<std::uint64_t> all(bundle.axes.size(), 1);
    NPU_TRY(isa::IterationConfig::from_inner_first(all));
    // Ends the branch even if the call above accepts the count, so the loop below can't write past
    // the fixed arrays.
    NPU_BAIL("a DMA bundle of {} axes has more loops than a descriptor", bundle.axes.size());
  }
  const std::size_t n = bundle.axes.size();
  for (std::size_t i = 0; i < n; ++i) {
    sizes[n - 1 - i] = bundle.axes[i].size;
    strides[i] = bundle.axes[i].strides[side];
  }
  isa::AccessPattern pattern;
  // Only the first n entries are handed over, so the unused zeros at the end of the array don't
  // count as loops.
  pattern.iteration_config = NPU_TRY(isa::IterationConfig::from_inner_first(std::span<const std::uint64_t>(sizes.data(), n)));
  pattern.indexer_config =
      NPU_TRY(isa::IndexerConfig::create(std::span<const std::int64_t>(strides.data(), n), *base));
  return pattern;
}

// SRAM and DRAM addresses are split into coordinates by their own layouts; an address in any other
// memory is printed as a plain number.
void write_address(std::string& out, shape::BufferType memory, std::int64_t address) {
  switch (memory) {
    case shape::BufferType::Sram:
      base::display_fmt(out, isa::decompose_sram_address(address));
      break;
    case shape::BufferType::Dram:
      base::display_fmt(out, isa::decompose_dram_address(address));
      break;
    default:
      out += std::to_string(address);
      break;
  }
}

}  // namespace

void npu_debug(base::DebugFormatter& f, const DmaSides& sides) {
  base::DebugTuple t(f, "");
  t.field(sides.source).field(sides.destination);
  t.finish();
}

// Written as a pair without field names, so the position alone tells source from destination. The
// reader below relies on this order.
void npu_write_json(base::JsonWriter& w, const DmaSides& value) {
  base::write_json(w, std::pair<std::int64_t, std::int64_t>(value.source, value.destination));
}

base::ReadResult<DmaSides> npu_read_json(base::SerialValue v, std::type_identity<DmaSides>) {
  auto read = [](base::SerialValue e) { return base::read_json<std::int64_t>(e); };
  auto pair = base::read_pair_with<std::int64_t, std::int64_t>(v, read, read, base::PairLength::ExactlyTwo);
  if (!pair) return base::ReadFailure(std::move(pair).error());
  return DmaSides{pair->first, pair->second};
}

// Both sides share the axes' order, tags and sizes and differ only in offset and strides. The
// argument must be 0 or 1, and a negative base for that side gives an error instead of a shape.
base::Result<shape::StridedShape> DmaBundle::side(std::size_t side) const {
  const auto offset = base::narrow<std::uint64_t>(bases[side]);
  if (!offset) NPU_BAIL("out of range integral type conversion attempted");
  shape::StridedShape shape;
  shape.offset = *offset;
  shape.axes.reserve(axes.size());
  for (const DmaBundleAxis& a : axes) shape.axes.push_back(axis::StridedAxis{a.tag, a.size, a.strides[side]});
  return shape;
}

// The first failed check ends the run and its error is returned. A null shared_input means there
// is none, and a command without bundles passes once the memory types and the shared input are
// accepted.
base::Result<void> DmaCommand::verify(const tensor::TensorLike& input, const tensor::TensorLike* shared_input,
                                      const tensor::TensorLike& output) const {
  using shape::BufferType;
  if (input_type == BufferType::Spm || output_type == BufferType::Spm)
    NPU_BAIL("DmaCommand for Spm is not supported for now");
  const config::Config& cfg = config::global_config();
  const std::uint64_t input_range = shape::size_in_bytes(input.shape, input.element_type);
  const std::uint64_t output_size = shape::size_in_bytes(output.shape, output.element_type);
  // A shared input must be exactly as large as the output in bytes, and it is accepted only when
  // the output is in SRAM.
  if (shared_input != nullptr) {
    const std::uint64_t shared_size = shape::size_in_bytes(shared_input->shape, shared_input->element_type);
    if (shared_size != output_size)
      NPU_BAIL("shared_input_size ({}) != output_size ({})", shared_size, output_size);
    if (output_type != BufferType::Sram)
      NPU_BAIL("remove this ensure and check dram_address_map as well as sram_address_map in StreamCompiler::compile");
  }
  // The bounds of the two sides inside one slice, computed once.
  std::uint64_t source_bound = 0;
  // A bound stays 0 when its side is not in SRAM. The comparisons in the loop test the same memory
  // type first, so that 0 is not used as a limit.
  std::uint64_t destination_bound = 0;
  if (!bundles.empty() && input_type == BufferType::Sram) {
    // No slices leave nothing to align to (and no chip alignment to ask for).
    if (cfg.num_slices == 0) NPU_BAIL("a DMA range of {} bytes cannot be divided among 0 slices", input_range);
    const std::uint64_t alignment = cfg.chip_alignment();
    if (alignment == 0) NPU_BAIL("chip_alignment is 0: a DMA input range of {} bytes cannot be aligned", input_range);
    // Rounds up by counting whole alignments, since adding alignment - 1 to the range first could
    // overflow unnoticed. A range of 1000 with alignment 256 gives 3 + 1 = 4 units, so 1024 bytes.
    const auto rounded = base::checked_mul(input_range / alignment + (input_range % alignment != 0 ? 1 : 0), alignment);
    if (!rounded) NPU_BAIL("a DMA input range of {} bytes aligned to {} exceeds 64 bits", input_range, alignment);
    source_bound = NPU_TRY(slice_bound(*rounded, cfg));
  }
  // Unlike the input range, the output size is not rounded up, so slice_bound rejects it unless it
  // is already a multiple of num_slices.
  if (!bundles.empty() && output_type == BufferType::Sram) destination_bound = NPU_TRY(slice_bound(output_size, cfg));

  // The SRAM unit sizes, worked out at the first address split and kept for
  // every bundle.
  const isa::SramLayout sram(cfg);
  for (const DmaBundle& bundle : bundles) {
    const isa::AccessPattern source = NPU_TRY(descriptor_side(bundle, 0));
    const isa::AccessPattern destination = NPU_TRY(descriptor_side(bundle, 1));
    NPU_TRY(isa::check_dma_transfer(source, destination, input_type == BufferType::Sram,
                                    output_type == BufferType::Sram, sram));
    // Both ends are computed whatever the memory type, so an access running past 64 bits fails for
    // DRAM too.
    const std::uint64_t source_end = NPU_TRY(access_end(source, 0));
    const std::uint64_t destination_end = NPU_TRY(access_end(destination, 1));
    // The type test must come first: it keeps addresses of other memories from being split by the
    // SRAM layout. An end equal to the bound passes.
    if (input_type == BufferType::Sram && NPU_TRY(local_end(source_end, sram)) > source_bound)
      NPU_BAIL("Condition failed: `source_accessing_range_local.end as usize <= input_tensor_range`");
    if (output_type == BufferType::Sram && NPU_TRY(local_end(destination_end, sram)) > destination_bound)
      NPU_BAIL("Condition failed: `destination_accessing_range_local.end as usize <= output_tensor_range`");
  }
  return {};
}

// Appends to out without clearing it. Each bundle gives an address line and a shape line for the
// source, then the same for the destination.
void DmaCommand::dump_descriptors(std::string& out) const {
  out += "Type: ";
  base::display_fmt(out, input_type);
  out += " to ";
  base::display_fmt(out, output_type);
  out += '\n';
  const shape::BufferType memories[2] = {input_type, output_type};
  constexpr std::string_view kHeads[2] = {"<src base> ", "<dst base> "};
  for (const DmaBundle& bundle : bundles) {
    for (std::size_t side = 0; side < 2; ++side) {
      out += kHeads[side];
      base::display_fmt(out, memories[side]);
      out += "Address=";
      write_address(out, memories[side], bundle.bases[side]);
      out += '\n';
      auto shape = bundle.side(side);
      // A shape that can't be formed, as with a negative base, leaves its error message on the
      // shape line, so the remaining bundles are still printed.
      if (shape) {
        base::display_fmt(out, *shape);
      } else {
        out += shape.error().message();
      }
      out += '\n';
    }
    out.append(40, '-');
    out += '\n';
  }
}

void npu_write_json(base::JsonWriter& w, const DmaCommand& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<DmaCommand> npu_read_json(base::SerialValue v, std::type_identity<DmaCommand>) {
  return base::detail::read_record_fields<DmaCommand>(v);
}

// Fills an object the caller already holds, where the overload above returns a new one.
base::ReadResult<void> npu_read_json_into(base::SerialValue v, DmaCommand& out) {
  return base::detail::read_record_fields_into(v, out);
}

void npu_debug(base::DebugFormatter& f, const DmaCommand& command) { base::DebugAdapter<DmaCommand>::write(f, command); }

void npu_display(std::string& out, const DmaDescriptorIndex& index) {
  out += "axis=";
  base::display_fmt(out, index.axis);
  out += " batch=";
  // A missing batch tag is spelled out as None, so the line keeps the same fields in the same
  // places.
  if (index.batch_tag) {
    base::display_fmt(out, *index.batch_tag);
  } else {
    out += "None";
  }
  out += " desc_idx(src,dst)=";
  out += std::to_string(index.source_descriptor_index);
  out += ',';
  out += std::to_string(index.destination_descriptor_index);
  out += " offset(batch,sparse)=";
  out += std::to_string(index.batch_axis_offset);
  out += ',';
  out += std::to_string(index.sparse_axis_offset);
}

// The four parts are written as an array without names. Their order is the format: changing it
// here means changing the reader below in step.
void npu_write_json(base::JsonWriter& w, const DmaRequest& request) {
  w.begin_array();
  base::write_json(w, request.location);
  base::write_json(w, request.descriptor);
  base::write_json(w, request.axes);
  base::write_json(w, request.index);
  w.end_array();
}

base::ReadResult<DmaRequest> npu_read_json(base::SerialValue v, std::type_identity<DmaRequest>) {
  // The length is checked before the iterator is used, so the three increments below stay inside
  // the array.
  if (!v.is_array() || v.size() < 4) return base::ReadFailure(base::ReadError::wrong_kind("an array of length 4"));
  auto it = v.elements().begin();
  DmaRequest out;
  // Each part is read in place and the first failure returns its own error, so a partly filled
  // request doesn't reach the caller.
  if (auto read = base::read_json_into(*it, out.location); !read) return base::ReadFailure(std::move(read).error());
  ++it;
  if (auto read = base::read_json_into(*it, out.descriptor); !read) return base::ReadFailure(std::move(read).error());
  ++it;
  if (auto read = base::read_json_into(*it, out.axes); !read) return base::ReadFailure(std::move(read).error());
  ++it;
  if (auto read = base::read_json_into(*it, out.index); !read) return base::ReadFailure(std::move(read).error());
  return out;
}

// Lists the parts in the same order as the JSON array.
void npu_debug(base::DebugFormatter& f, const DmaRequest& request) {
  base::DebugTuple t(f, "");
  t.field(request.location);
  t.field(request.descriptor);
  t.field(request.axes);
  t.field(request.index);
  t.finish();
}

}  // namespace npu::tu_ops
