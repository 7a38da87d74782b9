/*
 * Keeps short label text inside the object and longer text in a heap copy, and builds labels from
 * JSON strings.
 */
#include "npu/axis/label_text.hpp"

#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"

namespace npu::axis {

// Frees no earlier heap buffer, so the object must not hold one.
void LabelText::assign_new(std::string_view text) {
  if (text.size() <= kInlineCapacity) {
    if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
    set_inline_size(text.size());
    return;
  }
  // The heap form keeps 56 bits of length; no text in memory comes near.
  NPU_ASSERT(text.size() < (std::uint64_t{1} << 56), "text.len() < 2^56");
  char* data = new char[text.size()];
  std::memcpy(data, text.data(), text.size());
  std::memcpy(bytes_, &data, sizeof(data));
  const std::uint64_t n = text.size();
  // Copies the low seven bytes, which assumes little-endian order: 300 is stored as 2C 01, then
  // five zeros.
  std::memcpy(bytes_ + 8, &n, 7);
  bytes_[kControl] = kHeapMark;
}

base::ReadResult<LabelText> npu_read_json(base::SerialValue v, std::type_identity<LabelText>) {
  if (!v.is_string()) return base::ReadFailure(base::read_string(v).error());
  return LabelText(v.as_string());
}

}  // namespace npu::axis
