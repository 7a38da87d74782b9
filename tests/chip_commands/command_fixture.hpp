// Chip commands for the tests: each variant over small stage records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "../tu_ops/register_file_fixture.hpp"
#include "npu/chip_commands/command.hpp"

namespace npu::chip_commands::testing {

using element::ElementKind;
namespace rf = tu_ops::register_file_testing;

inline axis::TaggedAxis ta(std::string_view label, std::uint64_t size) {
  return axis::TaggedAxis{axis::AxisTag::from_label_text(label), size};
}

// A buffer shape over the given axes of each level: chip and cluster empty.
inline BufferShape buffer(std::vector<axis::TaggedAxis> partitioning, std::vector<axis::TaggedAxis> in_slice,
                          std::vector<axis::TaggedAxis> tail, std::uint64_t alignment = 8) {
  // Chip and cluster stay empty, so axis positions start at the partitioning level: with one
  // partitioning axis, position 0 is that axis and 1 the first in-slice axis.
  BufferShape s;
  s.partitioning_shape.inner = std::move(partitioning);
  s.in_slice_shape.inner = std::move(in_slice);
  s.tail_shape.inner = std::move(tail);
  s.tail_shape_alignment = alignment;
  return s;
}

// A main-context fetch of 4 rows of 32 `RawInt8` over the configured slices.
inline tu_ops::FetchUnit fetch_unit() {
  tu_ops::FetchUnit u;
  u.fetch_sequencer =
      tu_ops::BaseFetchSequencer{tu_ops::fetch_testing::fetch_sequencer(64, {4, 32}, {32, 1}, 32)};
  u.fetch_network = rf::packet_network(4);
  return u;
}

// num_exec 1, no loop axes, only the fetch stage, all filtered, main
// context without dual channel, id Random.
inline CommandTuExec fetch_only() {
  CommandTuExec c;
  c.fetch_unit = fetch_unit();
  // Nothing is committed, yet the command still carries an output shape, the same 4 rows that the
  // fetch reads.
  c.commit_to = CommitTo::None{};
  c.output_shape = rf::rows_shape(4);
  c.context = ExecutionContext::Main{false};
  return c;
}

// Positions are P 0, H 1, W 2 and C 3. Input and output have the same shape, so tests can change
// either side on its own.
inline CommandParallelCopy parallel_copy() {
  CommandParallelCopy c;
  c.input_shape = buffer({ta("P", 8)}, {ta("H", 10), ta("W", 4)}, {ta("C", 8)});
  c.output_shape = c.input_shape;
  c.element_type = element::ElementType::plain(ElementKind::RawInt8);
  c.partitioning_axis = AxisIndex{0};
  c.in_slice_axis = AxisIndex{1};
  // Each triple is source offset, destination offset and size, the partitioning range first. The
  // ranges read (0..4) -> (4..8) on P and (2..6) -> (6..10) on H, so both destinations end exactly
  // at the axis size, 8 and 10.
  c.range_from_input = {{0, 4, 4}, {2, 6, 4}};
  return c;
}

// Fills along H, position 1, which is an in-slice head axis and so needs the Head alternative.
inline CommandParallelMemSet parallel_mem_set() {
  CommandParallelMemSet m;
  m.shape = buffer({ta("P", 8)}, {ta("H", 10)}, {ta("C", 8)});
  m.element_type = element::ElementType::plain(ElementKind::Bfloat16);
  m.partitioning_axis = AxisIndex{0};
  m.in_slice_axis = InSliceAxis::Head{AxisIndex{1}};
  // Offset and length pairs: partitions 0 to 1 and elements 0 to 7 of H, with a custom pad value
  // in place of zero.
  m.ranges = {{{0, 2}, {0, 8}, element::PadValue::custom(7)}};
  return m;
}

inline CommandStoVrf sto_vrf() {
  CommandStoVrf v;
  v.fetch_sequencer = tu_ops::fetch_testing::fetch_sequencer(64, {4, 32}, {32, 1}, 32);
  v.fetch_network = rf::packet_network(4);
  v.fn_output_shape = rf::rows_shape(4);
  v.vrf_element_type = element::ElementType::plain(ElementKind::RawInt8);
  v.vrf_address.inner = 3;
  // Has to agree with the 4 rows of the fetch and of both shapes. A test that changes one of them
  // must change the others.
  v.write_row_count = 4;
  v.output_shape = rf::rows_shape(4);
  v.execution_context = ExecutionContext::Sub{};
  return v;
}

inline CommandStoTrf sto_trf() {
  CommandStoTrf t;
  // A reference into `t`, so the assignments below fill the command that is returned.
  tu_ops::LoadRegisterFile& l = t.load_tensor_register_file.load_register_file;
  l.fetch_sequencer = tu_ops::fetch_testing::fetch_sequencer(64, {4, 32}, {32, 1}, 32);
  l.fetch_network = rf::packet_network(4);
  // 128 is the 4 rows of 32 one-byte elements that the fetch delivers.
  l.write_to_rf = rf::write(tu_ops::RegisterFileType::TensorRegisterFile, 0, 128);
  t.load_tensor_register_file.output_shape = rf::rows_shape(4);
  return t;
}

inline CommandConcat concat() {
  CommandConcat c;
  c.output_shape = buffer({ta("P", 8)}, {ta("H", 32)}, {ta("C", 8)});
  c.element_type = element::ElementType::plain(ElementKind::RawInt8);
  c.axis = AxisIndex{2};
  c.offsets = {0, 16};
  return c;
}

inline CommandVoid void_command() {
  CommandVoid v;
  v.num_cycle = 12;
  v.output_element_type = element::ElementType::plain(ElementKind::Float32);
  // The flag marks dual channel, in contrast to the Main{false} of the fetch-only command.
  v.execution_context = ExecutionContext::Main{true};
  return v;
}

// One command of each variant, in variant order.
inline std::vector<Sarovind> every_variant() {
  // Built in place, since no other helper here hands out a table load.
  CommandStoTab tab;
  tab.fetch_sequencer = tu_ops::fetch_testing::fetch_sequencer(64, {4, 32}, {32, 1}, 32);
  tab.fetch_network = rf::packet_network(4);
  tab.table_dup_count = 2;
  tab.key_element_type = element::ElementType::plain(ElementKind::RawInt8);
  // The copy and the fill sit in a pair with an optional member, which is left empty here: it
  // comes second for the copy and first for the fill.
  return {Sarovind::TuExec{fetch_only()},
          Sarovind::StoTrf{sto_trf()},
          Sarovind::StoVrf{sto_vrf()},
          Sarovind::StoTab{tab},
          Sarovind::ParallelCopy{{parallel_copy(), std::nullopt}},
          Sarovind::ParallelMemSet{{std::nullopt, parallel_mem_set()}},
          Sarovind::Concat{concat()},
          Sarovind::Void{void_command()}};
}

// Replaces the one occurrence of `from` in `text`.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Throws when `from` is missing or occurs twice, so a test's edit cannot silently change nothing
  // or the wrong place. The second search starts one character on, so overlapping occurrences
  // count as well: "aa" is found twice in "aaa".
  const std::size_t at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
    throw std::runtime_error("not exactly one '" + std::string(from) + "' in " + text);
  text.replace(at, from.size(), to);
  return text;
}

}  // namespace npu::chip_commands::testing
