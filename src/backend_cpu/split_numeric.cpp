#include "backend_cpu/split_numeric.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "backend_cpu/split_gain.h"
#include "core/cpu_features.h"
#include "core/thread_scratch.h"

namespace quorlane {

namespace {

struct FeatureSums {
  HistogramBin miss;
  HistogramBin total;
  HistogramBin nonmiss;
};

FeatureSums feature_sums(const FeatureHistogram& histogram, std::size_t missing_bin) noexcept {
  FeatureSums sums;
  if (const std::optional<std::size_t> slot = histogram.slot_of(missing_bin)) sums.miss = histogram.bins[*slot];
  for (const HistogramBin& bin : histogram.bins) accumulate_bin(sums.total, bin);
  sums.nonmiss = subtract_bins(sums.total, sums.miss);
  return sums;
}

SplitCandidate numeric_candidate(std::uint32_t node_id, std::uint32_t feature_index, std::size_t threshold,
                                 bool default_left, const HistogramBin& left, const HistogramBin& right,
                                 float gain) {
  SplitCandidate candidate;
  candidate.left_stats = left;
  candidate.right_stats = right;
  candidate.node_id = node_id;
  candidate.feature_index = feature_index;
  candidate.gain = gain;
  candidate.threshold_bin = static_cast<std::uint16_t>(threshold);
  candidate.default_left = default_left;
  candidate.is_categorical = false;
  return candidate;
}

}  // namespace

std::optional<SplitCandidate> best_split_for_feature_general(const FeatureHistogram& histogram, std::uint32_t node_id,
                                                             const SplitSearchOptions& options,
                                                             const MorphContext* morph,
                                                             const FactorSplitContext* factor) {
  const HistogramBins& bins = histogram.bins;
  if (histogram.bin_count() < 2) return std::nullopt;
  const FeatureSums sums = feature_sums(histogram, options.missing_bin);
  if (options.min_child_hessian >= sums.total.sum_hessian) return std::nullopt;
  const float parent = leaf_gain_term(sums.total.count, options.uncertainty_coefficient, sums.total.sum_gradient,
                                      sums.total.sum_hessian, sums.total.sum_gradient_sq, options.lambda_l1,
                                      options.lambda_l2);
  const float parent_twice = 2.0f * parent;
  const std::size_t limit = std::min(options.missing_bin, histogram.bin_count());
  // The thresholds are the slots below the limit (every bin of a full-width
  // histogram).
  const std::size_t scanned = histogram.slots_below(limit);

  std::optional<FactorSplitScratch> scratch;
  if (factor != nullptr) {
    scratch.emplace(factor->exposures->factor_count);
    scratch->prepare_numeric_prefix(*factor, histogram.feature_index, scanned, options.missing_bin,
                                    histogram.slot_bins.first(histogram.compact() ? scanned : 0));
  }

  float best_gain = 0.0f;
  std::optional<SplitCandidate> best;
  HistogramBin left;
  for (std::size_t slot = 0; slot < scanned; ++slot) {
    const std::size_t t = histogram.bin_of_slot(slot);
    accumulate_bin(left, bins[slot]);
    if (scratch) scratch->advance_prefix(slot);
    // At the last threshold every non-missing row may already be on the left.
    if (t + 1 == limit && left.count == sums.nonmiss.count) continue;
    const HistogramBin right = subtract_bins(sums.nonmiss, left);
    for (const bool missing_left : {true, false}) {
      const HistogramBin side_left = missing_left ? add_bins(sums.miss, left) : left;
      const HistogramBin side_right = missing_left ? right : add_bins(right, sums.miss);
      const VariantGain variant = evaluate_variant(side_left, side_right, options, parent_twice, morph);
      if (!variant.valid) continue;
      float gain = variant.gain;
      if (scratch) {
        gain -= scratch->numeric_prefix_penalty(missing_left, factor->row_indices.size(), variant.left_value,
                                                variant.right_value, factor->split_penalty);
      }
      if (!std::isfinite(gain) || !(gain > best_gain)) continue;
      best_gain = gain;
      best = numeric_candidate(node_id, histogram.feature_index, t, missing_left, side_left, side_right, gain);
    }
  }
  return best;
}

namespace {

// The batched scan is written with GCC vector types: every operator acts lane
// by lane with the IEEE rounding of the scalar expression it stands for, so a
// lane computes exactly the value of one threshold. The same templates serve
// the SSE2 baseline (4 lanes) and the AVX2 build (8 lanes); they are always
// inlined, so the 8-lane values never cross a function boundary.
// The 8-lane helpers are declared in baseline code and only ever inlined into
// the AVX2 build, so the ABI note on passing 32-byte vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float F4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));
typedef std::uint32_t U4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef std::int32_t I8 __attribute__((vector_size(32)));
typedef std::uint32_t U8 __attribute__((vector_size(32)));

template <int W>
struct Lanes;
template <>
struct Lanes<4> {
  using F = F4;
  using I = I4;
  using U = U4;
};
template <>
struct Lanes<8> {
  using F = F8;
  using I = I8;
  using U = U8;
};

// Thresholds per chunk of the prefix pass; the scratch arrays are padded to
// a multiple of it.
constexpr std::size_t kChunk = 8;

template <class V>
[[gnu::always_inline]] inline V load(const void* p) noexcept {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline void store(void* p, V v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

// A vector of copies of s, as a shuffle of lane 0 so that the compiler emits
// one broadcast (an element-wise fill is rebuilt lane by lane inside loops).
template <class V, class S>
[[gnu::always_inline]] inline V splat(S s) noexcept {
  typedef std::int32_t Index __attribute__((vector_size(sizeof(V))));
  V v = {s};
  return __builtin_shuffle(v, Index{});
}

// Per-thread buffers of the batched scan; they only grow, so a worker
// allocates them once per fit rather than once per feature.
struct BatchedScratch {
  std::vector<F4> prefix;  // (G, H, G2, 0) of bins 0..=t
  std::vector<float> prefix_gradient;
  std::vector<float> prefix_hessian;
  std::vector<std::uint32_t> prefix_count;
  std::vector<float> left_term[2];
  std::vector<std::int32_t> left_magnitude[2];

  // Grows the buffers one after the other, left_magnitude[1] last: it is long
  // enough only once all of them are, also after a growth that threw part
  // way (a failed resize leaves its vector as it was).
  void resize(std::size_t padded) {
    if (left_magnitude[1].size() >= padded) return;
    prefix.resize(padded);
    prefix_gradient.resize(padded);
    prefix_hessian.resize(padded);
    prefix_count.resize(padded);
    for (int v = 0; v < 2; ++v) {
      left_term[v].resize(padded);
      left_magnitude[v].resize(padded);
    }
  }
};

// The scratch as plain pointers: the kernels store through them, and plain
// locals keep the compiler from reloading the vectors' data pointers after
// every store.
struct ScanArrays {
  F4* prefix;
  float* gradient;
  float* hessian;
  std::uint32_t* count;
  // Per variant (missing-left, missing-right): G'_L^2 / d_L, or NaN where the
  // left side fails its count or hessian test (NaN makes the lane's value
  // non-finite, which invalidates the lane exactly as the failed test would).
  float* left_term[2];
  // Per variant: all ones where |G'_L| / d_L reaches min_abs_leaf_value.
  std::int32_t* left_magnitude[2];
};

// Scan-wide constants; the ones from the totals are set after the prefix pass.
struct ScanConstants {
  HistogramBin miss;
  float l1 = 0.0f;
  float l2 = 0.0f;
  float min_hessian = 0.0f;
  float min_magnitude = 0.0f;
  HistogramBin total;
  HistogramBin nonmiss;
  float parent_twice = 0.0f;
  // Whether the last scanned threshold is the bin below the scan limit, the
  // one that is void when every non-missing row is left of it (a compact
  // histogram's last slot may lie further down).
  bool last_at_limit = true;
};

// The constants as vectors, built once per pass: a broadcast that the
// compiler rebuilds inside the loop costs more than the lane work it feeds.
// Every lane divides by (h + l2) + epsilon, leaf_denominator's grouping.
template <int W>
struct LaneConstants {
  using F = typename Lanes<W>::F;
  using U = typename Lanes<W>::U;
  F l1, l2, epsilon, min_hessian, min_magnitude, nan;
  F miss_gradient, miss_hessian;
  U miss_count;
  F nonmiss_gradient, nonmiss_hessian;
  U nonmiss_count;
  F parent_twice;

  [[gnu::always_inline]] explicit LaneConstants(const ScanConstants& c) noexcept
      : l1(splat<F>(c.l1)),
        l2(splat<F>(c.l2)),
        epsilon(splat<F>(kLeafDenominatorEpsilon)),
        min_hessian(splat<F>(c.min_hessian)),
        min_magnitude(splat<F>(c.min_magnitude)),
        nan(splat<F>(std::numeric_limits<float>::quiet_NaN())),
        miss_gradient(splat<F>(c.miss.sum_gradient)),
        miss_hessian(splat<F>(c.miss.sum_hessian)),
        miss_count(splat<U>(c.miss.count)),
        nonmiss_gradient(splat<F>(c.nonmiss.sum_gradient)),
        nonmiss_hessian(splat<F>(c.nonmiss.sum_hessian)),
        nonmiss_count(splat<U>(c.nonmiss.count)),
        parent_twice(splat<F>(c.parent_twice)) {}
};

template <int W>
[[gnu::always_inline]] inline typename Lanes<W>::F magnitude(typename Lanes<W>::F x) noexcept {
  using F = typename Lanes<W>::F;
  using U = typename Lanes<W>::U;
  return reinterpret_cast<F>(reinterpret_cast<U>(x) & 0x7fffffffu);
}

// Soft threshold by l1 > 0 as max(|g| - l1, 0) with the sign of g: the same
// value as the branchy form (g - l1, g + l1 = -((-g) - l1), or 0; only the
// sign of a zero result may differ, and gains use it squared or absolute), but
// free of control flow. NaN gives a zero magnitude.
template <int W>
[[gnu::always_inline]] inline typename Lanes<W>::F soft_threshold(typename Lanes<W>::F g,
                                                                  typename Lanes<W>::F l1) noexcept {
  using F = typename Lanes<W>::F;
  using U = typename Lanes<W>::U;
  const F shrunk = magnitude<W>(g) - l1;
  const U keep = reinterpret_cast<U>(shrunk > splat<F>(0.0f));
  return reinterpret_cast<F>((reinterpret_cast<U>(shrunk) & keep) | (reinterpret_cast<U>(g) & 0x80000000u));
}

// The left half of one variant over W thresholds: G'_L^2 / d_L (NaN when
// n_L = 0 or H_L <= min_child_hessian) and the left magnitude test.
template <int W, bool kSoft, bool kMagnitude>
[[gnu::always_inline]] inline void left_half(typename Lanes<W>::F g, typename Lanes<W>::F h, typename Lanes<W>::U n,
                                             const LaneConstants<W>& k, float* term, std::int32_t* magnitude_ok) {
  using F = typename Lanes<W>::F;
  using I = typename Lanes<W>::I;
  if constexpr (kSoft) g = soft_threshold<W>(g, k.l1);
  const F d = (h + k.l2) + k.epsilon;
  const F value = g * g / d;
  const I ok = (n != 0u) & (h > k.min_hessian);
  store(term, ok ? value : k.nan);
  if constexpr (kMagnitude) store(magnitude_ok, I(magnitude<W>(g) / d >= k.min_magnitude));
}

// Both variants' left halves of W thresholds from t. Same operand order as
// the general scan: the missing-left side is miss + left(t).
template <int W, bool kSoft, bool kMagnitude, bool kBoth>
[[gnu::always_inline]] inline void left_halves(typename Lanes<W>::F g, typename Lanes<W>::F h, typename Lanes<W>::U n,
                                               std::size_t t, const ScanArrays& a, const LaneConstants<W>& k) {
  left_half<W, kSoft, kMagnitude>(k.miss_gradient + g, k.miss_hessian + h, k.miss_count + n, k,
                                  a.left_term[0] + t, a.left_magnitude[0] + t);
  if constexpr (kBoth) left_half<W, kSoft, kMagnitude>(g, h, n, k, a.left_term[1] + t, a.left_magnitude[1] + t);
}

// Adds kChunk bins to the running prefix, stores it from threshold t0 on and
// evaluates the chunk's left halves. The serial f32 chain is the floor of the
// scan: one vector add per bin (G, H and G2 at once; the count lane is masked
// to zero so that no integer bits pass through the float adder) keeps it
// short, the counts run in an integer vector beside it, and the left halves
// take the prefix from registers (a reload would wait on store forwarding)
// and execute in the shadow of the chain.
template <int W, bool kSoft, bool kMagnitude, bool kBoth>
[[gnu::always_inline]] inline void prefix_chunk(const HistogramBin* src, std::size_t t0, F4& running, U4& counts,
                                                const ScanArrays& a, const LaneConstants<W>& k) noexcept {
  constexpr U4 kFloatLanes = {~0u, ~0u, ~0u, 0u};
  F4 r[kChunk];
  U4 n[kChunk];
  for (std::size_t j = 0; j < kChunk; ++j) {
    const U4 bin = load<U4>(src + j);
    running = running + reinterpret_cast<F4>(bin & kFloatLanes);
    counts = counts + bin;
    r[j] = running;
    n[j] = counts;
  }
  F4 g[kChunk / 4];
  F4 h[kChunk / 4];
  U4 count[kChunk / 4];
  for (std::size_t q = 0; q < kChunk / 4; ++q) {
    const std::size_t j = 4 * q;
    const F4 lo = __builtin_shuffle(r[j], r[j + 1], I4{0, 4, 1, 5});      // g0 g1 h0 h1
    const F4 hi = __builtin_shuffle(r[j + 2], r[j + 3], I4{0, 4, 1, 5});  // g2 g3 h2 h3
    g[q] = __builtin_shuffle(lo, hi, I4{0, 1, 4, 5});
    h[q] = __builtin_shuffle(lo, hi, I4{2, 3, 6, 7});
    const U4 nlo = __builtin_shuffle(n[j], n[j + 1], I4{3, 7, 3, 7});
    const U4 nhi = __builtin_shuffle(n[j + 2], n[j + 3], I4{3, 7, 3, 7});
    count[q] = __builtin_shuffle(nlo, nhi, I4{0, 1, 4, 5});
    store(a.gradient + t0 + j, g[q]);
    store(a.hessian + t0 + j, h[q]);
    store(a.count + t0 + j, count[q]);
  }
  for (std::size_t j = 0; j < kChunk; ++j) a.prefix[t0 + j] = r[j];
  if constexpr (W == 4) {
    for (std::size_t q = 0; q < kChunk / 4; ++q) {
      left_halves<4, kSoft, kMagnitude, kBoth>(g[q], h[q], count[q], t0 + 4 * q, a, k);
    }
  } else {
    static_assert(W == 8 && kChunk == 8);
    left_halves<8, kSoft, kMagnitude, kBoth>(__builtin_shufflevector(g[0], g[1], 0, 1, 2, 3, 4, 5, 6, 7),
                                             __builtin_shufflevector(h[0], h[1], 0, 1, 2, 3, 4, 5, 6, 7),
                                             __builtin_shufflevector(count[0], count[1], 0, 1, 2, 3, 4, 5, 6, 7),
                                             t0, a, k);
  }
}

// The prefix pass fused with the left halves. Bins past `limit` in the last
// chunk are read as zeros; their lanes are never chosen.
template <int W, bool kSoft, bool kMagnitude, bool kBoth>
[[gnu::always_inline]] inline void prefix_pass(const HistogramBin* bins, std::size_t limit, const ScanArrays a,
                                               const ScanConstants c) {
  // `a` and `c` are copies: the stores through the arrays could otherwise
  // alias them and force a reload of every pointer and constant per chunk.
  const LaneConstants<W> k(c);
  F4 running = {0.0f, 0.0f, 0.0f, 0.0f};
  U4 counts = {0u, 0u, 0u, 0u};
  std::size_t t0 = 0;
  for (; t0 + kChunk <= limit; t0 += kChunk) prefix_chunk<W, kSoft, kMagnitude, kBoth>(bins + t0, t0, running, counts, a, k);
  if (t0 < limit) {
    HistogramBin tail[kChunk] = {};
    std::copy(bins + t0, bins + limit, tail);
    prefix_chunk<W, kSoft, kMagnitude, kBoth>(tail, t0, running, counts, a, k);
  }
}

// Per lane: the largest gain seen and the first threshold holding it.
template <int W>
struct LaneBest {
  typename Lanes<W>::F gain;
  typename Lanes<W>::I threshold;
};

// The right halves and the gains of both variants over the padded range,
// each lane keeping its best: strictly greater replaces, so a lane keeps its
// earliest threshold among equal gains. The tests only need to stop a lane
// from replacing the best (which is never below 0): a NaN value fails the
// comparison by itself and -inf never passes it, so of the finite test only
// value < +inf remains.
template <int W, bool kSoft, bool kMagnitude, bool kBoth>
[[gnu::always_inline]] inline void gain_pass(const ScanArrays a, std::size_t padded, const ScanConstants c,
                                             LaneBest<W>* best) noexcept {
  using F = typename Lanes<W>::F;
  using I = typename Lanes<W>::I;
  using U = typename Lanes<W>::U;
  const LaneConstants<W> k(c);
  const F infinity = splat<F>(std::numeric_limits<float>::infinity());
  I threshold;
  for (int i = 0; i < W; ++i) threshold[i] = i;
  LaneBest<W> lanes[2];
  for (int v = 0; v < 2; ++v) {
    lanes[v].gain = splat<F>(0.0f);
    lanes[v].threshold = splat<I>(0);
  }
  for (std::size_t t = 0; t < padded; t += W, threshold += W) {
    const F g = load<F>(a.gradient + t);
    const F h = load<F>(a.hessian + t);
    const U n = load<U>(a.count + t);
    const F right_g = k.nonmiss_gradient - g;
    const F right_h = k.nonmiss_hessian - h;
    // right(t).n = nonmiss.n - n saturated at 0, so it is non-zero exactly
    // when nonmiss.n > n.
    const I right_rows = k.nonmiss_count > n;
    const auto evaluate = [&](int v, F rg, F rh, I rows_ok) __attribute__((always_inline)) {
      if constexpr (kSoft) rg = soft_threshold<W>(rg, k.l1);
      const F d = (rh + k.l2) + k.epsilon;
      const F value = rg * rg / d + load<F>(a.left_term[v] + t) - k.parent_twice;
      I ok = rows_ok & (rh > k.min_hessian) & (value < infinity) & (value > lanes[v].gain);
      if constexpr (kMagnitude) ok &= load<I>(a.left_magnitude[v] + t) | I(magnitude<W>(rg) / d >= k.min_magnitude);
      lanes[v].gain = ok ? value : lanes[v].gain;
      lanes[v].threshold = ok ? threshold : lanes[v].threshold;
    };
    evaluate(0, right_g, right_h, right_rows);
    if constexpr (kBoth) {
      // Same operand order as the general scan: right(t) + miss.
      const U right_n = (k.nonmiss_count - n) & reinterpret_cast<U>(right_rows);
      evaluate(1, right_g + k.miss_gradient, right_h + k.miss_hessian, (right_n + k.miss_count) != 0u);
    }
  }
  best[0] = lanes[0];
  best[1] = lanes[1];
}

// The winner of one variant: the largest lane gain (at least 0), and among
// the lanes holding it the lowest threshold.
struct VariantBest {
  float gain = 0.0f;
  std::size_t threshold = 0;
};

template <int W>
[[gnu::always_inline]] inline VariantBest resolve(const LaneBest<W>& best) noexcept {
  VariantBest out;
  for (int i = 0; i < W; ++i) out.gain = best.gain[i] > out.gain ? best.gain[i] : out.gain;
  out.threshold = std::numeric_limits<std::size_t>::max();
  for (int i = 0; i < W; ++i) {
    if (best.gain[i] == out.gain) out.threshold = std::min(out.threshold, static_cast<std::size_t>(best.threshold[i]));
  }
  return out;
}

// The whole scan for one choice of options: the prefix pass with the left
// halves, the totals, the right halves. Returns false when the total hessian
// stops the scan; `c` receives the totals and what derives from them, `out`
// the missing-left and missing-right winners.
template <int W, bool kSoft, bool kMagnitude, bool kBoth>
[[gnu::always_inline]] inline bool scan_kernel(const HistogramBin* bins, std::size_t size, std::size_t limit,
                                               const ScanArrays& a, ScanConstants& c, VariantBest* out) {
  prefix_pass<W, kSoft, kMagnitude, kBoth>(bins, limit, a, c);
  // The feature's totals continue the prefix over the remaining bins: the
  // same additions in the same order as a pass from bin 0.
  constexpr U4 kFloatLanes = {~0u, ~0u, ~0u, 0u};
  F4 running = a.prefix[limit - 1];
  std::uint32_t count = a.count[limit - 1];
  for (std::size_t t = limit; t < size; ++t) {
    running = running + reinterpret_cast<F4>(load<U4>(bins + t) & kFloatLanes);
    count += bins[t].count;
  }
  c.total = {running[0], running[1], running[2], count};
  if (c.min_hessian >= c.total.sum_hessian) return false;
  c.nonmiss = subtract_bins(c.total, c.miss);
  const float parent_g = kSoft ? soft_threshold<4>(splat<F4>(c.total.sum_gradient), splat<F4>(c.l1))[0] : c.total.sum_gradient;
  c.parent_twice = parent_g * parent_g / leaf_denominator(c.total.sum_hessian, c.l2);
  // The last threshold is void when no non-missing row would go right.
  const std::size_t valid_end = c.last_at_limit && a.count[limit - 1] == c.nonmiss.count ? limit - 1 : limit;
  const std::size_t padded = (limit + kChunk - 1) / kChunk * kChunk;
  // Thresholds from valid_end on (the void last one and the padding lanes)
  // get a NaN left term, which invalidates them in the gain pass.
  for (std::size_t t = valid_end; t < padded; ++t) {
    a.left_term[0][t] = std::numeric_limits<float>::quiet_NaN();
    a.left_term[1][t] = std::numeric_limits<float>::quiet_NaN();
  }
  LaneBest<W> best[2];
  gain_pass<W, kSoft, kMagnitude, kBoth>(a, padded, c, best);
  out[0] = resolve<W>(best[0]);
  out[1] = kBoth ? resolve<W>(best[1]) : VariantBest{};
  return true;
}

// One instantiation per combination of the option switches, so that no
// lane loop tests them.
template <int W>
[[gnu::always_inline]] inline bool scan_dispatch(const HistogramBin* bins, std::size_t size, std::size_t limit,
                                                 const ScanArrays& a, ScanConstants& c, bool both, VariantBest* out) {
  const bool soft = c.l1 > 0.0f;
  const bool magnitude = c.min_magnitude > 0.0f;
  switch ((soft ? 4 : 0) | (magnitude ? 2 : 0) | (both ? 1 : 0)) {
    case 0: return scan_kernel<W, false, false, false>(bins, size, limit, a, c, out);
    case 1: return scan_kernel<W, false, false, true>(bins, size, limit, a, c, out);
    case 2: return scan_kernel<W, false, true, false>(bins, size, limit, a, c, out);
    case 3: return scan_kernel<W, false, true, true>(bins, size, limit, a, c, out);
    case 4: return scan_kernel<W, true, false, false>(bins, size, limit, a, c, out);
    case 5: return scan_kernel<W, true, false, true>(bins, size, limit, a, c, out);
    case 6: return scan_kernel<W, true, true, false>(bins, size, limit, a, c, out);
    default: return scan_kernel<W, true, true, true>(bins, size, limit, a, c, out);
  }
}

bool scan_sse2(const HistogramBin* bins, std::size_t size, std::size_t limit, const ScanArrays& a, ScanConstants& c,
               bool both, VariantBest* out) {
  return scan_dispatch<4>(bins, size, limit, a, c, both, out);
}

// The 8-lane build for CPUs with AVX2, chosen at run time: the kernels above
// inline into it and compile to 256-bit instructions.
[[gnu::target("avx2")]] bool scan_avx2(const HistogramBin* bins, std::size_t size, std::size_t limit,
                                       const ScanArrays& a, ScanConstants& c, bool both, VariantBest* out) {
  return scan_dispatch<8>(bins, size, limit, a, c, both, out);
}

std::atomic<int> forced_kernel{static_cast<int>(NumericScanKernel::automatic)};

bool use_avx2() noexcept {
  static const bool available = numeric_scan_avx2_available();
  return available && forced_kernel.load(std::memory_order_relaxed) != static_cast<int>(NumericScanKernel::sse2);
}

}  // namespace

bool numeric_scan_avx2_available() noexcept { return cpu_has_avx2(); }

NumericScanKernel force_numeric_scan_kernel(NumericScanKernel kernel) noexcept {
  return static_cast<NumericScanKernel>(forced_kernel.exchange(static_cast<int>(kernel)));
}

std::optional<SplitCandidate> best_split_for_feature_batched(const FeatureHistogram& histogram, std::uint32_t node_id,
                                                             const SplitSearchOptions& options) {
  const HistogramBins& bins = histogram.bins;
  ScanConstants c;
  // The scan runs over slot positions: every bin below the limit of a
  // full-width histogram, the slots below it of a compact one.
  std::size_t limit = 0;
  if (!histogram.compact()) {
    if (bins.size() < 2) return std::nullopt;
    limit = std::min(options.missing_bin, bins.size());
    if (options.missing_bin < bins.size()) c.miss = bins[options.missing_bin];
  } else {
    if (histogram.bin_count() < 2) return std::nullopt;
    const std::size_t limit_bin = std::min(options.missing_bin, histogram.bin_count());
    limit = histogram.slots_below(limit_bin);
    if (const std::optional<std::size_t> slot = histogram.slot_of(options.missing_bin)) c.miss = bins[*slot];
    c.last_at_limit = limit > 0 && std::size_t{histogram.slot_bins[limit - 1]} + 1 == limit_bin;
  }
  if (limit == 0) return std::nullopt;

  BatchedScratch& scratch = thread_scratch<BatchedScratch>();
  scratch.resize((limit + kChunk - 1) / kChunk * kChunk);
  const ScanArrays arrays{scratch.prefix.data(),
                          scratch.prefix_gradient.data(),
                          scratch.prefix_hessian.data(),
                          scratch.prefix_count.data(),
                          {scratch.left_term[0].data(), scratch.left_term[1].data()},
                          {scratch.left_magnitude[0].data(), scratch.left_magnitude[1].data()}};
  c.l1 = options.lambda_l1;
  c.l2 = options.lambda_l2;
  c.min_hessian = options.min_child_hessian;
  c.min_magnitude = options.min_abs_leaf_value;
  // With an empty missing bin (no rows, zero sums) both variants add only
  // zeros to the same sides, so every missing-right gain equals its
  // missing-left twin bit for bit (signs of zero sums only reach squares and
  // magnitudes); ties go to the missing-left variant, so the missing-right
  // one could never win and is skipped.
  const bool both = !(c.miss.count == 0 && c.miss.sum_gradient == 0.0f && c.miss.sum_hessian == 0.0f);
  VariantBest best[2];
  const bool scanned = use_avx2() ? scan_avx2(bins.data(), bins.size(), limit, arrays, c, both, best)
                                  : scan_sse2(bins.data(), bins.size(), limit, arrays, c, both, best);
  if (!scanned) return std::nullopt;
  // Every missing-left candidate comes before every missing-right one, so the
  // missing-right winner needs a strictly greater gain.
  const bool missing_left = !(best[1].gain > best[0].gain);
  const VariantBest& winner = best[missing_left ? 0 : 1];
  if (!(winner.gain > 0.0f)) return std::nullopt;

  const std::size_t slot = winner.threshold;
  const F4 prefix = scratch.prefix[slot];
  const HistogramBin left{prefix[0], prefix[1], prefix[2], scratch.prefix_count[slot]};
  const HistogramBin right = subtract_bins(c.nonmiss, left);
  return numeric_candidate(node_id, histogram.feature_index, histogram.bin_of_slot(slot), missing_left,
                           missing_left ? add_bins(c.miss, left) : left,
                           missing_left ? right : add_bins(right, c.miss), winner.gain);
}

}  // namespace quorlane
