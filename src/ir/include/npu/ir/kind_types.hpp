// The small records the operator kinds hold, and the declarations the
// generated kind records need.
//
//   OperatorIndex  an operator's index in its group; debug `OperatorIndex(3)`,
//                  display `3`
//   ChipIndex      a chip number; debug `ChipIndex(2)`
//   LoweredSlide   the sliding window a HaloExchange carries
//   KindClass      high-level, lowered, or decided by the operators of the
//                  graphs the kind holds
//   TensorSlot     a mutable (or read-only) reference to one tensor an operator
//                  names, for renumbering in place
//   TensorVisitor, SlotVisitor  the callbacks of the tensor queries that build
//                  no list (`OperatorOption::for_each_input` and friends)
//   TensorBufferMap  tensor -> memory kind, the tensor queries' memory maps
//   TensorOffsetMap  tensor -> byte offset inside the output (aliased inputs)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "npu/axis/axis_index.hpp"
#include "npu/axis/axis_tag.hpp"
#include "npu/base/display.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/function_ref.hpp"
#include "npu/base/small_vec.hpp"
#include "npu/base/text_table.hpp"
#include "npu/element/pad_value.hpp"
#include "npu/isa/dma.hpp"
// Complete here: clang looks into std::optional<VectorOps> (an argument of
// the kind records' inline boxes) when it checks their defaulted equality.
#include "npu/vector_ops/vector_ops.hpp"
#include "npu/kernels/fwd.hpp"
#include "npu/shape/attributes.hpp"
#include "npu/shape/shape.hpp"
#include "npu/shape/sparsity.hpp"
#include "npu/shape/tensor_source.hpp"
#include "npu/symbolic/sym_expr.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/tensor/zero_point_source.hpp"

namespace npu::tensor {
class TensorMap;
}  // namespace npu::tensor

namespace npu::aten {
class AtenOperator;
}

namespace npu::vector_ops {
struct VectorOps;
struct Instruction;
}  // namespace npu::vector_ops

namespace npu::primitive {
class PrimitiveOperator;
}

namespace npu::ve_passes {
struct VeMultiPass;
}

namespace npu::contraction {
struct TuContraction;
}

namespace npu::chip_commands {
struct Sarovind;
}

namespace npu::tu_ops {
struct EinsumSegmentInfo;
struct TensorUnit;
struct DmaCommand;
struct DmaRequest;
}

namespace npu::ir {
// The room of the `Aten` kind's operator, held in place (an InlineBox): the
// size of the largest ATen record with the union's index. Checked where the
// operator is complete.
inline constexpr std::size_t kAtenOperatorBytes = 152;

// The rooms of the vector-op payloads, held in place as the ATen operator is:
// the sizes of a program, of an optional one and of one instruction. Checked
// where the records are complete.
inline constexpr std::size_t kVectorOpsBytes = 48;
inline constexpr std::size_t kOptionalVectorOpsBytes = 56;
inline constexpr std::size_t kInstructionBytes = 152;

// The rooms of a low-level contraction's mapping and segment info, held in
// place the same way.
inline constexpr std::size_t kTuContractionBytes = 416;
inline constexpr std::size_t kEinsumSegmentInfoBytes = 32;
// The rooms of a tensor-unit operator's list of units and of a DMA command.
inline constexpr std::size_t kTensorUnitsBytes = 24;
inline constexpr std::size_t kDmaCommandBytes = 32;

// The tensors of an ATen operator: mostly one to three, kept in place.
using ShortTensorList = base::SmallVec<tensor::TensorIndex, 4>;
}  // namespace npu::ir

namespace npu::ir {

class Graph;
class OperatorOption;
struct Operator;        // operator.hpp
struct SplitOperation;  // split_operation.hpp

struct OperatorIndex {
  std::uint64_t value = 0;
  NPU_NEWTYPE_FIELDS(OperatorIndex, value)
  friend auto operator<=>(const OperatorIndex&, const OperatorIndex&) = default;
  friend void npu_display(std::string& out, const OperatorIndex& index) { out += std::to_string(index.value); }
};

struct ChipIndex {
  std::uint64_t value = 0;
  NPU_NEWTYPE_FIELDS(ChipIndex, value)
  friend auto operator<=>(const ChipIndex&, const ChipIndex&) = default;
};

struct LoweredSlide {
  std::uint64_t frame_per_partition = 0;
  std::uint64_t stride = 0;
  std::uint64_t window = 0;
  std::uint64_t dilation = 0;
  std::uint64_t lpad = 0;
  std::uint64_t rpad = 0;
  NPU_FIELDS(LoweredSlide, frame_per_partition, stride, window, dilation, lpad, rpad)
  friend bool operator==(const LoweredSlide&, const LoweredSlide&) = default;
};

// The four sizes a sliding-window entry of a low-level contraction carries
// beside its axis tag. Stored as an array of at least four unsigned integers
// (the first four are read; "an array of length 4" otherwise); debug form
// "(1, 2, 3, 4)".
struct SlidingSizes {
  std::array<std::uint64_t, 4> values{};
  friend bool operator==(const SlidingSizes&, const SlidingSizes&) = default;
  friend void npu_debug(base::DebugFormatter& f, const SlidingSizes& sizes) {
    base::DebugTuple t(f, "");
    for (std::uint64_t v : sizes.values) t.field(v);
    t.finish();
  }
  NPU_JSON_HOOKS(SlidingSizes)
};

enum class KindClass : std::uint8_t { High, Lowered, Inner };

// The hash of an index for the standard library's tables: the index itself.
// Their prime bucket counts spread strided keys, and neighbouring indices land
// in neighbouring buckets and list nodes, so a walk in index order over a
// large graph reads the table in order instead of at random.
struct OperatorIndexHash {
  std::size_t operator()(OperatorIndex index) const noexcept { return static_cast<std::size_t>(index.value); }
};
struct TensorIndexHash {
  std::size_t operator()(tensor::TensorIndex index) const noexcept { return static_cast<std::size_t>(index.value); }
};

// One tensor an operator names: a TensorIndex field, or a tensor index that a
// payload keeps as a plain number (a sparsity pattern's `valid_len`).
template <bool Mutable>
class TensorSlot {
 public:
  template <class T>
  using Ptr = std::conditional_t<Mutable, T*, const T*>;
  TensorSlot(Ptr<tensor::TensorIndex> field) : ptr_(field) {}  // NOLINT: implicit
  TensorSlot(Ptr<std::uint64_t> number) : ptr_(number) {}      // NOLINT: implicit
  tensor::TensorIndex get() const {
    if (auto* t = std::get_if<0>(&ptr_)) return **t;
    return tensor::TensorIndex{*std::get<1>(ptr_)};
  }
  void set(tensor::TensorIndex value) const
    requires Mutable
  {
    if (auto* t = std::get_if<0>(&ptr_)) {
      **t = value;
    } else {
      *std::get<1>(ptr_) = value.value;
    }
  }
  // The field itself; null for a number slot.
  Ptr<tensor::TensorIndex> field() const {
    auto* t = std::get_if<0>(&ptr_);
    return t != nullptr ? *t : nullptr;
  }

 private:
  std::variant<Ptr<tensor::TensorIndex>, Ptr<std::uint64_t>> ptr_;
};

template <bool Mutable>
using TensorRefs = std::vector<TensorSlot<Mutable>>;

// Called on each tensor of a query in order; the slot form reaches the field.
using TensorVisitor = base::FunctionRef<void(tensor::TensorIndex)>;
template <bool Mutable>
using SlotVisitor = base::FunctionRef<void(TensorSlot<Mutable>)>;

using TensorBufferMap = std::unordered_map<tensor::TensorIndex, shape::BufferType, TensorIndexHash>;
// tensor -> signed byte offset of its storage from the output's.
using TensorOffsetMap = std::unordered_map<tensor::TensorIndex, std::int64_t, TensorIndexHash>;

}  // namespace npu::ir
