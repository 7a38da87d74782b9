// The commit unit: derived values, the commit sequencer configuration, the
// check and the texts.
#include "npu/tu_ops/commit_unit.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/check.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/config/config.hpp"
#include "npu/isa/params.hpp"
#include "npu/multishape/access.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/projection.hpp"
#include "npu/utils/align.hpp"
#include "stage_views.hpp"

namespace npu::tu_ops {

using element::ElementKind;
using element::ElementType;
using multishape::AxisClass;

namespace {

// Commits one loop axis can count.
constexpr std::uint64_t kMaxCommitLoopSize = 65535;

// -- Smallest prime factor ---------------------------------------------------------
//
// The commit count n comes from the record and may be near 2^64; trial
// division up to its square root would run 2^31 times for a prime. A
// deterministic Miller-Rabin test over 64 bits and Pollard's rho (Brent's
// variant) find the same smallest prime factor, with products reduced in
// Montgomery form.

__extension__ using WideProduct = unsigned __int128;

// Multiplication modulo an odd n in Montgomery form (x stands for x 2^64
// mod n): no division in the loops.
class Montgomery {
 public:
  // An odd n is its own inverse modulo 8 (7 x 7 = 49 = 6 x 8 + 1), so n is a seed with 3 correct
  // low bits. An even n has no inverse modulo 2^64, which is why callers must rule it out first.
  explicit Montgomery(std::uint64_t n) : n_(n), inverse_(n) {
    // Newton's iteration doubles the correct low bits: 3, 6, ..., 96.
    for (int i = 0; i < 5; ++i) inverse_ *= 2 - n * inverse_;
    // Negating n in 128 bits gives 2^128 - n, which leaves the same remainder as 2^128. This way
    // 2^128 itself, which does not fit the type, is never needed.
    r2_ = static_cast<std::uint64_t>(static_cast<WideProduct>(-static_cast<WideProduct>(n)) % n);
  }
  std::uint64_t mul(std::uint64_t a, std::uint64_t b) const { return reduce(static_cast<WideProduct>(a) * b); }
  // Multiplying by 2^128 and reducing once leaves a x 2^64 mod n, the Montgomery form of a.
  std::uint64_t from(std::uint64_t a) const { return mul(a % n_, r2_); }
  std::uint64_t modulus() const { return n_; }

 private:
  // t 2^-64 mod n for t < n 2^64: t - m n is a multiple of 2^64.
  std::uint64_t reduce(WideProduct t) const {
    const auto high = static_cast<std::uint64_t>(t >> 64);
    // m is chosen so that m n and t agree in their low 64 bits. Those bits cancel without a
    // borrow, so subtracting the high halves alone is exact.
    const std::uint64_t m = static_cast<std::uint64_t>(t) * inverse_;
    const auto mn_high = static_cast<std::uint64_t>((static_cast<WideProduct>(m) * n_) >> 64);
    // Both halves are below n, so adding n once repairs a negative difference. Taking n_ - mn_high
    // first keeps the sum below n, where high + n_ could overflow for n near 2^64.
    return high >= mn_high ? high - mn_high : high + (n_ - mn_high);
  }
  std::uint64_t n_;
  std::uint64_t inverse_;  // n^-1 mod 2^64
  std::uint64_t r2_;       // 2^128 mod n
};

// Square and multiply over the bits of the exponent; base must already be in Montgomery form and
// the result is too. Exponent 5, binary 101, multiplies in base and base^4.
std::uint64_t pow_mod64(const Montgomery& m, std::uint64_t base, std::uint64_t exponent) {
  std::uint64_t result = m.from(1);
  while (exponent > 0) {
    if (exponent & 1) result = m.mul(result, base);
    base = m.mul(base, base);
    exponent >>= 1;
  }
  return result;
}

// Deterministic for every 64-bit n with these seven bases.
bool is_prime64(std::uint64_t n) {
  if (n < 2) return false;
  // Besides settling small cases quickly, this loop removes every even n, as Montgomery needs.
  // What passes it is odd and greater than 37.
  for (std::uint64_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    if (n % p == 0) return n == p;
  }
  const Montgomery m(n);
  // Both constants are kept in Montgomery form, so they compare directly with x and nothing has to
  // be converted back.
  const std::uint64_t one = m.from(1);
  const std::uint64_t minus_one = m.from(n - 1);
  // Splits n - 1 into d x 2^s with d odd; n = 41 gives 40 = 5 x 2^3, so d = 5 and s = 3.
  std::uint64_t d = n - 1;
  unsigned s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  for (std::uint64_t a : {2ULL, 325ULL, 9375ULL, 28178ULL, 450775ULL, 9780504ULL, 1795265022ULL}) {
    // A base that is a multiple of n has only zero powers and would make a prime look composite:
    // 28178 = 73 x 386 would reject the prime 73.
    if (a % n == 0) continue;
    std::uint64_t x = pow_mod64(m, m.from(a), d);
    if (x == one || x == minus_one) continue;
    bool composite = true;
    // Starts at 1 because x itself was compared above. At most s - 1 squarings follow, and meeting
    // n - 1 in one of them means that this base does not prove n composite.
    for (unsigned r = 1; r < s; ++r) {
      x = m.mul(x, x);
      if (x == minus_one) {
        composite = false;
        break;
      }
    }
    if (composite) return false;
  }
  return true;
}

// A non-trivial factor of the odd composite n: Brent's cycle search over
// x -> x^2 + c in Montgomery form (a bijective image of the residues, so the
// gcds are the same), a new constant when a walk closes without one.
std::uint64_t rho_factor64(std::uint64_t n) {
  // The argument must be composite: for a prime each gcd is 1 or n, so the search over constants
  // would never return.
  const Montgomery m(n);
  for (std::uint64_t c = 1;; ++c) {
    const std::uint64_t cm = m.from(c);
    const auto step = [&](std::uint64_t x) {
      const std::uint64_t sq = m.mul(x, x);
      // Adds c modulo n without forming sq + cm when that would reach n, since the plain sum could
      // overflow 64 bits.
      return sq >= n - cm ? sq - (n - cm) : sq + cm;
    };
    const auto distance = [](std::uint64_t x, std::uint64_t y) { return x > y ? x - y : y - x; };
    // q gathers the product of many distances so that one gcd serves a whole block. x is the fixed
    // point of comparison, y the walker, and ys remembers where the current block began.
    std::uint64_t y = m.from(2), x = y, q = m.from(1), g = 1, ys = y;
    const std::uint64_t block = 128;
    for (std::uint64_t r = 1; g == 1; r <<= 1) {
      x = y;
      // y first runs r steps ahead of x without any comparison; r doubles each round, so the
      // search does not need to know the cycle length.
      for (std::uint64_t i = 0; i < r; ++i) y = step(y);
      for (std::uint64_t k = 0; k < r && g == 1; k += block) {
        ys = y;
        for (std::uint64_t i = 0; i < std::min(block, r - k); ++i) {
          y = step(y);
          q = m.mul(q, distance(x, y));
        }
        // If the product has become 0 modulo n, this gcd is n, which also ends both loops and
        // leads to the replay below.
        g = utils::gcd(q, n);
      }
    }
    if (g == n) {
      // The block passed over the single factors, so its steps are repeated from ys with a gcd
      // after each one. x is unchanged since that block, so the same distances come back and the
      // loop ends.
      do {
        ys = step(ys);
        g = utils::gcd(distance(x, ys), n);
      } while (g == 1);
    }
    // A gcd of n even in the replay means that the factors closed their cycles at the same step.
    // The next c starts a different walk.
    if (g != n) return g;
  }
}

// The smallest prime factor of n >= 2.
std::uint64_t smallest_prime_factor(std::uint64_t n) {
  // Finds factors below 64 directly; since p rises, the first divisor is the smallest. It also
  // removes every even composite, so rho_factor64 receives an odd number.
  for (std::uint64_t p = 2; p < 64 && p * p <= n; ++p)
    if (n % p == 0) return p;
  if (is_prime64(n)) return n;
  const std::uint64_t f = rho_factor64(n);
  // The rho factor need be neither prime nor the smaller one, so both parts are searched. For 4757
  // = 67 x 71 either factor may come first, and the minimum is 67 in both cases.
  return std::min(smallest_prime_factor(f), smallest_prime_factor(n / f));
}

// -- Derived values ----------------------------------------------------------------

bool commit_is_dual_channel(const ExecutionContext& context) {
  // A Sub context has no Main part, so the pointer is null and it counts as single channel.
  const auto* main = context.get_if<ExecutionContext::Main>();
  return main != nullptr && main->dual_channel;
}

// The result serves both as a multiplier of the data width and as the key to the configured lists
// of commit sizes.
std::uint64_t commit_channel_kind(const ExecutionContext& context) { return commit_is_dual_channel(context) ? 2 : 1; }

// A conversion halves the bytes: verify accepts only Float32 input for it and the output is
// Bfloat16, so 4 bytes taken in become 2 written.
std::uint64_t commit_conversion_ratio(CommitConversion conversion) {
  return conversion == CommitConversion::NoCommitConversion ? 1 : 2;
}

// Elements of `type` in `bytes` bytes by its bit width; a count of no whole
// elements is a report.
base::Result<std::uint64_t> commit_length_in(const ElementType& type, std::uint64_t bytes) {
  const std::uint64_t bits = type.bit_width();
  // Counting in bits lets 4-bit kinds through: 32 bytes hold 256 / 4 = 64 of them. Zero bytes pass
  // as length 0, which the caller has to reject.
  const auto total = base::checked_mul<std::uint64_t>(bytes, 8);
  if (!total || *total % bits != 0)
    NPU_BAIL("{} bytes are no whole number of {} elements", bytes, base::display_string(type));
  return *total / bits;
}

// Input elements in one fetch-network word, doubled with dual channel.
base::Result<std::uint64_t> commit_data_width(const CommitUnit& unit) {
  const std::uint64_t width = config::global_config().fetch_network_width;
  const std::uint64_t bits = unit.input_element_type.codegen_bit_width();
  if (width * 8 % bits != 0)
    NPU_BAIL("{} bytes are no whole number of {} elements", width, base::display_string(unit.input_element_type));
  const std::uint64_t length = width * 8 / bits * commit_channel_kind(unit.execution_context);
  // A configured width of 0 passes the remainder test above. verify divides by this length, so
  // zero must stop here.
  if (length == 0) NPU_BAIL("a commit unit of data width 0 takes in nothing");
  return length;
}

// Output elements in one SRAM access word.
base::Result<std::uint64_t> commit_output_tail_unit(const CommitUnit& unit) {
  const std::uint64_t unit_length =
      NPU_TRY(commit_length_in(unit.output_element_type(), config::global_config().sram_access_width));
  // The length is used as an alignment and, in verify, as a divisor.
  if (unit_length == 0) NPU_BAIL("a commit unit of output tail unit 0 aligns nothing");
  return unit_length;
}

base::Result<std::uint64_t> commit_access_width() {
  const std::uint64_t width = config::global_config().sram_access_width;
  // commit_sequencer_config divides by this width several times, so it is checked once at the
  // start.
  if (width == 0) NPU_BAIL("a commit over an sram_access_width of 0 writes nothing");
  return width;
}

// Every class normalised, in map order.
base::Result<void> normalize_commit_levels(multishape::MultiShape& shape) {
  // The keys are copied first so that normalize_class can edit the shape without changing the map
  // under the iteration.
  std::vector<AxisClass> classes;
  for (const auto& [cls, axes] : shape.shape) classes.push_back(cls);
  for (const AxisClass cls : classes) NPU_TRY(shape.normalize_class(cls));
  return {};
}

bool is_dummy_labelled_loop(const axis::StridedAxis& a) {
  // An axis without a label counts as a real loop, not as a dummy one.
  const axis::AxisTagLabel* label = a.tag.label_if();
  return label != nullptr && label->is_dummy();
}

}  // namespace

isa::SliceBitmap all_slices() {
  isa::SliceBitmap bitmap;
  // Sets every bit of every 32-bit word, so the bitmap excludes no slice.
  bitmap.bitmap.fill(0xFFFFFFFFu);
  return bitmap;
}

base::Result<shape::BufferShape> CommitUnit::input_shape_as_buffer_shape() const {
  return detail::stage_buffer_shape(input_shape, "input shape of the commit unit");
}

base::Result<shape::BufferShape> CommitUnit::output_shape_as_buffer_shape() const {
  return detail::stage_buffer_shape(output_shape, "output shape of the commit unit");
}

// The output type is derived, so it cannot disagree with the conversion: each conversion yields
// Bfloat16, and without one the input type passes through.
ElementType CommitUnit::output_element_type() const {
  if (conversion != CommitConversion::NoCommitConversion) return ElementType::plain(ElementKind::Bfloat16);
  return input_element_type;
}

base::Result<CommitSequencerConfig> CommitUnit::commit_sequencer_config(std::uint64_t base_address) const {
  const config::Config& cfg = config::global_config();
  const std::uint64_t width = NPU_TRY(commit_access_width());
  // base_address counts SRAM access words, not bytes; it is range-checked as given and multiplied
  // by the width only further down.
  if (!isa::to_sfr_u30(base_address)) NPU_BAIL("out of range integral type conversion attempted");
  const ElementType out_type = output_element_type();
  const std::uint64_t tail_unit = NPU_TRY(commit_output_tail_unit(*this));

  // The output's walk written into its placement, in elements.
  multishape::MultiShape memory = sliced_shape;
  // Both shapes are copies, so normalising them leaves the record as it was.
  multishape::MultiShape stream = output_shape;
  NPU_TRY(normalize_commit_levels(memory));
  NPU_TRY(normalize_commit_levels(stream));
  shape::StridedAxes projected =
      NPU_TRY(shape::multi_shape::write_projection(std::move(memory), stream, AxisClass::InSlice, tail_unit));
  // A zero stride would write several elements to the same place. An axis of size 1 is exempt
  // because it never takes a step.
  if (std::any_of(projected.axes.begin(), projected.axes.end(),
                  [](const axis::StridedAxis& a) { return a.stride == 0 && a.size != 1; }))
    NPU_BAIL("commit projection does not allow zero stride. \n{} \n{}", base::display_string(*this),
             base::debug_string(projected.axes));
  // The base is signed, and the cast to unsigned below would turn a negative one into a huge
  // offset.
  if (projected.base < 0) NPU_BAIL("the commit projection starts before its placement: base {}", projected.base);

  // In bytes, then moved to the base address.
  shape::StridedShape layout{std::move(projected.axes), static_cast<std::uint64_t>(projected.base)};
  // Two 4-bit elements share a byte, so the innermost run must have an even size: 6 elements fill
  // 3 bytes, 5 would end inside one. This has to be tested before the layout is turned into bytes.
  if (out_type.bit_width() < 8) {
    // No axis leaves no position for the commit axis.
    if (layout.axes.empty()) NPU_BAIL("the commit axis 0 is not one of the 0 projected axes");
    const axis::StridedAxis& innermost = layout.axes.back();
    if (innermost.size % 2 != 0)
      NPU_BAIL("the innermost commit axis of {} {} elements covers no whole bytes", innermost.size,
               out_type.display_name());
  }
  // From here on the sizes, strides and offset of the layout are in bytes.
  shape::norvops::to_byte_layout(layout, out_type);
  // With a width of 32, base address 3 is byte 96, and the offset of the projection is added to
  // that.
  const auto base_bytes = base::checked_mul(base_address, width);
  const auto offset = base_bytes ? base::checked_add(*base_bytes, layout.offset) : std::nullopt;
  if (!offset) NPU_BAIL("the commit offset {} past base {} overflows 64 bits", layout.offset, base_address);
  layout.offset = *offset;

  // The commit axis: the start of the contiguous innermost run, past every
  // sparse axis.
  const std::size_t k =
      std::max(shape::norvops::contiguous_suffix_start(layout.axes), shape::norvops::sparse_axes_end(layout.axes));
  // No position is left, for example, when the innermost axis is itself sparse.
  if (k >= layout.axes.size())
    NPU_BAIL("the commit axis {} is not one of the {} projected axes", k, layout.axes.size());
  const axis::StridedAxis& commit_axis = layout.axes[k];
  if (commit_axis.stride < 0)
    NPU_BAIL("the commit byte extent {} x {} is negative", commit_axis.size, commit_axis.stride);
  // The axes inside the commit axis are contiguous, so its size times its stride covers the whole
  // run. Axes of size 4, stride 64 and size 64, stride 1 give 4 x 64 = 256 bytes.
  auto extent = base::checked_mul(commit_axis.size, static_cast<std::uint64_t>(commit_axis.stride));
  if (!extent) NPU_BAIL("the commit byte extent {} x {} overflows 64 bits", commit_axis.size, commit_axis.stride);
  std::vector<axis::StridedAxis> loops(layout.axes.begin(), layout.axes.begin() + static_cast<std::ptrdiff_t>(k));
  // With no outer loop, or only dummy ones, the extent is rounded up to whole access words: 100
  // bytes at a width of 32 become 3 + 1 = 4 words, or 128 bytes. Under a real loop it stays as it
  // is and has to meet the size test below unpadded.
  if (std::all_of(loops.begin(), loops.end(), is_dummy_labelled_loop)) {
    const auto aligned = base::checked_mul(base::strict_div(*extent, width) + (*extent % width != 0), width);
    if (!aligned) NPU_BAIL("the commit byte extent {} aligned to {} overflows 64 bits", *extent, width);
    extent = aligned;
  }
  const std::uint64_t bytes = *extent;

  // The commit size: the largest allowed one dividing both the extent and
  // the bytes taken in per commit.
  const std::uint64_t per_commit =
      conversion == CommitConversion::NoCommitConversion ? commit_in_size : commit_in_size / 2;
  // A size divides both numbers exactly when it divides their gcd. An extent of 96 with 64 bytes
  // per commit gives 32, so a commit size of 64 is ruled out.
  const std::uint64_t g = utils::gcd(bytes, per_commit);
  std::optional<std::uint64_t> commit_size;
  // A Sub context does not consult the configured list; one access word is its only commit size.
  if (execution_context.is<ExecutionContext::Sub>()) {
    if (g % width == 0) commit_size = width;
  } else {
    // Each match replaces the one before, so the last matching entry wins. It is the largest only
    // if the list is in ascending order.
    for (const std::uint64_t size : cfg.commit_size_list(commit_channel_kind(execution_context)))
      if (g % size == 0) commit_size = size;
  }
  if (!commit_size)
    NPU_BAIL("input shape({}) is not aligned with commit size({})", base::display_string(input_shape),
             commit_in_size);
  const std::uint64_t c = *commit_size;

  // The extent as commits, in loops of at most 65535: the smallest prime
  // factors taken off first.
  std::uint64_t n = bytes / c;
  // step counts commits and c turns it into bytes. The stride field is signed, hence the narrowing
  // to 63 bits.
  const auto loop_axis = [&](std::uint64_t size, std::uint64_t step) -> base::Result<axis::StridedAxis> {
    const auto stride = base::checked_mul(c, step);
    const auto signed_stride = stride ? base::narrow<std::int64_t>(*stride) : std::nullopt;
    if (!signed_stride) NPU_BAIL("the commit loop stride {} x {} overflows 63 bits", c, step);
    return axis::StridedAxis{axis::AxisTag::none(), size, *signed_stride};
  };
  while (n > kMaxCommitLoopSize) {
    // Even counts skip the factor search, which is the cheap and common way down for powers of
    // two.
    const std::uint64_t d = n % 2 == 0 ? 2 : smallest_prime_factor(n);
    // A prime count cannot be split into two loops; 65537 is the first one past the limit.
    if (d == n) NPU_BAIL("infeasible commit size({})", n);
    // n is divided before the push, so the new outer loop steps over all commits that remain
    // inside it. A count of 131072 gives loops 2 x 65536 and 2 x 32768, written as size x step,
    // and then the final loop of 32768 x 1.
    n /= d;
    loops.push_back(NPU_TRY(loop_axis(d, n)));
  }
  // This loop is pushed even for a single commit, so the sequence always has at least one axis.
  loops.push_back(NPU_TRY(loop_axis(n, 1)));

  // The loops tidied: tags only on the sparse axes, the runs between them
  // merged.
  shape::StridedShape sequence{std::move(loops), layout.offset};
  // The positions are collected before merging, because a merge can shift the axes that follow.
  std::vector<axis::AxisSelector> sparse;
  for (std::size_t i = 0; i < sequence.axes.size(); ++i)
    if (sequence.axes[i].tag.is_sparse_label_stride()) sparse.push_back(axis::AxisSelector::index(i));
  shape::norvops::keep_axis_tags(sequence, sparse);
  // The limit is passed on so that merging does not join the loops split above back into one that
  // is too long.
  shape::norvops::merge_axes(sequence, true, sparse, kMaxCommitLoopSize);

  // Bytes of input behind one commit. With a commit size of 32 and a conversion this is 64, and
  // commit_in_size must hold a whole number of them.
  const auto whole = base::checked_mul(c, commit_conversion_ratio(conversion));
  if (!whole || commit_in_size % *whole != 0)
    NPU_BAIL("commit_in_size: {}, commit_size: {}, conversion: {}", commit_in_size, c, base::enum_name(conversion));
  // Each loop step has to land on an access-word boundary.
  for (const axis::StridedAxis& a : sequence.axes)
    if (a.stride % static_cast<std::int64_t>(width) != 0) NPU_BAIL("sequencer stride should be multiple of {}", width);

  CommitSequencerConfig config;
  // Must come before the move of the axes below, because it reads them. The parameters are 32-bit,
  // and a failed conversion is returned as a report.
  config.sequencer = NPU_TRY(shape::norvops::to_access_params<std::uint32_t>(sequence));
  config.commit_in_size = commit_in_size;
  config.commit_size = c;
  config.slice_bitmap = slice_bitmap;
  config.loop_axes = std::move(sequence.axes);
  config.offset = sequence.offset;
  return config;
}

// Runs the shared shape and size checks first, then the rules of either the Sub or the Main
// context. The first failure is returned.
base::Result<void> CommitUnit::verify() const {
  const config::Config& cfg = config::global_config();
  const std::uint64_t width = NPU_TRY(commit_data_width(*this));
  if (multishape::in_slice_volume(input_shape) % width != 0)
    NPU_BAIL("slice volume should be divisible by data width(shape: {})", base::display_string(input_shape));
  // The unit is counted in output elements, so a conversion changes which alignments pass.
  if (output_tail_shape_alignment % NPU_TRY(commit_output_tail_unit(*this)) != 0)
    NPU_BAIL("invalid output_tail_shape_alignment({})", output_tail_shape_alignment);
  // The configuration is built at base address 0 and thrown away; only its success counts. It also
  // rejects an access width of 0, which the remainder by commit_size below relies on.
  if (auto sequencer = commit_sequencer_config(0); !sequencer)
    return std::unexpected(sequencer.error().context("try get sfr config"));

  const std::uint64_t kind = commit_channel_kind(execution_context);
  const auto in_sizes = cfg.commit_in_size_list(kind);
  if (std::find(in_sizes.begin(), in_sizes.end(), commit_in_size) == in_sizes.end())
    NPU_BAIL("invalid commit in size: {}", commit_in_size);
  // This is one access word, not the possibly larger size that commit_sequencer_config selects.
  const std::uint64_t commit_size = cfg.sram_access_width;
  const std::uint64_t ratio = commit_conversion_ratio(conversion);
  if (commit_in_size % (commit_size * ratio) != 0)
    NPU_BAIL("commit_in_size({}) should be a multiple of commit_size({}) * conversion_ratio({})", commit_in_size,
             commit_size, ratio);

  if (execution_context.is<ExecutionContext::Sub>()) {
    if (valid_count != 0) {
      const ElementType out_type = output_element_type();
      // For 4-bit kinds the byte count is rounded up: 5 elements take 5 - 2 = 3 bytes, while 5
      // elements of 16 bits take 10.
      const std::uint64_t bits = out_type.bit_width();
      // Half a byte each for the 4-bit kinds, the last one counted whole.
      const auto valid_bytes = bits < 8 ? std::optional(valid_count - valid_count / 2)
                                        : base::checked_mul(valid_count, bits / 8);
      // The packed byte count may be at most 65535; an overflowing product is reported the same
      // way.
      if (!valid_bytes || *valid_bytes > 0xFFFF) NPU_BAIL("too large tail volume to be packed");
    }
    NPU_ENSURE_EQ_MSG(commit_size, std::uint64_t{cfg.sub_commit_size()}, "commit_size",
                      "global_config().sub_commit_size()", "invalid commit size");
    if (conversion != CommitConversion::NoCommitConversion)
      NPU_BAIL("shape packing should be done with no conversion");
    // The checks below concern the main context only, so a Sub commit ends here.
    return {};
  }
  // Only a Sub commit may carry a valid count, so any other value than 0 is an error here.
  NPU_ENSURE_EQ_MSG(valid_count, std::uint64_t{0}, "self.valid_count", "0",
                    "shape packing is not allowed in main context");
  const auto sizes = cfg.commit_size_list(kind);
  if (std::find(sizes.begin(), sizes.end(), commit_size) == sizes.end())
    NPU_BAIL("invalid commit size({})", commit_size);
  if (conversion != CommitConversion::NoCommitConversion && input_element_type.kind() != ElementKind::Float32)
    NPU_BAIL("input_element_type should be `ElementType::Float32` for {}", base::enum_name(conversion));
  return {};
}

void npu_debug(base::DebugFormatter& f, const CommitUnit& u) {
  // commit_in_size and slice_bitmap are not part of this text, so two units that differ only there
  // print the same.
  base::DebugStruct d(f, "CommitUnit");
  d.field("input_shape", u.input_shape)
      .field("sliced_shape", u.sliced_shape)
      .field("output_shape", u.output_shape)
      .field("input_element_type", u.input_element_type)
      .field("output_element_type", u.output_element_type())
      .field("conversion", u.conversion)
      .field("valid_count", u.valid_count)
      .field("output_tail_shape_alignment", u.output_tail_shape_alignment)
      .field("execution_context", u.execution_context)
      .field("custom_bases", u.custom_bases);
  d.finish();
}

void npu_display(std::string& out, const CommitUnit& u) {
  out += fmt::format("  input {}\n", base::display_string(u.input_shape));
  // Shows the commit input size twice, in bytes and as a count of input elements.
  out += fmt::format("commit_in_size: {}B (={}EA)\n", u.commit_in_size,
                     u.input_element_type.length_from_bytes(u.commit_in_size));
  out += fmt::format("valid_count: {}\n", u.valid_count);
  out += fmt::format(" sliced {}\n", base::display_string(u.sliced_shape));
  out += fmt::format("output {}\n", base::display_string(u.output_shape));
}

}  // namespace npu::tu_ops
