// Layout-letter lookups in axis-size maps and axis lookups by tag and label.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/shape/queries.hpp"

namespace npu::shape {
namespace {

using namespace testing;
using axis::LabelSet;

using multishape::AxisClass;
using multishape::MultiShapeAxis;
using multishape::MultiShapeAxisKind;

template <class T>
std::string outcome(const base::Result<T>& r) {
  if (!r) return "Err(" + r.error().message() + ")";
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return std::to_string(*r);
  } else if constexpr (std::is_same_v<T, axis::AxisIndex>) {
    return std::to_string(r->value);
  } else {
    return base::display_string(*r);
  }
}

// The outcome of a call, or "abort: " and the message.
template <class F>
std::string run(F&& f) {
  try {
    return outcome(f());
  } catch (const base::Panic& p) {
    return "abort: " + p.message();
  }
}

MultiShapeAxis leaf(std::string_view label, std::uint64_t size) {
  return MultiShapeAxis::axis(MultiShapeAxisKind::orig(), ls(label, 1), 0, size);
}

const AxisSizeMap nc{{Label::Batch, 1}, {Label::Channel, 3}};

TEST(AxisSizeMap, LookupsByLabel) {
  EXPECT_EQ(outcome(nc.size_of(Label::Channel)), "3");
  EXPECT_EQ(outcome(nc.size_of(Label::Width)), "Err(axis W does not exist.)");
  EXPECT_EQ(outcome(nc.size_in(Label::Batch)), "1");
  EXPECT_EQ(outcome(nc.size_in(Label::HeightOuter)), "Err(HeightOuter does not exist in [1x3] NxC.)");
}

TEST(AxisSizeMap, Transpose) {
  const std::vector<std::pair<LabelSet, std::string>> cases = {
      {LabelSet{Label::Channel, Label::Batch}, "[3x1] CxN"},
      {LabelSet{Label::Batch, Label::Channel}, "[1x3] NxC"},
      {LabelSet{Label::Channel}, "Err([1x3] NxC cannot be transposed [C])"},
      {LabelSet{Label::Channel, Label::Batch, Label::Width}, "Err([1x3] NxC cannot be transposed [C,N,W])"},
      {LabelSet{Label::Channel, Label::Width}, "Err(axis W does not exist.)"},
  };
  for (const auto& [order, expected] : cases) EXPECT_EQ(outcome(nc.transpose(order)), expected) << base::display_string(order);
  // The entry order is the new order, not the old one.
  EXPECT_NE(*nc.transpose(LabelSet{Label::Channel, Label::Batch}), nc);
}

}  // namespace
}  // namespace npu::shape
