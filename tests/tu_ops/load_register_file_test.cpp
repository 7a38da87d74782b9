/*
 * Checks the rules for writing into a register file, from a single write record up to a whole
 * load. A load joins a fetch sequencer, a fetch network and a write; its verify tests the
 * broadcast kind and the slice window, and passes on the errors of the write. The limits come from
 * the global chip configuration at the time of the call, so each verify runs under an installed
 * scope. Capacity is counted in valid bytes, which the flit period can make smaller or larger than
 * rf_size. The last tests cover output shapes, stored forms and printed text.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "register_file_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/load_register_file.hpp"
#include "npu/tu_ops/stage_errors.hpp"

namespace npu::tu_ops {
namespace {

using config::ChipId;
using config::embedded_config;
using element::ElementKind;
using npu::testing::read;
using npu::testing::read_error;
using register_file_testing::rows_shape;
using register_file_testing::outcome;
using register_file_testing::write;
using shape::BroadcastKind;
using ::testing::HasSubstr;
namespace bk = shape::broadcast_kinds;
constexpr RegisterFileType kTrf = RegisterFileType::TensorRegisterFile;
constexpr RegisterFileType kVrf = RegisterFileType::VectorRegisterFile;
constexpr RegisterFileType kMock = RegisterFileType::MockTensorRegisterFile;

TEST(WriteToRegisterFile, ValidBytesTakeTheFirstFlitsOfEachPeriod) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  struct Case {
    std::uint64_t rf_size, flit_size, period, valid;
    std::string expected;
  };
  // Whole flits are split into full periods, each adding the valid count, and the rest adds at
  // most its own length. A valid count above the period is taken as it stands: 2 x 5 + 2 = 12
  // flits, or 384 bytes, more than the 320 of rf_size. Zero flit sizes and periods are refused
  // before they can divide, and the product in the last case is checked before it can wrap.
  const Case cases[] = {
      {10 * 32, 32, 4, 3, "256"},      // 2 periods of 3, then 2 of the last 2
      {10 * 32 + 5, 32, 4, 3, "256"},  // a partial flit is not streamed
      {10 * 32, 32, 4, 5, "384"},   // 2 periods of 5, then both last flits
      {64, 0, 4, 3, "a register-file write of flit_size 0 writes nothing"},
      {64, 32, 0, 0, "a register-file write of write_flits_per_period 0 has no period"},
      {std::numeric_limits<std::uint64_t>::max(), 1, 1, 2, "full periods 18446744073709551615 x "
                                                           "write_valid_flits_per_period 2 overflows 64 bits"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(write(kTrf, 0, c.rf_size, c.flit_size, c.period, c.valid).valid_bytes()), c.expected)
        << c.rf_size << " bytes, " << c.valid << "/" << c.period;
}

TEST(WriteToRegisterFile, VerifyOnTwoChips) {
  const config::Config sarovind = embedded_config(ChipId::Sarovind);
  const config::Config keltis = embedded_config(ChipId::Keltis);
  // A vector width of zero, to reach the offset rule with a divisor of zero.
  const config::Config no_ve_width =
      fetch_testing::chip_with(ChipId::Sarovind, [](config::Config& c) { c.ve_max_access_width = 0; });
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    // Points at one of the three configurations above, which outlive the table.
    const config::Config* chip;
    WriteToRegisterFile write;
    std::string expected;
  };
  // The capacity cases come in pairs around the limit: 64 + 65472 = 65536 fits, and one byte more
  // does not. They need one-byte flits, since a larger flit would drop the odd byte as a partial
  // one. 65473 is no multiple of 32 either, yet the capacity error is expected, so on the tensor
  // file it must be found before the rf_size rule. The overflow case starts at 2^64 - 64, a
  // multiple of 64, so that it passes the offset rule and fails in the sum.
  const Case cases[] = {
      // The tensor file's capacity, counted in bytes of one-byte flits.
      {&sarovind, write(kTrf, 64, 65472, 1), "ok"},
      {&sarovind, write(kTrf, 64, 65473, 1), "insufficient register file: required 65537"},
      {&keltis, write(kTrf, 32, 8160, 1), "ok"},
      {&keltis, write(kTrf, 32, 8161, 1), "insufficient register file: required 8193"},
      // The vector file holds four times ve_register_file_size.
      {&sarovind, write(kVrf, 32, 8160, 1), "ok"},
      {&sarovind, write(kVrf, 32, 8161, 1), "insufficient register file: required 8193"},
      {&keltis, write(kVrf, 16, 496, 1), "ok"},
      {&keltis, write(kVrf, 16, 497, 1), "insufficient register file: required 513"},
      // More valid flits than the period: the vector file only.
      {&sarovind, write(kVrf, 0, 256, 32, 4, 5), "ok"},
      {&sarovind, write(kTrf, 0, 256, 32, 4, 5), "write_valid_flits_per_period 5 <= write_flits_per_period 4"},
      {&sarovind, write(kMock, 0, 256, 32, 4, 5), "write_valid_flits_per_period 5 <= write_flits_per_period 4"},
      // The mock has no capacity.
      {&sarovind, write(kMock, 0, 1 << 24), "ok"},
      // Offsets and sizes.
      {&sarovind, write(kTrf, 32, 64), "rf_offset 32 % mac_width 64 == 0"},
      {&keltis, write(kTrf, 32, 64), "ok"},
      {&sarovind, write(kVrf, 16, 64), "rf_offset 16 % ve_processing_width 32 == 0"},
      {&no_ve_width, write(kVrf, 0, 64), "ve_processing_width 0 aligns no register-file offset"},
      {&sarovind, write(kTrf, 0, 48), "rf_size 48 % fetch_network_width 32 == 0"},
      {&keltis, write(kTrf, 0, 48), "ok"},
      {&sarovind, write(kTrf, kMax - 63, 64),
       "rf_offset 18446744073709551552 + valid bytes 64 overflows 64 bits"},
      // Zero flits are refused before the shape is looked at.
      {&sarovind, write(kMock, 0, 64, 0), "a register-file write of flit_size 0 writes nothing"},
  };
  for (const Case& c : cases) {
    // The table was built with no scope of this test installed, so the limits must be read when
    // verify runs. The same write at offset 32 fails on one chip and passes on the other.
    config::ScopedGlobalConfig scope(*c.chip);
    EXPECT_EQ(outcome(c.write.verify()), c.expected) << base::debug_string(c.write.register_file_type) << " "
                                                  << c.write.rf_offset << " + " << c.write.rf_size;
  }

  config::ScopedGlobalConfig scope(sarovind);
  // The tail must hold one flit of elements.
  WriteToRegisterFile misaligned = write(kTrf, 0, 64);
  // A raw_i8 element takes one byte, so flits of 16 bytes ask for a tail alignment of 16, while
  // the source shape still has 32.
  misaligned.flit_size = 16;
  EXPECT_EQ(outcome(misaligned.verify()),
            "invalid tail shape alignment: input_shape.tail_shape_alignment() (32) != "
            "self.element_type.codegen_length_from_bytes(self.flit_size) (16)");
  WriteToRegisterFile half_element = write(kTrf, 0, 64);
  half_element.element_type = fetch_testing::type(ElementKind::Bfloat16);
  half_element.flit_size = 33;
  // Rounding 33 / 2 down gives 16, which would match this alignment. The case therefore fails only
  // if the odd byte itself is noticed.
  half_element.source_shape.tail_alignment = 16;
  EXPECT_EQ(outcome(half_element.verify()), "33 bytes are no whole number of bf16 elements");
  // The capacity failure carries the amount.
  const auto over = write(kTrf, 64, 65473, 1).verify();
  // Callers can read the needed size from the typed payload without parsing the message: 64 +
  // 65473 = 65537 bytes.
  ASSERT_FALSE(over);
  ASSERT_NE(over.error().payload<InsufficientRegisterFile>(), nullptr);
  EXPECT_EQ(over.error().payload<InsufficientRegisterFile>()->required, 65537U);
}

TEST(WriteToRegisterFile, OutputShapeWholeOrFlat) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  const WriteToRegisterFile whole = write(kTrf, 0, 128);  // exactly the in-slice volume
  EXPECT_EQ(outcome(whole.output_shape()), outcome(shape::multi_shape::to_buffer_shape(whole.source_shape)));
  WriteToRegisterFile offset = whole;
  // The size still equals the slice volume, but a shifted start means the data is no longer the
  // whole slice. The shape then loses its row structure and becomes one untagged tail of the valid
  // bytes.
  offset.data_offset = 1;
  EXPECT_EQ(outcome(offset.output_shape()), "[] | [] | [p_1=64] | [] | [None=128](32)");
  WriteToRegisterFile pruned = whole;
  // 128 bytes are 4 flits of 32, exactly one period, of which 3 land: 3 x 32 = 96 bytes.
  pruned.write_flits_per_period = 4;
  pruned.write_valid_flits_per_period = 3;
  EXPECT_EQ(outcome(pruned.output_shape()), "[] | [] | [p_1=64] | [] | [None=96](32)");
  WriteToRegisterFile no_period = whole;
  // Offset and size still describe a whole slice, yet the zero period must surface as an error and
  // not be hidden by the whole-slice result.
  no_period.write_flits_per_period = 0;
  EXPECT_EQ(outcome(no_period.output_shape()), "a register-file write of write_flits_per_period 0 has no period");
}

TEST(CheckTensorRegisterFileSize, ContextsAndModes) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  const ExecutionContext main{ExecutionContext::Main{false}};
  // The flag of Main is set here to show that it does not raise the limit.
  const ExecutionContext dual{ExecutionContext::Main{true}};
  const ExecutionContext sub{ExecutionContext::Sub{}};
  struct Case {
    std::uint64_t rows, rf_offset, rf_size;
    const ExecutionContext* context;
    std::string expected;
  };
  // Main may fill 32768 bytes, half of what Sub may. The offset is multiplied by the rows while
  // the size is counted once: 4 x 64 + 32512 = 32768 fits, and 32513 is one too many. With 2^60
  // rows the product is 2^66, so it has to be refused before the size is added.
  const Case cases[] = {
      {1, 0, 32768, &main, "ok"},
      {1, 0, 32769, &main, "insufficient register file: required 32769"},
      {1, 0, 32769, &dual, "insufficient register file: required 32769"},
      {1, 0, 65536, &sub, "ok"},
      {1, 0, 65537, &sub, "insufficient register file: required 65537"},
      {4, 64, 32512, &main, "ok"},  // the offset counted once per row
      {4, 64, 32513, &main, "insufficient register file: required 32769"},
      {std::uint64_t{1} << 60, 64, 64, &sub, "rows 1152921504606846976 x rf_offset 64 overflows 64 bits"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(check_tensor_register_file_size(write(kTrf, c.rf_offset, c.rf_size, 1), c.rows, *c.context)),
              c.expected)
        << c.rows << " rows, " << base::display_string(*c.context);
    // The commit payload passes its rows and the context on.
    const WriteToTensorRegisterFile payload{write(kTrf, c.rf_offset, c.rf_size, 1), c.rows, rows_shape(4)};
    EXPECT_EQ(outcome(payload.check_register_file_size(*c.context)), c.expected);
  }

  struct ModeCase {
    std::uint64_t rf_size;
    isa::TrfMode mode;
    std::string expected;
  };
  // Either half holds 32768 bytes and the full mode 65536, so the second half is limited by its
  // own size and not by the end of the file.
  const ModeCase modes[] = {
      {32768, isa::TrfMode::FirstHalf, "ok"},
      {32769, isa::TrfMode::FirstHalf, "insufficient register file: required 32769"},
      {32768, isa::TrfMode::SecondHalf, "ok"},
      {32769, isa::TrfMode::SecondHalf, "insufficient register file: required 32769"},
      {65536, isa::TrfMode::Full, "ok"},
      {65537, isa::TrfMode::Full, "insufficient register file: required 65537"},
  };
  for (const ModeCase& c : modes) {
    const WriteToTensorRegisterFile payload{write(kTrf, 0, c.rf_size, 1), 1, rows_shape(4)};
    EXPECT_EQ(outcome(payload.verify_trf_mode(c.mode)), c.expected) << base::debug_string(c.mode);
  }
}

// -- The load ----------------------------------------------------------------------

// A direct load of 4 rows of 32 bytes per slice, whole.
LoadRegisterFile direct_load(RegisterFileType type, BroadcastKind kind = BroadcastKind{BroadcastKind::Direct{}},
                             std::uint64_t rows = 4) {
  // The slice count comes from the global configuration, so a scope must be installed before this
  // is called.
  LoadRegisterFile l;
  l.fetch_sequencer = fetch_testing::fetch_sequencer(config::global_config().num_slices, {rows, 32}, {32, 1}, 32);
  l.fetch_network = register_file_testing::packet_network(rows, std::move(kind));
  l.write_to_rf = write(type, 0, rows * 32);
  // Replaces the shape that write() filled in, so that the write starts from what this network
  // puts out, also for other row counts and broadcast kinds.
  l.write_to_rf.source_shape = l.fetch_network.output_shape;
  return l;
}

// The packet dimension `label` of a built network set to `size`, as a stored
// record may hold it.
FetchNetwork with_packed_size(FetchNetwork n, std::string_view label, std::uint64_t size) {
  // The new size goes through the found axis into the by-value copy, so the caller's network stays
  // as it was built. Only the packed shape changes; the broadcast kind keeps its old numbers. An
  // unknown label throws, since going on with an unchanged network would test nothing.
  auto hit = multishape::find_axis_by_alias_deep(n.packed_input_shape.shape, multishape::AxisClass::InSlice, label);
  if (!hit) throw std::runtime_error(hit.error().long_text());
  hit->axis.valid_size_mut() = size;
  return n;
}

TEST(LoadRegisterFile, VerifyRules) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  const LoadRegisterFile whole = direct_load(kTrf);
  EXPECT_EQ(outcome(whole.verify()), "ok");

  struct Case {
    std::string name;
    LoadRegisterFile load;
    std::string expected;
  };
  std::vector<Case> cases;
  // Swaps the kind and the file type but leaves the shapes of the direct load alone. The cases
  // built with it therefore exercise rules that depend on the kind and the file.
  const auto with_kind = [&](BroadcastKind kind, RegisterFileType type) {
    LoadRegisterFile l = whole;
    l.fetch_network.broadcast_kind = std::move(kind);
    l.write_to_rf.register_file_type = type;
    return l;
  };
  cases.push_back({"leftward", with_kind(bk::Dim1Leftward{2, 4}, kTrf),
                   "broadcast_kind Dim1Leftward { dim0_volume: 2, dim1_volume: 4 } is not supported for sarovind"});
  cases.push_back({"rightward", with_kind(bk::Dim1Rightward{2, 4}, kTrf),
                   "broadcast_kind Dim1Rightward { dim0_volume: 2, dim1_volume: 4 } is not supported for sarovind"});
  // Chunks matter only for the vector file: a chunk of 4 is refused there, a chunk of 1 passes,
  // and the tensor file takes the same chunk of 4.
  cases.push_back({"dim0 chunks into the vector file", with_kind(bk::Dim0Broadcast{8, 8, 4, std::nullopt}, kVrf),
                   "dim0_chunk_axes will be ignored for load_register_file"});
  cases.push_back({"dim0 chunk of 1 into the vector file",
                   with_kind(bk::Dim0Broadcast{8, 4, 1, std::nullopt}, kVrf), "ok"});
  cases.push_back({"dim0 chunks into the tensor file", with_kind(bk::Dim0Broadcast{8, 8, 4, std::nullopt}, kTrf),
                   "ok"});

  // A separate load with 16 rows, built through the network helper so that its packed shape has
  // the InSliceDIM0Chunk axis that the chunk cases resize.
  const LoadRegisterFile inter = direct_load(kTrf, bk::InterTranspose{8, 8, 2}, 16);
  LoadRegisterFile inter_vrf = inter;
  inter_vrf.write_to_rf.register_file_type = kVrf;
  cases.push_back({"inter-transpose into the vector file", inter_vrf, "dim0_chunk_size(2) should be less than u8::MAX"});
  LoadRegisterFile chunk_255 = inter;
  chunk_255.fetch_network = with_packed_size(inter.fetch_network, "InSliceDIM0Chunk", 255);
  // The expected text is whatever the unchanged load gives, so this case states only that 255 adds
  // no failure of its own. Together with 256 below it places the limit between the two.
  cases.push_back({"a chunk of 255", chunk_255, outcome(inter.verify())});
  LoadRegisterFile chunk_256 = inter;
  chunk_256.fetch_network = with_packed_size(inter.fetch_network, "InSliceDIM0Chunk", 256);
  cases.push_back({"a chunk of 256", chunk_256, "dim0_chunk_size(256) should be less than u8::MAX"});

  // The slice holds 4 x 32 = 128 bytes. A window of 96 from 32 ends exactly there, and from 33 it
  // ends at 129. Each push_back copies the load, so changing the offset afterwards leaves the
  // earlier cases alone.
  LoadRegisterFile window = whole;
  window.write_to_rf.rf_size = 96;
  window.write_to_rf.data_offset = 32;
  cases.push_back({"window to the end of the slice", window, "ok"});
  window.write_to_rf.data_offset = 33;
  cases.push_back({"window past the slice", window, "data_offset 33 + rf_size 96 <= slice_size 128"});
  // The sum must be checked for overflow: wrapped round, it would be 95 and seem to fit into the
  // slice.
  window.write_to_rf.data_offset = std::numeric_limits<std::uint64_t>::max();
  cases.push_back({"window beyond 64 bits", window,
                   "data_offset 18446744073709551615 + rf_size 96 overflows 64 bits"});
  // The load's own rules hold here, so the error can only come from verifying the write it
  // contains.
  LoadRegisterFile bad_write = whole;
  bad_write.write_to_rf.rf_offset = 32;
  cases.push_back({"the write's rule last", bad_write, "rf_offset 32 % mac_width 64 == 0"});

  for (const Case& c : cases) EXPECT_EQ(outcome(c.load.verify()), c.expected) << c.name;
  // Keeps the case of 255 meaningful: were the unchanged load itself refused for its chunk size,
  // the comparison above would prove nothing.
  EXPECT_THAT(outcome(inter.verify()), ::testing::Not(HasSubstr("dim0_chunk_size")));
}

TEST(LoadRegisterFile, OutputShapeTakesTheSourceTailForWholeSlices) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  LoadRegisterFile l = direct_load(kTrf);
  // The flit pattern plays no part when whole slices land.
  l.write_to_rf.write_flits_per_period = 4;
  l.write_to_rf.write_valid_flits_per_period = 3;
  shape::BufferShape expected = *l.fetch_network.output_shape_as_buffer_shape();
  // The tail is taken from the shape the sequencer reads, not from the network's output.
  expected.tail_shape = l.fetch_sequencer.sequencer.source_shape.tail_shape;
  EXPECT_EQ(outcome(l.output_shape()), base::display_string(expected));
  // One byte of offset ends the whole-slice case, so the load hands over to the write's own shape
  // and the flit pattern counts again.
  l.write_to_rf.data_offset = 1;
  EXPECT_EQ(outcome(l.output_shape()), outcome(l.write_to_rf.output_shape()));
  EXPECT_EQ(outcome(l.output_shape()), "[] | [] | [p_1=64] | [] | [None=96](32)");

  // The vector wrapper must add nothing of its own to the shape.
  const LoadVectorRegisterFile vector{direct_load(kVrf)};
  EXPECT_EQ(outcome(vector.output_shape()), outcome(vector.load_register_file.output_shape()));
}

TEST(RegisterFileRecords, StoredForms) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  EXPECT_EQ(*read<RegisterFileType>(R"("VectorRegisterFile")"), kVrf);
  EXPECT_EQ(*read<RegisterFileType>(R"({"VectorRegisterFile":null})"), kVrf);
  EXPECT_THAT(read_error<RegisterFileType>(R"("Vector")"), HasSubstr("unknown enum variant"));
  EXPECT_EQ(base::to_json(kMock), R"("MockTensorRegisterFile")");

  // Works on any of the records. A failed ASSERT leaves only this lambda, so the calls after it
  // still run.
  const auto round_trip = [](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    const std::string json = base::to_json(value);
    const auto back = read<T>(json);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, value);
    EXPECT_EQ(base::to_json(*back), json);
  };
  LoadRegisterFile load = direct_load(kTrf);
  round_trip(load);
  // The first trip above had no buffer, this one does. The bytes are stored as a plain array of
  // numbers, and 255 shows that the top value of a byte is kept.
  load.buffer = tensor::Buffer::from_vec(std::vector<std::uint8_t>{1, 2, 255});
  round_trip(load);
  EXPECT_THAT(base::to_json(load), HasSubstr(R"("buffer":[1,2,255])"));
  round_trip(LoadVectorRegisterFile{load});
  round_trip(WriteToTensorRegisterFile{write(kTrf, 0, 64), 2, rows_shape(4)});
  // Four different numbers, so that two fields swapped on writing or reading would show.
  round_trip(WriteToVectorRegisterFile{1, 2, 3, 4});
  EXPECT_EQ(base::to_json(WriteToVectorRegisterFile{1, 2, 3, 4}),
            R"({"data_offset":1,"rf_size":2,"write_row_offset":3,"write_row_stride":4})");

  // Every key of a write is required, the failures gathered.
  const std::string json = base::to_json(write(kTrf, 0, 64));
  std::string without = json;
  // If a key were absent, find would give npos and erase would throw, so a renamed key cannot slip
  // by unnoticed. The second key is cut without a comma, because it may be the last one.
  for (const std::string key : {R"("rf_offset":0,)", R"("flit_size":32)"}) without.erase(without.find(key), key.size());
  // Cutting the last key leaves a comma before the brace, which must go for the text to be valid
  // JSON. Otherwise the reader would complain of the syntax and not of the missing fields.
  if (without.ends_with(",}")) without.replace(without.size() - 2, 2, "}");
  const std::string error = read_error<WriteToRegisterFile>(without);
  EXPECT_THAT(error, HasSubstr("rf_offset: missing field"));
  EXPECT_THAT(error, HasSubstr("flit_size: missing field"));
  // The buffer key is required even though a load may have no buffer. It is reported although
  // fetch_network has a wrong type as well.
  EXPECT_THAT(read_error<LoadRegisterFile>(R"({"fetch_network":1})"), HasSubstr("buffer: missing field"));
}

TEST(WriteToTensorRegisterFile, DisplayAndDebug) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  // 3 valid flits in a period of 4 give the pruning line numbers that cannot be mistaken for each
  // other.
  WriteToTensorRegisterFile payload{write(kTrf, 0, 320, 32, 4, 3), 2, rows_shape(2)};
  EXPECT_EQ(base::display_string(payload),
            "fn_shape: " + base::display_string(payload.write_to_register_file.source_shape) +
                ", raw_i8\n"
                "interleaving_flit_count: 0, flit(32) pruning: valid(3) / period(4)\n"
                "output_shape: " +
                base::display_string(payload.output_shape) + "\n");
  const std::string debug = base::debug_string(payload.write_to_register_file);
  // Debug text names the source shape input_shape and leaves out flit_size, which the display form
  // above does print.
  EXPECT_THAT(debug, HasSubstr("WriteToRegisterFile { register_file_type: TensorRegisterFile, input_shape: "));
  EXPECT_THAT(debug, HasSubstr("write_valid_flits_per_period: 3, interleaving_flit_count: 0 }"));
  EXPECT_THAT(debug, ::testing::Not(HasSubstr("flit_size")));
}

}  // namespace
}  // namespace npu::tu_ops
