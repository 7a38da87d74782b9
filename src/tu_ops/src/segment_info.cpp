// The texts of the einsum segment records.
#include <string>

#include "npu/base/display.hpp"
#include "npu/tu_ops/segment_info.hpp"

namespace npu::tu_ops {

namespace {

// The decimal digits of a value below 2^65.
std::string decimal(unsigned __int128 value) {
  // Digits come out lowest first, so each one goes in at the front. The loop tests at its end,
  // which is why 0 gives "0" and not an empty text.
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// Appends the segments in order between square brackets; an empty list gives "[]".
void segment_list(std::string& out, const std::vector<AxisSegment>& segments) {
  out += '[';
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += ", ";
    npu_display(out, segments[i]);
  }
  out += ']';
}

}  // namespace

// Offset 4, size 8 and rpad 2 print as "[4..12], rpad=2" after the axis: the padding is shown
// beside the window and not added to its end.
void npu_display(std::string& out, const AxisSegment& value) {
  out += "AxisSegment(";
  out += base::display_string(value.axis);
  out += '[';
  out += std::to_string(value.offset);
  out += "..";
  // The end of the window, exact past 2^64.
  out += decimal(static_cast<unsigned __int128>(value.offset) + value.size);
  out += "], rpad=";
  out += std::to_string(value.rpad);
  out += ')';
}

void npu_display(std::string& out, const RegisterFileSegment& value) {
  out += "RegisterFileSegment(common=";
  segment_list(out, value.common_segment_info);
  out += ", trf_only=";
  segment_list(out, value.trf_only_info);
  out += ", vrf_only=";
  segment_list(out, value.vrf_only_info);
  out += ", replace_trf=";
  out += value.replace_trf ? "true" : "false";
  out += ')';
}

}  // namespace npu::tu_ops
