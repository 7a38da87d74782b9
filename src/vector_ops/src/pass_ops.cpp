/*
 * Appends the text of constants, branch comparisons and declaration lists to a caller's string,
 * and turns unit numbers and element types into checked values. The displays nest: a declaration
 * list writes each comparison, which in turn writes its boundary. The two conversions at the end
 * report unsupported input as an error.
 */
#include "npu/vector_ops/pass_ops.hpp"

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/float_text.hpp"
#include "npu/element/element_type.hpp"

namespace npu::vector_ops {

void npu_display(std::string& out, const PoValue& value) {
  if (const auto* i = value.get_if<PoI32>()) {
    out += std::to_string(i->v);
    out += 'i';
  } else {
    base::append_exponent_float(out, value.get<PoF32>().v.value);
    out += 'f';
  }
}

void npu_display(std::string& out, const BranchCmp& cmp) {
  // The text around the boundary, by variant.
  using Form = std::pair<std::string_view, std::string_view>;
  // The variant's index picks the entry, so the order here must follow the order of the
  // alternatives. Index 3 puts "<= abs(" before the boundary and ")" after it.
  static constexpr std::array<Form, 5> forms{
      Form{"!= ", ""}, Form{"<= ", ""}, Form{">= ", ""}, Form{"<= abs(", ")"}, Form{">= abs(", ")"}};
  cmp.visit([&](const auto& c) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(c)>, BranchCmp::True>) {
      out += "true";
    } else {
      const auto& [before, after] = base::at(forms, cmp.index());
      out += before;
      npu_display(out, c.boundary);
      out += after;
    }
  });
}

namespace {

void append_decls(std::string& out, const BranchDecls& decls, std::string_view separator) {
  bool first = true;
  for (const BranchDecl& decl : decls.decls) {
    if (!first) out += separator;
    first = false;
    out += std::to_string(decl.id.value);
    out += ": ";
    npu_display(out, decl.cmp);
  }
}

}  // namespace

void npu_display(std::string& out, const BranchDecls& decls) { append_decls(out, decls, ", "); }

std::string BranchDecls::display_alternate() const {
  std::string out;
  append_decls(out, *this, "\n");
  return out;
}

void npu_display(std::string& out, VeAlu alu) { out += base::enum_name(alu); }

base::Result<VeAlu> ve_alu_from(AluId id) {
  // The name table gives the number of units. The bound is tested first because the cast below
  // checks nothing itself.
  constexpr auto units = npu_enum_names(std::type_identity<VeAlu>{});
  if (id.value >= units.size()) NPU_BAIL("{} is not alu id", base::dbg(id));
  return static_cast<VeAlu>(id.value);
}

// An unsupported kind is an error, not false, so false means one of the two 32-bit integer kinds.
base::Result<bool> is_float_lane_type(const element::ElementType& type) {
  switch (type.kind()) {
    case element::ElementKind::Float32:
      return true;
    case element::ElementKind::RawInt32:
    case element::ElementKind::Int32:
      return false;
    default:
      NPU_BAIL("not supported");
  }
}

}  // namespace npu::vector_ops
