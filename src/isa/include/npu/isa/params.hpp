// Hardware parameters of the instruction set, the 30-bit SFR field value and
// the aligned numbers counted in those parameters.
#pragma once

#include <cstdint>
#include <optional>

#include "npu/base/fields.hpp"
#include "npu/base/read_error.hpp"
#include "npu/base/serial_value.hpp"
#include "npu/utils/aligned_num.hpp"

namespace npu::isa {

// Each reads `global_config()` at every call.
std::uint64_t isa_sram_access_width();           // sram_access_width
std::uint64_t isa_total_slices_x8();             // num_slices x num_clusters x num_chips x 8
std::uint64_t isa_aligned_fetch_network_width();  // Config::aligned_fetch_network_width
// count x isa_total_slices_x8(), in wrapping 64-bit arithmetic; a machine
// product of 2^63 or more aborts as a failed conversion.
std::int64_t mul_total_slices_x8(std::int64_t count);

// The value of a 30-bit SFR field, held in 32 bits: always below 2^30.
// Debug form UInt30(3); serialized as the bare number.
class UInt30 {
 public:
  static constexpr std::uint32_t max_value = (std::uint32_t{1} << 30) - 1;

  constexpr UInt30() = default;
  static constexpr std::optional<UInt30> try_from(std::uint64_t value) {
    if (value > max_value) return std::nullopt;
    UInt30 out;
    out.value_ = static_cast<std::uint32_t>(value);
    return out;
  }
  constexpr std::uint32_t value() const { return value_; }

  NPU_NEWTYPE_FIELDS(UInt30, value_)
  friend constexpr auto operator<=>(UInt30, UInt30) = default;
  friend constexpr bool operator==(UInt30, UInt30) = default;
  // 0 to 2^30 - 1; anything larger is out of bounds.
  friend base::ReadResult<UInt30> npu_read_json(base::SerialValue v, std::type_identity<UInt30>);

 private:
  std::uint32_t value_ = 0;
};

// None when the value is 2^30 or more.
constexpr std::optional<UInt30> to_sfr_u30(std::uint64_t value) { return UInt30::try_from(value); }

// Kinds of aligned numbers (see npu/utils/aligned_num.hpp).
struct FetchNetworkWidthUnit {
  using Inner = UInt30;
  static std::uint64_t alignment() { return isa_aligned_fetch_network_width(); }
  static std::optional<UInt30> inner_from(std::int64_t count);
  static std::int64_t inner_value(UInt30 count) { return count.value(); }
};
// The same alignment, counted in a full 32-bit unsigned number.
struct FetchNetworkWidthU32Unit {
  using Inner = std::uint32_t;
  static std::uint64_t alignment() { return isa_aligned_fetch_network_width(); }
  static std::optional<std::uint32_t> inner_from(std::int64_t count);
  static std::int64_t inner_value(std::uint32_t count) { return count; }
};
struct SramAccessWidthUnit {
  using Inner = UInt30;
  static std::uint64_t alignment() { return isa_sram_access_width(); }
  static std::optional<UInt30> inner_from(std::int64_t count);
  static std::int64_t inner_value(UInt30 count) { return count.value(); }
};
struct TotalSlicesX8Unit {
  using Inner = std::int64_t;
  static std::uint64_t alignment() { return isa_total_slices_x8(); }
  static std::optional<std::int64_t> inner_from(std::int64_t count) { return count; }
  static std::int64_t inner_value(std::int64_t count) { return count; }
};

using FetchNetworkAlignedNum = utils::AlignedNum<FetchNetworkWidthUnit>;
using FetchNetworkAlignedU32Num = utils::AlignedNum<FetchNetworkWidthU32Unit>;
using SramAccessAlignedNum = utils::AlignedNum<SramAccessWidthUnit>;
using TotalSlicesX8AlignedNum = utils::AlignedNum<TotalSlicesX8Unit>;

}  // namespace npu::isa
