// Symbolic sizes: torch.SymInt values, ints, nodes computing a SymInt, and
// the sympy expressions behind them.
#include <algorithm>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/fx_reader/reader.hpp"
#include "reader.hpp"

namespace npu::fx_reader {
namespace detail {
namespace {

std::string too_deep() {
  return fmt::format("symbolic expression nested deeper than {} levels", fx::kMaxSymExprDepth);
}

std::string too_large() { return fmt::format("symbolic expression larger than {} nodes", kMaxSymExprNodes); }

// The nodes of an expression, leaves included (its depth is bounded, so the
// walk's recursion is).
std::uint64_t node_count(const fx::SymExpr& e) {
  const fx::BinOp* node = e.as_binop();
  return node == nullptr ? 1 : 1 + node_count(node->left()) + node_count(node->right());
}

// The nesting of the expression being read, for the scope of one level.
class Level {
 public:
  explicit Level(std::uint32_t& depth) : depth_(depth) { ++depth_; }
  ~Level() { --depth_; }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

 private:
  std::uint32_t& depth_;
};

}  // namespace

Result<fx::SymExpr> Reader::sym_expr(PyObject* value) {
  // A plain int, the common case of sizes and strides, is of class "int".
  if (PyLong_CheckExact(value)) return fx::SymExpr::constant(NPU_TRY(i64(value)));
  const ClassName cls = NPU_TRY(class_name(value));
  return sym_expr(value, cls);
}

Result<fx::SymExpr> Reader::sym_expr(PyObject* value, const ClassName& cls) {
  if (cls.is(n.SymInt)) {
    LockedRef node = NPU_TRY(attr(value, n.node));
    LockedRef expr = NPU_TRY(attr(node.get(), n.expr));
    return from_sympy(expr.get());
  }
  if (cls.is(n.int_)) return fx::SymExpr::constant(NPU_TRY(i64(value)));
  if (cls.is(n.Node)) {
    LockedRef meta = NPU_TRY(attr(value, n.meta));
    NPU_TRY(dict(meta.get()));
    LockedRef val = LockedRef::steal(PyObject_GetItem(meta.get(), n.val.get()));
    if (!val) {
      NPU_TRY(drop_failure());
      return base::Unexpected(type_error([] { return "Node that is computing symint should have val in meta"; }));
    }
    ClassName val_cls = NPU_TRY(class_name(val.get()));
    if (!val_cls.is(n.SymInt))
      return base::Unexpected(
          type_error([] { return "it should be SymInt for Node to be extracted into SymExpr"; }));
    LockedRef node = NPU_TRY(attr(val.get(), n.node));
    LockedRef expr = NPU_TRY(attr(node.get(), n.expr));
    return from_sympy(expr.get());
  }
  return from_sympy(value);
}

Result<void> Reader::count_sym_nodes(std::uint64_t count) {
  if (count > kMaxSymExprNodes - sym_nodes_) return base::Unexpected(type_error(too_large));
  sym_nodes_ += count;
  return {};
}

Result<fx::SymExpr> Reader::binop(fx::SymExprOp op, fx::SymExpr left, fx::SymExpr right) {
  if (std::max(left.depth(), right.depth()) >= fx::kMaxSymExprDepth)
    return base::Unexpected(type_error(too_deep));
  NPU_TRY(count_sym_nodes(1));
  return fx::SymExpr::binop(op, std::move(left), std::move(right));
}

Result<fx::SymExpr> Reader::from_sympy(PyObject* expression) {
  if (sym_depth_ >= fx::kMaxSymExprDepth) return base::Unexpected(type_error(too_deep));
  // The work of one conversion is bounded by the sympy nodes it visits (an
  // expression whose operands share children is visited once per path) and
  // the nodes it builds.
  if (sym_depth_ == 0) sym_nodes_ = 0;
  NPU_TRY(count_sym_nodes(1));
  Level level(sym_depth_);
  ClassName cls = NPU_TRY(class_name(expression));

  const bool add = cls.is(n.Add);
  if (add || cls.is(n.Mul) || cls.is(n.Pow)) {
    LockedRef args = NPU_TRY(attr(expression, n.args));
    NPU_TRY(tuple(args.get()));
    auto item = [&](Py_ssize_t i) -> Result<PyObject*> {
      if (i >= PyTuple_GET_SIZE(args.get()))
        return base::Unexpected(error(PyExc_IndexError, [] { return "tuple index out of range"; }));
      return PyTuple_GET_ITEM(args.get(), i);
    };
    if (cls.is(n.Pow)) {
      fx::SymExpr base = NPU_TRY(sym_expr(NPU_TRY(item(0))));
      const std::uint64_t exponent = NPU_TRY(u64(NPU_TRY(item(1))));
      // Every factor after the first nests the product one level deeper.
      if (exponent > 1 && exponent - 1 > fx::kMaxSymExprDepth - base.depth())
        return base::Unexpected(type_error(too_deep));
      // Each factor after the first is a product node and a copy of the base.
      if (exponent > 1) {
        const std::optional<std::uint64_t> built = base::checked_mul(exponent - 1, node_count(base) + 1);
        if (!built) return base::Unexpected(type_error(too_large));
        NPU_TRY(count_sym_nodes(*built));
      }
      return fx::SymExpr::pow(base, exponent);
    }
    const fx::SymExprOp op = add ? fx::SymExprOp::Add : fx::SymExprOp::Mul;
    fx::SymExpr first = NPU_TRY(sym_expr(NPU_TRY(item(0))));
    fx::SymExpr second = NPU_TRY(sym_expr(NPU_TRY(item(1))));
    fx::SymExpr result = NPU_TRY(binop(op, std::move(first), std::move(second)));
    // Sums and products of more than two terms nest to the left.
    for (Py_ssize_t i = 2; i < PyTuple_GET_SIZE(args.get()); ++i) {
      fx::SymExpr next = NPU_TRY(sym_expr(PyTuple_GET_ITEM(args.get(), i)));
      result = NPU_TRY(binop(op, std::move(result), std::move(next)));
    }
    return result;
  }
  if (cls.is(n.One)) return fx::SymExpr::constant(1);
  if (cls.is(n.Integer)) {
    LockedRef value = NPU_TRY(call_method(expression, n.int_method));
    return fx::SymExpr::constant(NPU_TRY(i64(value.get())));
  }
  if (cls.is(n.Symbol)) {
    LockedRef name = NPU_TRY(call_method(expression, n.str_method));
    return fx::SymExpr::var(NPU_TRY(text(name.get())));
  }
  return base::Unexpected(type_error([&] { return "Unsupported Sympy operator, " + repr(expression); }));
}

Result<std::vector<fx::SymExpr>> Reader::sym_exprs(PyObject* value) {
  if (PyUnicode_Check(value)) return base::Unexpected(type_error([] { return "Can't extract `str` to `Vec`"; }));
  if (!PySequence_Check(value)) return base::Unexpected(conversion_failure(value, "Sequence"));
  std::vector<fx::SymExpr> out;
  // A tuple (torch.Size is one) iterated by the tuple's own iterator: read by index.
  if (PyTuple_Check(value) && Py_TYPE(value)->tp_iter == PyTuple_Type.tp_iter) {
    const Py_ssize_t size = PyTuple_GET_SIZE(value);
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = PyTuple_GET_ITEM(value, i);
      // A plain int (nearly every size and stride) is built in place.
      if (PyLong_CheckExact(item)) {
        const long long constant = PyLong_AsLongLong(item);
        if (constant == -1 && PyErr_Occurred()) return base::Unexpected(python_failure());
        out.emplace_back(fx::SymExpr::Const{static_cast<std::int64_t>(constant)});
      } else {
        out.push_back(NPU_TRY(sym_expr(item)));
      }
    }
    return out;
  }
  // The length only sizes the list, up to a cap.
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) NPU_TRY(drop_failure());
  out.reserve(reserved_entries(size));
  LockedRef iterator = NPU_TRY(iterate(value));
  while (true) {
    LockedRef item = NPU_TRY(next(iterator.get()));
    if (!item) break;
    out.push_back(NPU_TRY(sym_expr(item.get())));
  }
  return out;
}

}  // namespace detail

}  // namespace npu::fx_reader
