// The tensor record of every IR level.
//
//   TensorIndex    a tensor's number in its graph; debug TensorIndex(5), JSON 5
//   TensorOrigin   Some {tensor_uids} | None | Unknown: the model tensors a
//                  tensor stems from; the set keeps the order in which its
//                  sources were read or inserted, equal sources once
//   TensorLike     {shape, element_type, buffer, name, source, buffer_type};
//                  JSON {"shape":..,"element_type":..,"buffer":[..],"name":"..",
//                  "source":..,"buffer_type":"Sram"} ("buffer_type" defaults to
//                  Sram); equality compares element types and layouts only
//                  (shapes without a layout: the shapes themselves)
//   TensorRole     where a tensor appears among a graph's inputs, outputs and
//                  hidden outputs; display "in#0", "out#[1, 2]", ...
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"
#include "npu/shape/tensor_source.hpp"
#include "npu/tensor/buffer.hpp"

namespace npu::tensor {

using element::ElementKind;
using element::ElementType;
using shape::BufferType;
using shape::Shape;
using shape::TensorSource;

struct TensorIndex {
  std::uint64_t value = 0;
  NPU_NEWTYPE_FIELDS(TensorIndex, value)
  friend auto operator<=>(const TensorIndex&, const TensorIndex&) = default;
  friend void npu_display(std::string& out, const TensorIndex& index) { out += std::to_string(index.value); }
};

// A set of model tensors in insertion order (the order of its texts and of
// its JSON form). An open-addressing index over the elements makes insert and
// lookup constant-time on average and equality linear.
class TensorSourceSet {
 public:
  TensorSourceSet() noexcept;
  TensorSourceSet(std::initializer_list<TensorSource> sources);
  TensorSourceSet(const TensorSourceSet& other);
  TensorSourceSet(TensorSourceSet&& other) noexcept;
  TensorSourceSet& operator=(const TensorSourceSet& other);
  TensorSourceSet& operator=(TensorSourceSet&& other) noexcept;
  ~TensorSourceSet();
  // Adds `source` unless an equal one is present; true when added.
  bool insert(TensorSource source);
  bool contains(const TensorSource& source) const;
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // The same elements, in any order.
  friend bool operator==(const TensorSourceSet& a, const TensorSourceSet& b);
  NPU_DEBUG_HOOK(TensorSourceSet)
  NPU_JSON_HOOKS(TensorSourceSet)

 private:
  // The hash index of a set past a few elements.
  struct Index;

  // The slot of `source`: where it is, or the empty slot where it would go.
  std::size_t find_slot(const TensorSource& source, std::uint64_t hash) const;
  void grow();

  std::vector<TensorSource> items_;
  std::unique_ptr<Index> index_;  // null while the set is small
};

namespace origins {
struct Some {
  TensorSourceSet tensor_uids;
  NPU_FIELDS(Some, tensor_uids)
  friend bool operator==(const Some&, const Some&) = default;
};
using None = base::Unit<"None">;
using Unknown = base::Unit<"Unknown">;
}  // namespace origins

class TensorOrigin : public base::Union<origins::Some, origins::None, origins::Unknown> {
 public:
  using Union::Union;
  using Some = origins::Some;
  using None = origins::None;
  using Unknown = origins::Unknown;
  TensorOrigin() : Union(Unknown{}) {}

  // "none", "unknown", or "{a, b, c, d,\ne}": the sources in runs of four.
  NPU_DISPLAY_HOOK(TensorOrigin)
};

// What a tensor's data may hold: no bytes at all (a tensor without data), or
// whole elements (`element_bytes` each, 1 for the packed 4-bit kinds) and no
// fewer than `least_bytes`, what the layout of a static shape spans (0 for a
// shape without one), so that a typed read stays inside the buffer.
struct BufferRule {
  std::uint64_t element_bytes = 1;
  std::uint64_t least_bytes = 0;

  // What `length` bytes lack, in the record reader's words ("a multiple of 4
  // bytes", "at least 8 bytes"), or nothing when they fit.
  std::optional<std::string> expected(std::uint64_t length) const;
  // "field errors (buffer: invalid value (a multiple of 4 bytes expected))",
  // as the record reader refuses such a buffer, or success.
  base::Result<void> check(std::uint64_t length) const;
};

class TensorLike {
 public:
  Shape shape;
  ElementType element_type;
  Buffer buffer;
  std::string name;
  TensorOrigin source;
  BufferType buffer_type = BufferType::Sram;

  NPU_RECORD_NAME(TensorLike)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = TensorLike;
    return std::make_tuple(base::field("shape", &S::shape), base::field("element_type", &S::element_type),
                           base::field("buffer", &S::buffer), base::field("name", &S::name),
                           base::field("source", &S::source),
                           base::field("buffer_type", &S::buffer_type).defaulted([] { return BufferType::Sram; }));
  }

  // A tensor with the empty buffer: no name, origin Unknown, in Sram.
  TensorLike() = default;
  TensorLike(Shape shape, ElementType element_type);

  // The tensor with `buffer`, after the quantization check; on failure the
  // report's message is the tensor's display text and its cause the check's.
  static base::Result<TensorLike> make(Shape shape, ElementType element_type, Buffer buffer);
  static base::Result<TensorLike> make(std::vector<std::uint64_t> sizes, ElementType element_type, Buffer buffer);
  static base::Result<TensorLike> make(shape::BufferShape shape, ElementType element_type, Buffer buffer);
  // No check.
  static TensorLike from_shape(Shape shape, ElementType element_type);
  static TensorLike with_buffer_shape(shape::BufferShape shape, ElementType element_type);
  static TensorLike with_tagged_axes(std::vector<axis::TaggedAxis> axes, ElementType element_type);
  static TensorLike with_multi_shape(multishape::MultiShape shape, ElementType element_type);
  // Every field copied but the buffer, which is empty.
  TensorLike clone_without_buffer() const;

  // "per-tensor quantization(<element type>) should have a single parameter"
  // for a quantized kind without axes whose parameter count is not 1.
  base::Result<void> check_quantization() const;
  // Stores `buffer` (the old one is released), then checks the quantization;
  // the buffer stays stored when the check fails.
  base::Result<void> set_buffer(Buffer buffer);
  base::Result<void> replace_buffer(Buffer buffer) { return set_buffer(std::move(buffer)); }

  // The rule the data of this element type and shape keep.
  BufferRule buffer_rule() const;

  // The multi-line text form: element type, shape, buffer line, buffer type,
  // name (split at "/"), source. The buffer line is "no buffer", "buffer
  // value <v>" for a volume of 1, else "buffer <n>B", also when the shape
  // has no volume (symbolic sizes, a negative stride, ...).
  NPU_DISPLAY_HOOK(TensorLike)

  // Equal element types (kinds, quantization parameters as floats, axes) and
  // equal strided layouts. A shape without a layout (symbolic sizes, a
  // negative stride, a DynamicStridedShape, strides beyond 64 bits, a kind
  // whose layout is not built yet) compares by the shapes themselves.
  friend bool operator==(const TensorLike& a, const TensorLike& b);

  // The record form; the reader also refuses a buffer that breaks the
  // tensor's `buffer_rule`.
  NPU_JSON_HOOKS(TensorLike)
};

// Whether two element types are one: the same kind, and for the quantized
// kinds parameter lists of one length whose every min and max compare equal
// as 64-bit floats (a NaN never does) and equal axes.
bool same_element_type(const ElementType& a, const ElementType& b);

// The place of a tensor among a graph's inputs, outputs and hidden outputs.
struct TensorRole {
  enum class Kind : std::uint8_t { None, Inputs, Outputs, HiddenOutputs, InputsAndOutputs };
  Kind kind = Kind::None;
  std::vector<std::uint64_t> first;   // input, output or hidden-output positions
  std::vector<std::uint64_t> second;  // output positions of InputsAndOutputs
  friend bool operator==(const TensorRole&, const TensorRole&) = default;
  NPU_DISPLAY_HOOK(TensorRole)
};

// The role of a tensor at these positions of the three lists.
TensorRole role_of_positions(std::vector<std::uint64_t> inputs, std::vector<std::uint64_t> outputs,
                             std::vector<std::uint64_t> hidden_outputs);
TensorRole find_index_positions(const std::vector<TensorIndex>& inputs, const std::vector<TensorIndex>& outputs,
                                const std::vector<TensorIndex>& hidden_outputs, TensorIndex index);

// The number in decimal with "," between groups of three digits.
std::string group_thousands(std::uint64_t value);

// The shapes of a 4-bit type-emulation input cast: both contiguous (the
// output examined only when the input is), the output's innermost size twice
// the input's, every other size equal. Fails with "the input and output
// tensor should be standard layout", "the last dimension of output
// shape(<out>) should be twice of the last dimension of input shape(<in>) for
// type_emulation_in with cast_type RawInt4" (a shape without axes has no
// innermost size and fails here too) or "the input shape(<in>) and output
// shape(<out>) should be the same for type_emulation_in with cast_type
// RawInt4", the size lists as [2, 3, 8].
base::Result<void> verify_raw_int4_emulation_shapes(const shape::Shape& input, const shape::Shape& output);

}  // namespace npu::tensor
