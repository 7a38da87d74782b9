// SymExpr: construction, inspection, structural order, text and serialized
// forms.

#include "npu/symbolic/sym_expr.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "internal.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/fx/sym_expr.hpp"

namespace npu::symbolic {

using base::ReadError;
using base::ReadFailure;
using base::ReadResult;
using base::SerialValue;

std::string_view op_text(BinOpKind kind) {
  switch (kind) {
    case BinOpKind::Add:
      return "+";
    case BinOpKind::Mul:
      return "*";
    case BinOpKind::DivCeil:
      return "divceil";
  }
  base::unreachable("BinOpKind");
}

namespace {
std::string too_deep_text() { return fmt::format("symbolic expression nested deeper than {} levels", kMaxDepth); }
std::string too_many_terms_text() {
  return fmt::format("symbolic expression too large: more than {} terms", kMaxTerms);
}
}  // namespace

void too_deep() { base::panic(too_deep_text()); }
void too_many_terms() { base::panic(too_many_terms_text()); }

base::Error LimitHit::error() const {
  return base::Error(hit_ == Hit::Depth ? too_deep_text() : too_many_terms_text());
}

void LimitHit::abort() const {
  if (hit_ == Hit::Depth) too_deep();
  too_many_terms();
}

BinOp::BinOp(BinOpKind op, SymExpr first, SymExpr second)
    : op_(op),
      args_{std::move(first), std::move(second)},
      depth_(1 + std::max(args_[0].depth(), args_[1].depth())) {
  if (depth_ > kMaxDepth) [[unlikely]]
    too_deep();
}

SymExprAccess::Parts SymExprAccess::take(SymExpr&& e) {
  auto* alt = e.get_if<detail::SymBinOp>();
  if (alt == nullptr) base::unreachable("not a BinOp");
  BinOp& node = *alt->inner;
  Parts parts{node.op_, std::move(node.args_[0]), std::move(node.args_[1])};
  e = SymExpr();
  return parts;
}

// ---------------------------------------------------------------------------
// Construction.

SymExpr SymExpr::binop(BinOpKind kind, SymExpr first, SymExpr second) {
  return SymExpr(detail::SymBinOp{base::Box<BinOp>(BinOp(kind, std::move(first), std::move(second)))});
}

SymExpr SymExpr::new_binop(BinOpKind kind, SymExpr a, SymExpr b) {
  if (kind != BinOpKind::DivCeil && cmp(a, b) >= 0) return binop(kind, std::move(b), std::move(a));
  return binop(kind, std::move(a), std::move(b));
}

void sort_exprs(std::vector<SymExpr>& exprs) {
  std::sort(exprs.begin(), exprs.end(), [](const SymExpr& a, const SymExpr& b) { return SymExpr::cmp(a, b) < 0; });
}

namespace {
bool node_too_deep(const SymExpr& a, const SymExpr& b, LimitHit& limit) {
  if (std::max(a.depth(), b.depth()) < kMaxDepth) [[likely]]
    return false;
  limit.depth();
  return true;
}
}  // namespace

SymExpr checked_binop(BinOpKind kind, SymExpr&& a, SymExpr&& b, LimitHit& limit) {
  if (node_too_deep(a, b, limit)) return SymExpr();
  return SymExpr::new_binop(kind, std::move(a), std::move(b));
}

SymExpr checked_node(BinOpKind kind, SymExpr&& first, SymExpr&& second, LimitHit& limit) {
  if (node_too_deep(first, second, limit)) return SymExpr();
  return SymExpr::binop(kind, std::move(first), std::move(second));
}

SymExpr join_sorted(BinOpKind kind, std::vector<SymExpr>&& operands, LimitHit& limit) {
  if (operands.empty()) return SymExpr::constant(kind == BinOpKind::Add ? 0 : 1);
  if (operands.size() - 1 > kMaxDepth) {
    limit.depth();
    return SymExpr();
  }
  SymExpr acc = std::move(operands[0]);
  for (std::size_t i = 1; i < operands.size(); ++i) {
    if (node_too_deep(acc, operands[i], limit)) return SymExpr();
    acc = SymExpr::new_binop(kind, std::move(acc), std::move(operands[i]));
  }
  return acc;
}

SymExpr join_sorted(BinOpKind kind, std::vector<SymExpr>&& operands) {
  LimitHit limit;
  SymExpr out = join_sorted(kind, std::move(operands), limit);
  limit.or_abort();
  return out;
}

SymExpr sorted_chain(BinOpKind kind, std::vector<SymExpr>&& operands, LimitHit& limit) {
  if (kind != BinOpKind::DivCeil) sort_exprs(operands);
  return join_sorted(kind, std::move(operands), limit);
}

SymExpr SymExpr::from_operands(BinOpKind kind, std::vector<SymExpr> operands) {
  LimitHit limit;
  SymExpr out = sorted_chain(kind, std::move(operands), limit);
  limit.or_abort();
  return out;
}

SymExpr::Folder::Folder(BinOpKind kind) : kind_(kind) {
  NPU_ASSERT(is_left_associative(kind), "self.is_left_associative()");
}

void SymExpr::Folder::push(const SymExpr& item) { items_.push_back(item); }

SymExpr SymExpr::Folder::fold(LimitHit& limit) && {
  // Without ceiling divisions the simplified chain is the canonical sum or
  // product of the items, whatever its shape; that form needs no chain (and
  // so takes lists longer than the depth bound).
  bool plain = std::none_of(items_.begin(), items_.end(), [](const SymExpr& e) { return e.contains_div_ceil(); });
  if (plain) return canonical_fold(kind_, items_, limit);
  SymExpr acc = constant(kind_ == BinOpKind::Add ? 0 : 1);
  for (SymExpr& item : items_) {
    if (node_too_deep(acc, item, limit)) return SymExpr();
    acc = new_binop(kind_, std::move(acc), std::move(item));
  }
  simplify_in_place(acc, limit);
  return acc;
}

SymExpr SymExpr::Folder::finish() && {
  LimitHit limit;
  SymExpr out = std::move(*this).fold(limit);
  limit.or_abort();
  return out;
}

base::Result<SymExpr> SymExpr::Folder::try_finish() && {
  LimitHit limit;
  SymExpr out = std::move(*this).fold(limit);
  if (limit.any()) return base::Unexpected(limit.error());
  return out;
}

SymExpr SymExpr::fold_binop(BinOpKind kind, std::span<const SymExpr> items) {
  Folder folder(kind);
  for (const SymExpr& item : items) folder.push(item);
  return std::move(folder).finish();
}

SymExpr SymExpr::fold_binop_skip_minus_one(BinOpKind kind, std::span<const SymExpr> items) {
  Folder folder(kind);
  for (const SymExpr& item : items) {
    if (!item.is_const_value(-1)) folder.push(item);
  }
  return std::move(folder).finish();
}

SymExpr SymExpr::span_of(const SymExpr& size, const SymExpr& stride) {
  SymExpr extent = new_binop(BinOpKind::Add, size, constant(-1));
  extent.simplify();
  SymExpr span = new_binop(BinOpKind::Mul, std::move(extent), stride);
  span.simplify();
  return span;
}

namespace {
base::Error conversion_error() { return base::Error("out of range integral type conversion attempted"); }
base::Error not_constant_error() { return base::Error("SymExpr is not a constant"); }
}  // namespace

base::Result<SymExpr> SymExpr::from_usize(std::uint64_t value) {
  auto v = base::narrow<std::int64_t>(value);
  if (!v) return base::Unexpected(conversion_error());
  return constant(*v);
}

base::Result<std::vector<SymExpr>> SymExpr::from_usizes(std::span<const std::uint64_t> values) {
  std::vector<SymExpr> out;
  out.reserve(values.size());
  for (std::uint64_t v : values) out.push_back(NPU_TRY(from_usize(v)));
  return out;
}

SymExpr SymExpr::from_fx_sym_expr(fx::SymExpr&& e) {
  if (const std::int64_t* c = e.as_const()) return constant(*c);
  if (auto* v = e.get_if<fx::SymExpr::Var>()) return var(std::move(v->value));
  auto [op, left, right] = fx::SymExpr::into_parts(std::move(e));
  BinOpKind kind = op == fx::SymExprOp::Add ? BinOpKind::Add : BinOpKind::Mul;
  return binop(kind, from_fx_sym_expr(std::move(left)), from_fx_sym_expr(std::move(right)));
}

// ---------------------------------------------------------------------------
// Inspection.

bool SymExpr::is_binop(BinOpKind kind) const {
  const BinOp* node = as_binop();
  return node != nullptr && node->op() == kind;
}

bool SymExpr::is_const_value(std::int64_t value) const {
  const auto* c = get_if<Const>();
  return c != nullptr && c->value == value;
}

std::optional<std::int64_t> SymExpr::as_const() const {
  const auto* c = get_if<Const>();
  if (c == nullptr) return std::nullopt;
  return c->value;
}

const std::string* SymExpr::as_var() const {
  const auto* v = get_if<Var>();
  return v ? &v->value : nullptr;
}

const BinOp* SymExpr::as_binop() const {
  const auto* b = get_if<detail::SymBinOp>();
  return b ? &*b->inner : nullptr;
}

std::uint32_t SymExpr::depth() const {
  const BinOp* node = as_binop();
  return node ? node->depth() : 0;
}

base::Result<std::int64_t> SymExpr::to_i64() const {
  auto c = as_const();
  if (!c) return base::Unexpected(not_constant_error());
  return *c;
}

base::Result<std::int64_t> SymExpr::into_i64() && { return to_i64(); }

base::Result<std::uint64_t> SymExpr::to_usize() const {
  auto c = as_const();
  if (!c) return base::Unexpected(not_constant_error());
  if (*c < 0) return base::Unexpected(conversion_error());
  return static_cast<std::uint64_t>(*c);
}

base::Result<std::uint64_t> SymExpr::into_usize() && { return to_usize(); }

void take_operands(SymExpr&& e, BinOpKind kind, std::vector<SymExpr>& out) {
  if (e.is_binop(kind)) {
    auto parts = SymExprAccess::take(std::move(e));
    take_operands(std::move(parts.first), kind, out);
    take_operands(std::move(parts.second), kind, out);
  } else {
    out.push_back(std::move(e));
  }
}

std::vector<SymExpr> SymExpr::flatten_operands(BinOpKind kind) const {
  if (is_binop(kind)) NPU_ASSERT(is_associative(kind), "inner.op.is_associative()");
  ExprList view;
  collect_operands(*this, kind, view);
  std::vector<SymExpr> out;
  out.reserve(view.size());
  for (const SymExpr* x : view) out.push_back(*x);
  return out;
}

std::vector<SymExpr> SymExpr::operands() const {
  const BinOp* node = as_binop();
  if (node == nullptr) return {*this};
  if (node->op() == BinOpKind::DivCeil) return {node->first(), node->second()};
  return flatten_operands(node->op());
}

namespace {
// Appends the names of all variables; false on a DivCeil node.
bool append_names(const SymExpr& e, std::vector<const std::string*>& names) {
  if (const std::string* name = e.as_var()) {
    names.push_back(name);
    return true;
  }
  const BinOp* node = e.as_binop();
  if (node == nullptr) return true;
  const bool first = append_names(node->first(), names);
  const bool second = append_names(node->second(), names);
  return first && second && node->op() != BinOpKind::DivCeil;
}
}  // namespace

bool collect_names(const SymExpr& e, std::vector<const std::string*>& names) {
  const bool plain = append_names(e, names);
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  names.erase(std::unique(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
              names.end());
  return plain;
}

std::set<std::string> SymExpr::variables() const {
  std::vector<const std::string*> names;
  collect_names(*this, names);
  std::set<std::string> out;
  for (const std::string* name : names) out.insert(out.end(), *name);
  return out;
}

bool SymExpr::contains_div_ceil() const {
  const BinOp* node = as_binop();
  if (node == nullptr) return false;
  return node->op() == BinOpKind::DivCeil || node->first().contains_div_ceil() || node->second().contains_div_ceil();
}

// ---------------------------------------------------------------------------
// Structural order and equality. Chains nest in either operand; the walks
// recurse into the first and loop on the second.

std::strong_ordering SymExpr::cmp(const SymExpr& a, const SymExpr& b) {
  const SymExpr* x = &a;
  const SymExpr* y = &b;
  for (;;) {
    if (x->index() != y->index()) return x->index() <=> y->index();
    if (const auto* c = x->get_if<Const>()) return c->value <=> y->get_if<Const>()->value;
    if (const auto* v = x->get_if<Var>()) return v->value <=> y->get_if<Var>()->value;
    const BinOp& p = *x->as_binop();
    const BinOp& q = *y->as_binop();
    if (p.op() != q.op()) return p.op() <=> q.op();
    if (auto c = cmp(p.first(), q.first()); c != 0) return c;
    x = &p.second();
    y = &q.second();
  }
}

bool operator==(const SymExpr& a, const SymExpr& b) {
  const SymExpr* x = &a;
  const SymExpr* y = &b;
  for (;;) {
    if (x->index() != y->index()) return false;
    if (const auto* c = x->get_if<SymExpr::Const>()) return c->value == y->get_if<SymExpr::Const>()->value;
    if (const auto* v = x->get_if<SymExpr::Var>()) return v->value == y->get_if<SymExpr::Var>()->value;
    const BinOp& p = *x->as_binop();
    const BinOp& q = *y->as_binop();
    if (p.op() != q.op() || p.depth() != q.depth() || !(p.first() == q.first())) return false;
    x = &p.second();
    y = &q.second();
  }
}

// ---------------------------------------------------------------------------
// Text form.

namespace {
void display_into(std::string& out, const SymExpr& e) {
  if (auto c = e.as_const()) {
    fmt::format_to(std::back_inserter(out), "{}", *c);
  } else if (const std::string* name = e.as_var()) {
    out += *name;
  } else {
    const BinOp& node = *e.as_binop();
    out += '(';
    display_into(out, node.first());
    out += ' ';
    out += op_text(node.op());
    out += ' ';
    display_into(out, node.second());
    out += ')';
  }
}
}  // namespace

void npu_display(std::string& out, const SymExpr& e) { display_into(out, e); }

// ---------------------------------------------------------------------------
// Reader. The JSON parser bounds nesting at 127 levels, so a document never
// reaches the depth bound; the reader checks it all the same rather than
// rely on its input.

namespace {

ReadResult<SymExpr> read_expr(SerialValue v, std::uint32_t depth);

ReadResult<std::pair<SymExpr, SymExpr>> read_args(SerialValue v, std::uint32_t depth) {
  auto read = [depth](SerialValue e) { return read_expr(e, depth); };
  return base::read_pair_with<SymExpr, SymExpr>(v, read, read);
}

ReadResult<SymExpr> read_node(SerialValue v, std::uint32_t depth) {
  if (!v.is_object()) return ReadFailure(ReadError::wrong_kind("object"));
  base::FieldReader fields(v);
  auto op = fields.required<BinOpKind>("op");
  auto args = fields.required<std::pair<SymExpr, SymExpr>>("args", [&](SerialValue a) { return read_args(a, depth); });
  if (!fields.ok()) return ReadFailure(fields.error());
  return SymExpr::binop(*op, std::move(args->first), std::move(args->second));
}

ReadResult<SymExpr> read_expr(SerialValue v, std::uint32_t depth) {
  if (v.is_string()) {
    std::string_view name = v.as_string();
    if (name == "Const" || name == "Var" || name == "BinOp") return ReadFailure(ReadError::variant_without_content());
    return ReadFailure(ReadError::variant_unknown());
  }
  if (!v.is_object()) return ReadFailure(ReadError::wrong_kind("enum variant"));
  if (auto c = v.find("Const")) {
    if (c->kind() == base::SerialKind::Signed) return SymExpr::constant(c->as_signed());
    if (c->kind() == base::SerialKind::Unsigned &&
        c->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return SymExpr::constant(static_cast<std::int64_t>(c->as_unsigned()));
    return ReadFailure(ReadError::wrong_kind("integer"));
  }
  if (auto name = v.find("Var")) {
    if (!name->is_string()) return ReadFailure(ReadError::wrong_kind("string"));
    return SymExpr::var(std::string(name->as_string()));
  }
  if (auto node = v.find("BinOp")) {
    if (!node->is_object()) return ReadFailure(ReadError::wrong_kind("object"));
    if (depth >= kMaxDepth) return ReadFailure(ReadError::message("recursion limit exceeded"));
    base::FieldReader fields(*node);
    auto inner = fields.required<SymExpr>("inner", [&](SerialValue x) { return read_node(x, depth + 1); });
    if (!fields.ok()) return ReadFailure(fields.error());
    return std::move(*inner);
  }
  return ReadFailure(ReadError::variant_unknown());
}

}  // namespace

ReadResult<SymExpr> npu_read_json(SerialValue v, std::type_identity<SymExpr>) { return read_expr(v, 0); }

}  // namespace npu::symbolic
