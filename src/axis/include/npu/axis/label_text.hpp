// The text of an axis label: a compact owned string.
//
// Labels are copied with every tag, so the text keeps up to 15 bytes in
// place (layout letters, position digits, most derived labels such as
// "W/o/i" or "H/f+H/w") and only longer texts go to the heap. Equality,
// order and hashing look at the bytes alone.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "npu/base/debug.hpp"
#include "npu/base/json_writer.hpp"
#include "npu/base/read_error.hpp"
#include "npu/base/serial_value.hpp"

namespace npu::axis {

class LabelText {
 public:
  static constexpr std::size_t kInlineCapacity = 15;

  LabelText() noexcept { set_inline_size(0); }
  LabelText(std::string_view text) { assign_new(text); }  // NOLINT: implicit, texts convert freely
  LabelText(const char* text) : LabelText(std::string_view(text)) {}
  LabelText(const std::string& text) : LabelText(std::string_view(text)) {}

  LabelText(const LabelText& other) {
    if (other.on_heap()) {
      assign_new(other.view());
    } else {
      std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
    }
  }
  LabelText(LabelText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
    other.set_inline_size(0);
  }
  LabelText& operator=(const LabelText& other) {
    if (this != &other) {
      LabelText copy(other);
      swap(copy);
    }
    return *this;
  }
  LabelText& operator=(LabelText&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
      other.set_inline_size(0);
    }
    return *this;
  }
  ~LabelText() { release(); }

  void swap(LabelText& other) noexcept {
    unsigned char tmp[sizeof(bytes_)];
    std::memcpy(tmp, bytes_, sizeof(bytes_));
    std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
    std::memcpy(other.bytes_, tmp, sizeof(bytes_));
  }

  std::string_view view() const noexcept {
    if (on_heap()) return std::string_view(heap_data(), heap_size());
    return std::string_view(reinterpret_cast<const char*>(bytes_), bytes_[kControl]);
  }
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return on_heap() ? heap_size() : bytes_[kControl]; }
  bool empty() const noexcept { return size() == 0; }
  // Whether the text lives on the heap (longer than kInlineCapacity bytes).
  bool on_heap() const noexcept { return bytes_[kControl] == kHeapMark; }

  friend bool operator==(const LabelText& a, const LabelText& b) noexcept { return a.view() == b.view(); }
  // Byte by byte as unsigned bytes; a proper prefix is smaller.
  friend std::strong_ordering operator<=>(const LabelText& a, const LabelText& b) noexcept {
    return a.view() <=> b.view();
  }

  // Printed and written as the string itself.
  friend void npu_display(std::string& out, const LabelText& text) { out += text.view(); }
  friend void npu_debug(base::DebugFormatter& f, const LabelText& text) { base::debug_str(f, text.view()); }
  friend void npu_write_json(base::JsonWriter& w, const LabelText& text) { w.string_value(text.view()); }
  // A string ("string").
  friend base::ReadResult<LabelText> npu_read_json(base::SerialValue v, std::type_identity<LabelText>);

 private:
  static_assert(std::endian::native == std::endian::little, "the heap form packs its size little-endian");
  // Inline: bytes [0, 15) hold the text, byte 15 its length (0 to 15).
  // Heap: bytes [0, 8) hold the owned pointer, bytes [8, 15) the length
  // (56 bits), byte 15 the mark.
  static constexpr std::size_t kControl = 15;
  static constexpr unsigned char kHeapMark = 0x80;

  void set_inline_size(std::size_t n) noexcept { bytes_[kControl] = static_cast<unsigned char>(n); }
  const char* heap_data() const noexcept {
    const char* p;
    std::memcpy(&p, bytes_, sizeof(p));
    return p;
  }
  std::size_t heap_size() const noexcept {
    std::uint64_t n = 0;
    std::memcpy(&n, bytes_ + 8, 7);
    return static_cast<std::size_t>(n);
  }
  // Fills this (uninitialised or released) text with a copy of `text`.
  void assign_new(std::string_view text);
  void release() noexcept {
    if (on_heap()) delete[] heap_data();
  }

  alignas(8) unsigned char bytes_[16];
};

static_assert(sizeof(LabelText) == 16);

}  // namespace npu::axis
