/*
 * Checks how SRAM addresses split into chip, cluster, PE, DMN, slice and offset, how they are put
 * together again, and how DRAM addresses split into chip and offset. The functions take no
 * configuration as an argument, so the expected numbers hold only for unit sizes equal to the
 * constants below. The last tests cover the JSON form of ClusterPeId.
 */
#include "npu/isa/address.hpp"

#include <gtest/gtest.h>

#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"

namespace npu::isa {
namespace {

using base::display_string;

// The default configuration: 2^22 bytes per slice, 32 slices per DMN, 2 DMNs
// per PE, 8 PEs per cluster, 1 cluster.
constexpr std::int64_t kSlice = std::int64_t{1} << 22;
// Each unit is the one before times its count: 32 slices of 2^22 bytes make 2^27, 2 DMNs make 2^28
// and 8 PEs make 2^31.
constexpr std::int64_t kDmn = std::int64_t{1} << 27;
constexpr std::int64_t kPe = std::int64_t{1} << 28;
constexpr std::int64_t kChip = std::int64_t{1} << 31;

TEST(SramAddress, Decomposes) {
  EXPECT_EQ(decompose_sram_address(0), (SramCoordinates{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(display_string(decompose_sram_address(0)), "chip=0 cluster=0 pe=0 dmn=0 slice=0 inslice=0");

  const SramCoordinates c = decompose_sram_address(kPe + 3 * kSlice + 7);
  EXPECT_EQ(c, (SramCoordinates{0, 0, 1, 0, 3, 7}));
  EXPECT_EQ(display_string(c.cluster_pe_id()), "(chip0,cluster0,pe1)");

  EXPECT_EQ(display_string(decompose_sram_address(kDmn + 5)), "chip=0 cluster=0 pe=0 dmn=1 slice=0 inslice=5");
  // The last byte of PE 2 on chip 1: slice 31 and the offset are both at their maximum, and one
  // byte more would start PE 3.
  EXPECT_EQ(decompose_sram_address(kChip + 2 * kPe + kDmn + 31 * kSlice + kSlice - 1),
            (SramCoordinates{1, 0, 2, 1, 31, kSlice - 1}));
}

TEST(SramAddress, ComposeInvertsDecompose) {
  // The values include the last byte of a chip and a negative address, whose negative parts must
  // add up again.
  for (std::int64_t a : {std::int64_t{0}, kPe + 3 * kSlice + 7, kDmn + 5, kChip - 1, 5 * kChip + 7 * kPe + 123,
                         -kPe - 9}) {
    EXPECT_EQ(compose_sram_address(decompose_sram_address(a)), a) << a;
  }
}

TEST(SramAddress, PeIdsSeparatePes) {
  const auto a = decompose_sram_address(kSlice + 4);
  const auto b = decompose_sram_address(3 * kPe + kSlice + 4);
  EXPECT_EQ(a.dmn, b.dmn);
  EXPECT_EQ(a.slice, b.slice);
  EXPECT_EQ(a.inslice, b.inslice);
  EXPECT_NE(a.cluster_pe_id(), b.cluster_pe_id());
  EXPECT_EQ(b.cluster_pe_id(), (ClusterPeId{0, 0, 3}));
}

TEST(SramAddress, NegativeAddressesTruncate) {
  const SramCoordinates c = decompose_sram_address(-kPe - 9);
  // Division truncates toward zero, so -(2^28 + 9) gives PE -1 and offset -9 rather than PE -2
  // with a positive offset.
  EXPECT_EQ(c, (SramCoordinates{0, 0, -1, 0, 0, -9}));
  // The id holds unsigned fields, so PE -1 becomes 2^64 - 1.
  EXPECT_EQ(c.cluster_pe_id(), (ClusterPeId{0, 0, ~std::uint64_t{0}}));
}

TEST(DramAddress, Decomposes) {
  const std::int64_t per_chip = 17112760320;
  const DramCoordinates c = decompose_dram_address(per_chip + 16);
  EXPECT_EQ(c, (DramCoordinates{1, 16}));
  EXPECT_EQ(display_string(c), "chip1, 16");
  // Truncation again: -1 stays on chip 0 with a negative offset.
  EXPECT_EQ(decompose_dram_address(-1), (DramCoordinates{0, -1}));
}

TEST(ClusterPeIdSerial, WritesAndReadsTheRecord) {
  EXPECT_EQ(base::to_json(ClusterPeId{0, 1, 3}), R"({"chip":0,"cluster":1,"pe":3})");
  // Fields are found by name in whatever order they come, and the unknown x is ignored.
  EXPECT_EQ(base::from_json<ClusterPeId>(R"({"pe":3,"chip":0,"cluster":1,"x":[]})").value(), (ClusterPeId{0, 1, 3}));
  EXPECT_EQ(display_string(ClusterPeId{0, 1, 3}), "(chip0,cluster1,pe3)");
}

TEST(ClusterPeIdSerial, ReportsEveryFieldFailure) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A value that is no object gives one plain error, while bad fields are collected into one
  // message. 2.0 is refused although it is a whole number.
  const Case cases[] = {
      {"[]", "invalid value (object expected)"},
      {R"({"chip":0,"cluster":1})", "field errors (pe: missing field)"},
      {R"({"chip":"0","cluster":2.0,"pe":-1})",
       "field errors (chip: invalid value (unsigned integer expected), cluster: conversion not supported, "
       "pe: value is out of bounds)"},
  };
  for (const auto& c : cases) {
    auto r = base::from_json<ClusterPeId>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace npu::isa
