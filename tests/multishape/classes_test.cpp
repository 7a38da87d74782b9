// Class access.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transform_helpers.hpp"

namespace npu::multishape::class_tests {
namespace {

using namespace testing;

TEST(MultiShapeClasses, LookupAndTheClassError) {
  MultiShape s = shape_with({{AxisClass::Access, {ax("A", 1, 2)}}});
  s.packing.map.emplace(ls("P", 1), ax("P", 1, 3));
  const MultiShape before = s;
  EXPECT_EQ(s.axes(AxisClass::Access).size(), 1u);
  EXPECT_TRUE(s.axes(AxisClass::InSlice).empty());
  auto entry = s.class_entry(AxisClass::Access);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(&entry->axes, &s.shape.at(AxisClass::Access));
  EXPECT_EQ(&entry->packing, &s.packing);

  const std::string error = "axis_class InSlice is not member of shape [ Access: [A_1=2] ] (0), packing: [*P{_1} -> P_1=3]";
  EXPECT_EQ(s.class_entry(AxisClass::InSlice).error().message(), error);
  EXPECT_EQ(s, before);
  EXPECT_EQ(s.packing, before.packing);
}

}  // namespace
}  // namespace npu::multishape::class_tests
