#include "npu/base/serial.hpp"

#include <gtest/gtest.h>

namespace npu::base {
namespace {

NPU_ENUM(BufferKind, std::uint8_t, Dram, Spm, Sram)

struct Label {
  std::string inner;
  NPU_FIELDS(Label, inner)
  bool operator==(const Label&) const = default;
};

struct LabelStride {
  Label label;
  std::uint64_t stride = 0;
  NPU_FIELDS(LabelStride, label, stride)
  bool operator==(const LabelStride&) const = default;
};

struct Tag : Union<Unit<"None">, Newtype<"Const", std::int64_t>, LabelStride> {
  using Union::Union;
};

struct Index {
  std::uint32_t value = 0;
  NPU_NEWTYPE_FIELDS(Index, value)
  bool operator==(const Index&) const = default;
};

struct Holder {
  Tag tag;
  std::optional<Index> index;
  std::vector<BufferKind> kinds;
  BufferKind kind = BufferKind::Sram;
  NPU_RECORD_NAME(Holder)
  static constexpr auto npu_fields() {
    using S = Holder;
    return std::make_tuple(field("tag", &S::tag), field("index", &S::index), field("kinds", &S::kinds),
                           field("kind", &S::kind).defaulted([] { return BufferKind::Sram; }));
  }
  bool operator==(const Holder&) const = default;
};

TEST(Serial, WritesRecordsUnionsEnumsAndNewtypes) {
  Holder h{Tag(LabelStride{Label{"W"}, 4}), Index{3}, {BufferKind::Dram, BufferKind::Spm}, BufferKind::Spm};
  EXPECT_EQ(to_json(h),
            R"({"tag":{"LabelStride":{"label":{"inner":"W"},"stride":4}},"index":3,"kinds":["Dram","Spm"],"kind":"Spm"})");
  Holder n{Tag(Unit<"None">{}), std::nullopt, {}, BufferKind::Dram};
  EXPECT_EQ(to_json(n), R"({"tag":"None","index":null,"kinds":[],"kind":"Dram"})");
  EXPECT_EQ(to_json(Tag(Newtype<"Const", std::int64_t>{-2})), R"({"Const":-2})");
}

TEST(Serial, DebugFormsFollowTheDeclarations) {
  Holder h{Tag(LabelStride{Label{"W"}, 4}), Index{3}, {BufferKind::Dram}, BufferKind::Spm};
  EXPECT_EQ(debug_string(h),
            R"(Holder { tag: LabelStride { label: Label { inner: "W" }, stride: 4 }, index: Some(Index(3)), kinds: [Dram], kind: Spm })");
  EXPECT_EQ(debug_string(Tag(Newtype<"Const", std::int64_t>{-2})), "Const(-2)");
  EXPECT_EQ(debug_string(Tag(Unit<"None">{})), "None");
}

}  // namespace
}  // namespace npu::base
