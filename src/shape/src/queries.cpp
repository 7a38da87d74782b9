#include "npu/shape/queries.hpp"

#include <string>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"

namespace npu::shape {

namespace {

[[noreturn]] void missing(std::string_view what, const Shape& shape) {
  base::panic(fmt::format("not implemented: {} of {} is not available yet", what, shape.kind_name()));
}

std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  auto r = base::checked_mul(a, b);
  if (!r) base::panic("attempt to multiply with overflow");
  return *r;
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  auto r = base::checked_add(a, b);
  if (!r) base::panic("attempt to add with overflow");
  return *r;
}

std::uint64_t product(const std::vector<std::uint64_t>& sizes) {
  std::uint64_t n = 1;
  for (auto s : sizes) n = mul(n, s);
  return n;
}

std::uint64_t non_negative_stride(std::int64_t stride) {
  if (stride < 0) base::panic(fmt::format("Only supports stride >= 0, but got {}", stride));
  return static_cast<std::uint64_t>(stride);
}

std::uint64_t strided_volume(const StridedShape& s) {
  std::uint64_t v = add(s.offset, 1);
  for (const auto& a : s.axes) {
    if (a.size == 0) return 0;
  }
  for (const auto& a : s.axes) v = add(v, mul(a.size - 1, non_negative_stride(a.stride)));
  return v;
}

std::vector<std::uint64_t> row_major(const std::vector<std::uint64_t>& sizes) {
  std::vector<std::uint64_t> strides(sizes.size(), 1);
  std::uint64_t run = 1;
  for (std::size_t k = sizes.size(); k-- > 0;) {
    strides[k] = run;
    run = base::wrapping_mul(run, sizes[k]);
  }
  return strides;
}

// The sizes of the plain kinds, or none for a kind served elsewhere.
std::optional<std::vector<std::uint64_t>> plain_sizes(const Shape& shape) {
  std::vector<std::uint64_t> out;
  if (const auto* r = shape.record_if<LabeledShape>()) {
    for (const auto& [label, size] : r->axis_size_map) out.push_back(size);
    return out;
  }
  if (const auto* r = shape.record_if<UnlabeledShape>()) return r->sizes;
  if (const auto* r = shape.record_if<TaggedShape>()) {
    for (const auto& a : r->inner) out.push_back(a.size);
    return out;
  }
  if (const auto* r = shape.record_if<StridedShape>()) {
    for (const auto& a : r->axes) out.push_back(a.size);
    return out;
  }
  if (shape.is<kinds::WrappedScalarShape>()) return out;
  if (const auto* r = shape.record_if<multishape::MultiShape>()) {
    // Every entry of every level, padding included.
    for (const auto& [cls, axes] : r->shape)
      for (const auto& a : axes) out.push_back(a.size());
    return out;
  }
  return std::nullopt;
}

bool is_dynamic(const Shape& shape) {
  return shape.is<kinds::DynamicUnlabeledShape>() || shape.is<kinds::DynamicTaggedShape>() ||
         shape.is<kinds::DynamicStridedShape>();
}

}  // namespace

base::Result<Shape> to_static_shape(const Shape& shape) {
  if (const auto* r = shape.record_if<DynamicUnlabeledShape>()) {
    UnlabeledShape out;
    for (const auto& s : r->sizes) out.sizes.push_back(NPU_TRY(s.to_usize()));
    return Shape(std::move(out));
  }
  if (const auto* r = shape.record_if<DynamicTaggedShape>()) {
    TaggedShape out;
    out.inner = NPU_TRY(axis::to_static_axes(std::span<const DynamicTaggedAxis>(r->inner)));
    return Shape(std::move(out));
  }
  if (const auto* r = shape.record_if<DynamicStridedShape>()) {
    StridedShape out;
    out.axes = NPU_TRY(axis::to_static_axes(std::span<const DynamicStridedAxis>(r->axes)));
    out.offset = r->offset;
    return Shape(std::move(out));
  }
  NPU_BAIL("already static shape");
}

std::vector<std::uint64_t> sizes(const Shape& shape) {
  if (auto plain = plain_sizes(shape)) return std::move(*plain);
  if (is_dynamic(shape)) {
    auto fixed = to_static_shape(shape);
    if (!fixed) base::panic(fmt::format("called `Result::unwrap()` on an `Err` value: {}", fixed.error().message()));
    return sizes(*fixed);
  }
  if (shape.is<kinds::BufferStridedShape>()) base::panic("not implemented");
  missing("the sizes", shape);
}

std::vector<std::uint64_t> dims(const Shape& shape) {
  if (shape.is<kinds::DynamicStridedShape>())
    base::panic("not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape");
  if (auto plain = plain_sizes(shape)) return std::move(*plain);
  if (is_dynamic(shape)) return sizes(shape);
  missing("the dims", shape);
}

std::uint64_t volume(const Shape& shape) {
  if (const auto* r = shape.record_if<StridedShape>()) return strided_volume(*r);
  if (auto plain = plain_sizes(shape)) return product(*plain);
  if (shape.is<kinds::DynamicUnlabeledShape>() || shape.is<kinds::DynamicTaggedShape>()) return product(sizes(shape));
  if (shape.is<kinds::DynamicStridedShape>()) {
    auto fixed = to_static_shape(shape);
    if (!fixed) base::panic(fmt::format("called `Result::unwrap()` on an `Err` value: {}", fixed.error().message()));
    return volume(*fixed);
  }
  missing("the volume", shape);
}

StridedLayout to_strided_layout(const Shape& shape) {
  if (const auto* r = shape.record_if<StridedShape>()) {
    StridedLayout out;
    for (const auto& a : r->axes) {
      out.sizes.push_back(a.size);
      out.strides.push_back(non_negative_stride(a.stride));
    }
    out.offset = r->offset;
    return out;
  }
  if (shape.is<kinds::MultiShape>()) missing("the strided layout", shape);
  if (plain_sizes(shape) || is_dynamic(shape)) {
    // The strides come from the sizes first, then the sizes from dims.
    auto strides = row_major(sizes(shape));
    return StridedLayout{dims(shape), std::move(strides), 0};
  }
  missing("the strided layout", shape);
}

}  // namespace npu::shape
