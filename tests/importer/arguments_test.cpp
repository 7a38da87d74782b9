/*
 * Pins how the arguments of graph nodes are found and converted during import, down to the exact
 * error texts. An argument is located by position first, then by keyword, and the tests keep three
 * outcomes apart: absent, present but None, and present with the wrong kind. Tensor arguments are
 * further resolved in an ImportContext, which maps a node name and output index to a tensor. The
 * last test installs a global meta reader and has to remove it again.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

#include "npu/base/debug.hpp"
#include "npu/importer/arguments.hpp"
#include "npu/importer/value_text.hpp"
#include "npu/importer/testing/fixture.hpp"

namespace npu::importer {
namespace {

using namespace testing;

using testing::error_of;

// The next index follows the largest one present, not the count or the first gap: with 0, 1 and 5
// taken the answer is 6, not 3 or 2. An empty map starts at 0.
TEST(ImportContext, PushGivesOneAboveTheLargestIndex) {
  ImportContext c;
  EXPECT_EQ(c.tensors.insert_new(tensor::TensorLike()), TensorIndex{0});
  ImportContext d;
  for (std::uint64_t i : {0, 1, 5}) d.tensors.insert(TensorIndex{i}, tensor::TensorLike());
  EXPECT_EQ(d.tensors.insert_new(tensor::TensorLike()), TensorIndex{6});
}

TEST(ImportContext, RegistryLooksUpByNameAndIndex) {
  ImportFixture f;
  TensorIndex x0 = f.output("x", 0);
  TensorIndex x1 = f.output("x", 1);
  EXPECT_EQ(*f.context.find_output("x", 0), x0);
  EXPECT_EQ(*f.context.find_output("x", 1), x1);
  EXPECT_EQ(f.context.find_output("x", 2), nullptr);
  EXPECT_EQ(f.context.find_output("y", 0), nullptr);
  EXPECT_EQ(error_of(tensor_of_output(f.context, "x", 2)), "failed to get tensor (PyTorch { node: \"x\", index: 2 })");
  auto both = output_tensors(f.context, "x", 2);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, (std::vector<TensorIndex>{x0, x1}));
}

TEST(Arguments, LocatePositionFirstThenKeyword) {
  fx::Node n = NodeBuilder("n", "aten::add.Tensor")
                   .arg(node_ref("x"))
                   .arg(int_arg(7))
                   .kwarg("other", int_arg(8))
                   .kwarg("alpha", int_arg(9))
                   .build();
  EXPECT_EQ(*get_argument<std::int64_t>(n, 1, "other", std::nullopt), 7);  // kwargs not consulted
  // The node has two positional arguments, so position 2 lies past the end and the keyword is
  // tried: alpha is found, beta is not, and then the default decides between a value and an error.
  EXPECT_EQ(*get_argument<std::int64_t>(n, 2, "alpha", std::nullopt), 9);
  EXPECT_EQ(error_of(get_argument<std::int64_t>(n, 2, "beta", std::nullopt)), "failed to find argument");
  EXPECT_EQ(*get_argument<std::int64_t>(n, 2, "beta", std::int64_t{4}), 4);
  // Keyword-only never reaches a positional argument.
  fx::Node many = NodeBuilder("m", "t").arg(int_arg(1)).arg(int_arg(2)).arg(int_arg(3)).build();
  EXPECT_EQ(locate_argument(many, kKeywordOnly, "x"), nullptr);
  // Absence is a successful lookup that holds no value; turning it into an error or a default is
  // left to the get_ functions.
  auto absent = lookup_argument<std::int64_t>(many, kKeywordOnly, "x", false);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST(Arguments, NoneNullableAndNot) {
  fx::Node n = NodeBuilder("n", "t").arg(none_arg()).build();
  // The default covers an absent argument. A None that was passed counts as present, so the
  // default 1 is not used and a non-optional type fails.
  EXPECT_EQ(error_of(get_argument<std::int64_t>(n, 0, "a", std::int64_t{1})),
            "incompatible argument type for i64, input is None");
  auto opt = get_optional_argument<std::int64_t>(n, 0, "a", std::nullopt);
  ASSERT_TRUE(opt.has_value());
  EXPECT_FALSE(opt->has_value());
  auto looked = lookup_argument<std::int64_t>(n, 0, "a", true);
  ASSERT_TRUE(looked.has_value() && looked->has_value());
  EXPECT_TRUE((*looked)->nullable);
  EXPECT_FALSE((*looked)->value.has_value());
  // Absent with a default: the default in both forms; a default of no value.
  EXPECT_EQ(**get_optional_argument<std::int64_t>(n, 1, "b", std::optional<std::int64_t>(3)), 3);
  // The default is itself an optional: an empty inner one means absence yields no value, while
  // std::nullopt means there is no default and absence fails.
  EXPECT_FALSE(get_optional_argument<std::int64_t>(n, 1, "b", std::optional<std::int64_t>())->has_value());
  EXPECT_EQ(error_of(get_optional_argument<std::int64_t>(n, 1, "b", std::nullopt)), "failed to find argument");
  EXPECT_EQ(error_of(find_argument(n, 1, "b")), "failed to find argument");
  // A null pointer in a successful result means None was passed; an absent argument is an error,
  // as above.
  EXPECT_EQ(*find_argument(n, 0, "a"), nullptr);
}

TEST(Arguments, Conversions) {
  const fx::Argument i = int_arg(2), f = float_arg(0.5), b = bool_arg(true), e(fx::arg::EmptyList{}),
                     v = ints_arg({1, 2});
  // An integer is not widened to a double, nor taken as a bool further down; AtenScalar accepts
  // all three kinds and keeps which one it was.
  EXPECT_EQ(error_of(from_argument<double>(i)), "incompatible argument type for f64, input is Int(2)");
  EXPECT_EQ(*from_argument<double>(f), 0.5);
  EXPECT_EQ(*from_argument<aten::AtenScalar>(i), aten::AtenScalar::integer(2));
  EXPECT_EQ(*from_argument<aten::AtenScalar>(f), aten::AtenScalar::floating(0.5));
  EXPECT_EQ(*from_argument<aten::AtenScalar>(b), aten::AtenScalar::boolean(true));
  // An empty list carries no element type, so it converts to a vector of whichever of these types
  // is asked for.
  EXPECT_TRUE(from_argument<std::vector<std::int64_t>>(e)->empty());
  EXPECT_TRUE(from_argument<std::vector<double>>(e)->empty());
  EXPECT_TRUE(from_argument<std::vector<symbolic::SymExpr>>(e)->empty());
  EXPECT_EQ(*from_argument<std::vector<symbolic::SymExpr>>(v),
            (std::vector{symbolic::SymExpr::constant(1), symbolic::SymExpr::constant(2)}));
  EXPECT_EQ(error_of(from_argument<std::vector<double>>(v)),
            "incompatible argument type for Vec<f64>, input is VecInt([1, 2])");
  EXPECT_EQ(*from_argument<symbolic::SymExpr>(i), symbolic::SymExpr::constant(2));
  EXPECT_EQ(*from_argument<std::string>(node_ref("s")), "s");
  EXPECT_EQ(error_of(from_argument<bool>(i)), "incompatible argument type for bool, input is Int(2)");
  EXPECT_EQ(*from_argument<aten::TorchDtype>(fx::Argument(fx::arg::Dtype{fx::Dtype::Int32})), aten::TorchDtype::Int);
  EXPECT_EQ(error_of(from_argument<aten::TorchDtype>(i)), "incompatible argument type for Kind, input is Int(2)");
}

TEST(Arguments, TensorArguments) {
  ImportFixture f;
  TensorIndex x = f.output("x");
  fx::Node n = NodeBuilder("n", "t")
                   .arg(node_ref("x"))
                   .arg(int_arg(-2))
                   .arg(float_arg(1.5))
                   .arg(none_arg())
                   .arg(fx::Argument(fx::arg::NodeTuple{{"a"}}))
                   .arg(node_ref("missing"))
                   .build();
  EXPECT_EQ(*get_tensor_argument(n, 0, "self", f.context), x);
  // A literal adds one 0-d constant per read.
  TensorIndex c1 = *get_tensor_argument(n, 1, "other", f.context);
  TensorIndex c2 = *get_tensor_argument(n, 1, "other", f.context);
  EXPECT_NE(c1, c2);
  const auto& t = f.context.tensors.get(c1);
  EXPECT_TRUE(t.shape.is<shape::kinds::WrappedScalarShape>());
  // The element type follows the kind of literal: the integer -2 becomes RawInt64 and the float
  // 1.5 becomes Float64, and the buffer is read back with the matching C++ type.
  EXPECT_EQ(t.element_type, element::ElementType::plain(element::ElementKind::RawInt64));
  EXPECT_EQ(t.buffer.data<std::int64_t>()[0], -2);
  TensorIndex c3 = *get_tensor_argument(n, 2, "x", f.context);
  EXPECT_EQ(f.context.tensors.get(c3).element_type, element::ElementType::plain(element::ElementKind::Float64));
  EXPECT_EQ(f.context.tensors.get(c3).buffer.data<double>()[0], 1.5);
  EXPECT_EQ(f.context.tensors.size(), 4u);

  EXPECT_EQ(error_of(get_tensor_argument(n, 3, "x", f.context)), "failed to get tensor index");
  EXPECT_FALSE(get_optional_tensor_argument(n, 3, "x", f.context)->has_value());
  EXPECT_EQ(error_of(get_tensor_argument(n, 4, "x", f.context)),
            "Failed to transform torch_gm_rs::Argument NodeTuple([\"a\"]) to TensorIndex!");
  EXPECT_EQ(error_of(get_tensor_argument(n, 5, "x", f.context)),
            "failed to get tensor (PyTorch { node: \"missing\", index: 0 })");
  EXPECT_EQ(error_of(get_tensor_argument(n, 6, "x", f.context)), "failed to find argument");
}

TEST(Arguments, TensorLists) {
  ImportFixture f;
  TensorIndex a = f.output("a"), b = f.output("b");
  const fx::Argument list(fx::arg::NodeList{{"a", "b"}});
  const fx::Argument tuple(fx::arg::NodeTuple{{"a"}});
  const fx::Argument optional(fx::arg::OptionalNodeList{{std::string("b"), std::nullopt}});
  const fx::Argument empty(fx::arg::EmptyList{});
  EXPECT_EQ(**tensor_list_of_argument(&list, f.context), (std::vector{a, b}));
  // A pointer is taken so that null can stand for None, matching what find_argument returns.
  EXPECT_FALSE(tensor_list_of_argument(nullptr, f.context)->has_value());
  EXPECT_EQ(error_of(tensor_list_of_argument(&tuple, f.context)),
            "Failed to transform torch_gm_rs::Argument NodeTuple([\"a\"]) to Vec<TensorIndex>!");
  // Unlike the number vectors above, a tensor list does not accept EmptyList.
  EXPECT_EQ(error_of(tensor_list_of_argument(&empty, f.context)),
            "Failed to transform torch_gm_rs::Argument EmptyList to Vec<TensorIndex>!");
  EXPECT_EQ(**optional_tensor_list_of_argument(&optional, f.context),
            (std::vector<std::optional<TensorIndex>>{b, std::nullopt}));
  // A plain node list is taken as an optional one with all entries set; the tuple is refused in
  // both forms.
  EXPECT_EQ(**optional_tensor_list_of_argument(&list, f.context), (std::vector<std::optional<TensorIndex>>{a, b}));
  EXPECT_EQ(error_of(optional_tensor_list_of_argument(&tuple, f.context)),
            "Failed to transform torch_gm_rs::Argument NodeTuple([\"a\"]) to Vec<Option<TensorIndex>>!");
}

TEST(Arguments, DtypeOfTensorMeta) {
  EXPECT_EQ(error_of(dtype_of_tensor_meta(NodeBuilder("n", "t").build())), "empty tensor_meta");
  EXPECT_EQ(error_of(dtype_of_tensor_meta(NodeBuilder("n", "t").metas(2).build())),
            "expected length of tensor_meta is 1, but got 2");
  fx::Node one = NodeBuilder("n", "t").metas(1).build();
  one.tensor_meta->front().dtype = fx::Dtype::Bfloat16;
  EXPECT_EQ(*dtype_of_tensor_meta(one), (aten::TensorOptions{aten::TorchDtype::BFloat16, aten::TorchDevice()}));
}

// Stands for the host: a handle it names without reading, and a meta reader
// that counts its calls and answers one entry, or none.
fx::ObjectHandle fake_handle() {
  // One static object gives each handle the same address. The address shows up in the debug text,
  // so differing ones would make equal nodes print differently. The release function does nothing
  // because the object is not owned.
  static int object = 0;
  return fx::ObjectHandle(reinterpret_cast<fx::PyObjectPtr>(&object), [](fx::PyObjectPtr) noexcept {});
}
int meta_reads = 0;
bool meta_answers = true;
fx::TextMap<fx::ObjectHandle> one_entry() {
  fx::TextMap<fx::ObjectHandle> meta;
  meta.insert_or_assign("val", fake_handle());
  return meta;
}
std::optional<fx::TextMap<fx::ObjectHandle>> fake_meta(const fx::Node&) {
  ++meta_reads;
  if (!meta_answers) return std::nullopt;
  return one_entry();
}

TEST(DescribeNode, ANodeReadWithoutMetaEntriesIsNamedWithThem) {
  auto node = [](bool origin, bool meta) {
    fx::Node n = NodeBuilder("add", "aten::add.Tensor").arg(node_ref("x")).metas(1).build();
    if (origin) n.origin = fake_handle();
    if (meta) n.meta = one_entry();
    return n;
  };
  // The text a node with its entries prints. The check after it makes sure the entries really
  // appear, since otherwise the comparisons below could not tell the two forms apart.
  const std::string full = base::debug_string(node(true, true));
  ASSERT_NE(full.find("meta: {\"val\": Py(0x"), std::string::npos) << full;
  struct Case {
    const char* what;
    bool hook, answers, origin, meta;
    bool named_fully;
    int reads;
  };
  // The reader is called when it is installed, the node has an origin and it carries no entries of
  // its own. Otherwise, or when the reader answers nothing, the node's plain debug text is
  // expected; in the second row that text already equals full.
  const Case cases[] = {
      {"read without entries", true, true, true, false, true, 1},
      {"read with its entries", true, true, true, true, true, 0},
      {"no origin", true, true, false, false, false, 0},
      {"the host cannot read them", true, false, true, false, false, 1},
      {"no host", false, true, true, false, false, 0},
  };
  for (const Case& c : cases) {
    // Reader, answer flag and counter are shared globals, so each row sets all three before
    // describing its node.
    set_node_meta_reader(c.hook ? &fake_meta : nullptr);
    meta_answers = c.answers;
    meta_reads = 0;
    const fx::Node n = node(c.origin, c.meta);
    EXPECT_EQ(describe_node(n), c.named_fully ? full : base::debug_string(n)) << c.what;
    EXPECT_EQ(meta_reads, c.reads) << c.what;
  }
  // Leaves no fake reader behind for tests that run later in the same process.
  set_node_meta_reader(nullptr);
}

}  // namespace
}  // namespace npu::importer
