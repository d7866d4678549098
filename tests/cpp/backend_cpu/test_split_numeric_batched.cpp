// The vectorised batched scan against a plain scalar reference of the same
// arithmetic, candidate for candidate and bit for bit, under every kernel
// build this CPU runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend_cpu/backend_test_util.h"
#include "backend_cpu/split_gain.h"
#include "backend_cpu/split_numeric.h"

#include "failing_allocator.h"

namespace quorlane {
namespace {

using testing_util::same_bits;

// Bit equality, except that all NaNs are alike: where two NaNs meet in an
// addition the compiler may put either operand first (the add commutes), and
// which payload survives follows that choice, not the source.
bool same_float(float a, float b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

// Two bins match only when all three sums agree under same_float, with NaNs equal to each other,
// and the counts are exactly equal.
bool same_bin(const HistogramBin& a, const HistogramBin& b) {
  return same_float(a.sum_gradient, b.sum_gradient) && same_float(a.sum_hessian, b.sum_hessian) &&
         same_float(a.sum_gradient_sq, b.sum_gradient_sq) && a.count == b.count;
}

// Shrinks |g| by l1 without a branch. keep is all ones when shrunk is positive and zero otherwise,
// so the magnitude is either shrunk's bits or +0, and g's sign bit is ORed back in. For example, g
// = -3 and l1 = 0.5 give -2.5, while g = -0.2 gives -0.0. A NaN g fails the comparison, so it also
// comes out as a signed zero.
float reference_soft_threshold(float g, float l1) {
  const float shrunk = std::fabs(g) - l1;
  const std::uint32_t keep = 0u - static_cast<std::uint32_t>(shrunk > 0.0f);
  const std::uint32_t magnitude = std::bit_cast<std::uint32_t>(shrunk) & keep;
  const std::uint32_t sign = std::bit_cast<std::uint32_t>(g) & 0x80000000u;
  return std::bit_cast<float>(magnitude | sign);
}

// The batched scan written threshold by threshold: prefix arrays, one gain
// array per variant (invalid = -inf), the largest gain above 0, then the
// first lane holding it, missing-left lanes before missing-right ones.
std::optional<SplitCandidate> reference_batched(const FeatureHistogram& histogram, std::uint32_t node_id,
                                                const SplitSearchOptions& o) {
  const HistogramBins& bins = histogram.bins;
  // With fewer than two bins, no threshold can separate anything.
  if (bins.size() < 2) return std::nullopt;
  // Thresholds run only up to the missing bin. A missing_bin at or past the end (size, size + 5,
  // max) scans every bin, and missing_bin 0 leaves nothing to scan.
  const std::size_t limit = std::min(o.missing_bin, bins.size());
  if (limit == 0) return std::nullopt;
  HistogramBins prefix(limit);
  HistogramBin total;
  // total takes in every bin, so bins after an in-range missing bin count toward nonmiss but never
  // toward a prefix. Every threshold therefore sends them right.
  for (std::size_t t = 0; t < bins.size(); ++t) {
    accumulate_bin(total, bins[t]);
    if (t < limit) prefix[t] = total;
  }
  // When missing_bin is out of range, miss stays a default bin and the missing rows are treated as
  // absent.
  HistogramBin miss;
  if (o.missing_bin < bins.size()) miss = bins[o.missing_bin];
  const HistogramBin nonmiss = subtract_bins(total, miss);
  // A NaN min_child_hessian passes this check, but it then fails every child test below (nothing
  // is > NaN), so the search still ends with no candidate.
  if (o.min_child_hessian >= total.sum_hessian) return std::nullopt;
  const bool soft = o.lambda_l1 > 0.0f;
  const bool magnitude = o.min_abs_leaf_value > 0.0f;
  const float parent_g = soft ? reference_soft_threshold(total.sum_gradient, o.lambda_l1) : total.sum_gradient;
  // The parent term is soft-thresholded like the children and computed once. The denominator adds
  // l2 first and 1e-6f second, the same order as each child's denominator.
  const float parent_twice = parent_g * parent_g / ((total.sum_hessian + o.lambda_l2) + 1e-6f);
  // -0.0f == 0.0f, so a bin of signed zeros counts as empty. A bin with sums but no rows still
  // gets the missing-right pass.
  const bool empty_missing = miss.count == 0 && miss.sum_gradient == 0.0f && miss.sum_hessian == 0.0f;
  // With one pass, only pass 0 (missing-left) runs, and gains[1] is never read.
  const int passes = empty_missing ? 1 : 2;
  std::vector<float> gains[2] = {std::vector<float>(limit), std::vector<float>(limit)};
  for (int pass = 0; pass < passes; ++pass) {
    const bool missing_left = pass == 0;
    for (std::size_t t = 0; t < limit; ++t) {
      const HistogramBin& p = prefix[t];
      float left_g = p.sum_gradient, left_h = p.sum_hessian;
      std::uint32_t left_n = p.count;
      float right_g = nonmiss.sum_gradient - p.sum_gradient;
      float right_h = nonmiss.sum_hessian - p.sum_hessian;
      // The right count is clamped to 0 rather than wrapping when the prefix count is larger,
      // which wrapped uint32 sums of near-maximal counts can cause.
      std::uint32_t right_n = nonmiss.count > p.count ? nonmiss.count - p.count : 0u;
      // Operand order is fixed: missing-left adds miss before the prefix, and missing-right adds
      // miss after the remainder. The result bits of a float sum depend on that order, so it
      // cannot be swapped.
      if (missing_left) {
        left_g = miss.sum_gradient + p.sum_gradient;
        left_h = miss.sum_hessian + p.sum_hessian;
        left_n = miss.count + p.count;
      } else {
        right_g = right_g + miss.sum_gradient;
        right_h = right_h + miss.sum_hessian;
        right_n = right_n + miss.count;
      }
      if (soft) {
        left_g = reference_soft_threshold(left_g, o.lambda_l1);
        right_g = reference_soft_threshold(right_g, o.lambda_l1);
      }
      const float left_d = (left_h + o.lambda_l2) + 1e-6f;
      const float right_d = (right_h + o.lambda_l2) + 1e-6f;
      // The right term comes first and the left second, minus the parent. A value that is not
      // finite is rejected by the fabs(value) <= FLT_MAX test, which fails for both infinity and
      // NaN.
      const float value = right_g * right_g / right_d + left_g * left_g / left_d - parent_twice;
      bool valid = left_n > 0 && right_n > 0 && left_h > o.min_child_hessian && right_h > o.min_child_hessian &&
                   std::fabs(value) <= FLT_MAX;
      // At least one child's leaf value |g| / d must reach the threshold. A zero or negative
      // min_abs_leaf_value turns the check off.
      if (magnitude) {
        valid = valid && (std::fabs(left_g) / left_d >= o.min_abs_leaf_value ||
                          std::fabs(right_g) / right_d >= o.min_abs_leaf_value);
      }
      // The last threshold is rejected whenever its prefix already holds every non-missing row.
      // This applies in both passes, even where the missing rows alone would form the right child.
      if (t + 1 == limit && p.count == nonmiss.count) valid = false;
      gains[pass][t] = valid ? value : -std::numeric_limits<float>::infinity();
    }
  }
  // best_gain starts at 0, so only strictly positive gains can win, and -inf lanes never replace
  // it.
  float best_gain = 0.0f;
  for (int pass = 0; pass < passes; ++pass) {
    for (const float g : gains[pass]) best_gain = g > best_gain ? g : best_gain;
  }
  if (!(best_gain > 0.0f)) return std::nullopt;
  // The second sweep returns the first lane equal to the best gain. Pass 0 comes before pass 1, so
  // ties go to missing-left first and then to the lowest threshold.
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t t = 0; t < limit; ++t) {
      if (gains[pass][t] != best_gain) continue;
      const bool missing_left = pass == 0;
      const HistogramBin& left = prefix[t];
      // The child stats are rebuilt from the prefix bins with subtract_bins and add_bins, so
      // gradient_sq is included. The missing bin keeps the same operand order as in the gain loop.
      const HistogramBin right = subtract_bins(nonmiss, left);
      SplitCandidate c;
      c.left_stats = missing_left ? add_bins(miss, left) : left;
      c.right_stats = missing_left ? right : add_bins(right, miss);
      c.node_id = node_id;
      c.feature_index = histogram.feature_index;
      c.gain = best_gain;
      // Tested limits are at most 1024, which fits the 16-bit field.
      c.threshold_bin = static_cast<std::uint16_t>(t);
      c.default_left = missing_left;
      return c;
    }
  }
  return std::nullopt;
}

// Both kernels of the batched scan that this CPU can run.
std::vector<NumericScanKernel> kernels() {
  // The sse2 build is always tested. automatic is added only when numeric_scan_avx2_available()
  // reports true.
  std::vector<NumericScanKernel> out = {NumericScanKernel::sse2};
  if (numeric_scan_avx2_available()) out.push_back(NumericScanKernel::automatic);
  return out;
}

// force_numeric_scan_kernel returns the selection it replaces. The destructor puts that selection
// back, even when an ASSERT leaves the scope early.
struct KernelGuard {
  explicit KernelGuard(NumericScanKernel k) : previous(force_numeric_scan_kernel(k)) {}
  ~KernelGuard() { force_numeric_scan_kernel(previous); }
  NumericScanKernel previous;
};

// Each float is printed as its bit pattern, so differences in NaN payload or in the sign of zero
// appear in the failure message.
std::string describe(const HistogramBin& b) {
  std::string out = "(";  // appended: GCC 12 misreads "(" + ... as overlapping (-Wrestrict)
  return out + std::to_string(std::bit_cast<std::uint32_t>(b.sum_gradient)) + " " +
         std::to_string(std::bit_cast<std::uint32_t>(b.sum_hessian)) + " " +
         std::to_string(std::bit_cast<std::uint32_t>(b.sum_gradient_sq)) + " " + std::to_string(b.count) + ")";
}

::testing::AssertionResult same_candidate(const std::optional<SplitCandidate>& a,
                                          const std::optional<SplitCandidate>& b) {
  // Presence must agree first. Two absent candidates are equal.
  if (a.has_value() != b.has_value()) {
    return ::testing::AssertionFailure() << "presence " << a.has_value() << " vs " << b.has_value();
  }
  if (!a) return ::testing::AssertionSuccess();
  // The gain is compared by exact bits, while the stats go through same_bin, which accepts any NaN
  // for any NaN.
  const bool same = same_bin(a->left_stats, b->left_stats) && same_bin(a->right_stats, b->right_stats) &&
                    a->node_id == b->node_id && a->feature_index == b->feature_index &&
                    same_bits(a->gain, b->gain) && a->threshold_bin == b->threshold_bin &&
                    a->default_left == b->default_left && a->is_categorical == b->is_categorical &&
                    a->categorical_bitset == b->categorical_bitset;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "threshold " << a->threshold_bin << "/" << b->threshold_bin << " left "
                                       << a->default_left << "/" << b->default_left << " gain " << a->gain << "/"
                                       << b->gain << " stats " << describe(a->left_stats) << " / "
                                       << describe(b->left_stats) << " ; " << describe(a->right_stats) << " / "
                                       << describe(b->right_stats);
}

// A special float now and then: NaN, infinities, signed zeros, values whose
// squares overflow.
float special(std::mt19937& rng) {
  // 1e-40f is a subnormal float.
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), -0.0f, 0.0f, 3e38f, -3e38f, 1e-40f};
  return values[rng() % std::size(values)];
}

HistogramBin random_bin(std::mt19937& rng, int style, const HistogramBins& so_far) {
  // Kinds 0 to 2 (3 in 16) give an empty bin, and kind 4 gives the signed-zero bin. Kind 3 with no
  // earlier bins falls through to a fresh random bin.
  const int kind = static_cast<int>(rng() % 16);
  if (kind < 3) return {};                                                  // empty
  if (kind == 3 && !so_far.empty()) return so_far[rng() % so_far.size()];  // a repeat: equal gains
  if (kind == 4) return {-0.0f, -0.0f, -0.0f, 0u};                         // empty with signed zeros
  HistogramBin b;
  if (style == 0) {  // small integers: many exact ties
    b.sum_gradient = static_cast<float>(static_cast<int>(rng() % 9) - 4);
    b.sum_hessian = static_cast<float>(rng() % 4);
  } else {
    b.sum_gradient = std::uniform_real_distribution<float>(-3.0f, 3.0f)(rng);
    // The hessian range dips below zero, so children can fall under the hessian limits.
    b.sum_hessian = std::uniform_real_distribution<float>(-0.1f, 2.0f)(rng);
  }
  // gradient_sq is set before any special value replaces a field, so a special gradient leaves it
  // stale.
  b.sum_gradient_sq = b.sum_gradient * b.sum_gradient;
  b.count = static_cast<std::uint32_t>(rng() % 6);
  // This applies to style 2 only. One bin in eight has a single field replaced, and counts near
  // 0xFFFFFFFF make the uint32 count sums wrap.
  if (style == 2 && rng() % 8 == 0) {
    switch (rng() % 4) {
      case 0: b.sum_gradient = special(rng); break;
      case 1: b.sum_hessian = special(rng); break;
      case 2: b.sum_gradient_sq = special(rng); break;
      default: b.count = 0xFFFFFFFFu - static_cast<std::uint32_t>(rng() % 4); break;
    }
  }
  return b;
}

TEST(NumericSplitBatched, KernelsMatchScalarReferenceOnRandomHistograms) {
  // The fixed seed lets the trial number in a failure message reproduce the case.
  std::mt19937 rng(20261214);
  const auto all_kernels = kernels();
  int with_candidate = 0, missing_right = 0;
  for (int trial = 0; trial < 12000; ++trial) {
    const std::size_t sizes[] = {2, 3, 5, 8, 9, 16, 17, 31, 64, 255, 256, 257, 1024};
    // Every third trial draws any size from 2 to 1024. The other trials pick from a list of sizes
    // on and just beside powers of two.
    const std::size_t size = (trial % 3 == 0) ? 2 + rng() % 1023 : sizes[rng() % std::size(sizes)];
    const int style = static_cast<int>(rng() % 3);
    HistogramBins bins;
    bins.reserve(size);
    for (std::size_t b = 0; b < size; ++b) bins.push_back(random_bin(rng, style, bins));
    SplitSearchOptions o;
    // rng() % size is drawn each trial, whichever entry is picked. Size-1 appears three times in
    // eight entries. size, size + 5 and max mean no missing bin, and 0 leaves no thresholds to
    // scan.
    const std::size_t missing_choices[] = {size - 1, size - 1, size - 1, rng() % size, size, size + 5, 0,
                                           std::numeric_limits<std::size_t>::max()};
    o.missing_bin = missing_choices[rng() % std::size(missing_choices)];
    // Only an in-range missing bin is rewritten.
    if (o.missing_bin < size) {
      switch (rng() % 4) {
        case 0: bins[o.missing_bin] = {}; break;                         // empty missing bin
        case 1: bins[o.missing_bin] = {-0.0f, 0.0f, 0.0f, 0u}; break;   // empty, signed zero
        case 2: bins[o.missing_bin].count = 0; break;                    // sums without rows
        default: break;                                                  // missing rows
      }
    }
    const float l2_choices[] = {0.0f, 1.0f, 0.37f};
    o.lambda_l2 = l2_choices[rng() % 3];
    const float l1_choices[] = {0.0f, 0.0f, 0.5f, 0.013f, -1.0f};
    // -1.0f, like 0, turns soft thresholding off, because the scan needs lambda_l1 > 0.
    o.lambda_l1 = l1_choices[rng() % 5];
    const float hessian_choices[] = {0.0f, 1e-3f, 1.5f, -1.0f, std::numeric_limits<float>::quiet_NaN()};
    // A NaN limit makes every child invalid, and -1.0f lets children with negative hessians
    // through.
    o.min_child_hessian = hessian_choices[rng() % 5];
    const float magnitude_choices[] = {0.0f, 0.0f, 0.3f, 0.05f, -0.2f};
    o.min_abs_leaf_value = magnitude_choices[rng() % 5];

    const FeatureHistogram h{std::move(bins), static_cast<std::uint32_t>(trial % 40)};
    // The reference runs once per trial, and each kernel is checked against it under its own
    // guard.
    const auto expected = reference_batched(h, 11, o);
    if (expected) {
      ++with_candidate;
      missing_right += expected->default_left ? 0 : 1;
    }
    for (const NumericScanKernel k : all_kernels) {
      KernelGuard guard(k);
      ASSERT_TRUE(same_candidate(best_split_for_feature_batched(h, 11, o), expected))
          << "trial " << trial << " size " << size << " kernel " << static_cast<int>(k);
    }
  }
  // The random cases reach both variants.
  EXPECT_GT(with_candidate, 3000);
  EXPECT_GT(missing_right, 300);
}

// A histogram of one repeated pattern: every period gives the same gain, so
// the winner is decided by the tie rules alone, wherever the lanes split it.
TEST(NumericSplitBatched, PeriodicTiesKeepTheFirstThresholdInEveryKernel) {
  // Bins at multiples of the period carry gradient -1, and the others +1. The periods include
  // sizes shorter than, equal to and longer than 8 bins.
  for (const std::size_t period : {1u, 2u, 3u, 5u, 7u, 8u, 9u}) {
    HistogramBins bins;
    for (std::size_t b = 0; b < 300; ++b) {
      bins.push_back(b % period == 0 ? HistogramBin{-1.0f, 1.0f, 1.0f, 1u} : HistogramBin{1.0f, 1.0f, 1.0f, 1u});
    }
    // The missing bin has rows, so both passes run and ties must also resolve across passes.
    bins.push_back({2.0f, 1.0f, 4.0f, 3u});  // missing rows
    SplitSearchOptions o;
    o.missing_bin = bins.size() - 1;
    const FeatureHistogram h{bins, 0};
    const auto expected = reference_batched(h, 0, o);
    // A found split keeps the comparison from being trivially between two empty results.
    ASSERT_TRUE(expected.has_value());
    for (const NumericScanKernel k : kernels()) {
      KernelGuard guard(k);
      EXPECT_TRUE(same_candidate(best_split_for_feature_batched(h, 0, o), expected)) << "period " << period;
    }
  }
}

// A scan grows the thread's scratch buffers one after the other; when one of
// those allocations fails, the scan throws std::bad_alloc, and the thread's
// next scan grows the rest and finds what a fresh thread finds. Each thread
// fails its n-th allocation of the scan, n = 1, 2, ... until the scan
// allocates fewer.
TEST(NumericSplitBatched, AScanAfterAFailedAllocationFindsWhatAFreshThreadFinds) {
  // kFailsAllocations is checked first; when it is false, the test is skipped.
  if (!kFailsAllocations) GTEST_SKIP() << "the sanitizer runtime supplies the allocator";
  std::mt19937 rng(7);
  HistogramBins bins;
  for (std::size_t b = 0; b < 1000; ++b) bins.push_back(random_bin(rng, 1, bins));
  SplitSearchOptions o;
  o.missing_bin = bins.size() - 1;
  const FeatureHistogram h{bins, 3};
  const auto expected = reference_batched(h, 5, o);
  ASSERT_TRUE(expected.has_value());
  int failed_scans = 0;
  // n counts which allocation of the scan fails. The loop stops at the first n for which the scan
  // completes, meaning it made fewer than n allocations.
  for (std::size_t n = 1;; ++n) {
    bool failed = false;
    std::optional<SplitCandidate> after;
    // A new thread for each n starts the scan with no scratch buffers grown yet.
    std::thread([&] {
      g_allocations_until_failure = n;
      try {
        (void)best_split_for_feature_batched(h, 5, o);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      // The counter is reset before the second scan. That scan must not throw, because an
      // exception escaping a std::thread's function ends the process.
      g_allocations_until_failure = 0;
      after = best_split_for_feature_batched(h, 5, o);
    }).join();
    // The result after the failure is checked for every n, including the last one, which did not
    // fail.
    EXPECT_TRUE(same_candidate(after, expected)) << "failed allocation " << n;
    if (!failed) break;
    ++failed_scans;
  }
  EXPECT_GE(failed_scans, 3);  // the scratch object, then more than one of its buffers
}

}  // namespace
}  // namespace quorlane
