// JSON bytes through the parser, then through every typed reader of the
// records: for each value that reads, its debug, alternate debug and display
// texts are made, it equals itself, and writing it and reading that back
// gives the same text and an equal value (the equality checks are skipped
// when a NaN is in the text, since a NaN equals nothing).
//
// A syntax error and a read error are allowed outcomes. An abort
// (base::Panic) anywhere else is a finding: the readers refuse every value
// whose text forms, equality or writer would abort, so nothing that reads
// may abort afterwards. So is anything the sanitizers see.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "npu/axis/axis.hpp"
#include "npu/axis/axis_index.hpp"
#include "npu/axis/axis_tag.hpp"
#include "npu/axis/label_text.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/element/pad_value.hpp"
#include "npu/element/serializable_float.hpp"
#include "npu/isa/access_pattern.hpp"
#include "npu/isa/address.hpp"
#include "npu/isa/dma.hpp"
#include "npu/isa/params.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/queries.hpp"
#include "npu/shape/shape.hpp"
#include "npu/shape/sparsity.hpp"
#include "npu/shape/tensor_source.hpp"
#include "npu/symbolic/polynomial.hpp"
#include "npu/symbolic/sym_expr.hpp"
#include "npu/tensor/buffer.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace {

using namespace npu;

// The record type's name, for the report of a finding.
template <class T>
std::string_view type_name() {
  std::string_view f = __PRETTY_FUNCTION__;
  const std::size_t at = f.find("T = ");
  if (at == std::string_view::npos) return f;
  f.remove_prefix(at + 4);
  return f.substr(0, f.find_first_of(";]"));
}

template <class T>
void check_value(const T& value) {
  (void)base::debug_string(value);
  (void)base::debug_string_alt(value);
  if constexpr (base::HasDisplay<T>) {
    std::string shown;
    npu_display(shown, value);
  }
  const std::string text = base::to_json(value);
  const bool nan = text.find("NaN") != std::string::npos;
  if (!(value == value) && !nan) fuzz::fail("a value that reads is not equal to itself", text);
  base::Result<T> back = base::from_json<T>(text);
  if (!back) fuzz::fail("what was written does not read back", text + "\n" + back.error().message());
  const std::string again = base::to_json(*back);
  if (again != text) fuzz::fail("writing what was read back gives another text", text + "\n" + again);
  if (!(*back == value) && !nan) fuzz::fail("what was written reads back unequal", text);
}

template <class T>
void check_record(base::SerialValue root) {
  base::ReadResult<T> value = base::read_json<T>(root);
  if (!value) {
    (void)value.error().to_error().message();
    return;
  }
  try {
    check_value(*value);
  } catch (const base::Panic& p) {
    fuzz::fail("a value that reads aborts", std::string(type_name<T>()) + ": " + std::string(p.message()));
  }
}

template <class... T>
struct Records {
  static void check(base::SerialValue root) { (check_record<T>(root), ...); }
};

using AllRecords = Records<
    // Shapes and what they are made of.
    shape::Shape, shape::BufferType, shape::TensorSource, shape::Sparsity, shape::LoweredSparsity,
    shape::StridedLayout, multishape::MultiShape, axis::AxisTag, axis::TaggedAxis, axis::DynamicTaggedAxis,
    axis::StridedAxis, axis::DynamicStridedAxis, axis::AxisIndex, axis::LabelText, symbolic::SymExpr,
    symbolic::Polynomial,
    // Element types.
    element::ElementType, element::QuantizationInfo, element::SerializableFloat<float>,
    element::SerializableFloat<double>, element::PadValue,
    // Tensors.
    tensor::TensorLike, tensor::TensorMap, tensor::TensorIndex, tensor::TensorOrigin, tensor::Buffer,
    tensor::ShapeWithStride,
    // Hardware records.
    isa::DmaDescriptor, isa::AccessPattern, isa::SramCoordinates, isa::DramCoordinates, isa::ClusterPeId,
    isa::SliceBitmap, isa::UInt30>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  npu::base::Result<npu::base::SerialDocument> document = npu::base::parse_json(text);
  if (!document) return 0;
  AllRecords::check(document->root());
  return 0;
}
