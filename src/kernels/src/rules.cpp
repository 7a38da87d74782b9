// The rules of the kernel records over both forms: the read rules, the input
// grouping, the type check, the input and output match and the write check.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/queries.hpp"
#include "npu/vector_ops/type_checker.hpp"

namespace npu::kernels {

using axis::AxisTag;
using element::ElementKind;
using element::ElementType;
using symbolic::SymExpr;

namespace {

// Sizes are plain integers in the static form and expressions in the symbolic form; this overload
// pair lets the shape templates below serve both. A symbolic size counts as one only when
// is_const_value(1) holds for it.
bool is_one(std::uint64_t size) { return size == 1; }
bool is_one(const SymExpr& size) { return size.is_const_value(1); }

// Gives both size types one three-way comparison, so the sort below needs no knowledge of the
// form.
std::strong_ordering size_cmp(std::uint64_t a, std::uint64_t b) { return a <=> b; }
std::strong_ordering size_cmp(const SymExpr& a, const SymExpr& b) { return SymExpr::cmp(a, b); }

// The axes of a size other than 1, by tag and then size.
template <class Shape>
auto non_unit_sorted_axes(const Shape& shape) {
  // The axis type is taken from the shape itself, because the static and symbolic shapes hold
  // different axis types.
  std::vector<typename decltype(shape.inner)::value_type> axes;
  for (const auto& a : shape.inner) {
    if (!is_one(a.size)) axes.push_back(a);
  }
  // Sorting makes two shapes comparable regardless of axis order. With tags ordered A before B,
  // the shapes [B=4, X=1, A=2] and [A=2, B=4] both become [A=2, B=4].
  std::stable_sort(axes.begin(), axes.end(), [](const auto& l, const auto& r) {
    if (const auto c = AxisTag::cmp(l.tag, r.tag); c != 0) return c < 0;
    return size_cmp(l.size, r.size) < 0;
  });
  return axes;
}

// The tags of the axes of a size other than 1, in axis order.
template <class Shape>
std::vector<AxisTag> non_trivial_tags(const Shape& shape) {
  // Unlike non_unit_sorted_axes this keeps the axis order and drops the sizes, so comparing two
  // results also detects a transposition.
  std::vector<AxisTag> tags;
  for (const auto& a : shape.inner) {
    if (!is_one(a.size)) tags.push_back(a.tag);
  }
  return tags;
}

// The element count of a static descriptor; a product beyond 64 bits fails
// naming it.
base::Result<std::uint64_t> static_volume(const TensorDescriptor& d) {
  // Starting from 1 gives a shape without axes the volume 1; an axis of size 0 makes the whole
  // product 0.
  std::uint64_t product = 1;
  for (const auto& a : d.shape.inner) {
    const auto next = base::checked_mul(product, a.size);
    if (!next) NPU_BAIL("the volume of the descriptor ({}) overflows", d.text());
    product = *next;
  }
  return product;
}

// The element count as a simplified expression; a static product beyond the
// signed range fails with the conversion's report.
base::Result<SymExpr> descriptor_volume(const TensorDescriptor& d) {
  // Turning the static count into an expression lets verify_io compare both forms with the
  // symbolic volume of a tensor.
  return SymExpr::from_usize(NPU_TRY(static_volume(d)));
}
base::Result<SymExpr> descriptor_volume(const SymTensorDescriptor& d) { return d.shape.symbolic_axes_volume(); }

// The type_identity argument picks the target form, as the shape being converted is the same type
// for both overloads. The conversion may fail, and type_check passes that failure on.
base::Result<shape::TaggedShape> to_form_shape(const shape::Shape& s, std::type_identity<StaticForm>) {
  return shape::tagged_shape::try_from_shape(s);
}
base::Result<shape::DynamicTaggedShape> to_form_shape(const shape::Shape& s, std::type_identity<SymbolicForm>) {
  return shape::dynamic_tagged_shape::try_from_shape(s);
}

// A static read takes only plain label strides; the symbolic overload additionally admits symbolic
// strides.
bool accepts_stride_tag(const AxisTag& tag, std::type_identity<StaticForm>) { return tag.is_label_stride(); }
bool accepts_stride_tag(const AxisTag& tag, std::type_identity<SymbolicForm>) {
  return tag.is_label_stride() || tag.is_label_symbolic_stride();
}

// The label text of a tag; a tag without one fails naming it.
base::Result<std::string> label_of(const AxisTag& tag) {
  // The check comes before text() so that a tag without a label ends in an error and not in a
  // label set.
  if (!tag.carries_label()) NPU_BAIL("the axis tag {} has no label", base::display_string(tag));
  return std::string(tag.text());
}

bool contains(const std::vector<AxisTag>& tags, const AxisTag& tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool is_int32_kind(ElementKind k) { return k == ElementKind::RawInt32 || k == ElementKind::Int32; }

// Keeps the order of the descriptors, because the vector program is given its input types as a
// list in that same order.
template <class F>
std::vector<vector_ops::ValueType> value_types(const std::vector<TensorDescriptorT<F>>& descriptors) {
  std::vector<vector_ops::ValueType> types;
  types.reserve(descriptors.size());
  for (const auto& d : descriptors) types.push_back({shape::Shape(d.shape), d.element_type});
  return types;
}

}  // namespace

// -- Reads --------------------------------------------------------------------------

template <class F>
base::Result<void> ReadT<F>::check(const ReadT* subtraction_tensor) const {
  // Checks one read in the order paddings, slides, strides, tiles, with tags standing for the axes
  // present at each stage. The argument is the read that supplies the subtraction tensor, or null
  // when the group has none.
  constexpr std::type_identity<F> form;
  std::vector<AxisTag> tags;
  for (const auto& a : input.shape.inner) {
    if (contains(tags, a.tag)) NPU_BAIL("all axis tags should be unique");
    tags.push_back(a.tag);
  }
  // Runs on the input's own tags, before slides add frame and window tags to the list.
  for (const auto& t : tags) {
    if (!accepts_stride_tag(t, form)) NPU_BAIL("axis_tag should be label_stride");
  }
  for (const auto& p : paddings) {
    if (!contains(tags, p.axis)) NPU_BAIL("axis should be contained in the given shape");
  }
  // A slide replaces its axis by two others: with tags {A, B}, a slide on A leaves {B, frame of A,
  // window of A}. Later slides and the strides are checked against this updated list.
  for (const auto& s : slides) {
    const auto at = std::find(tags.begin(), tags.end(), s.axis);
    if (at == tags.end()) NPU_BAIL("axis({}) should be contained in the given shape", base::display_string(s.axis));
    // The erase makes the iterator unusable, so the frame and window tags are derived from the
    // slide's own axis.
    tags.erase(at);
    auto frame = s.axis.frame_tag();
    if (!frame) NPU_BAIL("failed to get frame axis of {}", base::display_string(s.axis));
    tags.push_back(std::move(*frame));
    auto window = s.axis.window_tag();
    if (!window) NPU_BAIL("failed to get window axis of {}", base::display_string(s.axis));
    tags.push_back(std::move(*window));
  }
  for (const auto& s : strides) {
    if (!contains(tags, s.axis)) NPU_BAIL("axis should be contained in the given shape");
  }
  // A tile has to bring in a new axis, so here finding the tag in the list is the error, the
  // reverse of the padding and stride checks.
  for (const auto& t : tiles) {
    if (contains(tags, t.axis) || !accepts_stride_tag(t.axis, form)) NPU_BAIL("all axis tags should be unique");
  }
  if (!input.element_type.lowered_type()) NPU_BAIL("type passed to tensor kernel should be lowerable to f32 or i32");

  // Holds the constant subtraction values: one for Single, two for Double. It stays empty for the
  // other kinds, which skips the range check below.
  std::vector<std::int32_t> values;
  if (const auto* single = subtraction.template get_if<Subtraction::Single>()) values = {single->value};
  if (const auto* twice = subtraction.template get_if<Subtraction::Double>()) {
    if (!paddings.empty() || !slides.empty()) {
      NPU_BAIL("subtraction with double values is not supported with padding, sliding, and tiling");
    }
    values = {twice->values.first, twice->values.second};
  }
  if (!values.empty()) {
    // Every value must lie within the inclusive bounds. For RawInt4 the pair (-8, 7) passes, while
    // (3, 8) fails because 8 is above 7.
    const auto fits = [&](std::int32_t lo, std::int32_t hi) {
      return std::all_of(values.begin(), values.end(), [&](std::int32_t v) { return lo <= v && v <= hi; });
    };
    switch (input.element_type.kind()) {
      case ElementKind::RawInt4:
        if (!fits(-8, 7)) NPU_BAIL("subtraction value should be i4");
        break;
      case ElementKind::RawInt8:
        if (!fits(-128, 127)) NPU_BAIL("subtraction value should be i8");
        break;
      default:
        NPU_BAIL("subtraction is only supported with RawInt4 and RawInt8");
    }
  }

  // The pointer and the subtraction kind must agree: a null pointer requires a kind other than
  // Tensor, and a non-null one requires Tensor.
  const bool has_tensor = subtraction.template is<Subtraction::Tensor>();
  if (subtraction_tensor == nullptr) {
    NPU_ENSURE(!has_tensor, "!self.has_subtraction_tensor()");
    return {};
  }
  const auto& s = *subtraction_tensor;
  NPU_ENSURE(has_tensor, "self.has_subtraction_tensor()");
  const ElementKind sk = s.input.element_type.kind();
  NPU_ENSURE(sk == ElementKind::RawInt4 || sk == ElementKind::RawInt8,
             "matches!(subtraction_tensor.input.element_type, ElementType::RawInt4 |\nElementType::RawInt8)");
  // Together with the kind check above, this limits the main read to the same two raw integer
  // types whenever a subtraction tensor is used.
  NPU_ENSURE_EQ(input.element_type, s.input.element_type, "self.input().element_type",
                "subtraction_tensor.input().element_type");
  // The subtraction read must not pad, slide, stride or subtract on its own, so subtraction is
  // never nested.
  NPU_ENSURE(s.paddings.empty(), "subtraction_tensor.paddings.is_empty()");
  NPU_ENSURE(s.slides.empty(), "subtraction_tensor.slides.is_empty()");
  NPU_ENSURE(s.strides.empty(), "subtraction_tensor.strides.is_empty()");
  NPU_ENSURE(s.subtraction.template is<Subtraction::None>(), "subtraction_tensor.subtraction == Subtraction::None");
  // The comparison uses the main read's input shape, not its output shape, so the main read's own
  // paddings, slides and tiles play no part in it.
  NPU_ENSURE_EQ(s.output_shape(), input.shape, "&subtraction_tensor.output_shape()", "self.input_shape()");
  return {};
}

// -- Groups and descriptors ---------------------------------------------------------

template <class F>
base::Result<std::vector<InputGroupT<F>>> TensorKernelT<F>::input_groups() const {
  // Walks the reads once and pairs each read of kind Tensor with the read right after it. For
  // reads [A with Tensor, Z, B] the result is the two groups {A, Z} and {B}.
  std::vector<InputGroupT<F>> groups;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    // Groups hold pointers into reads, so they are valid only while that vector is neither changed
    // nor destroyed.
    InputGroupT<F> group{&reads[i], nullptr};
    if (reads[i].subtraction.template is<Subtraction::Tensor>()) {
      // Without a following read the increment below would step past the end of the vector.
      if (i + 1 == reads.size()) NPU_BAIL("next read for subtraction tensor should be exist");
      // The increment consumes the paired read, so it does not start a group of its own.
      group.subtraction_tensor = &reads[++i];
    }
    groups.push_back(group);
  }
  return groups;
}

template <class F>
base::Result<std::vector<TensorDescriptorT<F>>> TensorKernelT<F>::input_descriptors() const {
  // Lists what the vector program receives, counted in groups and not in reads. With ein_ops and
  // groups G0 to G3 the list is the reduce output, G2, G3; without ein_ops it is G0 to G3.
  const auto groups = NPU_TRY(input_groups());
  std::vector<TensorDescriptorT<F>> out;
  std::size_t extra = 1;
  if (ein_ops) {
    out.push_back(ein_ops->reduce.output_descriptor());
    // The first two groups feed ein_ops and are represented by its reduce output, so direct inputs
    // start at index 2.
    extra = 2;
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    auto d = groups[i].main->output_descriptor();
    if (ein_ops ? i >= extra : true) out.push_back(std::move(d));
  }
  return out;
}

// -- The input and output match -----------------------------------------------------

template <class F>
base::Result<void> TensorKernelT<F>::verify_io(std::span<const tensor::TensorLike* const> inputs,
                                               const tensor::TensorLike& output) const {
  // Every read needs its own tensor, including the reads that only supply a subtraction tensor.
  NPU_ENSURE_EQ(inputs.size(), reads.size(), "inputs.len()", "self.reads.len()");
  // A descriptor matches on equal element type and equal element count; shapes may be split
  // differently, so [2, 6] and [12] have the same volume. Both volumes are simplified first so
  // that equivalent expressions can compare equal.
  const auto matches = [](const TensorDescriptorT<F>& d, const tensor::TensorLike& t) -> base::Result<bool> {
    if (!(d.element_type == t.element_type)) return false;
    const SymExpr volume = NPU_TRY(descriptor_volume(d));
    return volume.simplified() == shape::symbolic_volume(t.shape).simplified();
  };
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (!NPU_TRY(matches(reads[i].input, *inputs[i]))) NPU_BAIL("Input tensor mismatch");
  }
  if (!NPU_TRY(matches(write.output, output))) NPU_BAIL("Output tensor mismatch");
  return {};
}

// -- The type check -----------------------------------------------------------------

template <class F>
base::Result<void> TensorKernelT<F>::type_check() const {
  // A non-empty list means input_groups either fails or returns at least one group, which the
  // access to groups[0] relies on.
  if (reads.empty()) NPU_BAIL("At least one input should be given");
  const auto groups = NPU_TRY(input_groups());
  // Follows the value from stage to stage: it starts as the first read's output, is replaced by
  // the ein_ops and vector_ops results where those stages exist, and is finally compared with the
  // write input.
  TensorDescriptorT<F> output = groups[0].main->output_descriptor();
  // True only for Subtraction::None, so constant values count as a zero point just as a
  // subtraction tensor does.
  const auto zero_point_free = [](const InputGroupT<F>& g) {
    return g.main->subtraction.template is<Subtraction::None>();
  };
  if (!ein_ops) {
    if (!std::all_of(groups.begin(), groups.end(), zero_point_free)) {
      NPU_BAIL("Only ein_ops inputs can have zero point");
    }
  } else {
    // Counts groups, so two reads of which the second is a subtraction tensor are not enough. It
    // also keeps begin() + 2 within the vector.
    if (groups.size() < 2) NPU_BAIL("At least two inputs should be given");
    if (!std::all_of(groups.begin() + 2, groups.end(), zero_point_free)) {
      NPU_BAIL("Only ein_ops inputs can have zero point");
    }
    const ElementType& einops_input_type = ein_ops->reduce.input.element_type;
    // The two ein_ops operands must both produce the element type its reduce stage takes in. Each
    // is then checked along with its subtraction read, which is null if the group has none.
    for (std::size_t i = 0; i < 2; ++i) {
      const ElementType read_output_type = groups[i].main->output_descriptor().element_type;
      NPU_ENSURE_EQ_MSG(read_output_type, einops_input_type, "&read_output_type", "einops_input_type",
                        "Type mismatch between Read output and EinOps input");
      NPU_TRY(groups[i].main->check(groups[i].subtraction_tensor));
    }
    NPU_TRY(ein_ops->check());
    output = ein_ops->reduce.output_descriptor();
  }
  if (vector_ops) {
    // With ein_ops the first entry is the reduce output, otherwise the first read's output; both
    // equal the value tracked in output, and the comparison below enforces that.
    const auto input_descriptors = NPU_TRY(this->input_descriptors());
    NPU_ENSURE_EQ(input_descriptors.size(), vector_ops->inputs.size(), "input_descriptors.len()",
                  "vector_ops.inputs.len()");
    NPU_ENSURE_EQ(input_descriptors[0], output, "&input_descriptors[0]", "&output");
    // The vector stage works on Float32 or RawInt32 only, so narrower types must already have been
    // widened by the time they reach it.
    for (const auto& d : input_descriptors) {
      const ElementKind k = d.element_type.kind();
      if (k != ElementKind::Float32 && k != ElementKind::RawInt32) NPU_BAIL("VectorOps inputs should be integer or Float32");
    }
    // The program is verified before its output type is asked for, so a malformed program is
    // reported by verify.
    NPU_TRY(vector_ops->verify());
    const auto types = value_types(input_descriptors);
    const auto result = NPU_TRY(vector_ops->output_type(types));
    // The result shape is converted back to the kernel's own form, so the write can be compared
    // with it directly.
    output = TensorDescriptorT<F>{NPU_TRY(to_form_shape(result.shape, std::type_identity<F>{})), result.element_type};
  }
  NPU_ENSURE_EQ(write.input.element_type, output.element_type, "&self.write.input().element_type",
                "&output.element_type");
  // Compares tags and their order, ignoring axes of size 1: a result of [A=4, X=1, B=2] agrees
  // with a write input of [A=4, B=2] but not with [B=2, A=4].
  NPU_ENSURE_EQ(non_trivial_tags(write.input.shape), non_trivial_tags(output.shape),
                "self.write.input().shape.iter_non_trivial_tags().collect_vec()",
                "output.shape.iter_non_trivial_tags().collect_vec()");
  return check_write(write);
}

// -- The write check ----------------------------------------------------------------

template <class F>
base::Result<void> TensorKernelT<F>::check_write(const WriteT<F>& write) {
  // Both stride kinds are accepted whatever the form, unlike in the read check, where the static
  // form refuses symbolic strides.
  for (const auto& a : write.input.shape.inner) {
    if (!a.tag.is_label_stride() && !a.tag.is_label_symbolic_stride()) NPU_BAIL("axis_tag should be label_stride");
  }
  // A write may reorder axes and add or drop axes of size 1, but every other axis must keep its
  // tag and size.
  NPU_ENSURE_EQ(non_unit_sorted_axes(write.input.shape), non_unit_sorted_axes(write.output.shape),
                "self.input_shape().iter().filter(|x| x.size !=\nT::one()).sorted().collect_vec()",
                "self.output_shape().iter().filter(|x| x.size !=\nT::one()).sorted().collect_vec()");
  const ElementType& a = write.input.element_type;
  const ElementType& b = write.output.element_type;
  // Bitwise compatible types need no conversion, so they pass before the conversion rules are
  // looked at.
  if (element::element_types_bitwise_compatible(a, b)) return {};
  // Float32 can be written as any type that itself lowers to Float32. If lowered_type fails for
  // the output type, that error is returned in place of the one at the end.
  if (a.kind() == ElementKind::Float32) {
    const ElementType lowered = NPU_TRY(b.lowered_type());
    if (lowered.kind() == ElementKind::Float32) return {};
  }
  // Either 32-bit integer kind can be written as one of the listed kinds; any other target falls
  // through to the final error.
  if (is_int32_kind(a.kind())) {
    switch (b.kind()) {
      case ElementKind::Bool:
      case ElementKind::RawInt4:
      case ElementKind::RawInt8:
      case ElementKind::RawInt16:
      case ElementKind::Int8:
      case ElementKind::Int4:
        return {};
      default:
        break;
    }
  }
  NPU_BAIL("Unsupported conversion in commit unit: {} -> {}", base::display_string(a), base::display_string(b));
}

// -- Labels and reductions ----------------------------------------------------------

template <class F>
base::Result<std::set<std::string>> read_label_set(std::span<const ReadT<F>> reads) {
  // Collects the labels of all read inputs; a label shared by several reads is kept once, and one
  // tag without a label fails the whole call.
  std::set<std::string> labels;
  for (const auto& r : reads) {
    for (const auto& a : r.input.shape.inner) labels.insert(NPU_TRY(label_of(a.tag)));
  }
  return labels;
}

// Returns the type of the reduce result first and that of its operand second. Both pointers lead
// into env, so env must outlive them. Passing another kind of instruction, or an id env does not
// hold, panics.
base::Result<std::pair<const vector_ops::ValueType*, const vector_ops::ValueType*>> reduce_value_types(
    const vector_ops::TypeEnv& env, const vector_ops::Instruction& inst) {
  const auto* reduce = inst.expr.get_if<vector_ops::Reduce>();
  if (reduce == nullptr) base::panic("internal error: entered unreachable code");
  const auto find = [&](vector_ops::DefId id) {
    const auto at = env.find(id);
    if (at == env.end()) base::panic("no entry found for key");
    return &at->second;
  };
  const auto* def = find(inst.def);
  const auto* operand = reduce->operand.tensor_id();
  // An operand that is not a tensor is an ordinary error, unlike the two panics above.
  if (operand == nullptr) NPU_BAIL("should be tensor");
  return std::pair{def, find(*operand)};
}

// Comparing each reduction with the first is enough to show that all agree. With results [4], [4],
// [2] the third one fails; a single reduction passes without any comparison.
base::Result<void> check_reduce_instructions(const vector_ops::TypeEnv& env,
                                             std::span<const vector_ops::Instruction* const> reduces) {
  if (reduces.empty()) NPU_BAIL("there should be at least one reduce instruction");
  const auto first = NPU_TRY(reduce_value_types(env, *reduces[0]));
  for (std::size_t i = 1; i < reduces.size(); ++i) {
    const auto pair = NPU_TRY(reduce_value_types(env, *reduces[i]));
    if (!(*pair.first == *first.first) || !(*pair.second == *first.second)) {
      NPU_BAIL("all reduce instructions should have same input shape and output shape");
    }
  }
  return {};
}


// -- Tactic kernels -----------------------------------------------------------------

namespace {

// The labels the sparsity pattern names.
std::set<std::string> sparse_axis_labels(const shape::patterns::Sparse& sparse) {
  // The set merges repeated labels and keeps them sorted, which the subset test in check_sparsity
  // needs. A pattern of another kind adds no axis of its own, but the batch axes are added
  // regardless.
  std::set<std::string> labels;
  const auto add = [&](const shape::ShapeKey& key) { labels.emplace(key.key.text()); };
  const auto& pattern = sparse.valid_pattern;
  if (const auto* linear = pattern.get_if<shape::patterns::Linear>()) add(linear->axis);
  if (const auto* full = pattern.get_if<shape::patterns::FullSquare>()) {
    add(full->axis1);
    add(full->axis2);
  }
  if (const auto* causal = pattern.get_if<shape::patterns::CausalSquare>()) {
    add(causal->axis1);
    add(causal->axis2);
  }
  for (const auto& key : sparse.batch_axes) add(key);
  return labels;
}

// Sparse axes have to reach the kernel unmodified: each must be an axis of some read, and no read
// may pad, slide or stride it.
template <class F>
base::Result<void> check_sparsity(const TensorKernelT<F>& inner, const shape::patterns::Sparse& sparse) {
  const auto sparse_labels = sparse_axis_labels(sparse);
  const auto read_labels = NPU_TRY(read_label_set<F>(inner.reads));
  // std::includes works only on sorted ranges, which iterating the two std::set objects provides.
  NPU_ENSURE(std::includes(read_labels.begin(), read_labels.end(), sparse_labels.begin(), sparse_labels.end()),
             "sparse_axis_labels.is_subset(&read_labels)");
  // Returns a Result because a tag without a label cannot be looked up; such a tag fails the
  // check.
  const auto is_sparse = [&](const AxisTag& tag) -> base::Result<bool> {
    return sparse_labels.contains(NPU_TRY(label_of(tag)));
  };
  for (const auto& r : inner.reads) {
    for (const auto& p : r.paddings) {
      if (NPU_TRY(is_sparse(p.axis))) NPU_BAIL("sparse axis should not be padded");
    }
    for (const auto& s : r.slides) {
      if (NPU_TRY(is_sparse(s.axis))) NPU_BAIL("sparse axis should not be slided");
    }
    for (const auto& s : r.strides) {
      if (NPU_TRY(is_sparse(s.axis))) NPU_BAIL("sparse axis should not be strided");
    }
  }
  return {};
}

// The product of the tile sizes may not exceed 3.
base::Result<bool> tile_product_fits(const std::vector<TileT<StaticForm>>& tiles) {
  // Sizes 1 and 3 give 3 and fit, while 2 and 2 give 4 and do not. An empty list would fit with
  // product 1, but the caller rejects it first.
  std::uint64_t product = 1;
  for (const auto& t : tiles) {
    const auto next = base::checked_mul(product, t.size);
    // A product too large for 64 bits is certainly above 3, so it means false and not an error.
    if (!next) return false;
    product = *next;
  }
  const SymExpr value = NPU_TRY(SymExpr::from_usize(product));
  const auto order = SymExpr::partial_cmp(value, SymExpr::constant(3));
  return order == std::partial_ordering::less || order == std::partial_ordering::equivalent;
}
// A symbolic product that cannot be ordered against 3 is unordered and therefore does not fit.
base::Result<bool> tile_product_fits(const std::vector<TileT<SymbolicForm>>& tiles) {
  SymExpr product = SymExpr::constant(1);
  for (const auto& t : tiles) product = SymExpr::mul(product, t.size);
  const auto order = SymExpr::partial_cmp(product, SymExpr::constant(3));
  return order == std::partial_ordering::less || order == std::partial_ordering::equivalent;
}

// Whether a substream is larger than the mainstream (or not known to be
// smaller or equal).
base::Result<bool> exceeds(const TensorDescriptor& sub, const TensorDescriptor& main) {
  return NPU_TRY(static_volume(sub)) > NPU_TRY(static_volume(main));
}
// Being unordered counts as exceeding, so a symbolic substream passes only when its volume is
// known to be no larger.
base::Result<bool> exceeds(const SymTensorDescriptor& sub, const SymTensorDescriptor& main) {
  const auto order = SymExpr::partial_cmp(sub.shape.symbolic_axes_volume(), main.shape.symbolic_axes_volume());
  return order == std::partial_ordering::greater || order == std::partial_ordering::unordered;
}

// The program's value types and its instructions split into reductions and
// the rest.
struct TypedProgram {
  // Maps each definition id to its value type; shapes below holds the shape part of the same
  // entries, in the form the instruction queries take.
  vector_ops::TypeEnv env;
  vector_ops::DefShapes shapes;
  // These pointers lead into the kernel's own instruction list, so a TypedProgram must not outlive
  // the kernel or a change to that list.
  std::vector<const vector_ops::Instruction*> reduces;
  std::vector<const vector_ops::Instruction*> others;
};

// The kernel must have vector_ops, which is dereferenced without a test; the callers in verify
// check for it first.
template <class F>
base::Result<TypedProgram> typed_program(const TensorKernelT<F>& inner) {
  const auto inputs = NPU_TRY(inner.input_descriptors());
  TypedProgram out;
  out.env = NPU_TRY(inner.vector_ops->type_check(value_types(inputs)));
  out.shapes.reserve(out.env.size());
  for (const auto& [id, type] : out.env) out.shapes.emplace(id, type.shape);
  for (const auto& inst : inner.vector_ops->insts) {
    (inst.expr.template is<vector_ops::Reduce>() ? out.reduces : out.others).push_back(&inst);
  }
  return out;
}

// The input side needs a widened operand type and the filter side a plain one. The roles are not
// symmetric, so verify tries both orders.
bool accepted_pair(const ElementType& input, const ElementType& filter) {
  return input.widened_operand_type().has_value() && filter.plain_operand_type().has_value();
}

}  // namespace

template <class F>
base::Result<void> TacticKernelT<F>::verify() const {
  // Has to come first: it rejects a kernel without reads, which the use of reads[0] below depends
  // on. On failure the kernel's table text is attached as context.
  NPU_TRY_CONTEXT(inner.type_check(), "{}", inner.table_text());
  if (const auto* sparse = sparsity.template get_if<shape::patterns::Sparse>()) {
    NPU_TRY(check_sparsity(inner, *sparse));
  }
  const std::string_view name = base::enum_name(kind);
  const auto& first = inner.reads[0];
  switch (kind) {
    // A plain tensor operation has neither compute stage, so its output comes straight from the
    // first read.
    case TacticKind::TensorOperation:
      if (inner.ein_ops) NPU_BAIL("{} should not have ein_ops", name);
      if (inner.vector_ops) NPU_BAIL("{} should not have vector_ops", name);
      break;
    case TacticKind::EinsumByDpe: {
      // Counts reads, because the element types compared next come from the first two entries of
      // the read list.
      if (inner.reads.size() < 2) NPU_BAIL("{} requires at least two inputs", name);
      const auto& a = inner.reads[0].input.element_type;
      const auto& b = inner.reads[1].input.element_type;
      if (!accepted_pair(a, b) && !accepted_pair(b, a)) NPU_BAIL("unsupported input/filter element types for {}", name);
      if (!inner.ein_ops) NPU_BAIL("{} should have ein_ops", name);
      break;
    }
    // Both kinds share the rules for the vector program and differ only in tiles: ReduceByVe
    // forbids them on the first read, EinsumByVe requires them with a size product of at most 3.
    case TacticKind::ReduceByVe:
    case TacticKind::EinsumByVe: {
      if (kind == TacticKind::ReduceByVe && !first.tiles.empty()) NPU_BAIL("{} should not have tile", name);
      if (kind == TacticKind::EinsumByVe) {
        if (first.tiles.empty()) NPU_BAIL("{} should have tile", name);
        if (!NPU_TRY(tile_product_fits(first.tiles))) NPU_BAIL("Currently unsupported tile size");
      }
      if (inner.ein_ops) NPU_BAIL("{} should not have ein_ops", name);
      if (!inner.vector_ops) NPU_BAIL("{} should have vector_ops", name);
      const auto program = NPU_TRY(typed_program(inner));
      // Requires at least one reduction and the same operand and result types for all of them; the
      // remaining instructions are judged in the loop below.
      NPU_TRY(check_reduce_instructions(program.env, program.reduces));
      // The type check gave the program at least one input.
      const auto& ins = inner.vector_ops->inputs;
      // The first input is the mainstream and the rest are substreams: inputs [d0, d1, d2] give
      // [d1, d2]. The empty case keeps the start iterator from passing the end.
      const std::vector<vector_ops::DefId> substreams(ins.begin() + (ins.empty() ? 0 : 1), ins.end());
      for (const auto* inst : program.others) {
        if (!inst->expr.is_broadcast_compatible(program.shapes, substreams)) {
          NPU_BAIL("all non-reduce instructions should be elementwise instruction");
        }
      }
      break;
    }
    case TacticKind::Interleaving: {
      if (inner.ein_ops) NPU_BAIL("{} should not have ein_ops", name);
      if (!inner.vector_ops) NPU_BAIL("{} should have vector_ops", name);
      const auto program = NPU_TRY(typed_program(inner));
      if (!program.reduces.empty()) NPU_BAIL("Interleaving TacticKernel: there should be no reduce instruction");
      // Only binaries of two distinct operands with the same shape are counted. Other non-reduce
      // instructions are allowed beside the single one required.
      const auto binaries = std::count_if(program.others.begin(), program.others.end(), [&](const auto* inst) {
        return inst->expr.is_distinct_same_shape_binary(program.shapes);
      });
      if (binaries != 1) NPU_BAIL("Interleaving TacticKernel: there should be exactly one binary instruction");
      break;
    }
    case TacticKind::Elementwise:
      // Compares the first read's input with the final write output, so axis order and axes of
      // size 1 do not matter, but every other axis must match in tag and size.
      NPU_ENSURE_EQ_MSG(non_unit_sorted_axes(first.input.shape), non_unit_sorted_axes(inner.write.output.shape),
                        "self.input_tensors()[0].shape.iter().filter(|x| x.size !=\nT::one()).cloned().sorted()."
                        "collect::<Vec<_>>()",
                        "self.output_tensor().shape.iter().filter(|x| x.size !=\nT::one()).cloned().sorted()."
                        "collect::<Vec<_>>()",
                        "Elementwise TacticKernel: input and output shapes should be same");
      break;
  }
  // Applies to every kind that has a vector program, after the rules of its own kind. Index 0 is
  // the mainstream, so the loop starts at 1; equal volumes pass.
  if (inner.vector_ops) {
    const auto inputs = NPU_TRY(inner.input_descriptors());
    for (std::size_t i = 1; i < inputs.size(); ++i) {
      if (NPU_TRY(exceeds(inputs[i], inputs[0]))) {
        NPU_BAIL("vector_ops mainstream input volume should be greater than or equal to substream input volume");
      }
    }
  }
  return {};
}

// A plain function for the symbolic form, so callers can run the check without naming the
// template.
base::Result<void> verify_sym_tactic_kernel(const SymTacticKernel& kernel) { return kernel.verify(); }

// -- Both forms ---------------------------------------------------------------------

#define NPU_KERNEL_RULES_FORM_(F)                                                                   \
  template base::Result<void> ReadT<F>::check(const ReadT<F>*) const;                               \
  template base::Result<std::vector<InputGroupT<F>>> TensorKernelT<F>::input_groups() const;        \
  template base::Result<std::vector<TensorDescriptorT<F>>> TensorKernelT<F>::input_descriptors() const; \
  template base::Result<void> TensorKernelT<F>::verify_io(std::span<const tensor::TensorLike* const>, \
                                                          const tensor::TensorLike&) const;         \
  template base::Result<void> TensorKernelT<F>::type_check() const;                                 \
  template base::Result<void> TensorKernelT<F>::check_write(const WriteT<F>&);                      \
  template base::Result<std::set<std::string>> read_label_set(std::span<const ReadT<F>>);             \
  template base::Result<void> TacticKernelT<F>::verify() const;
// The template bodies are in this source file, so both forms are instantiated here for use by
// other translation units. A new template member that is used elsewhere needs a line in the macro,
// or linking fails.
NPU_KERNEL_RULES_FORM_(StaticForm)
NPU_KERNEL_RULES_FORM_(SymbolicForm)
#undef NPU_KERNEL_RULES_FORM_

}  // namespace npu::kernels
