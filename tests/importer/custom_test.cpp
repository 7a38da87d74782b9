// The custom importers over host values of a stand-in host: a Value argument
// names one of the objects below, which the reader installed here reads as
// the host would.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "helpers.hpp"

#include "npu/base/debug.hpp"
#include "npu/importer/custom.hpp"
#include "npu/importer/testing/fixture.hpp"
#include "npu/importer/value_text.hpp"
#include "npu/kernels/kernels.hpp"

namespace npu::importer {
namespace {

using namespace testing;
using testing::error_of;

// A host object: None, a str or an int.
struct HostObject {
  // The empty alternative stands for None, so a default-constructed object is None.
  std::variant<std::monostate, std::string, long long> value;
};

// Does nothing because these objects are constants or locals of the tests and carry no reference
// count for a handle to manage.
void keep(fx::PyObjectPtr) noexcept {}

// Stores the object's address, not a copy, so the object must outlive the argument and any node
// holding it; a temporary must not be passed. The const_cast only satisfies the handle's type, as
// the reader below takes the pointer back as const.
fx::Argument value_arg(const HostObject& object) {
  return fx::Argument(fx::arg::Value{fx::ObjectHandle(
      reinterpret_cast<fx::PyObjectPtr>(const_cast<HostObject*>(&object)), &keep)});
}

// Spells the types as Python does, since these names end up in the expected error texts.
const char* type_of(const HostObject& o) {
  if (std::holds_alternative<std::string>(o.value)) return "str";
  if (std::holds_alternative<long long>(o.value)) return "int";
  return "NoneType";
}

base::Result<HostScalar> read_host(const fx::ObjectHandle& handle, HostWant want) {
  // Valid only for handles made by value_arg, which performed the opposite cast.
  const auto& o = *reinterpret_cast<const HostObject*>(handle.get());
  const auto* text = std::get_if<std::string>(&o.value);
  const auto* number = std::get_if<long long>(&o.value);
  switch (want) {
    // This want never fails: anything other than a str gives an empty scalar, and the caller
    // decides what that means.
    case HostWant::TextIfStr:
      return text ? HostScalar{*text} : HostScalar{};
    case HostWant::OptionalText:
      // None is an acceptable answer here. Every other object falls through to the strict text
      // case, so an int is still an error.
      if (std::holds_alternative<std::monostate>(o.value)) return HostScalar{};
      [[fallthrough]];
    case HostWant::Text:
      if (text) return HostScalar{*text};
      NPU_BAIL("'{}' object cannot be converted to 'PyString'", type_of(o));
    case HostWant::U64:
      // The type is tested before the pointer is read, because number is null for None and str.
      if (!number) NPU_BAIL("'{}' object cannot be converted to 'PyLong'", type_of(o));
      // A negative number would wrap to a huge unsigned value in the cast below.
      if (*number < 0) NPU_BAIL("out of range integral type conversion attempted");
      return HostScalar{static_cast<std::uint64_t>(*number)};
    case HostWant::I32:
      if (!number) NPU_BAIL("'{}' object cannot be converted to 'PyLong'", type_of(o));
      return HostScalar{static_cast<std::int32_t>(*number)};
  }
  // Each case above returns or bails out, so this line serves only a value outside the
  // enumerators.
  return HostScalar{};
}

// The comma fold pushes the arguments from left to right and moves them, which a braced
// initializer list would not allow. With no arguments it gives an empty vector.
template <class... A>
std::vector<fx::Argument> vec(A... arguments) {
  std::vector<fx::Argument> out;
  (out.push_back(std::move(arguments)), ...);
  return out;
}

// These live at namespace scope, so their addresses hold for the whole run and may appear both in
// arguments and in expected error texts.
const HostObject kNone{std::monostate{}};
const HostObject kScope{std::string("block.0")};
const HostObject kSeven{7LL};
const HostObject kMinusOne{-1LL};

// Every test gets a fresh import context with the same four tensors, plus two helpers that run one
// importer each and return its single operator's option.
struct CustomImport : ::testing::Test {
  // The reader is global state, so it is installed for one test at a time and cleared in the
  // destructor; otherwise it would stay active for whatever runs next.
  CustomImport() { set_value_text_reader(&read_host); }
  ~CustomImport() override { set_value_text_reader(nullptr); }
  ImportFixture f;
  // Declaration order fixes the indices used in every expected text: x is 0, i is 1, j is 2 and
  // the output n is 3. Reordering these members, or moving them above f, would break the tests.
  TensorIndex x = f.output("x"), i = f.output("i"), j = f.output("j"), out = f.output("n");

  base::Result<ir::OperatorOption> compression(NodeBuilder b) {
    fx::Node node = b.build();
    // On failure this returns the error to the caller, so the checks below apply to successful
    // imports only.
    auto ops = NPU_TRY(import_model_compression(node, "n", f.context));
    // ASSERT_EQ cannot be used here, because it returns void and this function returns a result.
    EXPECT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].name, "n");
    return ops[0].option;
  }
  base::Result<ir::OperatorOption> rewriter(NodeBuilder b) {
    fx::Node node = b.build();
    // Same steps as for compression, but through the other importer; the two accept separate sets
    // of names.
    auto ops = NPU_TRY(import_model_rewriter(node, "n", f.context));
    EXPECT_EQ(ops.size(), 1u);
    return ops[0].option;
  }
  // The type is the second positional argument and the scope the third, which is how the error
  // messages refer to them.
  static NodeBuilder cast_in(fx::Argument type, fx::Argument scope) {
    return std::move(NodeBuilder("n", "norvane::type_emulation_in").arg(node_ref("x")).arg(std::move(type)).arg(std::move(scope)));
  }
  // rest holds the third and later positional arguments: dummy index, index group size and,
  // optionally, the valid count tile size. Its length decides whether an argument is missing or
  // defaulted.
  static NodeBuilder select(fx::Argument indices, std::vector<fx::Argument> rest) {
    NodeBuilder b("n", "norvane::sparse_select");
    b.arg(node_ref("x")).arg(std::move(indices));
    for (auto& a : rest) b.arg(std::move(a));
    return b;
  }
};

// Puts success and failure into one string form, so a single table can hold both kinds of case.
std::string text_of(const base::Result<ir::OperatorOption>& r) {
  return r ? base::debug_string(*r) : "error: " + r.error().message();
}

TEST_F(CustomImport, CompressionOperators) {
  // The spellings probe exact matching: "bf16" and "bfloat16" name the same type, but "BF16" is
  // unknown. Likewise "fp8-E4M3" is accepted and "fp8-e4m3" is not.
  const HostObject bf16{std::string("bf16")}, bfloat16{std::string("bfloat16")}, upper{std::string("BF16")},
      lower_fp8{std::string("fp8-e4m3")}, fp8{std::string("fp8-E4M3")};
  // Shared by two cases that differ in how they say None for the scope: one as an fx None
  // argument, the other as a host object that reads as None.
  const std::string cast_bf16 = "ModelCompression { inputs: [TensorIndex(0)], output: TensorIndex(3), inner: "
                                "TypeEmulationCastIn { cast_type: Bfloat16, scope: None } }";
  // Each case makes its builder only when called. The lambdas capture the local host objects by
  // reference, which works because the loop runs before those objects go away. Errors about a host
  // value include its address, so that text is formatted at run time.
  const std::pair<std::function<NodeBuilder()>, std::string> cases[] = {
      {[&] { return cast_in(value_arg(bf16), none_arg()); }, cast_bf16},
      {[&] { return cast_in(value_arg(bfloat16), value_arg(kNone)); }, cast_bf16},
      {[&] { return cast_in(value_arg(fp8), value_arg(kScope)); },
       "ModelCompression { inputs: [TensorIndex(0)], output: TensorIndex(3), inner: TypeEmulationCastIn { cast_type: "
       "Float8e4m3, scope: Some(\"block.0\") } }"},
      {[&] { return cast_in(value_arg(upper), none_arg()); }, "error: can't find element type for BF16"},
      {[&] { return cast_in(value_arg(lower_fp8), none_arg()); }, "error: can't find element type for fp8-e4m3"},
      {[&] { return cast_in(node_ref("x"), none_arg()); },
       "error: node's second argument type is not string: Argument Node(\"x\") is not Py value"},
      {[&] { return cast_in(value_arg(kSeven), none_arg()); },
       "error: node's second argument type is not string: can't extract value from Value(Py(" +
           fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(&kSeven)) +
           ")) : 'int' object cannot be converted to 'PyString'"},
      {[&] { return cast_in(value_arg(bf16), value_arg(kSeven)); },
       "error: node's third argument type is not Optional[str]: can't extract value from Value(Py(" +
           fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(&kSeven)) +
           ")) : 'int' object cannot be converted to 'PyString'"},
      {[&] { return std::move(NodeBuilder("n", "norvane::type_emulation_in").arg(node_ref("x")).arg(value_arg(bf16))); },
       "error: node n needs 3 positional arguments, but got 2"},
      {[&] {
         // The scope is again the third argument. The None in second place leaves no trace in the
         // imported operator.
         return std::move(
             NodeBuilder("n", "norvane::type_emulation_out").arg(node_ref("x")).arg(none_arg()).arg(value_arg(kScope)));
       },
       "ModelCompression { inputs: [TensorIndex(0)], output: TensorIndex(3), inner: TypeEmulationCastOut { scope: "
       "Some(\"block.0\") } }"},
      {[&] { return std::move(NodeBuilder("n", "norvane::away_from_zero_fp2fxp").arg(node_ref("x"))); },
       "ModelCompression { inputs: [TensorIndex(0)], output: TensorIndex(3), inner: FpToFxp }"},
      {[&] { return std::move(NodeBuilder("n", "norvane::fp32_to_fp8_cast").arg(node_ref("x"))); },
       "ModelCompression { inputs: [TensorIndex(0)], output: TensorIndex(3), inner: Fp32ToFp8e4 }"},
      {[&] { return std::move(NodeBuilder("n", "norvane::fp32_to_fp8_cast").arg(none_arg())); },
       "error: failed to get tensor index"},
  };
  for (const auto& [make, expected] : cases) EXPECT_EQ(text_of(compression(make())), expected);
}

// Integers can arrive as fx integers or as host objects, and both ways must give the same
// operator. Range errors differ in text: a host object's error says which argument failed and
// shows the value, while an fx integer's error is the bare message.
TEST_F(CustomImport, RewriterOperators) {
  // A list with one name, which resolves to tensor index 1.
  auto one_index = [&] { return fx::Argument(fx::arg::NodeList{{"i"}}); };
  // Stops right before the tile size, the one field in which the first two cases differ: 1 when
  // the argument is left out, 16 when it is given.
  const std::string selected = "ModelRewriter { inputs: [TensorIndex(0)], output: TensorIndex(3), inner: SparseSelect { "
                               "indices: [TensorIndex(1)], axis: 0, dummy_index: -1, index_group_size: 4, "
                               "valid_count_tile_size: ";
  // No argument supplies these numbers; they are the same in every successful sparse_select case.
  const std::string ratio = ", sparse_ratio: SparseRatio { mean: 0.5, sigma: 0.15, sorted: true } } }";
  // The limits follow the field types: a group size of -4 fails because it is unsigned, and a
  // dummy index of 2 to the power 40 fails because it must fit 32 bits. Two index tensors are
  // refused although the operator stores a list.
  const std::pair<std::function<NodeBuilder()>, std::string> cases[] = {
      {[&] { return select(one_index(), vec(int_arg(-1), int_arg(4))); }, selected + "1" + ratio},
      {[&] { return select(one_index(), vec(int_arg(-1), int_arg(4), int_arg(16))); }, selected + "16" + ratio},
      {[&] { return select(one_index(), vec(value_arg(kMinusOne), value_arg(kSeven), value_arg(kSeven))); },
       "ModelRewriter { inputs: [TensorIndex(0)], output: TensorIndex(3), inner: SparseSelect { indices: "
       "[TensorIndex(1)], axis: 0, dummy_index: -1, index_group_size: 7, valid_count_tile_size: 7" + ratio},
      {[&] { return select(none_arg(), vec(int_arg(-1), int_arg(4))); }, "error: indices should not be None"},
      {[&] { return select(fx::Argument(fx::arg::NodeList{{"i", "j"}}), vec(int_arg(-1), int_arg(4))); },
       "error: only one index should be provided, but got [TensorIndex(1), TensorIndex(2)]"},
      {[&] { return select(one_index(), vec(int_arg(-1), int_arg(-4))); },
       "error: out of range integral type conversion attempted"},
      {[&] { return select(one_index(), vec(int_arg(std::int64_t{1} << 40), int_arg(4))); },
       "error: out of range integral type conversion attempted"},
      {[&] { return select(one_index(), vec(int_arg(-1), value_arg(kMinusOne))); },
       "error: node's fourth argument type is not integer: can't extract value from Value(Py(" +
           fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(&kMinusOne)) +
           ")) : out of range integral type conversion attempted"},
      {[&] { return select(one_index(), vec(value_arg(kScope), int_arg(4))); },
       "error: node's third argument type is not integer: can't extract value from Value(Py(" +
           fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(&kScope)) +
           ")) : 'str' object cannot be converted to 'PyLong'"},
      {[&] { return select(one_index(), vec(int_arg(-1), int_arg(4), node_ref("x"))); },
       "error: node's fifth argument type is not integer: Argument Node(\"x\") is not Py value"},
      {[&] { return select(one_index(), vec(int_arg(-1))); }, "error: node n needs 4 positional arguments, but got 3"},
      {[&] {
         // The keyword sparse_grad is not read, so the result says false even though true was
         // passed.
         return std::move(NodeBuilder("n", "norvane::gather_i32").arg(node_ref("x")).arg(int_arg(1)).arg(node_ref("i"))
                              .kwarg("sparse_grad", bool_arg(true)));
       },
       "ModelRewriter { inputs: [TensorIndex(0), TensorIndex(1)], output: TensorIndex(3), inner: GatherI32 { dim: 1, "
       "sparse_grad: false } }"},
      {[&] {
         // As the fourth positional argument the same value does take effect. In both cases the
         // index tensor becomes the second input, after x.
         return std::move(NodeBuilder("n", "norvane::gather_i32").arg(node_ref("x")).arg(int_arg(1)).arg(node_ref("i"))
                              .arg(bool_arg(true)));
       },
       "ModelRewriter { inputs: [TensorIndex(0), TensorIndex(1)], output: TensorIndex(3), inner: GatherI32 { dim: 1, "
       "sparse_grad: true } }"},
      {[&] {
         // Giving index by keyword while leaving out dim is not enough for an import.
         return std::move(NodeBuilder("n", "norvane::gather_i32").arg(node_ref("x")).kwarg("index", node_ref("i")));
       },
       "error: failed to find argument"},
  };
  for (const auto& [make, expected] : cases) EXPECT_EQ(text_of(rewriter(make())), expected);

  // sparse_select_v1_5 is imported as sparse_select is.
  NodeBuilder v15("n", "norvane::sparse_select_v1_5");
  // Same arguments as the first case of the table, so the expected text is identical, default tile
  // size included.
  v15.arg(node_ref("x")).arg(one_index()).arg(int_arg(-1)).arg(int_arg(4));
  EXPECT_EQ(text_of(rewriter(std::move(v15))), selected + "1" + ratio);
}

// The two name sets must not overlap, and each importer must turn away names that are not its own.
TEST_F(CustomImport, NamesOutsideTheSetsAreNotImportable) {
  std::size_t compression_names = 0, rewriter_names = 0;
  for (const char* name : {"norvane::type_emulation_in", "norvane::type_emulation_out",
                           "norvane::away_from_zero_fp2fxp", "norvane::fp32_to_fp8_cast"})
    compression_names += model_compression_ops(name) && !model_rewriter_ops(name);
  for (const char* name : {"norvane::sparse_select", "norvane::gather_i32", "norvane::sparse_select_v1_5"})
    rewriter_names += model_rewriter_ops(name) && !model_compression_ops(name);
  EXPECT_EQ(compression_names, 4u);
  EXPECT_EQ(rewriter_names, 3u);
  // The last name is importable, but only by the rewriter, so compression must refuse it just like
  // the unknown ones.
  for (const char* name : {"norvane::other", "aten::add.Tensor", "norvane::sparse_select"}) {
    fx::Node node = NodeBuilder("n", name).arg(node_ref("x")).build();
    // Only the start is compared, because the rest of the message prints the whole node.
    EXPECT_TRUE(error_of(import_model_compression(node, "n", f.context)).starts_with("Not importable, Node { "));
  }
  // The node has no arguments at all, yet the error concerns its name: an operator is refused
  // before its arguments are looked at.
  fx::Node cast = NodeBuilder("n", "norvane::fp32_to_fp8_cast").build();
  EXPECT_TRUE(error_of(import_model_rewriter(cast, "n", f.context)).starts_with("Not importable, "));
  // The outputs are read first.
  fx::Node unregistered = NodeBuilder("m", "norvane::fp32_to_fp8_cast").arg(node_ref("x")).build();
  EXPECT_TRUE(error_of(import_model_compression(unregistered, "m", f.context)).starts_with("failed to get tensor ("));
}

}  // namespace
}  // namespace npu::importer
