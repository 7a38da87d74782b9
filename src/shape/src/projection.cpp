// Projection of a stream MultiShape onto a RAM MultiShape, and the layouts
// built on it.
#include "npu/shape/projection.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/multishape/access.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/multishape/packing.hpp"
#include "npu/shape/norvops.hpp"
#include "internal.hpp"

namespace npu::shape {

using multishape::MultiShapeAxis;
using multishape::Packing;

namespace {

// The base offsets add up modulo 2^64 and are read as signed.
std::int64_t wrapping_base_add(std::int64_t base, std::uint64_t delta) {
  // The sum is formed in unsigned arithmetic because signed overflow is undefined in C++, while
  // unsigned addition wraps.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + delta);
}

// -- Positions by key ----------------------------------------------------------
//
// The steps that look up "the first record with the key of" another record
// would scan the list once per record; the index keeps the walk linear in the
// list for shapes of many axes.

std::uint64_t key_hash(const AccessInfo& info) {
  // The hash covers the label and the step. Records that same_key accepts must agree in both, or
  // KeyIndex::first would not get as far as comparing them.
  std::uint64_t h = info.orig_axis ? std::hash<std::string_view>{}(*info.orig_axis) : 0x51ed270b27f1a3c5ULL;
  h ^= info.stride + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// Holds hashes and positions, not the records, so the caller passes the same list to build and
// first. Inserting into the list, or changing a record's label or stride, makes the index stale
// until build runs again.
class KeyIndex {
 public:
  void build(const std::vector<AccessInfo>& infos) {
    entries_.clear();
    entries_.reserve(infos.size());
    for (std::size_t i = 0; i < infos.size(); ++i) entries_.emplace_back(key_hash(infos[i]), i);
    // Sorting the pairs orders equal hashes by position, so the scan in first meets the lowest
    // position first.
    std::sort(entries_.begin(), entries_.end());
  }
  // The first position, among those `live` accepts, of a record with the key
  // of `key`.
  template <class Live>
  std::optional<std::size_t> first(const std::vector<AccessInfo>& infos, const AccessInfo& key, Live&& live) const {
    const std::uint64_t h = key_hash(key);
    // Position 0 is the smallest second member, so the search lands on the first entry of this
    // hash.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair<std::uint64_t, std::size_t>(h, 0));
    // Different keys can share a hash; same_key decides, and a record that fails it is passed
    // over.
    for (; it != entries_.end() && it->first == h; ++it)
      if (live(it->second) && infos[it->second].same_key(key)) return it->second;
    return std::nullopt;
  }
  std::optional<std::size_t> first(const std::vector<AccessInfo>& infos, const AccessInfo& key) const {
    return first(infos, key, [](std::size_t) { return true; });
  }

 private:
  std::vector<std::pair<std::uint64_t, std::size_t>> entries_;
};

// -- The record walk --------------------------------------------------------------

struct Visit {
  // Factor on the tag's label stride. access_infos starts it at 1 and the walk hands it on
  // unchanged.
  std::uint64_t m = 1;
  // Padding before and after the data, gathered from enclosing packs of a single axis.
  std::uint64_t lpad = 0;
  std::uint64_t rpad = 0;
  // Distance in the class between two neighbouring steps of the visited axis.
  std::uint64_t stride = 0;
};

// Turns one axis of a class into records at the end of `list`, going down into packs and windows.
// Records arrive innermost first; access_infos reverses the list once the classes are done.
struct Walk {
  const Packing& packing;
  AxisClass cls;
  bool is_stream;
  AccessList& list;

  // A record of `axis` with the fields every variant starts from.
  AccessInfo record(const MultiShapeAxis& axis, const Visit& v, std::uint64_t lpad) const {
    // A plain axis is its own static axis: no copy of its tag.
    if (const auto* plain = axis.get_if<MultiShapeAxis::Axis>()) return record(plain->axis, plain->axis.size, v, lpad);
    return record(axis.label_stride_tag(), axis.valid_size(), v, lpad);
  }
  AccessInfo record(const multishape::OffsetAxis& tagged, std::uint64_t valid_size, const Visit& v,
                    std::uint64_t lpad) const {
    AccessInfo r;
    // `stride` counts in steps of the label, while `axis_class_stride` below counts in positions
    // of the class. Matching goes by the first, the resulting strides come from the second.
    r.stride = tagged.tag.label_stride() * v.m;
    r.offset = tagged.offset;
    r.valid_size = valid_size;
    r.lpad = lpad;
    r.rpad = v.rpad;
    r.axis_class_stride = v.stride;
    r.axis_class = cls;
    if (const axis::SparseAxis* sparse = tagged.tag.sparse_axis_if()) r.sparse_axis = *sparse;
    return r;
  }

  base::Result<void> visit(const MultiShapeAxis& axis, const Visit& v) {
    std::uint64_t lpad = v.lpad;
    const multishape::PackedSubShape* sub = axis.sub_shape_if();
    if (sub != nullptr) {
      // The data of a padded pack starts lpad steps in, so the base moves by that distance: lpad 2
      // at stride 8 adds 16. Each nested pack adds just its own lpad here, although the record's
      // lpad is the running sum.
      list.base = wrapping_base_add(list.base, sub->lpad * v.stride);
      lpad = v.lpad + sub->lpad;
    }
    if (const auto* plain = axis.get_if<MultiShapeAxis::Axis>()) {
      list.infos.push_back(window(axis, plain->kind, plain->axis.tag, plain->axis.size, v, lpad));
      return {};
    }
    if (const auto* sym = axis.get_if<MultiShapeAxis::SymAxis>()) {
      list.infos.push_back(window(axis, sym->kind, sym->axis.tag, axis.label_stride_tag().size, v, lpad));
      return {};
    }
    if (sub != nullptr) return packed(axis, *sub, v, lpad);
    // What remains is an axis of sliding windows, which is accepted for a RAM shape and refused
    // for a stream.
    NPU_ENSURE_EQ(is_stream, false, "is_stream", "false");
    const multishape::UnSlideWindows& windows = *axis.windows_if();
    NPU_ASSERT_EQ(windows.axes.size(), windows.window_strides.size());
    for (std::size_t i = 0; i < windows.axes.size(); ++i) {
      const MultiShapeAxis& w = windows.axes[i];
      const multishape::PackedSubShape* w_sub = w.sub_shape_if();
      // A window's step is scaled by the stride of the axis it sits in: window stride 3 at class
      // stride 4 gives 12.
      NPU_TRY(visit(w, Visit{v.m, w_sub != nullptr ? w_sub->lpad : 0, v.rpad, windows.window_strides[i] * v.stride}));
    }
    return {};
  }

  // An `Axis` or `SymAxis`, by kind.
  AccessInfo window(const MultiShapeAxis& axis, const multishape::MultiShapeAxisKind& kind, const AxisTag& tag,
                    std::uint64_t window_size, const Visit& v, std::uint64_t lpad) const {
    AccessInfo r = record(axis, v, lpad);
    // A tile gets no orig_axis, so check_containment and align_offsets pass over it and map_record
    // does not look up a key for it.
    if (kind.is_tile()) {
      r.is_tile = axis.is_axis();
      return r;
    }
    const std::string_view label = tag.carries_label() ? tag.label_if()->text() : std::string_view{};
    // A pack alias whose label starts with "dummy" is padding with a name. The name goes to
    // named_dummy_axis instead of orig_axis, so place_in_dummy can use it to prefer a RAM record
    // of the same name.
    if (kind.is_pack_alias() && label.size() > 4 && label.starts_with("dummy")) {
      r.named_dummy_axis = std::string(label);
      r.sparse_axis.reset();
      return r;
    }
    if (!kind.is_pack_alias()) {
      // Past this point just a pack alias may lack a label; another kind of axis needs one to be
      // matched.
      if (!tag.carries_label()) base::unwrap_none();
      r.orig_axis = std::string(label);
      return r;
    }
    r.orig_axis = std::string(label);
    const AxisTag key = base::unwrap(axis.pack_alias_tag());
    // A pack alias that reaches past the start of its entry's data starts at
    // the entry's offset, in its own steps.
    const std::uint64_t s = tag.label_stride();
    std::uint64_t t = 0;
    if (auto it = packing.map.find(key); it != packing.map.end()) {
      const MultiShapeAxis& entry = it->second;
      const std::uint64_t w = entry.valid_size() * entry.tag_stride();
      // With an entry of 8 valid steps, tag stride 1 and offset 4, an alias of step 2 and window 4
      // covers it (2 * 4 >= 8) and starts 4 * 1 / 2 = 2 of its own steps in. An alias whose step
      // is not below w, or whose window stops short of it, keeps t = 0.
      if (w > s && s * window_size >= w) t = base::strict_div(entry.offset() * entry.tag_stride(), s);
    }
    r.offset = axis.offset() + t;
    return r;
  }

  base::Result<void> packed(const MultiShapeAxis& axis, const multishape::PackedSubShape& sub, const Visit& v,
                            std::uint64_t lpad) {
    const std::vector<MultiShapeAxis>& inner = sub.axes;
    // A pack for which all_pack holds becomes one record with neither orig_axis nor tile mark, so
    // map_record handles it as a dummy.
    if (multishape::all_pack(inner)) {
      AccessInfo r = record(axis, v, lpad);
      r.rpad = v.rpad + sub.rpad;
      list.infos.push_back(std::move(r));
      return {};
    }
    // A pack around one axis adds no record of its own. Its padding travels down and ends up on
    // the record of the inner axis, whose stride is that of the pack.
    if (inner.size() == 1) return visit(inner.front(), Visit{v.m, lpad, v.rpad + sub.rpad, v.stride});
    // For the RAM the inner axes are listed too, and the record of the whole pack follows below,
    // so a stream can match either form. A stream lists just the whole pack.
    if (!is_stream) {
      std::uint64_t stride = v.stride;
      for (auto it = inner.rbegin(); it != inner.rend(); ++it) {
        NPU_TRY(visit(*it, Visit{v.m, 0, 0, stride}));
        // The last inner axis is the closest packed: sizes 2 and 3 at stride 4 give the 3 a stride
        // of 4 and the 2 a stride of 12.
        stride *= it->size();
      }
    }
    std::uint64_t product = 1;
    for (const MultiShapeAxis& a : inner) product *= a.size();
    const MultiShapeAxis combined = MultiShapeAxis::pack_alias(axis.packing_key(), 1, 0, product + lpad);
    AccessInfo r = record(combined, v, lpad);
    // The pack is matched under the label made from its packing key, so a RAM pack and a stream
    // pack meet when their keys give the same label.
    r.orig_axis = std::string(combined.label().text());
    r.rpad = v.rpad + sub.rpad;
    list.infos.push_back(std::move(r));
    return {};
  }
};

// Subtracting the smaller from the larger keeps the unsigned result from wrapping.
std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Adding 1 for a remainder avoids the overflow that a + b - 1 could bring: 7 by 2 gives 3 + 1 = 4.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return base::strict_div(a, b) + (a % b != 0 ? 1 : 0); }

// -- Matching the lists -----------------------------------------------------------

// Splits records of `a` so that the keys of `b` appear in it: a record of the
// same label whose step divides the other's, and whose window reaches that
// step, is cut into an outer record of the other's step and an inner rest.
void split_to_match(std::vector<AccessInfo>& a, const std::vector<AccessInfo>& b) {
  KeyIndex index;
  index.build(a);
  for (const AccessInfo& other : b) {
    // A key that is already there needs no cut. This also covers keys made by an earlier cut,
    // since the index is rebuilt after each one.
    if (index.first(a, other)) continue;
    // The first record that fits is cut. Two records without label compare equal here, because two
    // empty optionals are equal.
    auto it = std::find_if(a.begin(), a.end(), [&](const AccessInfo& x) {
      return x.orig_axis == other.orig_axis && base::strict_rem(other.stride, x.stride) == 0 &&
             other.stride < x.stride * (x.offset + x.lpad + x.valid_size);
    });
    if (it == a.end()) continue;
    // A record of stride 1 with 12 valid steps, cut for stride 4, has d = 4: the outer record gets
    // stride 4 and 3 valid steps, the inner one keeps stride 1 with 4.
    const std::uint64_t d = base::strict_div(other.stride, it->stride);
    AccessInfo outer;
    outer.orig_axis = it->orig_axis;
    outer.named_dummy_axis = it->named_dummy_axis;
    outer.sparse_axis = it->sparse_axis;
    outer.is_tile = it->is_tile;
    outer.axis_class = it->axis_class;
    outer.stride = d * it->stride;
    // The offset splits into quotient and remainder. Offset 6 with 2 valid steps and d = 4 gives
    // outer offset 1 and inner offset 2 with 2 valid steps, which again covers 6 and 7.
    outer.offset = base::strict_div(it->offset, d);
    outer.valid_size = ceil_div(it->valid_size, d);
    // The outer record takes over the padding in whole outer steps: 6 valid steps in a padded
    // extent of 12 with d = 4 give 2 valid steps and rpad 1. The inner record's padding is cleared
    // below so that it is not counted twice.
    outer.rpad = ceil_div(it->extent(), d) - outer.valid_size;
    outer.axis_class_stride = d * it->axis_class_stride;
    it->offset %= d;
    it->lpad = 0;
    it->rpad = 0;
    it->valid_size = d - it->offset;
    // Outer goes before inner, as the list runs from the outermost record to the innermost. The
    // insert invalidates `it` and shifts positions, so it comes last and the index is rebuilt
    // right after.
    a.insert(it, std::move(outer));
    index.build(a);
  }
}

// Every stream window lies in the RAM window of its key.
base::Result<void> check_containment(const std::vector<AccessInfo>& ram, const std::vector<AccessInfo>& stream,
                                     bool with_padding) {
  KeyIndex index;
  index.build(ram);
  for (const AccessInfo& o : stream) {
    if (!o.orig_axis) continue;
    const auto found = index.first(ram, o);
    // A labelled stream record without a RAM record of its key is no error here; map_record
    // settles it later.
    if (!found) continue;
    const AccessInfo& i = ram[*found];
    // Writing may also fill the padding. For RAM offset 0 with 4 valid steps and rpad 4, a stream
    // window of 2 steps at offset 4 fails a read (6 > 4) but passes a write (6 <= 8).
    const std::uint64_t info_size = with_padding ? i.valid_size + i.lpad + i.rpad : i.valid_size;
    if (i.offset <= o.offset && o.offset + o.valid_size <= i.offset + info_size) continue;
    return base::Unexpected(NPU_ERR(
        "info: {},\nother_info: {}\ninfo.offset({}) <= other_info.offset({}) && other_info.offset({}) + "
        "other_info.valid_size({}) <= info.offset({}) + info_size({})",
        base::debug_string(i), base::debug_string(o), i.offset, o.offset, o.offset, o.valid_size, i.offset,
        info_size));
  }
  return {};
}

// Moves every RAM window to the offset of its stream window.
base::Result<void> align_offsets(AccessList& ram, const std::vector<AccessInfo>& stream) {
  KeyIndex index;
  index.build(stream);
  for (AccessInfo& i : ram.infos) {
    if (!i.orig_axis) continue;
    const auto found = index.first(stream, i);
    if (!found) continue;
    const AccessInfo& o = stream[*found];
    if (o.offset < i.offset) NPU_BAIL("info.offset({}) <= other_info.offset({})", i.offset, o.offset);
    const std::uint64_t delta = o.offset - i.offset;
    // Containment counts the padding when writing, so the stream's offset may
    // lie past the RAM window's data.
    if (delta > i.valid_size)
      NPU_BAIL("offset alignment passes the valid size: info: {},\nother_info: {}\ninfo.valid_size({}) >= "
               "other_info.offset({}) - info.offset({})",
               base::debug_string(i), base::debug_string(o), i.valid_size, o.offset, i.offset);
    // The base takes up the skipped steps: a RAM window at offset 2 with 8 valid steps and class
    // stride 4, moved to stream offset 5, adds 3 * 4 = 12 and keeps 5 valid steps. Its rpad stays
    // as it was.
    ram.base = wrapping_base_add(ram.base, delta * i.axis_class_stride);
    i.offset = o.offset;
    i.valid_size -= delta;
  }
  return {};
}

// The RAM records while the stream records take them: taken records stay in
// place, marked, so that positions hold until a dummy record is inserted.
class RamRecords {
 public:
  // live_ is sized from infos_, which works because infos_ is declared, and so initialised, before
  // it.
  explicit RamRecords(std::vector<AccessInfo> infos) : infos_(std::move(infos)), live_(infos_.size(), true) {
    index_.build(infos_);
  }

  // Taken records count as well, so this says whether the key occurs in the RAM at all, not
  // whether it is still free.
  bool has_key(const AccessInfo& key) const { return index_.first(infos_, key).has_value(); }

  // Takes the first record of the key; then, while the stream record's size
  // is a multiple of what is left, the unit records just before it whose
  // padded extent divides it. A record without any step (an axis of size 0
  // and no padding) measures nothing and fails the projection.
  base::Result<std::optional<AccessInfo>> take_matching(const AccessInfo& key, std::uint64_t size) {
    const auto found = index_.first(infos_, key, [&](std::size_t i) { return live_[i]; });
    if (!found) return std::optional<AccessInfo>();
    // Marked before the extent check; a failure there ends the whole projection, so the mark need
    // not be undone.
    live_[*found] = false;
    const AccessInfo& r = infos_[*found];
    if (r.extent() == 0)
      NPU_BAIL("cannot project onto an axis of size 0: info: {},\nother_info: {}", base::debug_string(r),
               base::debug_string(key));
    // q is how often the RAM record fits in the stream record; the surplus has to run on into the
    // records further out. Size 8 over extent 4 leaves q = 2, which a unit record with rpad 1 just
    // before it takes up, as its step is 2.
    std::uint64_t q = size / r.extent();
    // Taken records before it are passed over; most walks end at once.
    for (std::size_t i = *found; q >= 2 && i-- > 0;) {
      if (!live_[i]) continue;
      const AccessInfo& x = infos_[i];
      const std::uint64_t step = x.lpad + x.rpad + 1;
      // The first live record that holds more than one valid step, or whose step does not divide
      // q, ends the walk and stays free.
      if (x.valid_size != 1 || base::strict_rem(q, step) != 0) break;
      live_[i] = false;
      q /= step;
    }
    return std::optional<AccessInfo>(r);
  }

  // Whether `x` may carry a stream record of class stride `stream_stride`:
  // the class filter and the same side of the stride boundary.
  static bool placeable(const AccessInfo& x, const AccessInfo& s, const ProjectionOptions& options) {
    if (options.keep_class && x.axis_class != s.axis_class) return false;
    // The RAM side is judged by where its padding starts, not by its own stride. With a boundary
    // of 8, a record of 4 valid steps at class stride 2 reaches 8 and so takes just stream records
    // whose class stride is 8 or more.
    return (x.valid_size * x.axis_class_stride < options.stride_boundary) ==
           (s.axis_class_stride < options.stride_boundary);
  }

  // Among the live records `accept` takes, the first with the least key; of
  // equal keys a `named` one goes first (the candidates taken in a stable
  // order, named ones first).
  template <class Accept, class Key, class Named>
  std::optional<std::size_t> choose(Accept&& accept, Key&& key_of, Named&& named_of) const {
    std::optional<std::size_t> best;
    std::uint64_t best_key = 0;
    bool best_named = false;
    for (std::size_t p = 0; p < infos_.size(); ++p) {
      if (!live_[p] || !accept(infos_[p])) continue;
      const std::uint64_t key = key_of(infos_[p]);
      const bool named = named_of(infos_[p]);
      // The strict comparison keeps the earliest position among equal keys. A named record
      // replaces an unnamed one of the same key, but not an earlier named one.
      if (!best || key < best_key || (key == best_key && named && !best_named)) {
        best = p;
        best_key = key;
        best_named = named;
      }
    }
    return best;
  }

  // The stride of a record without label in the padding of a RAM record.
  base::Result<std::int64_t> place_in_dummy(const AccessInfo& s, std::uint64_t size, const ProjectionOptions& options) {
    const bool unit = s.axis_class_stride == 1;
    // A record has room if its data and right padding hold `size` copies of the data: 4 valid
    // steps with rpad 12 have room for a size up to 4.
    const std::optional<std::size_t> best = choose(
        [&](const AccessInfo& x) { return placeable(x, s, options) && x.valid_size + x.rpad >= x.valid_size * size; },
        [&](const AccessInfo& x) {
          // The key prefers the tightest fit: 4 valid steps with rpad 12 have 3 spare copies,
          // which is distance 0 for size 4. For a stream record of class stride 1 the keys are
          // equal, so a record of the same dummy name wins, else the outermost one.
          return unit ? 0 : abs_diff(base::strict_div(x.rpad, x.valid_size), size - 1);
        },
        [&](const AccessInfo& x) {
          return x.named_dummy_axis && s.named_dummy_axis && *x.named_dummy_axis == *s.named_dummy_axis;
        });
    if (!best) NPU_BAIL("failed to find dummy({})", size);
    AccessInfo& x = infos_[*best];
    const std::uint64_t g = x.valid_size;
    const std::uint64_t k = base::strict_div(x.rpad, g);
    // Whole copies of the data leave the record's padding; a rest stays. With 4 valid steps, rpad
    // 14 gives k = 3 and leaves 2.
    x.rpad %= g;
    const std::uint64_t t = base::strict_div(k + 1, size);
    const std::uint64_t stride = g * x.axis_class_stride;
    // t is how many times `size` fits into the k + 1 copies. Below 2 there is no whole share left
    // to offer to later records, so no dummy is added.
    if (t < 2) return base::strict_narrow<std::int64_t>(stride);
    AccessInfo dummy;
    dummy.named_dummy_axis = x.named_dummy_axis;
    dummy.is_tile = x.is_tile;
    dummy.axis_class = x.axis_class;
    dummy.stride = 1;
    dummy.valid_size = 1;
    dummy.rpad = t - 1;
    // With 4 valid steps at class stride 1, rpad 12 and size 2, t is 2 and `stride` 4. Usually the
    // stream record steps by 4 * 2 = 8 and the leftover dummy by 4, inside it. For a stream record
    // of class stride 1 this turns round: it steps by 4 and the dummy by 8.
    dummy.axis_class_stride = stride * (unit ? size : 1);
    // `x` may dangle after this insert, so what is needed from it was copied before. live_ must
    // grow at the same position and the index be rebuilt, since later positions have moved by one.
    infos_.insert(infos_.begin() + static_cast<std::ptrdiff_t>(*best), std::move(dummy));
    live_.insert(live_.begin() + static_cast<std::ptrdiff_t>(*best), true);
    index_.build(infos_);
    return base::strict_narrow<std::int64_t>(stride * (unit ? 1 : t));
  }

  // Fits a stream tile of `a` valid steps into a RAM tile: first one of
  // exactly `a` steps, else one of more; nothing changes without one.
  void fit_tile(std::uint64_t a, const AccessInfo& s, std::string_view label, const ProjectionOptions& options) {
    for (const bool exact : {true, false}) {
      const std::optional<std::size_t> best = choose(
          [&](const AccessInfo& x) {
            if (!x.is_tile || !placeable(x, s, options)) return false;
            // The paddings are divided by `a` below as well, so both must be multiples of it.
            if (base::strict_rem(x.rpad, a) != 0 || base::strict_rem(x.lpad, a) != 0) return false;
            return exact ? x.valid_size == a : x.valid_size >= a;
          },
          [&](const AccessInfo& x) { return abs_diff(x.valid_size, a); },
          [&](const AccessInfo& x) { return x.orig_axis && *x.orig_axis != "#" && *x.orig_axis == label; });
      if (!best) continue;
      AccessInfo& x = infos_[*best];
      // The tile shrinks instead of being marked as taken, so a later stream tile can still use
      // the rest: 12 valid steps with rpad 4 and a = 4 become 3 and 1.
      x.valid_size /= a;
      x.rpad /= a;
      x.lpad /= a;
      if (x.valid_size / a > 1 && s.axis_class_stride == 1) x.axis_class_stride *= a;
      return;
    }
  }

 private:
  std::vector<AccessInfo> infos_;
  // Runs parallel to infos_: false once take_matching has used the record. Both must have the same
  // length.
  std::vector<bool> live_;
  KeyIndex index_;
};

std::string class_name(AxisClass cls) { return base::display_string(cls); }

// One stream record as a result axis.
base::Result<axis::StridedAxis> map_record(const AccessInfo& s, bool unmatched, RamRecords& ram,
                                           const ProjectionOptions& options) {
  // The match against the RAM uses the padded extent even when exclude_rpad leaves the right
  // padding out of the resulting size.
  const std::uint64_t padded = s.extent();
  const std::uint64_t size = options.exclude_rpad ? s.lpad + s.valid_size : padded;
  std::string label;
  if (s.orig_axis) label = *s.orig_axis;
  else if (s.is_tile) label = "#";
  else label = fmt::format("dummy-{}-{}", class_name(s.axis_class), s.axis_class_stride);

  // No RAM record to walk: stride 0, a tile still taking a RAM tile.
  const auto stride_zero = [&]() -> std::int64_t {
    if (s.is_tile) ram.fit_tile(s.valid_size, s, label, options);
    return 0;
  };
  const auto in_dummy = [&]() -> base::Result<std::int64_t> {
    auto placed = ram.place_in_dummy(s, padded, options);
    // A read that finds no room falls back to stride 0, where each step addresses the same
    // element. A write passes the failure on.
    if (!placed && !options.is_write) return 0;
    return placed;
  };
  std::int64_t stride = 0;
  // The label is absent from the RAM altogether, so the axis gets stride 0 for reads and writes
  // alike and does not use up padding.
  if (s.orig_axis && unmatched) {
    stride = stride_zero();
  } else if (s.orig_axis) {
    // The key occurs in the RAM, but an earlier stream record may have taken its record. An empty
    // result then sends this one to the padding.
    const auto r = NPU_TRY(ram.take_matching(s, padded));
    if (r && r->axis_class_stride != 0) stride = base::strict_narrow<std::int64_t>(r->axis_class_stride);
    else if (r) stride = stride_zero();
    else stride = NPU_TRY(in_dummy());
  } else if (s.is_tile) {
    stride = stride_zero();
  } else {
    stride = NPU_TRY(in_dummy());
  }
  AxisTag tag = s.sparse_axis ? AxisTag::sparse_label_stride(*s.sparse_axis, axis::AxisTagLabel(label), s.stride)
                              : AxisTag::label_stride_of(axis::AxisTagLabel(label), s.stride);
  return axis::StridedAxis{std::move(tag), size, stride};
}

std::uint64_t effective_volume(const MultiShape& shape, AxisClass cls) {
  const std::uint64_t v = multishape::class_volume(shape, cls);
  if (shape.calculation_buffer_config != multishape::CalculationBufferConfig::TileAsStrideZero) return v;
  // With TileAsStrideZero a tile takes no room in the buffer, so its volume is divided out of the
  // class volume.
  return base::strict_div(v, multishape::tile_volume(shape, cls));
}

}  // namespace

ProjectionOptions ProjectionOptions::create(const MultiShape& ram, const MultiShape& stream, bool is_write,
                                            std::uint64_t stride_boundary, bool exclude_rpad) {
  using multishape::CalculationBufferConfig;
  ProjectionOptions o;
  o.ram_class_strides.reserve(ram.shape.size());
  std::uint64_t running = 1;
  // The last class is the innermost and has stride 1; each one before it steps over the volumes
  // behind it. Effective volumes 4 and 8 give strides 8 and 1. The reverse below restores the
  // order of the shape.
  for (auto it = ram.shape.rbegin(); it != ram.shape.rend(); ++it) {
    o.ram_class_strides.emplace_back(it->first, running);
    running = base::strict_mul(running, effective_volume(ram, it->first));
  }
  std::reverse(o.ram_class_strides.begin(), o.ram_class_strides.end());
  o.stream_classes = multishape::classes(stream);
  o.stride_boundary = stride_boundary;
  o.is_write = is_write;
  o.stream_tile_as_stride_zero = stream.calculation_buffer_config == CalculationBufferConfig::TileAsStrideZero;
  o.ram_tile_as_stride_zero = ram.calculation_buffer_config == CalculationBufferConfig::TileAsStrideZero;
  o.exclude_rpad = exclude_rpad;
  return o;
}

namespace multi_shape {

base::Result<AccessList> access_infos(const MultiShape& shape, std::span<const AxisClass> classes,
                                      std::optional<std::span<const std::pair<AxisClass, std::uint64_t>>> class_strides,
                                      bool tile_as_stride_zero) {
  std::vector<std::pair<AxisClass, std::uint64_t>> computed;
  // Leaving out the class strides marks the shape as a stream: the strides are then computed here,
  // and the walk lists packs of several axes as a whole and refuses windows.
  const bool is_stream = !class_strides.has_value();
  if (is_stream) {
    computed.reserve(classes.size());
    std::uint64_t running = 1;
    for (auto it = classes.rbegin(); it != classes.rend(); ++it) {
      computed.emplace_back(*it, running);
      running *= multishape::class_volume(shape, *it);
    }
    // The span points into `computed`, which must therefore stay alive and unchanged for the rest
    // of the function. Its reversed order does no harm, as entries are looked up by class.
    class_strides = computed;
  }
  AccessList list;
  // Just a guess for the reserve: packs and windows can yield more records than there are axes,
  // and skipped tiles fewer.
  std::size_t count = 0;
  for (AxisClass cls : classes) count += shape.axes(cls).size();
  list.infos.reserve(count);
  for (auto cls = classes.rbegin(); cls != classes.rend(); ++cls) {
    const auto entry = std::find_if(class_strides->begin(), class_strides->end(),
                                    [&](const auto& e) { return e.first == *cls; });
    // A class in `classes` must have a stride. project keeps this for the RAM by taking both from
    // the same option list.
    if (entry == class_strides->end())
      NPU_PANIC("class {} of the projection has no class stride", class_name(*cls));
    Walk walk{shape.packing, *cls, is_stream, list};
    std::uint64_t d = entry->second;
    const std::span<const MultiShapeAxis> axes = shape.axes(*cls);
    for (auto a = axes.rbegin(); a != axes.rend(); ++a) {
      const auto* plain = a->get_if<MultiShapeAxis::Axis>();
      // Skipping also passes over the multiplication of `d`, so the tile does not widen the axes
      // outside it.
      if (tile_as_stride_zero && plain != nullptr && plain->kind.is_tile()) continue;
      NPU_TRY(walk.visit(*a, Visit{1, 0, 0, d}));
      // The next axis outward steps over this one: sizes 3 and 4 at class stride 1 give the 4 a
      // stride of 1 and the 3 a stride of 4.
      d *= a->size();
    }
  }
  std::reverse(list.infos.begin(), list.infos.end());
  return list;
}

void drop_unit_access_infos(std::vector<AccessInfo>& infos) {
  // An extent of 1 leaves nothing to step over. project drops these records after align_offsets,
  // since even a window of one step can have an offset that must reach the base.
  std::erase_if(infos, [](const AccessInfo& i) { return i.extent() == 1; });
}

base::Result<StridedAxes> project(MultiShape ram, const MultiShape& stream_in, const ProjectionOptions& options) {
  std::optional<MultiShape> refreshed;
  // The RAM is the function's own copy and is normalized in place; the stream is a const
  // reference, so it is copied first, and just in this case.
  if (options.refresh_packing) {
    refreshed = stream_in;
    for (AxisClass cls : options.stream_classes) {
      NPU_TRY(ram.normalize_class(cls));
      NPU_TRY(refreshed->normalize_class(cls));
    }
  }
  const MultiShape& stream = refreshed ? *refreshed : stream_in;
  NPU_TRY(multishape::stream_pack_all(ram, stream, options.stream_classes));

  std::vector<AxisClass> ram_classes;
  ram_classes.reserve(options.ram_class_strides.size());
  std::uint64_t ram_volume = 1;
  for (const auto& [cls, stride] : options.ram_class_strides) {
    ram_classes.push_back(cls);
    // The bound for writes uses full class volumes, tiles included, unlike the effective volumes
    // behind the strides in create.
    ram_volume = base::strict_mul(ram_volume, multishape::class_volume(ram, cls));
  }
  AccessList ra = NPU_TRY(access_infos(ram, ram_classes, options.ram_class_strides, options.ram_tile_as_stride_zero));
  AccessList sa = NPU_TRY(access_infos(stream, options.stream_classes, std::nullopt, options.stream_tile_as_stride_zero));

  // The RAM is cut at the stream's steps first, then the stream at those of the RAM, including the
  // ones just made. After that, records can be paired by key.
  split_to_match(ra.infos, sa.infos);
  split_to_match(sa.infos, ra.infos);
  // This must come before align_offsets, which overwrites the RAM offsets and valid sizes that are
  // compared here.
  NPU_TRY(check_containment(ra.infos, sa.infos, options.is_write));
  NPU_TRY(align_offsets(ra, sa.infos));
  drop_unit_access_infos(ra.infos);
  drop_unit_access_infos(sa.infos);

  StridedAxes out;
  // The stream's own base is subtracted, as its padding moved it too. The difference wraps like
  // the sums and can be negative.
  out.base = static_cast<std::int64_t>(static_cast<std::uint64_t>(ra.base) - static_cast<std::uint64_t>(sa.base));
  RamRecords records(std::move(ra.infos));
  std::vector<bool> unmatched(sa.infos.size());
  // Separates a label the RAM does not have, which gets stride 0, from one whose record is used
  // up, which looks for padding.
  for (std::size_t i = 0; i < sa.infos.size(); ++i)
    unmatched[i] = sa.infos[i].orig_axis.has_value() && !records.has_key(sa.infos[i]);
  out.axes.reserve(sa.infos.size());
  // Order matters: the records go from outermost to innermost, and each one takes away or changes
  // RAM records that the next ones see.
  for (std::size_t i = 0; i < sa.infos.size(); ++i)
    out.axes.push_back(NPU_TRY(map_record(sa.infos[i], unmatched[i], records, options)));

  if (options.is_write) {
    // The reach of the strided axes is compared with the RAM volume, so a write that would step
    // past the end is refused even if each axis found its place.
    const std::uint64_t projection_volume = norvops::strided_extent(out.axes);
    if (ram_volume < projection_volume)
      NPU_BAIL("projection cannot exceed ram_shape for write_projection. ram_volume({}) >= projection_volume({})\n"
               "ram: {}\nstream: {}\n{}",
               ram_volume, projection_volume, base::display_string(ram), base::display_string(stream),
               base::display_string(out));
  }
  return out;
}

base::Result<StridedAxes> read_projection(MultiShape ram, const MultiShape& stream, AxisClass cls,
                                          std::uint64_t stride_boundary) {
  // With a single class there is nothing further in, so its class stride is 1.
  return project_classes(std::move(ram), stream, {{cls, 1}}, {cls}, false, stride_boundary, false);
}

base::Result<StridedAxes> write_projection(MultiShape ram, const MultiShape& stream, AxisClass cls,
                                           std::uint64_t stride_boundary) {
  return project_classes(std::move(ram), stream, {{cls, 1}}, {cls}, true, stride_boundary, false);
}

base::Result<StridedAxes> project_classes(MultiShape ram, const MultiShape& stream,
                                          std::vector<std::pair<AxisClass, std::uint64_t>> ram_class_strides,
                                          std::vector<AxisClass> stream_classes, bool is_write,
                                          std::uint64_t stride_boundary, bool keep_class) {
  // Unlike ProjectionOptions::create, this does not derive the tile flags from the shapes' buffer
  // configuration; fields not set below keep their defaults.
  ProjectionOptions o;
  o.ram_class_strides = std::move(ram_class_strides);
  o.stream_classes = std::move(stream_classes);
  o.stride_boundary = stride_boundary;
  o.is_write = is_write;
  o.keep_class = keep_class;
  return project(std::move(ram), stream, o);
}

base::Result<StridedLayout> to_strided_layout(const MultiShape& shape, bool leaf) {
  std::optional<MultiShape> rebuilt;
  // With `leaf` the stream is rebuilt from the leaf axes, so the layout has entries for these
  // rather than for whole packs. The same flag is passed as exclude_rpad and leaves right padding
  // out of the sizes.
  if (leaf) {
    std::vector<multishape::ClassAxes> classes;
    classes.reserve(shape.shape.size());
    for (const auto& [cls, axes] : shape.shape) {
      std::vector<MultiShapeAxis> leaves;
      for (const MultiShapeAxis* a : multishape::leaf_axes_of_list(axes)) leaves.push_back(*a);
      classes.emplace_back(cls, std::move(leaves));
    }
    rebuilt = multishape::from_classes(std::move(classes));
  }
  const MultiShape& stream = rebuilt ? *rebuilt : shape;
  const ProjectionOptions options = ProjectionOptions::create(shape, stream, false, 1, leaf);
  // The shape serves as its own RAM: the stride each stream axis gets is its distance within the
  // shape.
  StridedAxes projected = NPU_TRY(project(shape, stream, options));
  // The layout's offset is unsigned, so a negative base is returned as an error before the cast
  // below could turn it into a huge value.
  if (projected.base < 0) NPU_BAIL("TryFromIntError(())");
  StridedLayout out;
  out.sizes.reserve(projected.axes.size());
  out.strides.reserve(projected.axes.size());
  for (const axis::StridedAxis& a : projected.axes) {
    out.sizes.push_back(a.size);
    out.strides.push_back(detail::non_negative_stride(a.stride));
  }
  out.offset = static_cast<std::uint64_t>(projected.base);
  return out;
}

}  // namespace multi_shape

namespace strided_shape {

base::Result<StridedShape> from_projection(MultiShape ram, const MultiShape& stream) {
  // The options are read from `ram` before the next line moves it away.
  const ProjectionOptions options = ProjectionOptions::create(ram, stream, false, 1, false);
  StridedAxes projected = NPU_TRY(multi_shape::project(std::move(ram), stream, options));
  // The base is a signed difference, and the narrowing to unsigned requires that it is not
  // negative.
  return StridedShape{std::move(projected.axes), base::strict_narrow<std::uint64_t>(projected.base)};
}

}  // namespace strided_shape

}  // namespace npu::shape
