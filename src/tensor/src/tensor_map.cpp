/*
 * Stores tensors by index in a vector of slots sorted by strictly ascending index, each slot
 * owning its tensor in a separate heap block. Lookups go through one search that exploits the
 * ordering, and every operation that adds, removes or reads entries has to keep that order.
 * Because the blocks stay put when slots shift, a tensor's address outlives insertions of other
 * tensors. New indices continue from the highest one present, which also drives the merging of one
 * map into another. The free functions at the end collect properties of several tensors at once,
 * some panicking on a missing index and others returning an error.
 */
#include "npu/tensor/tensor_map.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "npu/base/debug.hpp"
#include "npu/base/growth.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/shape/queries.hpp"

namespace npu::tensor {

namespace {

[[noreturn]] void no_tensor(TensorIndex index) { base::panic(fmt::format("no tensor exists for {}", index.value)); }

[[noreturn]] void overflow(std::uint64_t top) {
  base::panic(fmt::format("tensor index overflow: the map already holds index {}", top));
}

}  // namespace

TensorMap::TensorMap(const TensorMap& other) {
  slots_.reserve(other.slots_.size());
  // Each slot owns its tensor, so a copy of the map needs a new block for each one. The order
  // carries over unchanged.
  for (const Slot& s : other.slots_) slots_.push_back({s.index, std::make_unique<TensorLike>(*s.tensor)});
}

TensorMap& TensorMap::operator=(const TensorMap& other) {
  if (this != &other) *this = TensorMap(other);
  return *this;
}

// Takes one comparison when there are no holes before the index, and otherwise a binary search
// over a narrowed range. With indices 2, 3, 7, 9 and x = 7, hi is 3 and holds 9; last - x = 2
// gives lo = 1, and the search over slots 1 and 2 finds 7.
const TensorMap::Slot* TensorMap::slot_of(TensorIndex index) const {
  const std::size_t n = slots_.size();
  if (n == 0) return nullptr;
  const std::uint64_t first = slots_.front().index.value;
  const std::uint64_t last = slots_.back().index.value;
  const std::uint64_t x = index.value;
  // Besides answering early, this keeps x - first and last - x from wrapping below zero.
  if (x < first || x > last) return nullptr;
  // The indices ascend strictly, so `x` stands at most `x - first` slots
  // after the first and at most `last - x` before the last: without holes
  // it stands exactly at `x - first`.
  const std::size_t hi = static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, x - first));
  if (slots_[hi].index == index) return &slots_[hi];
  const std::size_t lo = last - x >= n - 1 ? 0 : n - 1 - static_cast<std::size_t>(last - x);
  // The slot at hi has already been ruled out, so with lo at or past it no candidate is left. For
  // the same reason the search range stops short of hi.
  if (lo >= hi) return nullptr;
  auto begin = slots_.begin() + static_cast<std::ptrdiff_t>(lo);
  auto end = slots_.begin() + static_cast<std::ptrdiff_t>(hi);
  auto it = std::lower_bound(begin, end, index, [](const Slot& s, TensorIndex i) { return s.index < i; });
  return it != end && it->index == index ? &*it : nullptr;
}

const TensorLike& TensorMap::get(TensorIndex index) const {
  const Slot* s = slot_of(index);
  if (s == nullptr) no_tensor(index);
  return *s->tensor;
}

// The slot is const, but it holds a pointer to a tensor that isn't, so the shared lookup serves
// here as well.
TensorLike& TensorMap::get_mut(TensorIndex index) {
  const Slot* s = slot_of(index);
  if (s == nullptr) no_tensor(index);
  return *s->tensor;
}

const TensorLike* TensorMap::find(TensorIndex index) const {
  const Slot* s = slot_of(index);
  return s == nullptr ? nullptr : s->tensor.get();
}

// Reports a missing index as an error the caller can pass on, where get panics and find returns
// null.
base::Result<const TensorLike*> TensorMap::try_get(TensorIndex index) const {
  const Slot* s = slot_of(index);
  if (s == nullptr) NPU_BAIL("no tensor exists for {}", index.value);
  return s->tensor.get();
}

void TensorMap::insert(TensorIndex index, TensorLike tensor) {
  // An index above all others is simply appended, so filling a map in ascending order needs
  // neither a search nor shifting.
  if (slots_.empty() || slots_.back().index < index) {
    slots_.push_back({index, std::make_unique<TensorLike>(std::move(tensor))});
    return;
  }
  if (const Slot* s = slot_of(index)) {
    *s->tensor = std::move(tensor);
    // The existing tensor was assigned in place, so pointers to it stay valid and now see the new
    // contents.
    return;
  }
  auto at = std::lower_bound(slots_.begin(), slots_.end(), index,
                             [](const Slot& s, TensorIndex i) { return s.index < i; });
  // Shifts the later slots to make room. Only indices and pointers move, not the tensors.
  slots_.insert(at, Slot{index, std::make_unique<TensorLike>(std::move(tensor))});
}

// Takes the highest index plus one and doesn't fill holes: a map holding 0 and 5 gets 6. If 5 is
// removed first the next index is 1, so an index can come back after its tensor is gone.
TensorIndex TensorMap::insert_new(TensorLike tensor) {
  TensorIndex index{0};
  if (!slots_.empty()) {
    std::uint64_t top = slots_.back().index.value;
    if (top == UINT64_MAX) overflow(top);
    index.value = top + 1;
  }
  slots_.push_back({index, std::make_unique<TensorLike>(std::move(tensor))});
  return index;
}

// Gives the other map's tensors consecutive indices after this map's highest and returns the first
// of them, or nothing if there were none. With a highest index of 4, tensors 1 and 7 become 5 and
// 6, the result is 5, and old_indices holds 1 and 7; entry k there belongs to the new index first
// + k.
std::optional<TensorIndex> TensorMap::append_renumbered(TensorMap other, std::vector<TensorIndex>* old_indices) {
  if (old_indices != nullptr) {
    old_indices->clear();
    old_indices->reserve(other.slots_.size());
    for (const Slot& s : other.slots_) old_indices->push_back(s.index);
  }
  if (other.slots_.empty()) return std::nullopt;
  std::uint64_t next = 0;
  if (!slots_.empty()) {
    const std::uint64_t top = slots_.back().index.value;
    if (top == UINT64_MAX) overflow(top);
    next = top + 1;
  }
  // The last new index will be next + size - 1. Comparing against the room left avoids computing
  // that sum, which could itself wrap. Both overflow tests come before the first slot is added.
  if (other.slots_.size() - 1 > UINT64_MAX - next) overflow(UINT64_MAX);
  const TensorIndex first{next};
  // The room grows at least twofold, so many small appends (a merge per
  // cluster into one graph) stay linear.
  const std::size_t need = slots_.size() + other.slots_.size();
  if (need > slots_.capacity())
    slots_.reserve(base::grown_capacity(need, slots_.capacity(), slots_.max_size()));
  // Only the slots change: the tensors' blocks move over as they are.
  for (Slot& s : other.slots_) slots_.push_back({TensorIndex{next++}, std::move(s.tensor)});
  return first;
}

bool TensorMap::remove(TensorIndex index) {
  const Slot* s = slot_of(index);
  if (s == nullptr) return false;
  // slot_of returns a pointer while erase wants an iterator, so the distance from data() converts
  // it. Erasing the slot also destroys its tensor.
  slots_.erase(slots_.begin() + (s - slots_.data()));
  return true;
}

TensorMap TensorMap::extract(std::span<const TensorIndex> indices) {
  // Checks all the indices before anything moves, so a panic leaves the map whole. Strict ascent
  // also rules out duplicates and lets the loop below walk both lists in one pass.
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (k != 0 && !(indices[k - 1] < indices[k]))
      base::panic(fmt::format("extract: tensor indices not ascending at {}", indices[k].value));
    if (slot_of(indices[k]) == nullptr) no_tensor(indices[k]);
  }
  TensorMap out;
  out.slots_.reserve(indices.size());
  std::size_t kept = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // Matching slots go to the result and the rest close up towards the front. Extracting 3 and 8
    // from 1, 3, 5, 8 leaves 1 and 5 here, with kept = 2.
    if (next < indices.size() && slots_[i].index == indices[next]) {
      out.slots_.push_back(std::move(slots_[i]));
      ++next;
      continue;
    }
    // Nothing needs to move until the first slot has been taken out; the test avoids moving a slot
    // onto itself.
    if (kept != i) slots_[kept] = std::move(slots_[i]);
    ++kept;
  }
  // What remains past kept has been moved from and holds no tensors, so it must go before any
  // lookup.
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(kept), slots_.end());
  return out;
}

bool operator==(const TensorMap& a, const TensorMap& b) {
  if (a.slots_.size() != b.slots_.size()) return false;
  for (std::size_t i = 0; i < a.slots_.size(); ++i) {
    // Tensors are compared by their own operator==, so maps that differ only in names or buffer
    // contents are equal.
    if (a.slots_[i].index != b.slots_[i].index || !(*a.slots_[i].tensor == *b.slots_[i].tensor)) {
      return false;
    }
  }
  return true;
}

void npu_debug(base::DebugFormatter& f, const TensorMap& map) {
  base::DebugStruct s(f, "TensorMap");
  s.field_with("inner", [&](base::DebugFormatter& g) {
    base::DebugMap m(g);
    for (const auto& [index, tensor] : map) m.entry(index, tensor);
    m.finish();
  });
  s.finish();
}

void npu_write_json(base::JsonWriter& w, const TensorMap& map) {
  w.begin_object();
  // The entries sit one level down, under the "inner" key that read_each requires.
  w.key("inner");
  base::write_decimal_key_map(w, map, [](base::JsonWriter& out, const TensorLike& t) { base::write_json(out, t); });
  w.end_object();
}

namespace {

using TakeTensor = base::FunctionRef<void(TensorIndex, TensorLike&&)>;

// A tensor just read, with where it goes once its index is known.
struct TakenTensor {
  TensorLike tensor;
  // The decimal-key reader is given only the type HandedOn, so each value carries the callback
  // along to insert_or_assign. It points at read_each's parameter and is valid only during that
  // call.
  const TakeTensor* take = nullptr;
};

// The decimal-key reader's map: it keeps nothing, handing each entry on.
struct HandedOn {
  using key_type = TensorIndex;
  void insert_or_assign(TensorIndex index, TakenTensor&& taken) { (*taken.take)(index, std::move(taken.tensor)); }
};

}  // namespace

// Passes tensors to the callback without building a map. An error can come after some entries were
// handed over, so a caller should discard what it has gathered if this fails.
base::ReadResult<void> TensorMap::read_each(base::SerialValue v, TakeTensor take) {
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("object"));
  base::FieldReader fields(v);
  fields.required<HandedOn>("inner", [&](base::SerialValue e) {
    return base::read_decimal_key_map<HandedOn>(e, [&](base::SerialValue t) -> base::ReadResult<TakenTensor> {
      auto tensor = base::read_json<TensorLike>(t);
      if (!tensor) return base::ReadFailure(std::move(tensor).error());
      return TakenTensor{std::move(*tensor), &take};
    });
  });
  if (!fields.ok()) return base::ReadFailure(fields.error());
  return {};
}

base::ReadResult<TensorMap> npu_read_json(base::SerialValue v, std::type_identity<TensorMap>) {
  // The entries in the text's order, put in ascending order once at the end
  // (the last of a repeated key wins).
  std::vector<std::pair<TensorIndex, TensorLike>> entries;
  if (v.is_object()) {
    // Only sizes the vector ahead of time; a wrong kind is left for read_each to report.
    if (auto inner = v.find("inner"); inner && inner->is_object()) entries.reserve(inner->size());
  }
  auto read = TensorMap::read_each(v, [&](TensorIndex index, TensorLike&& tensor) { entries.emplace_back(index, std::move(tensor)); });
  if (!read) return base::ReadFailure(std::move(read).error());
  // The entries by index, then by their place in the text.
  std::vector<std::size_t> order(entries.size());
  // Sorts positions instead of the entries, so whole tensors aren't swapped around.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto by_index = [&](std::size_t a, std::size_t b) {
    // Breaking ties by place makes the order total, so the unstable std::sort still keeps repeated
    // keys in text order.
    return entries[a].first < entries[b].first || (entries[a].first == entries[b].first && a < b);
  };
  // Text already in ascending order skips the sort.
  if (!std::is_sorted(order.begin(), order.end(), by_index)) std::sort(order.begin(), order.end(), by_index);
  TensorMap map;
  map.slots_.reserve(entries.size());
  for (std::size_t i : order) {
    auto& [index, tensor] = entries[i];
    // Repeated keys are now neighbours, and each overwrites the one before. Keys 5, 2, 5 are
    // visited as places 1, 0, 2, so index 5 ends up with the tensor from place 2.
    if (!map.slots_.empty() && map.slots_.back().index == index) {
      *map.slots_.back().tensor = std::move(tensor);
    } else {
      map.slots_.push_back({index, std::make_unique<TensorLike>(std::move(tensor))});
    }
  }
  return map;
}

}  // namespace npu::tensor

// -- The verifiers' lookups ------------------------------------------------------

namespace npu::tensor {

namespace {

// The tensor at an index the caller knows to exist.
const TensorLike& known(const TensorMap& map, TensorIndex index) {
  const TensorLike* t = map.find(index);
  if (t == nullptr) {
    base::panic(fmt::format("called `Result::unwrap()` on an `Err` value: no tensor exists for {}", index.value));
  }
  return *t;
}

template <class Each>
auto each_known(const TensorMap& map, std::span<const TensorIndex> indices, Each&& each) {
  // indices[0] appears only inside decltype and is never evaluated, so an empty span is fine and
  // gives an empty vector.
  std::vector<decltype(each(known(map, indices[0])))> out;
  out.reserve(indices.size());
  for (TensorIndex index : indices) out.push_back(each(known(map, index)));
  return out;
}

}  // namespace

base::Result<std::vector<const TensorLike*>> try_tensor_refs(const TensorMap& map,
                                                             std::span<const TensorIndex> indices) {
  std::vector<const TensorLike*> out;
  out.reserve(indices.size());
  // Stops at the first missing index and returns its error. The pointers borrow from the map and
  // last only as long as their tensors stay in it.
  for (TensorIndex index : indices) out.push_back(NPU_TRY(map.try_get(index)));
  return out;
}

// The panicking counterpart of try_tensor_refs. Results follow the order of the indices, repeats
// included.
std::vector<const TensorLike*> tensor_refs(const TensorMap& map, std::span<const TensorIndex> indices) {
  return each_known(map, indices, [](const TensorLike& t) { return &t; });
}

std::vector<std::vector<std::uint64_t>> output_dims_list(const TensorMap& map, std::span<const TensorIndex> outputs) {
  return each_known(map, outputs, [](const TensorLike& t) { return shape::dims(t.shape); });
}

std::vector<std::vector<symbolic::SymExpr>> output_sym_sizes_list(const TensorMap& map,
                                                                  std::span<const TensorIndex> outputs) {
  return each_known(map, outputs, [](const TensorLike& t) { return shape::to_symbolic_sizes(t.shape); });
}

base::Result<std::vector<shape::BufferShape>> try_buffer_shapes(const TensorMap& map,
                                                                std::span<const TensorIndex> indices) {
  std::vector<shape::BufferShape> out;
  out.reserve(indices.size());
  for (TensorIndex index : indices) {
    const TensorLike* t = map.find(index);
    // A missing index panics, while a shape that can't be turned into a buffer shape comes back as
    // an error.
    if (t == nullptr) base::panic(fmt::format("no tensor exists for {}", index.value));
    out.push_back(NPU_TRY(shape::to_buffer_shape(t->shape)));
  }
  return out;
}

std::vector<std::uint64_t> input_ndims_list(const TensorMap& map, std::span<const TensorIndex> inputs) {
  return each_known(map, inputs, [](const TensorLike& t) { return std::uint64_t{shape::ndim(t.shape)}; });
}

base::Result<symbolic::SymExpr> sym_size_fold(const TensorMap& map, std::span<const TensorIndex> indices,
                                              std::size_t dim, symbolic::BinOpKind op) {
  // Checked up front, before any tensor is looked up, because the sizes are combined in the order
  // of the indices.
  NPU_ASSERT(symbolic::is_left_associative(op), "self.is_left_associative()");
  return symbolic::SymExpr::try_fold_binop_by(op, indices, [&](TensorIndex index) {
    const Shape& shape = known(map, index).shape;
    const std::size_t rank = shape::ndim(shape);
    // Ranks may differ between the tensors, so the dimension is checked against each one.
    if (dim >= rank) base::index_out_of_bounds(rank, dim);
    return shape::symbolic_size(shape, dim);
  });
}

// Compares the shapes themselves, where TensorLike's operator== goes by layout, so tensors that
// are equal there can still differ here. An empty list gives true.
bool same_shape_and_type(const TensorLike& reference, std::span<const TensorLike* const> tensors) {
  return std::all_of(tensors.begin(), tensors.end(), [&](const TensorLike* t) {
    return t->shape == reference.shape && t->element_type == reference.element_type;
  });
}

}  // namespace npu::tensor
