// IR bytes through NorvaneIr::from_bytes: for each value that reads, its
// debug text is made, and writing it (to_bytes, which reads its own result
// back) and reading that gives an equal value whose bytes write back the same.
//
// An error report is an allowed outcome, and so is to_bytes failing on a
// value that was read (a number too large for a 32-bit float field reads as
// an infinity, which writes as null and does not read back). One abort is
// documented: a Repeat whose inner graph has no inputs cannot list its
// inputs ("chunk size must be non-zero"), which reading a graph does. Any
// other abort escapes and is a finding, as is anything the sanitizers see.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "check.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"
#include "npu/serial/norvane_ir.hpp"

namespace {

using npu::serial::NorvaneIr;

void check_bytes(std::span<const std::uint8_t> bytes) {
  auto value = NorvaneIr::from_bytes(bytes);
  if (!value) {
    (void)value.error().long_text();
    return;
  }
  (void)npu::base::debug_string(*value);
  auto written = value->to_bytes();
  if (!written) return;
  auto back = NorvaneIr::from_bytes(written->as_bytes());
  if (!back) npu::fuzz::fail("written bytes do not read back", back.error().long_text());
  if (!(*back == *value)) npu::fuzz::fail("the value read back differs", npu::base::debug_string(*value));
  auto again = back->to_bytes();
  if (!again) npu::fuzz::fail("the value read back does not write", again.error().long_text());
  auto a = written->as_bytes();
  auto b = again->as_bytes();
  if (a.size() != b.size() || std::memcmp(a.data(), b.data(), a.size()) != 0)
    npu::fuzz::fail("rewriting gives other bytes", npu::base::debug_string(*value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    check_bytes(std::span<const std::uint8_t>(data, size));
  } catch (const npu::base::Panic& p) {
    if (p.message() != "chunk size must be non-zero") throw;
  }
  return 0;
}
