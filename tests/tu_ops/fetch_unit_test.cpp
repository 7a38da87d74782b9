/*
 * Checks that a fetch unit survives a trip through JSON and that its accessors answer from the
 * sequencer it holds. Two builders supply the samples: one holds the base sequencer, the other
 * swaps in a multi-shape sequencer and keeps the same network. The stored-form test builds its
 * expected text from the JSON of the two parts, so it fixes how they are joined and not what each
 * contains. Both tests install a chip configuration before they build a unit.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "register_file_fixture.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/fetch_unit.hpp"

namespace npu::tu_ops {
namespace {

using config::ChipId;
using config::embedded_config;
using element::ElementKind;
using npu::testing::read;
using npu::testing::read_error;
using register_file_testing::rows_shape;
using register_file_testing::outcome;
using ::testing::HasSubstr;

// The sequencer and the network are both built for 4 rows, so the two halves of the unit describe
// the same data.
FetchUnit base_unit() {
  FetchUnit u;
  u.fetch_sequencer = BaseFetchSequencer{fetch_testing::fetch_sequencer(64, {4, 32}, {32, 1}, 32)};
  u.fetch_network = register_file_testing::packet_network(4);
  return u;
}

FetchUnit multi_unit() {
  FetchUnit u = base_unit();
  MultiShapeFetchSequencer m;
  m.input_shape = rows_shape(4);
  m.output_shape = rows_shape(4);
  // One axis of 128 at stride 1 covers what the base unit fetches as 4 rows of 32.
  m.projection.axes = {axis::StridedAxis{fetch_testing::label("q"), 128, 1}};
  m.fetch_mode_with_element_type = {fetch_testing::type(ElementKind::RawInt8),
                                    fetch_testing::type(ElementKind::RawInt8), fetch::ZeroPointInfo{},
                                    fetch::FetchMode{}};
  u.fetch_sequencer = MultiFetchSequencer{m};
  return u;
}

TEST(FetchUnit, StoredForm) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  const FetchUnit unit = base_unit();
  const std::string sequencer = base::to_json(unit.fetch_sequencer);
  const std::string network = base::to_json(unit.fetch_network);
  const std::string json = base::to_json(unit);
  EXPECT_EQ(json, R"({"fetch_sequencer":)" + sequencer + R"(,"fetch_network":)" + network + "}");
  for (const FetchUnit& u : {unit, multi_unit()}) {
    const std::string written = base::to_json(u);
    const auto back = read<FetchUnit>(written);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, u);
    // Comparing the text as well catches a difference that operator== might not look at.
    EXPECT_EQ(base::to_json(*back), written);
  }
  // An unknown key is skipped, even when it stands before the known ones.
  const auto extra = read<FetchUnit>(R"({"other":1,"fetch_sequencer":)" + sequencer + R"(,"fetch_network":)" +
                                     network + "}");
  ASSERT_TRUE(extra) << extra.error().text();

  struct Case {
    std::string json;
    std::vector<std::string> parts;
  };
  // Each listed part must occur in the error, while the wording around it is free. The last record
  // breaks both fields and must name both, so reading goes on after the first failure.
  const Case cases[] = {
      {R"({"fetch_network":)" + network + "}", {"fetch_sequencer: missing field"}},
      {R"({"fetch_sequencer":"Base","fetch_network":)" + network + "}",
       {"fetch_sequencer", "missing enum variant content"}},
      {"[1]", {"object"}},
      {R"({"fetch_sequencer":3,"fetch_network":{}})", {"fetch_sequencer", "fetch_network"}},
  };
  for (const Case& c : cases) {
    const std::string error = read_error<FetchUnit>(c.json);
    for (const std::string& part : c.parts) EXPECT_THAT(error, HasSubstr(part)) << c.json;
  }
  const std::string both = read_error<FetchUnit>(R"({"fetch_sequencer":3,"fetch_network":{}})");
  // Gathered failures keep the field order.
  EXPECT_LT(both.find("fetch_sequencer"), both.find("fetch_network")) << both;
  // With only the sequencer broken, the valid network must not be blamed.
  EXPECT_THAT(read_error<FetchUnit>(R"({"fetch_sequencer":"Base","fetch_network":)" + network + "}"),
              ::testing::Not(HasSubstr("fetch_network")));
}

TEST(FetchUnit, Forwarders) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  const FetchUnit base = base_unit();
  EXPECT_EQ(outcome(base.fetch_size()), outcome(base.fetch_sequencer.fetch_size()));
  EXPECT_EQ(base.output_element_type(), fetch_testing::type(ElementKind::RawInt8));
  EXPECT_FALSE(base.find_interleave_axis());
  EXPECT_EQ(outcome(base.common_fetch_output_shape()),
            outcome(base.fetch_sequencer.get<BaseFetchSequencer>().value.output_shape()));
  // The base variant keeps its projection one level down, in its inner sequencer.
  EXPECT_EQ(base.projection(), base.fetch_sequencer.get<BaseFetchSequencer>().value.sequencer.projection);

  const FetchUnit multi = multi_unit();
  EXPECT_EQ(outcome(multi.common_fetch_output_shape()), outcome(shape::multi_shape::to_buffer_shape(rows_shape(4))));
  EXPECT_EQ(multi.projection().axes.size(), 1U);
  FetchUnit unaligned = multi_unit();
  // This edits the unit in place. A zero alignment must come back as an error, not reach the shape
  // conversion.
  unaligned.fetch_sequencer.get<MultiFetchSequencer>().value.output_shape.tail_alignment = 0;
  EXPECT_EQ(outcome(unaligned.common_fetch_output_shape()), "the output shape of a fetch sequencer has no tail alignment");
}

}  // namespace
}  // namespace npu::tu_ops
