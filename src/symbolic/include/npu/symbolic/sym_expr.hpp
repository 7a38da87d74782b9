// Symbolic sizes: integer expressions over named variables.
//
// A `SymExpr` is a constant, a variable or a binary node (addition,
// multiplication, ceiling division) that owns its two operands. Arithmetic
// returns one canonical simplified form, so that two expressions denoting
// the same polynomial print, compare and serialize the same way:
//
//   mul(add(s0, 1), 2)      -> (2 + (2 * s0))
//   add(add(x, y), z)       -> (z + (x + y))      chains grow on the left
//   div_ceil(s0, 2)         -> (s0 divceil 2)     ceiling division stays opaque
//
// Text form "(a + b)", "(a * b)", "(a divceil b)"; debug form
// `BinOp { inner: BinOp { op: Add, args: [Const(1), Var("s0")] } }`;
// JSON {"Const":3}, {"Var":"s0"},
// {"BinOp":{"inner":{"op":"Add","args":[...]}}}.
//
// Depth: every node records its nesting depth, and making a node deeper than
// `kMaxDepth` aborts the operation. A chain of one associative operator (a
// sum or a product of many operands) is one level, however many operands it
// joins: the depth counts the changes of operator on the way down (and every
// ceiling division). The walks recurse once per level and walk a chain
// without recursion, so a sum of many thousand operands is as safe as one of
// three; copying, destroying, printing and writing a long chain take no stack
// either. A chain of more than 65536 operands, like a polynomial of more than
// 65536 terms on the way, aborts; expanding a product of sums whose result
// would exceed that also aborts, before the terms are built.
// `try_fold_binop_by` reports these limits instead.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/read_error.hpp"
#include "npu/base/serial_value.hpp"

namespace npu::base {
class JsonWriter;
}

namespace npu::fx {
struct SymExpr;
}

namespace npu::symbolic {

NPU_ENUM(BinOpKind, std::uint8_t, Add, Mul, DivCeil)

// True for `Add` and `Mul`.
constexpr bool is_left_associative(BinOpKind kind) { return kind != BinOpKind::DivCeil; }
constexpr bool is_associative(BinOpKind kind) { return kind != BinOpKind::DivCeil; }
// "+", "*", "divceil".
std::string_view op_text(BinOpKind kind);

// The deepest nesting an expression may have (a chain of one operator counts
// once).
inline constexpr std::uint32_t kMaxDepth = 1024;

class BinOp;
class SymExpr;
struct SymExprAccess;
class LimitHit;

namespace detail {
using SymConst = base::Newtype<"Const", std::int64_t>;
using SymVar = base::Newtype<"Var", std::string>;
// The `BinOp` variant: one field `inner` holding the node.
struct SymBinOp {
  static constexpr std::string_view npu_name = "BinOp";
  template <class = void>
  static constexpr auto npu_fields() { return std::make_tuple(base::field("inner", &SymBinOp::inner)); }
  base::Box<BinOp> inner;
};
}  // namespace detail

// Value comparison of two expressions: less, equal (`equivalent`), greater,
// or `unordered` when undecided.
using SymOrdering = std::partial_ordering;

class SymExpr : public base::Union<detail::SymConst, detail::SymVar, detail::SymBinOp> {
 public:
  using Const = detail::SymConst;
  using Var = detail::SymVar;
  using Union::Union;
  SymExpr() : Union(Const{0}) {}

  // -- Construction ---------------------------------------------------------

  static SymExpr constant(std::int64_t value) { return SymExpr(Const{value}); }
  static SymExpr var(std::string name) { return SymExpr(Var{std::move(name)}); }
  // A node of (first, second) in the given order, nothing reordered or
  // simplified.
  static SymExpr binop(BinOpKind kind, SymExpr first, SymExpr second);
  // A node; for `Add` and `Mul` the smaller operand in the structural order
  // comes first. Nothing is simplified.
  static SymExpr new_binop(BinOpKind kind, SymExpr a, SymExpr b);
  // The operands joined into one chain (sorted first for `Add` and `Mul`);
  // an empty list gives Const(0) for `Add` and Const(1) otherwise.
  static SymExpr from_operands(BinOpKind kind, std::vector<SymExpr> operands);
  // The simplified sum or product of the items. `DivCeil` aborts.
  static SymExpr fold_binop(BinOpKind kind, std::span<const SymExpr> items);
  // The same, skipping the items equal to Const(-1) (the one size a shape
  // rule infers).
  static SymExpr fold_binop_skip_minus_one(BinOpKind kind, std::span<const SymExpr> items);
  // The same over `project(item)` of every item of a range (the sizes of a
  // list of axis records, or a sequence the caller produces).
  template <class Range, class Project>
  static SymExpr fold_binop_by(BinOpKind kind, const Range& items, Project&& project);
  // The same, or, where the fold aborts on the size of its result (more
  // than 65536 terms in a polynomial on the way, or nesting deeper than
  // `kMaxDepth`), the report whose message is that abort's text.
  template <class Range, class Project>
  static base::Result<SymExpr> try_fold_binop_by(BinOpKind kind, const Range& items, Project&& project);
  // (size - 1) * stride, each step simplified.
  static SymExpr span_of(const SymExpr& size, const SymExpr& stride);
  // The sum of the spans of a list of strided axis records, not simplified
  // (the caller simplifies).
  template <class Range, class SizeOf, class StrideOf>
  static SymExpr fold_spans(const Range& axes, SizeOf&& size_of, StrideOf&& stride_of);

  // Const of a size; sizes above the largest signed value fail with "out of
  // range integral type conversion attempted".
  static base::Result<SymExpr> from_usize(std::uint64_t value);
  // Each size in turn; the first failure ends the conversion.
  static base::Result<std::vector<SymExpr>> from_usizes(std::span<const std::uint64_t> values);
  // The FX reader's tree, node by node (nothing reordered or simplified).
  static SymExpr from_fx_sym_expr(fx::SymExpr&& e);

  // -- Inspection -----------------------------------------------------------

  bool is_const() const { return index() == 0; }
  bool is_var() const { return index() == 1; }
  bool is_binop() const { return index() == 2; }
  // A node of that kind.
  bool is_binop(BinOpKind kind) const;
  // Const(value).
  bool is_const_value(std::int64_t value) const;
  std::optional<std::int64_t> as_const() const;
  const std::string* as_var() const;
  const BinOp* as_binop() const;
  // Nesting depth: 0 for a leaf, 1 for a chain of one operator over leaves.
  std::uint32_t depth() const;
  // The number of binary nodes on the longest path down: 0 for a leaf
  // (saturating).
  std::uint32_t height() const;

  // The value of a constant; anything else fails with "SymExpr is not a
  // constant".
  base::Result<std::int64_t> to_i64() const;
  base::Result<std::int64_t> into_i64() &&;
  // The value of a non-negative constant; a negative one fails with "out of
  // range integral type conversion attempted".
  base::Result<std::uint64_t> to_usize() const;
  base::Result<std::uint64_t> into_usize() &&;

  // For an `Add` or `Mul` node, its flattened chain of operands of that
  // kind; for `DivCeil`, its two operands; for a leaf, itself.
  std::vector<SymExpr> operands() const;
  // When this is a node of `kind`, the flattened operands of its first
  // operand followed by those of its second; otherwise itself. A `DivCeil`
  // node asked for its `DivCeil` chain aborts.
  std::vector<SymExpr> flatten_operands(BinOpKind kind) const;
  // The names of all variables, each once, sorted.
  std::set<std::string> variables() const;
  bool contains_div_ceil() const;

  // -- Arithmetic (every result simplified) ---------------------------------

  static SymExpr add(const SymExpr& a, const SymExpr& b);
  static SymExpr mul(const SymExpr& a, const SymExpr& b);
  // a + (-1 * b).
  static SymExpr sub(const SymExpr& a, const SymExpr& b);
  static SymExpr add_int(const SymExpr& a, std::int64_t n);
  static SymExpr sub_int(const SymExpr& a, std::int64_t n);
  friend SymExpr operator+(const SymExpr& a, const SymExpr& b) { return add(a, b); }
  friend SymExpr operator*(const SymExpr& a, const SymExpr& b) { return mul(a, b); }
  friend SymExpr operator-(const SymExpr& a, const SymExpr& b) { return sub(a, b); }

  // Quotient and remainder. Constants divide truncating toward zero (the
  // remainder takes the dividend's sign; the smallest value by -1 wraps);
  // other operands by polynomial long division in the first variable by
  // name. A zero divisor (a constant or symbolic zero), an operand holding a
  // `DivCeil`, and operands with more than 64 variables in all give (0, a):
  // not exact.
  static std::pair<SymExpr, SymExpr> div_rem(const SymExpr& a, const SymExpr& b);
  // The quotient when the division is exact, else none (also for a zero
  // divisor).
  static std::optional<SymExpr> checked_div(const SymExpr& a, const SymExpr& b);
  // The ceiling of a / b: exact when possible, else (a divceil b).
  static SymExpr div_ceil(const SymExpr& a, const SymExpr& b);
  static SymExpr div_ceil(SymExpr&& a, SymExpr&& b);

  // -- Normal form ----------------------------------------------------------

  // Folds constant operands, bottom-up, in place.
  void fold_constants();
  // Distributes products over sums.
  SymExpr expand() const;
  // The sum of all products x * y, x an operand of a, y one of b.
  static SymExpr multiply_sums(const SymExpr& a, const SymExpr& b);
  // Puts a sum of products in canonical order, in place.
  void sort_terms();
  // The canonical form, in place: a sum of products with at most one
  // constant per product and one constant term, like terms merged, terms
  // and factors in structural order; `DivCeil` nodes stay opaque.
  void simplify();
  SymExpr simplified() const&;
  SymExpr simplified() &&;

  // -- Substitution (nothing merged beyond constant folding) ----------------

  SymExpr substitute(const std::unordered_map<std::string, std::int64_t>& values) const;
  SymExpr substitute_exprs(const std::unordered_map<std::string, SymExpr>& exprs) const;

  // -- Order and comparison -------------------------------------------------

  // The structural order: Const < Var < BinOp; constants by value, names
  // byte by byte, nodes by operator, then first, then second operand.
  static std::strong_ordering cmp(const SymExpr& a, const SymExpr& b);
  // Structural equality.
  friend bool operator==(const SymExpr& a, const SymExpr& b);

  // Value comparison, for every value of the variables of at least 1.
  static SymOrdering partial_cmp(const SymExpr& a, const SymExpr& b);
  static SymOrdering partial_cmp_usize(const SymExpr& a, std::uint64_t n);
  // True when non-negative for every value of the variables of at least 1,
  // false when every term is negative, none otherwise (and with a `DivCeil`).
  std::optional<bool> sign() const;
  // The sign rule on the terms and factors of a simplified expression free
  // of `DivCeil`.
  std::optional<bool> term_sign() const;

  // -- Text and serialized forms --------------------------------------------

  NPU_DISPLAY_HOOK(SymExpr)
  NPU_DEBUG_HOOK(SymExpr)
  friend void npu_write_json(base::JsonWriter& w, const SymExpr& e);
  friend base::ReadResult<SymExpr> npu_read_json(base::SerialValue v, std::type_identity<SymExpr>);

 private:
  friend struct SymExprAccess;
  // Accumulates the sum or product of a sequence for the fold family.
  class Folder {
   public:
    explicit Folder(BinOpKind kind);
    void push(const SymExpr& item);
    SymExpr finish() &&;
    base::Result<SymExpr> try_finish() &&;

   private:
    SymExpr fold(LimitHit& limit) &&;
    BinOpKind kind_;
    std::vector<SymExpr> items_;
  };
};

class BinOp {
 public:
  NPU_RECORD_NAME(BinOp)
  template <class = void>
  static constexpr auto npu_fields() {
    return std::make_tuple(base::field("op", &BinOp::op_), base::field("args", &BinOp::args_));
  }

  BinOpKind op() const { return op_; }
  const std::array<SymExpr, 2>& args() const { return args_; }
  const SymExpr& first() const { return args_[0]; }
  const SymExpr& second() const { return args_[1]; }
  std::uint32_t depth() const { return depth_; }
  std::uint32_t height() const { return height_; }

  // Deep copies; a tall tree is copied and destroyed without recursion.
  BinOp(const BinOp& other);
  BinOp(BinOp&& other) noexcept = default;
  BinOp& operator=(const BinOp& other);
  BinOp& operator=(BinOp&& other) noexcept = default;
  ~BinOp();

  friend bool operator==(const BinOp& a, const BinOp& b) {
    return a.op_ == b.op_ && a.args_[0] == b.args_[0] && a.args_[1] == b.args_[1];
  }

 private:
  friend class SymExpr;
  friend struct SymExprAccess;
  BinOp(BinOpKind op, SymExpr first, SymExpr second);

  BinOpKind op_;
  std::array<SymExpr, 2> args_;
  std::uint32_t depth_;
  std::uint32_t height_;
};

// ---------------------------------------------------------------------------

template <class Range, class Project>
SymExpr SymExpr::fold_binop_by(BinOpKind kind, const Range& items, Project&& project) {
  Folder folder(kind);
  for (const auto& item : items) folder.push(project(item));
  return std::move(folder).finish();
}

template <class Range, class Project>
base::Result<SymExpr> SymExpr::try_fold_binop_by(BinOpKind kind, const Range& items, Project&& project) {
  Folder folder(kind);
  for (const auto& item : items) folder.push(project(item));
  return std::move(folder).try_finish();
}

template <class Range, class SizeOf, class StrideOf>
SymExpr SymExpr::fold_spans(const Range& axes, SizeOf&& size_of, StrideOf&& stride_of) {
  SymExpr acc = constant(0);
  for (const auto& axis : axes) acc = new_binop(BinOpKind::Add, std::move(acc), span_of(size_of(axis), stride_of(axis)));
  return acc;
}

}  // namespace npu::symbolic
