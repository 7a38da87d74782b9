// The element-type width rules of the tensor unit, over the global
// configuration. Each rule's classes are one column of `kWidthClasses`; a
// type a rule does not define is a report with the rule's own text.
//
//   mac_width            elements of a type in one MAC row
//   max_acc_width        the accumulator width of a type
//   shift_reuse_limit    elements in 16 bytes, minus one
//   accumulator_capacity accumulator entries for a row count and major flag
#pragma once

#include <array>
#include <cstdint>

#include "npu/base/error.hpp"
#include "npu/element/element_type.hpp"

namespace npu::tu_ops {

namespace widths {
// How many elements of a type a MAC row holds, against `mac_width`.
enum class MacRow : std::uint8_t { Undefined, Single, Double, Half };
// Which accumulator width a type takes.
enum class Accumulator : std::uint8_t { Undefined, Float, Int, HalfInt };

struct Classes {
  element::ElementKind kind;
  MacRow mac_row;
  Accumulator accumulator;
  // 0 where the type has no limit.
  std::uint8_t shift_reuse_limit;
};

using element::ElementKind;
inline constexpr std::array<Classes, element::kElementKindCount> kWidthClasses{{
    {ElementKind::Float32, MacRow::Undefined, Accumulator::Float, 0},
    {ElementKind::Bfloat16, MacRow::Half, Accumulator::Float, 7},
    {ElementKind::Float16, MacRow::Undefined, Accumulator::Undefined, 0},
    {ElementKind::Float8e4m3, MacRow::Single, Accumulator::Float, 15},
    {ElementKind::Float8e5m2, MacRow::Single, Accumulator::Float, 15},
    {ElementKind::Float64, MacRow::Undefined, Accumulator::Undefined, 0},
    {ElementKind::Bool, MacRow::Undefined, Accumulator::Undefined, 0},
    {ElementKind::RawInt4, MacRow::Double, Accumulator::Int, 31},
    {ElementKind::RawInt5, MacRow::Double, Accumulator::Int, 31},
    {ElementKind::RawInt8, MacRow::Single, Accumulator::Int, 15},
    {ElementKind::RawInt9, MacRow::Single, Accumulator::Int, 15},
    {ElementKind::RawUint8, MacRow::Undefined, Accumulator::Undefined, 0},
    {ElementKind::RawInt16, MacRow::Undefined, Accumulator::Undefined, 0},
    {ElementKind::RawInt32, MacRow::Undefined, Accumulator::Int, 0},
    {ElementKind::RawInt64, MacRow::Undefined, Accumulator::Undefined, 0},
    {ElementKind::Uint8, MacRow::Undefined, Accumulator::Undefined, 0},
    {ElementKind::Int8, MacRow::Single, Accumulator::Int, 15},
    {ElementKind::Int32, MacRow::Undefined, Accumulator::Int, 0},
    {ElementKind::Int4, MacRow::Double, Accumulator::Int, 31},
    {ElementKind::Int4Decoded, MacRow::Undefined, Accumulator::Undefined, 0},
    {ElementKind::DoubleInt4, MacRow::Single, Accumulator::HalfInt, 15},
}};

constexpr const Classes& classes_of(ElementKind kind) { return kWidthClasses[static_cast<std::size_t>(kind)]; }
static_assert([] {
  for (std::size_t i = 0; i < kWidthClasses.size(); ++i)
    if (static_cast<std::size_t>(kWidthClasses[i].kind) != i) return false;
  return true;
}());
}  // namespace widths

base::Result<std::uint64_t> mac_width(const element::ElementType& type);
base::Result<std::uint64_t> max_acc_width(const element::ElementType& type);
base::Result<std::uint64_t> shift_reuse_limit(const element::ElementType& type);
// Without `col_major`, the accumulator groups of `rows`; with it, the
// accumulator width over the narrower of it and the MAC row (doubled for
// `DoubleInt4`, shifted right by `shift` mod 64) times `accumulator_size`.
// A zero row count or width, or a width that does not divide, is a report.
base::Result<std::uint64_t> accumulator_capacity(std::uint64_t rows, bool col_major, const element::ElementType& type,
                                                 std::uint64_t shift);

}  // namespace npu::tu_ops
