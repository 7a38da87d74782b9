/*
 * Checks which DMA commands verify() accepts, and how commands and descriptor indices are dumped
 * and stored. Small helpers build tensors of a given byte size and bundles of 8-byte rows, so that
 * each case sets just the base, row count and strides that decide its outcome. The expected limits
 * are derived from the embedded Sarovind configuration, which the first test asserts before using
 * them. Nested configuration scopes then replace a divisor with zero to reach the reports for it.
 */
#include "npu/tu_ops/dma.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fetch_fixture.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/testing/serial.hpp"

namespace npu::tu_ops::dma_testing {
namespace {

using config::ChipId;
using shape::BufferType;

// A tensor of `bytes` 8-bit integers.
tensor::TensorLike bytes(std::uint64_t count) {
  // One unlabeled dimension of one-byte elements, so the element count is also the size in bytes
  // that verify() works with.
  return tensor::TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{{count}}),
                                        element::ElementType::plain(element::ElementKind::RawInt8));
}

// Takes the source stride first, in the order of DmaSides, while rows() takes the destination
// stride first.
DmaBundleAxis axis_of(std::uint64_t size, std::int64_t source_stride, std::int64_t destination_stride) {
  return DmaBundleAxis{axis::AxisTag::none(), size, DmaSides{source_stride, destination_stride}};
}

// `rows` transfers of 8 bytes from and to `base`; the destination rows step
// by `destination_stride`.
DmaBundle rows(std::int64_t base, std::uint64_t rows, std::int64_t destination_stride = 8,
               std::int64_t source_stride = 8) {
  // The row axis is the outer one. The axis of size 1 comes last and is the innermost, whose
  // strides must agree between source and destination; 8 on both sides lets rows() pass that check
  // whatever its row strides are.
  return DmaBundle{DmaSides{base, base}, {axis_of(rows, source_stride, destination_stride), axis_of(1, 8, 8)}};
}

std::string verdict(const base::Result<void>& r) { return r ? "ok" : r.error().message(); }

TEST(DmaCommand, Verify) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  // Used only for last_slice and the two assertions, all before the nested scopes below install
  // other configurations.
  const config::Config& cfg = config::global_config();
  // The last slice of the first PE: the bound of a range is its share of one
  // slice past the PE's other slices.
  const std::int64_t last_slice = std::int64_t{cfg.size_sram_slice_address_space} * (cfg.num_slices_per_pe - 1);
  // 6400 bytes: 100 a slice; the source rounds them to 16384 first, 256 a
  // slice.
  ASSERT_EQ(cfg.chip_alignment(), 16384U);
  // Together with the alignment this fixes the shares the row counts rest on: 6400 / 64 = 100
  // bytes for the destination and 16384 / 64 = 256 for the source. A changed configuration fails
  // here first and not as a puzzling table row.
  ASSERT_EQ(cfg.num_slices, 64U);
  const tensor::TensorLike range = bytes(6400);
  // Differs from range in size on purpose. The scratch pad case passes it too, which shows that
  // the buffer type is reported before the size mismatch.
  const tensor::TensorLike other = bytes(640);
  const std::string source_out = "Condition failed: `source_accessing_range_local.end as usize <= input_tensor_range`";
  const std::string destination_out =
      "Condition failed: `destination_accessing_range_local.end as usize <= output_tensor_range`";
  struct Case {
    std::string_view name;
    BufferType from;
    BufferType to;
    std::vector<DmaBundle> bundles;
    // Null stands for a command without a shared input.
    const tensor::TensorLike* shared;
    std::string expected;
  };
  // The limits follow (rows - 1) x 8. Thirteen rows reach 96, within the destination's 100, and
  // fourteen reach 104; for the source, 33 rows reach exactly 256 and 34 reach 264. The source
  // cases use a destination stride of 0, which keeps the destination at its base so that it cannot
  // fail first. In the opposite direction, 14 rows are far below the source's 256.
  const Case cases[] = {
      {"a scratch pad side", BufferType::Spm, BufferType::Sram, {rows(0, 2)}, &other,
       "DmaCommand for Spm is not supported for now"},
      {"a shared input of another size", BufferType::Sram, BufferType::Sram, {}, &other,
       "shared_input_size (640) != output_size (6400)"},
      {"a shared input beside a DRAM output", BufferType::Sram, BufferType::Dram, {}, &range,
       "remove this ensure and check dram_address_map as well as sram_address_map in StreamCompiler::compile"},
      {"no bundles", BufferType::Sram, BufferType::Sram, {}, &range, "ok"},
      {"the destination's slice share reached", BufferType::Sram, BufferType::Sram, {rows(last_slice, 13)}, nullptr,
       "ok"},
      {"the destination one row past its share", BufferType::Sram, BufferType::Sram, {rows(last_slice, 14)}, nullptr,
       destination_out},
      {"the source's rounded share reached", BufferType::Sram, BufferType::Sram, {rows(last_slice, 33, 0)}, nullptr,
       "ok"},
      {"the source one row past its rounded share", BufferType::Sram, BufferType::Sram, {rows(last_slice, 34, 0)},
       nullptr, source_out},
      {"the second bundle out of range", BufferType::Sram, BufferType::Sram,
       {rows(last_slice, 2), rows(last_slice, 14)}, nullptr, destination_out},
      {"negative strides reach below the base", BufferType::Sram, BufferType::Sram, {rows(last_slice, 1000, -8, -8)},
       nullptr, "ok"},
      {"DRAM to DRAM checks no range", BufferType::Dram, BufferType::Dram, {rows(0, 60000)}, nullptr, "ok"},
      {"innermost strides that differ", BufferType::Dram, BufferType::Dram,
       {DmaBundle{DmaSides{0, 0}, {axis_of(2, 8, 8), axis_of(1, 8, 16)}}}, nullptr,
       "source stride0 != destination stride0: source.indexer_config.strides[0] (8) != "
       "destination.indexer_config.strides[0] (16)"},
      {"a negative base", BufferType::Dram, BufferType::Dram, {rows(-8, 2)}, nullptr,
       "out of range integral type conversion attempted"},
  };
  for (const Case& c : cases) {
    const DmaCommand command{c.bundles, c.from, c.to};
    // The arguments are input, shared input and output. Input and output are the same tensor, so
    // their different limits come only from the rounding on the source side.
    EXPECT_EQ(verdict(command.verify(range, c.shared, range)), c.expected) << c.name;
  }

  // The divisions are reports naming their values.
  const DmaCommand sram{{rows(last_slice, 2)}, BufferType::Sram, BufferType::Sram};
  // Only the output has the odd size, 100 x 64 + 1 bytes. The source side rounds its size up
  // before dividing, so this report is about the destination.
  EXPECT_EQ(verdict(sram.verify(range, nullptr, bytes(6401))),
            "a DMA range of 6401 bytes is not a multiple of num_slices (64)");
  {
    // The inner braces end this configuration before the next one is installed. The command keeps
    // the last_slice base computed under the outer one.
    config::ScopedGlobalConfig no_pe(fetch_testing::chip_with(ChipId::Sarovind, [](config::Config& c) {
      c.num_slices_per_pe = 0;
    }));
    EXPECT_EQ(verdict(sram.verify(range, nullptr, range)), "num_slices_per_pe is 0: no slice holds a DMA range");
  }
  {
    config::ScopedGlobalConfig no_slices(fetch_testing::chip_with(ChipId::Sarovind, [](config::Config& c) {
      c.num_slices = 0;
    }));
    EXPECT_EQ(verdict(sram.verify(range, nullptr, range)),
              "a DMA range of 6400 bytes cannot be divided among 0 slices");
    // With a DRAM source, the SRAM destination is the side left to divide, so the zero slice count
    // is checked there as well.
    const DmaCommand dram_in{{rows(0, 2)}, BufferType::Dram, BufferType::Sram};
    EXPECT_EQ(verdict(dram_in.verify(range, nullptr, range)),
              "a DMA range of 6400 bytes cannot be divided among 0 slices");
  }
}

TEST(DmaCommand, DumpAndStoredForms) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  const config::Config& cfg = config::global_config();
  const std::int64_t slice = cfg.size_sram_slice_address_space;
  const std::int64_t per_chip = static_cast<std::int64_t>(cfg.dram_size_per_chip());
  // The bases are chosen to be split by the dump: 3 x slice + 16 prints as slice=3 inslice=16, and
  // one chip's DRAM size plus 64 prints as chip1, 64. The second bundle starts at 0 on both sides
  // and shows that each bundle gets its own bases and closing dashes.
  DmaCommand command{{DmaBundle{DmaSides{3 * slice + 16, per_chip + 64},
                                {DmaBundleAxis{fetch_testing::label("a"), 4, DmaSides{64, 128}}, axis_of(1, 8, 8)}},
                      rows(0, 2)},
                     BufferType::Sram,
                     BufferType::Dram};
  std::string dump;
  command.dump_descriptors(dump);
  const std::string dashes(40, '-');
  const std::string expected =
      "Type: sram to dram\n"
      "<src base> sramAddress=chip=0 cluster=0 pe=0 dmn=0 slice=3 inslice=16\n" +
      base::display_string(*command.bundles[0].side(0)) +
      "\n"
      "<dst base> dramAddress=chip1, 64\n" +
      base::display_string(*command.bundles[0].side(1)) + "\n" + dashes +
      "\n"
      "<src base> sramAddress=chip=0 cluster=0 pe=0 dmn=0 slice=0 inslice=0\n" +
      base::display_string(*command.bundles[1].side(0)) +
      "\n"
      "<dst base> dramAddress=chip0, 0\n" +
      base::display_string(*command.bundles[1].side(1)) + "\n" + dashes + "\n";
  EXPECT_EQ(dump, expected);
  // Side 1 takes the destination half of each stride pair, here 128 and not the source's 64, and
  // axes[0] is the outer axis.
  EXPECT_EQ(command.bundles[0].side(1)->axes[0].stride, 128);

  const std::string json = base::to_json(command);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix:
  // bundles is the first key and bases the first within a bundle.
  EXPECT_EQ(json.rfind("{\"bundles\":[{\"bases\":[", 0), 0U) << json;
  EXPECT_NE(json.find("\"strides\":[64,128]"), std::string::npos) << json;
  const auto back = npu::testing::read<DmaCommand>(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, command);
  EXPECT_EQ(base::to_json(*back), json);
  // Pairs hold exactly two integers.
  EXPECT_EQ(npu::testing::read_error<DmaSides>("[1,2,3]"), npu::testing::read_error<DmaSides>("[1]"));
  // read_error gives "<read>" when reading succeeds. Without this line the comparison above would
  // also hold if both wrong lengths were accepted.
  EXPECT_NE(npu::testing::read_error<DmaSides>("[1,2,3]"), "<read>");
  EXPECT_EQ(npu::testing::read_error<DmaSides>("[1,-2]"), "<read>");

  // Four different numbers make the printed order visible: the last two fields, 3 and 4, come out
  // as 4,3 under (batch,sparse).
  DmaDescriptorIndex index{"k", std::nullopt, 1, 2, 3, 4};
  EXPECT_EQ(base::display_string(index), "axis=k batch=None desc_idx(src,dst)=1,2 offset(batch,sparse)=4,3");
  index.batch_tag = axis::AxisTagLabel("n");
  EXPECT_EQ(base::display_string(index), "axis=k batch=n desc_idx(src,dst)=1,2 offset(batch,sparse)=4,3");
  const std::string index_json = base::to_json(index);
  const auto index_back = npu::testing::read<DmaDescriptorIndex>(index_json);
  ASSERT_TRUE(index_back) << index_back.error().text();
  EXPECT_EQ(*index_back, index);
  EXPECT_EQ(base::to_json(*index_back), index_json);
  // Every key is required; a count is never negative.
  std::string negative = index_json;
  // 27 is the length of the searched text including its value 1, so it depends on the number given
  // to index above.
  negative.replace(negative.find("\"source_descriptor_index\":1"), 27, "\"source_descriptor_index\":-1");
  EXPECT_NE(npu::testing::read_error<DmaDescriptorIndex>(negative).find("source_descriptor_index"), std::string::npos);
  std::string no_batch = index_json;
  // Erases up to the next key, comma included, so the text stays valid JSON and the missing key is
  // the only thing wrong. An absent tag has to be stored explicitly, even though the field is
  // optional.
  no_batch.erase(no_batch.find("\"batch_tag\""), no_batch.find("\"source_descriptor_index\"") - no_batch.find("\"batch_tag\""));
  EXPECT_NE(npu::testing::read_error<DmaDescriptorIndex>(no_batch).find("batch_tag"), std::string::npos) << no_batch;
}

}  // namespace
}  // namespace npu::tu_ops::dma_testing
