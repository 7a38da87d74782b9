/*
 * Pins the numeric codes, text forms and equality rules of the dtype, device, option and scalar
 * types. The scalar tests are tables: each row pairs inputs with the expected result, and one loop
 * runs the same checks over the rows. Scalars have two notions of equality, numeric through
 * `AtenScalar::eq` and structural through `==`, and the last test keeps them apart. No state
 * passes between tests.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "npu/aten/torch.hpp"
#include "npu/base/debug.hpp"

namespace npu::aten {
namespace {

using base::debug_string;
using base::debug_string_alt;

// The integer value of an enumerator is part of the contract, so inserting or reordering one
// shifts those after it. The anchors 0, 4, 11 and 15 catch such a shift; the last two checks cover
// names only, not codes.
TEST(TorchDtype, PositionIsTheScalarTypeCode) {
  EXPECT_EQ(static_cast<int>(TorchDtype::Uint8), 0);
  EXPECT_EQ(static_cast<int>(TorchDtype::Int64), 4);
  EXPECT_EQ(static_cast<int>(TorchDtype::Bool), 11);
  EXPECT_EQ(static_cast<int>(TorchDtype::BFloat16), 15);
  EXPECT_EQ(base::enum_name(TorchDtype::ComplexHalf), "ComplexHalf");
  EXPECT_EQ(base::enum_name(TorchDtype::QUInt8), "QUInt8");
}

TEST(TorchRecords, DebugForms) {
  EXPECT_EQ(debug_string(TorchDtype::BFloat16), "BFloat16");
  EXPECT_EQ(debug_string(TorchDevice()), "Cpu");
  EXPECT_EQ(debug_string(TorchDevice(TorchDevice::Vulkan{})), "Vulkan");
  EXPECT_EQ(debug_string(TorchDevice::cuda(1)), "Cuda(1)");
  EXPECT_EQ(debug_string(TensorOptions{TorchDtype::Float, TorchDevice()}), "TensorOptions { kind: Float, device: Cpu }");
  EXPECT_EQ(debug_string(TensorOptions{TorchDtype::BFloat16, TorchDevice::cuda(1)}),
            "TensorOptions { kind: BFloat16, device: Cuda(1) }");
  EXPECT_EQ(debug_string(std::optional<TorchDtype>()), "None");
  EXPECT_EQ(debug_string(std::optional<TorchDtype>(TorchDtype::Int64)), "Some(Int64)");
  EXPECT_EQ(debug_string(std::optional<AtenScalar>(AtenScalar::integer(0))), "Some(Int(0))");
  EXPECT_EQ(debug_string(std::optional<AtenScalar>(AtenScalar::floating(0.5))), "Some(Float(0.5))");
  // The multi-line layout indents four spaces per nesting level and ends each field with a comma.
  // The payload of `Cuda` counts as a level, so 2 sits on its own line at eight spaces.
  EXPECT_EQ(debug_string_alt(TensorOptions{TorchDtype::Half, TorchDevice::cuda(2)}),
            "TensorOptions {\n    kind: Half,\n    device: Cuda(\n        2,\n    ),\n}");
}

TEST(AtenScalar, TextFormIsAlsoTheDebugForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    AtenScalar value;
    const char* text;
  };
  // Floats print without an exponent and without a trailing `.0`: 1e21 is a 1 with 21 zeros, and
  // 1.0 is `1`. The int64 minimum is included because its magnitude does not fit in an int64.
  const Case cases[] = {
      {AtenScalar::integer(-3), "Int(-3)"},
      {AtenScalar::integer(std::numeric_limits<std::int64_t>::min()), "Int(-9223372036854775808)"},
      {AtenScalar::floating(1.0), "Float(1)"},
      {AtenScalar::floating(0.1), "Float(0.1)"},
      {AtenScalar::floating(0.5), "Float(0.5)"},
      {AtenScalar::floating(1e21), "Float(1000000000000000000000)"},
      {AtenScalar::floating(1e-5), "Float(0.00001)"},
      {AtenScalar::floating(std::nan("")), "Float(NaN)"},
      {AtenScalar::floating(inf), "Float(inf)"},
      {AtenScalar::floating(-inf), "Float(-inf)"},
      {AtenScalar::boolean(false), "Bool(false)"},
      {AtenScalar::boolean(true), "Bool(true)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::display_string(c.value), c.text);
    EXPECT_EQ(debug_string(c.value), c.text);
    // One line in the multi-line layout too.
    EXPECT_EQ(debug_string_alt(c.value), c.text);
  }
  EXPECT_EQ(debug_string_alt(std::optional<AtenScalar>(AtenScalar::integer(2))), "Some(\n    Int(2),\n)");
}

TEST(AtenScalar, Eq) {
  const double nan = std::nan("");
  const auto I = AtenScalar::integer;
  const auto F = AtenScalar::floating;
  const auto B = AtenScalar::boolean;
  struct Case {
    AtenScalar a, b;
    bool equal;
  };
  // Booleans equal only booleans, and NaN equals nothing. The large rows rule out a plain cast to
  // double: 2^53 + 1 would round to 2^53, and the int64 maximum would round up to 2^63, so both
  // would wrongly compare equal.
  const Case cases[] = {
      {I(1), F(1.0), true},
      {F(1.5), I(1), false},
      {B(true), I(1), false},
      {B(false), F(0.0), false},
      {F(nan), F(nan), false},
      {I(0), F(nan), false},
      {F(0.0), F(-0.0), true},
      {I(0), F(-0.0), true},
      {I(3), I(3), true},
      {I(3), I(4), false},
      {B(true), B(true), true},
      {B(true), B(false), false},
      {I(-2147483648), F(-2147483648.0), true},
      // Beyond 32 bits the comparison stays exact: no truncation to 32 bits.
      {I(std::int64_t{1} << 40), F(1099511627776.0), true},
      {I(std::int64_t{1} << 40), F(0.0), false},
      {I((std::int64_t{1} << 53) + 1), F(9007199254740992.0), false},
      {I(std::numeric_limits<std::int64_t>::min()), F(-9223372036854775808.0), true},
      {I(std::numeric_limits<std::int64_t>::max()), F(9223372036854775808.0), false},
      {I(1), F(std::numeric_limits<double>::infinity()), false},
  };
  for (const auto& c : cases) {
    // Both argument orders are checked, since a mixed int and float pair must give the same answer
    // either way.
    EXPECT_EQ(AtenScalar::eq(c.a, c.b), c.equal) << debug_string(c.a) << " vs " << debug_string(c.b);
    EXPECT_EQ(AtenScalar::eq(c.b, c.a), c.equal) << debug_string(c.b) << " vs " << debug_string(c.a);
  }
  // Structural equality keeps the variants apart.
  EXPECT_FALSE(I(1) == F(1.0));
  EXPECT_TRUE(I(1) == I(1));
}

}  // namespace
}  // namespace npu::aten
