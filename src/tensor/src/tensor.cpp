/*
 * Implements the tensor value itself: what it was imported from, how long its buffer must be, when
 * two tensors count as equal, and how it reads as text and JSON. Origins are kept in a set that
 * preserves insertion order and adds a hash table only once it outgrows a short linear scan.
 * Tensors are built through factories, some of which check the quantization parameters, while the
 * JSON reader also measures the buffer against the shape and element type. Equality goes by
 * element type and memory layout, not by contents. The last part labels a tensor's role in a graph
 * and checks the shapes used for 4-bit type emulation.
 */
#include "npu/tensor/tensor.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "npu/alu/float16.hpp"
#include "npu/alu/types.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/float_text.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/shape/queries.hpp"

namespace npu::tensor {

// ---------------------------------------------------------------------------
// Source sets and origins

struct TensorSourceSet::Index {
  std::vector<std::uint64_t> hashes;  // of items_, position by position
  std::vector<std::uint32_t> slots;   // 0 for empty, else the item's position + 1
};

TensorSourceSet::TensorSourceSet(std::initializer_list<TensorSource> sources) {
  items_.reserve(sources.size());
  for (const auto& s : sources) insert(s);
}

TensorSourceSet::TensorSourceSet() noexcept = default;
// The table stores positions rather than pointers, so a plain copy of it fits the copied items_
// with no rehashing.
TensorSourceSet::TensorSourceSet(const TensorSourceSet& other)
    : items_(other.items_), index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}
TensorSourceSet::TensorSourceSet(TensorSourceSet&& other) noexcept = default;
TensorSourceSet& TensorSourceSet::operator=(const TensorSourceSet& other) {
  // Copies into a temporary and then moves it in, so a copy that throws leaves this set as it was.
  if (this != &other) *this = TensorSourceSet(other);
  return *this;
}
TensorSourceSet& TensorSourceSet::operator=(TensorSourceSet&& other) noexcept = default;
TensorSourceSet::~TensorSourceSet() = default;

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  // The old h feeds into each step, so the order of the words matters: subgraph 1 with tensor 2
  // takes a different path from subgraph 2 with tensor 1.
  h ^= word + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// The variant and all its fields, as equality takes them.
std::uint64_t hash_of(const TensorSource& source) {
  // The variant's number goes in first, which separates alternatives whose fields happen to hold
  // the same values.
  std::uint64_t h = mix(0, source.index());
  std::visit(
      [&](const auto& s) {
        using S = std::remove_cvref_t<decltype(s)>;
        if constexpr (std::is_same_v<S, TensorSource::Onnx>) {
          h = mix(h, std::hash<std::string_view>{}(s.name));
        } else if constexpr (std::is_same_v<S, TensorSource::Tflite>) {
          h = mix(mix(h, s.subgraph), s.tensor);
        } else {
          h = mix(mix(h, std::hash<std::string_view>{}(s.node)), s.index);
        }
      },
      source.as_variant());
  return h;
}

// A set of at most this many elements has no index (no hashes, no slots):
// lookups compare its few elements in turn, so the one-source origin of
// every imported tensor is a single vector.
constexpr std::size_t kLinearLimit = 8;

bool linear_contains(const std::vector<TensorSource>& items, const TensorSource& source) {
  return std::find(items.begin(), items.end(), source) != items.end();
}

}  // namespace

// Returns either the slot that holds the element or the empty slot where it would go; callers tell
// the two apart by testing the slot for 0. Needs index_ to exist with a non-empty table.
std::size_t TensorSourceSet::find_slot(const TensorSource& source, std::uint64_t hash) const {
  // The table is a power of two, at most three quarters full, so the probe
  // ends at the element or at an empty slot.
  const std::vector<std::uint32_t>& slots = index_->slots;
  const std::size_t mask = slots.size() - 1;
  // Masking wraps the probe around the table. With 16 slots the mask is 15, so a hash of 31 starts
  // at slot 15 and goes on at slot 0.
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = slots[i];
    if (slot == 0) return i;
    // The stored hash is compared first because it is cheap and rules out nearly every mismatch.
    // The full comparison is still needed, since different sources can share a hash.
    if (index_->hashes[slot - 1] == hash && items_[slot - 1] == source) return i;
  }
}

// Does two jobs: the first call builds the table for the elements held so far, and later calls
// double it. Positions in items_ never change, so iteration order is unaffected.
void TensorSourceSet::grow() {
  if (!index_) {
    // Leaving the linear form: every element gets its hash, then its slot.
    index_ = std::make_unique<Index>();
    index_->hashes.reserve(items_.size() + 1);
    for (const TensorSource& s : items_) index_->hashes.push_back(hash_of(s));
  }
  std::vector<std::uint32_t> old = std::move(index_->slots);
  // The first table has 2 * 8 = 16 slots, and doubling from there keeps the size a power of two,
  // which the mask in find_slot relies on.
  index_->slots.assign(old.empty() ? 2 * kLinearLimit : old.size() * 2, 0);
  const std::vector<std::uint64_t>& hashes = index_->hashes;
  if (old.empty()) {
    for (std::size_t k = 0; k < items_.size(); ++k)
      index_->slots[find_slot(items_[k], hashes[k])] = static_cast<std::uint32_t>(k + 1);
    return;
  }
  // Old entries keep their value and only change place, using the stored hashes, so no source is
  // hashed again.
  for (std::uint32_t slot : old) {
    if (slot != 0) index_->slots[find_slot(items_[slot - 1], hashes[slot - 1])] = slot;
  }
}

bool TensorSourceSet::insert(TensorSource source) {
  if (!index_) {
    if (linear_contains(items_, source)) return false;
    // A set stays linear up to 8 elements. The ninth distinct one falls through to grow(), which
    // indexes the first eight before the new one is added below.
    if (items_.size() < kLinearLimit) {
      items_.push_back(std::move(source));
      return true;
    }
    grow();
  }
  // Hashed before the source is moved into items_ further down.
  const std::uint64_t hash = hash_of(source);
  // Tests the load as it would be after this insert. With 16 slots a twelfth element gives 48 >
  // 48, which is false, so it fits; a thirteenth gives 52 > 48 and doubles the table to 32.
  if ((items_.size() + 1) * 4 > index_->slots.size() * 3) {
    // Positions are kept in 32 bits; no set of model tensors comes near.
    if (items_.size() >= std::numeric_limits<std::uint32_t>::max() / 2) base::panic("capacity overflow");
    grow();
  }
  // The slot has to be looked up after any growth, because growing moves every entry. A duplicate
  // is found only here, so it may already have caused the table to grow.
  const std::size_t at = find_slot(source, hash);
  if (index_->slots[at] != 0) return false;
  // items_ and hashes are extended together to keep their positions in step. The size after the
  // push is then the new element's position + 1, which is exactly what a slot stores.
  items_.push_back(std::move(source));
  index_->hashes.push_back(hash);
  index_->slots[at] = static_cast<std::uint32_t>(items_.size());
  return true;
}

bool TensorSourceSet::contains(const TensorSource& source) const {
  if (!index_) return linear_contains(items_, source);
  return index_->slots[find_slot(source, hash_of(source))] != 0;
}

// Order doesn't matter. Both sides hold distinct elements, so once the sizes agree, finding each
// element of a in b is enough to prove them equal.
bool operator==(const TensorSourceSet& a, const TensorSourceSet& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.items_.size(); ++i) {
    // Without an index in b its items are scanned; without one in a the element is hashed on the
    // spot; with both, the hash already stored in a is reused to probe b.
    const bool found = !b.index_ ? linear_contains(b.items_, a.items_[i])
                       : !a.index_ ? b.contains(a.items_[i])
                                   : b.index_->slots[b.find_slot(a.items_[i], a.index_->hashes[i])] != 0;
    if (!found) return false;
  }
  return true;
}

void npu_debug(base::DebugFormatter& f, const TensorSourceSet& set) {
  base::DebugSeq seq(f, '{', '}');
  for (const auto& s : set) seq.entry(s);
  seq.finish();
}

void npu_write_json(base::JsonWriter& w, const TensorSourceSet& set) {
  w.begin_array();
  for (const auto& s : set) base::write_json(w, s);
  w.end_array();
}

// Elements pass through insert, so repeated sources in the text collapse into the first one
// without an error. The first element that fails to read ends the whole read.
base::ReadResult<TensorSourceSet> npu_read_json(base::SerialValue v, std::type_identity<TensorSourceSet>) {
  if (!v.is_array()) return base::ReadFailure(base::ReadError::wrong_kind("array"));
  TensorSourceSet out;
  for (base::SerialValue e : v.elements()) {
    auto source = base::read_json<TensorSource>(e);
    if (!source) return base::ReadFailure(std::move(source).error());
    out.insert(std::move(*source));
  }
  return out;
}

void npu_display(std::string& out, const TensorOrigin& origin) {
  if (origin.is<TensorOrigin::None>()) {
    out += "none";
    return;
  }
  if (origin.is<TensorOrigin::Unknown>()) {
    out += "unknown";
    return;
  }
  const auto& set = std::get<TensorOrigin::Some>(origin.as_variant()).tensor_uids;
  out += '{';
  std::size_t i = 0;
  for (const auto& s : set) {
    // Breaks the line after every fourth source: the fifth one, at i = 4, is preceded by a comma
    // and a newline instead of a comma and a space.
    if (i != 0) out += i % 4 == 0 ? ",\n" : ", ";
    base::display_fmt(out, s);
    ++i;
  }
  out += '}';
}

// ---------------------------------------------------------------------------
// Construction

TensorLike::TensorLike(Shape shape_, ElementType element_type_)
    : shape(std::move(shape_)), element_type(std::move(element_type_)) {}

// The tensor is assembled before the check so that a failure can carry its full text form as
// context. Only the quantization is checked here; the buffer's length is a matter for buffer_rule.
base::Result<TensorLike> TensorLike::make(Shape shape, ElementType element_type, Buffer buffer) {
  TensorLike tensor(std::move(shape), std::move(element_type));
  tensor.buffer = std::move(buffer);
  auto checked = tensor.check_quantization();
  if (!checked) return base::Unexpected(std::move(checked).error().context(base::display_string(tensor)));
  return tensor;
}

base::Result<TensorLike> TensorLike::make(std::vector<std::uint64_t> sizes, ElementType element_type, Buffer buffer) {
  return make(Shape(shape::UnlabeledShape{std::move(sizes)}), std::move(element_type), std::move(buffer));
}

base::Result<TensorLike> TensorLike::make(shape::BufferShape shape, ElementType element_type, Buffer buffer) {
  return make(Shape(std::move(shape)), std::move(element_type), std::move(buffer));
}

// This factory and the three after it can't fail: they set shape and element type, leave the other
// fields at their defaults and don't run check_quantization. A wrong parameter count then shows up
// only when set_buffer is called.
TensorLike TensorLike::from_shape(Shape shape, ElementType element_type) {
  return TensorLike(std::move(shape), std::move(element_type));
}
TensorLike TensorLike::with_buffer_shape(shape::BufferShape shape, ElementType element_type) {
  return TensorLike(Shape(std::move(shape)), std::move(element_type));
}
TensorLike TensorLike::with_tagged_axes(std::vector<axis::TaggedAxis> axes, ElementType element_type) {
  return TensorLike(Shape(shape::TaggedShape{std::move(axes)}), std::move(element_type));
}
TensorLike TensorLike::with_multi_shape(multishape::MultiShape shape, ElementType element_type) {
  return TensorLike(Shape(std::move(shape)), std::move(element_type));
}

// Fields are carried over one by one, so a field added to TensorLike needs its own line here or
// the clone will have its default.
TensorLike TensorLike::clone_without_buffer() const {
  TensorLike out(shape, element_type);
  out.name = name;
  out.source = source;
  out.buffer_type = buffer_type;
  return out;
}

base::Result<void> TensorLike::check_quantization() const {
  const auto* info = element_type.quantization_info();
  // No axes means one parameter covers the whole tensor, so both zero and two parameters are
  // errors. With axes present the count isn't checked here, and types without quantization pass.
  if (info != nullptr && info->axes.empty() && info->quantization_parameters.size() != 1)
    NPU_BAIL("per-tensor quantization({}) should have a single parameter", base::display_string(element_type));
  return {};
}

// The check runs once the new buffer is in place, so the tensor holds that buffer even when an
// error is returned.
base::Result<void> TensorLike::set_buffer(Buffer new_buffer) {
  buffer.clear();
  buffer = std::move(new_buffer);
  return check_quantization();
}

// ---------------------------------------------------------------------------
// Serialized form

namespace {

// The bytes of one element as the text form reads the first one.
std::uint64_t element_width(ElementKind kind) {
  switch (kind) {
    case ElementKind::Bfloat16:
    case ElementKind::Float16:
    // A 9-bit value doesn't fit in one byte and is held in two.
    case ElementKind::RawInt9:
    case ElementKind::RawInt16: return 2;
    case ElementKind::Float32:
    case ElementKind::RawInt32:
    case ElementKind::Int32: return 4;
    case ElementKind::Float64:
    case ElementKind::RawInt64: return 8;
    // Everything else counts as one byte, including the 4-bit kinds; buffer_rule makes up for the
    // two kinds it counts as two elements to a byte.
    default: return 1;
  }
}

// Names the field in the error, so the JSON reader and BufferRule::check report a bad length in
// the same form.
base::ReadError buffer_failure(std::string expected) {
  return base::ReadError::field_failure("buffer", base::ReadError::wrong_kind(std::move(expected)));
}

}  // namespace

// Returns what was expected when the length is wrong and nothing when it fits. An empty buffer
// fits any shape, as it stands for no buffer at all. With 4-byte elements and a minimum of 24, a
// length of 10 fails on the multiple, 20 fails on the minimum, and 28 passes because a longer
// buffer is allowed.
std::optional<std::string> BufferRule::expected(std::uint64_t length) const {
  if (length == 0) return std::nullopt;
  if (length % element_bytes != 0) return fmt::format("a multiple of {} bytes", element_bytes);
  if (length < least_bytes) return fmt::format("at least {} bytes", least_bytes);
  return std::nullopt;
}

base::Result<void> BufferRule::check(std::uint64_t length) const {
  if (auto expected_text = expected(length)) NPU_BAIL("{}", buffer_failure(std::move(*expected_text)).text());
  return {};
}

BufferRule TensorLike::buffer_rule() const {
  const ElementKind kind = element_type.kind();
  // Starts with a minimum of 0, which is what a shape without a strided layout keeps: its buffer
  // only has to be a multiple of the element width.
  BufferRule rule{element_width(kind), 0};
  // The elements a typed view reaches: the layout's offset, then its span;
  // none beyond 64 bits. The common kind is counted without building its
  // layout (row-major from offset 0: the size product).
  std::optional<std::uint64_t> elements = 1;
  if (const auto* plain = shape.record_if<shape::UnlabeledShape>()) {
    // Once a product overflows, the count stays empty for the rest of the loop. A shape with no
    // sizes keeps the initial 1, a single element.
    for (std::uint64_t size : plain->sizes) elements = elements ? base::checked_mul(*elements, size) : std::nullopt;
  } else {
    auto layout = shape::try_to_strided_layout(shape);
    if (!layout) return rule;
    std::optional<std::uint64_t> span = ShapeWithStride{std::move(layout->sizes), std::move(layout->strides)}.checked_span();
    // The offset is added because a view that starts further into the buffer needs those leading
    // elements to exist too.
    elements = span ? base::checked_add(layout->offset, *span) : std::nullopt;
  }
  std::optional<std::uint64_t> bytes;
  if (elements) {
    // RawInt4 and Int4 take half a byte each, rounded up: 5 elements need 5 - 2 = 3 bytes. Written
    // this way the rounding can't overflow, as (n + 1) / 2 could.
    bytes = kind == ElementKind::RawInt4 || kind == ElementKind::Int4 ? std::optional(*elements - *elements / 2)
                                                                      : base::checked_mul(*elements, rule.element_bytes);
  }
  // A count beyond 64 bits becomes the largest value rather than wrapping to a small one that a
  // short buffer would satisfy.
  rule.least_bytes = bytes.value_or(std::numeric_limits<std::uint64_t>::max());
  return rule;
}

void npu_write_json(base::JsonWriter& w, const TensorLike& tensor) { base::detail::write_record_fields(w, tensor); }

base::ReadResult<TensorLike> npu_read_json(base::SerialValue v, std::type_identity<TensorLike>) {
  auto tensor = base::detail::read_record_fields<TensorLike>(v);
  // Failed reads and tensors without a buffer leave here, before any layout is worked out.
  if (!tensor || tensor->buffer.size() == 0) return tensor;
  if (auto expected = tensor->buffer_rule().expected(tensor->buffer.size()))
    return base::ReadFailure(buffer_failure(std::move(*expected)));
  return tensor;
}

// ---------------------------------------------------------------------------
// Equality

bool same_element_type(const ElementType& a, const ElementType& b) {
  if (a.kind() != b.kind()) return false;
  const auto* x = a.quantization_info();
  const auto* y = b.quantization_info();
  // Reached with at least one side lacking quantization, so the pointers are equal only if both
  // are null.
  if (x == nullptr || y == nullptr) return x == y;
  // Equal counts are settled first, which lets the loop index both lists with the same i.
  if (x->quantization_parameters.size() != y->quantization_parameters.size()) return false;
  for (std::size_t i = 0; i < x->quantization_parameters.size(); ++i) {
    const auto& p = x->quantization_parameters[i];
    const auto& q = y->quantization_parameters[i];
    // Parameters are compared by min and max alone.
    if (!(p.min == q.min) || !(p.max == q.max)) return false;
  }
  return x->axes == y->axes;
}

// Name, source, buffer and buffer type play no part: two tensors are equal when their elements
// have the same type and are placed the same way.
bool operator==(const TensorLike& a, const TensorLike& b) {
  if (!same_element_type(a.element_type, b.element_type)) return false;
  // Equal shapes have equal layouts, or none on both sides, so the layouts
  // need working out only when the shapes differ. A MultiShape's equality
  // reads its aliases by label alone, so it always goes by its layout.
  if (a.shape.record_if<multishape::MultiShape>() == nullptr && a.shape == b.shape) return true;
  auto x = shape::try_to_strided_layout(a.shape);
  auto y = shape::try_to_strided_layout(b.shape);
  // Shapes of different kinds can be equal here, as long as they work out to the same layout.
  if (x && y) return *x == *y;
  // A shape with no layout (symbolic sizes, a negative stride, a kind whose
  // layout is not built) places its elements as only an equal shape does.
  return a.shape == b.shape;
}

// ---------------------------------------------------------------------------
// Text forms

namespace {

// The first value of the window, through the typed slice of its width.
template <class T>
T first_value(const Buffer& buffer) {
  auto slice = buffer.data<T>();
  // An empty slice panics before the copy below could read bytes that aren't there.
  if (slice.empty()) base::index_out_of_bounds(0, 0);
  T value;
  std::memcpy(&value, buffer.as_bytes().data(), sizeof(T));
  return value;
}

// Each case returns, and there is no default, so a kind that isn't listed ends in unreachable().
void append_single_value(std::string& out, const TensorLike& tensor) {
  const Buffer& b = tensor.buffer;
  auto byte = [&] { return first_value<std::uint8_t>(b); };
  switch (tensor.element_type.kind()) {
    case ElementKind::Float32: base::append_display_float(out, first_value<float>(b)); return;
    case ElementKind::Float64: base::append_display_float(out, first_value<double>(b)); return;
    case ElementKind::Bfloat16:
      // The 16-bit floats are rebuilt from their raw bits and widened to f32, so they print
      // through the same routine as Float32.
      base::append_display_float(out, alu::bf16::from_bits(first_value<std::uint16_t>(b)).to_f32());
      return;
    case ElementKind::Float16:
      base::append_display_float(out, alu::f16::from_bits(first_value<std::uint16_t>(b)).to_f32());
      return;
    case ElementKind::Float8e4m3: base::display_fmt(out, alu::f8_e4::from_bits(byte())); return;
    case ElementKind::Float8e5m2: base::display_fmt(out, alu::f8_e5::from_bits(byte())); return;
    case ElementKind::Bool: out += byte() != 0 ? "true" : "false"; return;
    case ElementKind::RawInt4:
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
    case ElementKind::RawInt5:
    case ElementKind::RawInt8:
    // Going through int8_t makes the byte signed: 0xFF prints as -1 here and as 255 in the
    // unsigned case below.
    case ElementKind::Int8: out += std::to_string(static_cast<std::int8_t>(byte())); return;
    case ElementKind::RawUint8:
    case ElementKind::Uint8: out += std::to_string(byte()); return;
    case ElementKind::RawInt9:
    case ElementKind::RawInt16: out += std::to_string(first_value<std::int16_t>(b)); return;
    case ElementKind::RawInt32:
    case ElementKind::Int32: out += std::to_string(first_value<std::int32_t>(b)); return;
    case ElementKind::RawInt64: out += std::to_string(first_value<std::int64_t>(b)); return;
    case ElementKind::DoubleInt4: base::display_fmt(out, alu::di4::from_bits(byte())); return;
  }
  base::unreachable();
}

}  // namespace

void npu_display(std::string& out, const TensorLike& tensor) {
  base::display_fmt(out, tensor.element_type);
  out += '\n';
  base::display_fmt(out, tensor.shape);
  out += '\n';
  // A shape with no volume (symbolic sizes, ...) shows the bytes.
  if (tensor.buffer.size() == 0) {
    out += "no buffer";
  } else if (auto volume = shape::try_volume(tensor.shape); volume && *volume == 1) {
    out += "buffer value ";
    append_single_value(out, tensor);
  } else {
    out += fmt::format("buffer {}B", tensor.buffer.size());
  }
  out += '\n';
  base::display_fmt(out, tensor.buffer_type);
  out += '\n';
  // Splits the name at each slash, one part to a line: "a/b/c" gives "name: a", then "  /b", then
  // "  /c". A name without a slash stays on the first line, because substr up to npos takes all of
  // it.
  std::string_view name = tensor.name;
  std::size_t slash = name.find('/');
  out += "name: ";
  out += name.substr(0, slash);
  out += '\n';
  while (slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
    slash = name.find('/');
    out += "  /";
    out += name.substr(0, slash);
    out += '\n';
  }
  out += "source: ";
  base::display_fmt(out, tensor.source);
  out += '\n';
}

namespace {

void append_positions(std::string& out, const std::vector<std::uint64_t>& list) {
  // A single position is written bare, as in 3, and several go in brackets, as in [0, 2].
  if (list.size() == 1) {
    out += std::to_string(list[0]);
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(list[i]);
  }
  out += ']';
}

// Collects every match, since one tensor can be passed to the same node more than once.
std::vector<std::uint64_t> positions_of(const std::vector<TensorIndex>& list, TensorIndex index) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i] == index) out.push_back(i);
  return out;
}

}  // namespace

void npu_display(std::string& out, const TensorRole& role) {
  switch (role.kind) {
    case TensorRole::Kind::None: return;
    case TensorRole::Kind::Inputs: out += "in#"; break;
    case TensorRole::Kind::Outputs: out += "out#"; break;
    case TensorRole::Kind::HiddenOutputs: out += "hidden_out#"; break;
    case TensorRole::Kind::InputsAndOutputs:
      // Writes both lists, for example "in#0 out#[1, 2]", and returns so that the shared line at
      // the end doesn't print the first list again.
      out += "in#";
      append_positions(out, role.first);
      out += " out#";
      append_positions(out, role.second);
      return;
  }
  append_positions(out, role.first);
}

TensorRole role_of_positions(std::vector<std::uint64_t> inputs, std::vector<std::uint64_t> outputs,
                             std::vector<std::uint64_t> hidden_outputs) {
  // Inputs and outputs take precedence, so hidden outputs count only when both other lists are
  // empty. With nothing in any list the role is the default one.
  if (!inputs.empty() && !outputs.empty()) {
    return TensorRole{TensorRole::Kind::InputsAndOutputs, std::move(inputs), std::move(outputs)};
  }
  if (!inputs.empty()) return TensorRole{TensorRole::Kind::Inputs, std::move(inputs), {}};
  if (!outputs.empty()) return TensorRole{TensorRole::Kind::Outputs, std::move(outputs), {}};
  if (!hidden_outputs.empty()) return TensorRole{TensorRole::Kind::HiddenOutputs, std::move(hidden_outputs), {}};
  return TensorRole{};
}

TensorRole find_index_positions(const std::vector<TensorIndex>& inputs, const std::vector<TensorIndex>& outputs,
                                const std::vector<TensorIndex>& hidden_outputs, TensorIndex index) {
  return role_of_positions(positions_of(inputs, index), positions_of(outputs, index),
                           positions_of(hidden_outputs, index));
}

std::string group_thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  std::size_t len = digits.size();
  for (std::size_t i = 0; i < len; ++i) {
    // Puts a comma wherever the digits still to come number a multiple of three. For 1234567 that
    // is at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567. The i != 0 test prevents a
    // leading comma in 123456.
    if (i != 0 && (len - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Shape rule of the 4-bit type emulation.

base::Result<void> verify_raw_int4_emulation_shapes(const shape::Shape& input, const shape::Shape& output) {
  // Accepts, for example, contiguous shapes [2, 3] and [2, 6]: the innermost size doubles and the
  // outer ones stay the same.
  if (!shape::is_contiguous(input) || !shape::is_contiguous(output))
    NPU_BAIL("the input and output tensor should be standard layout");
  const auto in = shape::dims(input);
  const auto out = shape::dims(output);
  // 2 x the input's innermost size, without wrapping; a missing innermost
  // size matches nothing.
  const bool twice = !in.empty() && !out.empty() && in.back() <= std::numeric_limits<std::uint64_t>::max() / 2 &&
                     2 * in.back() == out.back();
  if (!twice) {
    NPU_BAIL(
        "the last dimension of output shape([{}]) should be twice of the last dimension of input shape([{}]) for "
        "type_emulation_in with cast_type RawInt4",
        fmt::join(out, ", "), fmt::join(in, ", "));
  }
  // Stepping back from end() is valid because the check above has already turned away empty
  // shapes. This form of std::equal also compares lengths, so [3] against [1, 6] fails here
  // although 6 is twice 3.
  if (!std::equal(in.begin(), in.end() - 1, out.begin(), out.end() - 1)) {
    NPU_BAIL("the input shape([{}]) and output shape([{}]) should be the same for type_emulation_in with cast_type "
             "RawInt4",
             fmt::join(in, ", "), fmt::join(out, ", "));
  }
  return {};
}

}  // namespace npu::tensor
