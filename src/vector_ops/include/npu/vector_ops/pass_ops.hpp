// The vector-engine operation vocabulary: the operation codes, the branch
// declarations with their comparisons and constant lane values, the modes of
// the pass operations, the ALU units and the lane-type rule.
//
// Every code list is declared once below as an X-macro list, each entry
// X(Name, "symbol"): the enumerators, the name table (the serialized tag and
// the debug form) and the display symbols all come from it. Codes are written
// as their bare name and read from the name or from an object holding it as a
// key (the first code in declaration order wins).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/panic.hpp"
#include "npu/element/serializable_float.hpp"

namespace npu::element {
class ElementType;
}  // namespace npu::element

namespace npu::vector_ops {

#define NPU_VE_UNARY_OPS(X) \
  X(Exp, "exp")             \
  X(NegExp, "neg_exp")      \
  X(Sqrt, "sqrt")           \
  X(Tanh, "tanh")           \
  X(Sigmoid, "sigmoid")     \
  X(Erf, "erf")             \
  X(Log, "log")             \
  X(Sin, "sin")             \
  X(Cos, "cos")             \
  X(NegF, "neg_f")

#define NPU_VE_BINARY_OPS(X)          \
  X(BitAndI, "&_i")                   \
  X(BitOrI, "|_i")                    \
  X(BitXorI, "^_i")                   \
  X(BitAndF, "&_f")                   \
  X(BitOrF, "|_f")                    \
  X(BitXorF, "^_f")                   \
  X(LeftShift, "<<")                  \
  X(LogicRightShift, ">>>")           \
  X(ArithRightShift, ">>")            \
  X(AddFxp, "+_fxp")                  \
  X(AddFxpSat, "+_fxp_sat")           \
  X(SubFxp, "-_fxp")                  \
  X(SubFxpSat, "-_fxp_sat")           \
  X(LeftShiftSat, "<<_sat")           \
  X(MulFxp, "*_fxp")                  \
  X(MulInt, "*_i")                    \
  X(ArithRightShiftRound, ">>_round") \
  X(AddF, "+")                        \
  X(SubF, "-")                        \
  X(MulF, "*")                        \
  X(MaskMulF, "*_mask")               \
  X(DivF, "/")                        \
  X(MinF, "min_f")                    \
  X(MaxF, "max_f")                    \
  X(AbsMinF, "|min|_f")               \
  X(AbsMaxF, "|max|_f")               \
  X(MinI, "min_i")                    \
  X(MaxI, "max_i")                    \
  X(AbsMinI, "|min|_i")               \
  X(AbsMaxI, "|max|_i")

#define NPU_VE_TERNARY_OPS(X) \
  X(FmaF, "fma")              \
  X(MaskFmaF, "mask_fma")

#define NPU_VE_CMP_OPS(X)                  \
  X(NotEqual, "!=")                        \
  X(LessOrEqual, "<=")                     \
  X(GreaterOrEqual, ">=")                  \
  X(LessOrEqualUnsigned, "<=_unsigned")    \
  X(GreaterOrEqualUnsigned, ">=_unsigned")

#define NPU_VE_LOCAL_REDUCE_OPS(X)     \
  X(LocalReduceAddFxpSat, "+_fxp_sat") \
  X(LocalReduceAddF, "+")              \
  X(LocalReduceMaxI, "max_i")          \
  X(LocalReduceMaxF, "max_f")          \
  X(LocalReduceMinI, "min_i")          \
  X(LocalReduceMinF, "min_f")

#define NPU_VE_GLOBAL_REDUCE_OPS(X)            \
  X(GlobalReduceMulF, "GReduceMulF")           \
  X(GlobalReduceMaskMulF, "GReduceMaskMulF")   \
  X(GlobalReduceAddFxp, "GReduceAddFxp")       \
  X(GlobalReduceAddFxpSat, "GReduceAddFxpSat") \
  X(GlobalReduceAddF, "GReduceAddF")           \
  X(GlobalReduceMaxI, "GReduceMaxI")           \
  X(GlobalReduceMaxF, "GReduceMaxF")           \
  X(GlobalReduceMinI, "GReduceMinI")           \
  X(GlobalReduceMinF, "GReduceMinF")

#define NPU_VE_MOCK_CASTS(X)        \
  X(F32ToBf16, "f32_to_bf16(mock)") \
  X(Bf16ToF32, "bf16_to_f32(mock)")

#define NPU_VE_SYMBOL_(Name, symbol) std::string_view(symbol),

// A code list: the enum with its name table, its symbol table, `symbol` and
// the display form (the symbol).
#define NPU_VE_CODES_(Type, LIST)                                                                   \
  NPU_ENUM_LIST(Type, std::uint8_t, LIST)                                                           \
  inline constexpr auto k##Type##Symbols = std::to_array<std::string_view>({LIST(NPU_VE_SYMBOL_)}); \
  inline std::string_view symbol(Type code) { return detail::symbol_at(k##Type##Symbols, static_cast<std::size_t>(code)); } \
  inline void npu_display(std::string& out, Type code) { out += symbol(code); }

namespace detail {
template <std::size_t N>
std::string_view symbol_at(const std::array<std::string_view, N>& symbols, std::size_t position) {
  return base::at(symbols, position);
}
}  // namespace detail

NPU_VE_CODES_(UnaryOp, NPU_VE_UNARY_OPS)
NPU_VE_CODES_(BinaryOp, NPU_VE_BINARY_OPS)
NPU_VE_CODES_(TernaryOp, NPU_VE_TERNARY_OPS)
NPU_VE_CODES_(CmpOp, NPU_VE_CMP_OPS)
NPU_VE_CODES_(LocalReduceOp, NPU_VE_LOCAL_REDUCE_OPS)
NPU_VE_CODES_(GlobalReduceOp, NPU_VE_GLOBAL_REDUCE_OPS)
NPU_VE_CODES_(MockCastKind, NPU_VE_MOCK_CASTS)

// ---------------------------------------------------------------------------
// Constant lane values and branch declarations.

struct PoI32 {
  std::int32_t v = 0;
  NPU_FIELDS(PoI32, v)
  friend bool operator==(const PoI32&, const PoI32&) = default;
};
struct PoF32 {
  element::SerializableFloat<float> v;
  NPU_FIELDS(PoF32, v)
  friend bool operator==(const PoF32&, const PoF32&) = default;
};

// A 32-bit constant lane value. Display "7i", "-3i"; "1e0f", "5e-1f", "inff",
// "NaNf" (the shortest significand in exponent form).
struct PoValue : base::Union<PoI32, PoF32> {
  using Union::Union;
  NPU_DISPLAY_HOOK(PoValue)
};

// A comparison against a boundary, the variant named `Name`.
template <base::FixedString Name>
struct BoundaryCmp {
  PoValue boundary;
  static constexpr std::string_view npu_name = Name.view();
  template <class = void>
  static constexpr auto npu_fields() { return std::make_tuple(base::field("boundary", &BoundaryCmp::boundary)); }
  friend bool operator==(const BoundaryCmp&, const BoundaryCmp&) = default;
};

// The test of a branch declaration. Display "!= 7i", "<= abs(7i)", "true".
struct BranchCmp : base::Union<BoundaryCmp<"NotEqual">, BoundaryCmp<"LessOrEqual">, BoundaryCmp<"GreaterOrEqual">,
                               BoundaryCmp<"LessOrEqualUnsigned">, BoundaryCmp<"GreaterOrEqualUnsigned">,
                               base::Unit<"True">> {
  using Union::Union;
  using NotEqual = BoundaryCmp<"NotEqual">;
  using LessOrEqual = BoundaryCmp<"LessOrEqual">;
  using GreaterOrEqual = BoundaryCmp<"GreaterOrEqual">;
  using LessOrEqualUnsigned = BoundaryCmp<"LessOrEqualUnsigned">;
  using GreaterOrEqualUnsigned = BoundaryCmp<"GreaterOrEqualUnsigned">;
  using True = base::Unit<"True">;
  NPU_DISPLAY_HOOK(BranchCmp)
};

// The number of a vector-engine branch: debug `BranchId(2)`, stored bare.
struct BranchId {
  std::uint64_t value = 0;
  NPU_NEWTYPE_FIELDS(BranchId, value)
  friend auto operator<=>(const BranchId&, const BranchId&) = default;
};

struct BranchDecl {
  BranchId id;
  BranchCmp cmp;
  NPU_FIELDS(BranchDecl, id, cmp)
  friend bool operator==(const BranchDecl&, const BranchDecl&) = default;
};

// The branch declarations of a pass. Display "0: <= abs(7i), 1: true"; the
// alternate display puts each declaration on a line of its own.
struct BranchDecls {
  std::vector<BranchDecl> decls;
  NPU_FIELDS(BranchDecls, decls)
  friend bool operator==(const BranchDecls&, const BranchDecls&) = default;
  NPU_DISPLAY_HOOK(BranchDecls)
  std::string display_alternate() const;
};

// ---------------------------------------------------------------------------
// Modes of the pass operations.

NPU_ENUM(SplitConcatMode, std::uint8_t, Bypass, Buffering)
NPU_ENUM(StoreMode, std::uint8_t, Blocking, Snoop)

struct CustomCacheAlloc {
  std::uint64_t base = 0;
  static constexpr std::string_view npu_name = "Custom";
  template <class = void>
  static constexpr auto npu_fields() { return std::make_tuple(::npu::base::field("base", &CustomCacheAlloc::base)); }
  friend bool operator==(const CustomCacheAlloc&, const CustomCacheAlloc&) = default;
};
struct CacheAllocType : base::Union<base::Unit<"Auto">, CustomCacheAlloc> {
  using Union::Union;
  using Auto = base::Unit<"Auto">;
  using Custom = CustomCacheAlloc;
};

// ---------------------------------------------------------------------------
// ALU units.

// The identifier of a vector-engine ALU as a pass node carries it: debug
// `AluId(3)`, stored bare.
struct AluId {
  std::uint64_t value = 0;
  NPU_NEWTYPE_FIELDS(AluId, value)
  friend auto operator<=>(const AluId&, const AluId&) = default;
};

// The vector-engine ALUs; each displays as its name.
NPU_ENUM(VeAlu, std::uint8_t, Branch, LogicAnd, LogicOr, LogicXor, LogicLshift, LogicRshift, FxpAdd, FxpLshift, FxpMul,
         FxpRshift, FpFma, FpFpu, FpExp, FpMul0, FpMul1, ReduceFpDiv, ClipAdd, ClipMax, ClipMin, SplitLayer, GReduceMul,
         GReduceAdd, GReduceMax, GReduceMin, ReduceAccTree, WriteCache, FxpToFp, FpToFxp, Filter, WriteVrf, ConcatLayer)
void npu_display(std::string& out, VeAlu alu);

// The unit at the id's position, or "AluId(31) is not alu id".
base::Result<VeAlu> ve_alu_from(AluId id);

// Whether a lane of the element type computes in float: Float32 yes,
// RawInt32 and Int32 no, any other type "not supported".
base::Result<bool> is_float_lane_type(const element::ElementType& type);

}  // namespace npu::vector_ops
