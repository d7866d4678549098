/*
 * Finds the best categorical split of one feature histogram. It collects the categories below the
 * missing bin that have rows and orders them by a leaf-value key with a stable sort. It then scans
 * each proper prefix of that order as the left set, trying the missing rows on each side through
 * evaluate_variant. With a factor context, a bitset buffer grows by one category per prefix and
 * feeds the factor penalty; without one, the bitset is built once, for the winning prefix.
 */
#include "backend_cpu/split_categorical.h"

#include <algorithm>
#include <cmath>

#include "backend_cpu/split_gain.h"
#include "core/key_sort.h"

namespace quorlane {

std::vector<std::uint8_t> categorical_bitset_for_prefix(std::size_t category_count,
                                                        std::span<const CategoryStats> entries, std::size_t k) {
  // Bytes round up, so category_count 10 gives 2 bytes, and category 9 sets bit 1 of byte 1; a
  // category whose byte lies past the bitset is dropped rather than written.
  std::vector<std::uint8_t> bitset((category_count + 7) / 8, 0);
  for (std::size_t i = 0; i <= k && i < entries.size(); ++i) {
    const std::size_t category = entries[i].category;
    if (category / 8 < bitset.size()) bitset[category / 8] |= static_cast<std::uint8_t>(1u << (category % 8));
  }
  return bitset;
}

void sort_categories_by_key(std::vector<CategoryStats>& entries, std::vector<float>& keys) {
  stable_sort_by_key(std::span<CategoryStats>(entries), std::span<float>(keys));
}

namespace {

// Reorders the entry's fields into HistogramBin order, so prefixes of sorted entries accumulate
// like bins.
HistogramBin entry_bin(const CategoryStats& entry) noexcept {
  return {entry.sum_gradient, entry.sum_hessian, entry.sum_gradient_sq, entry.count};
}

}  // namespace

std::optional<SplitCandidate> best_split_for_categorical_feature(const FeatureHistogram& histogram,
                                                                 std::uint32_t node_id,
                                                                 const SplitSearchOptions& options,
                                                                 std::size_t category_count, const MorphContext* morph,
                                                                 const FactorSplitContext* factor) {
  // With fewer than two categories no set can send rows both ways.
  if (category_count < 2) return std::nullopt;
  const HistogramBins& bins = histogram.bins;
  HistogramBin miss;
  if (const std::optional<std::size_t> slot = histogram.slot_of(options.missing_bin)) miss = bins[*slot];
  // The range leaves out the missing bin and any code past the histogram or category_count:
  // missing_bin 5, 8 bins and category_count 6 give range 5.
  const std::size_t range = std::min({histogram.bin_count(), category_count, options.missing_bin});
  if (range == 0) return std::nullopt;

  // The categories below the range in ascending order: every bin of a
  // full-width histogram, the slots of a compact one (a bin without a slot
  // has no rows and zero sums, which change neither the sum nor the entries).
  HistogramBin sum;
  std::vector<CategoryStats> entries;
  const std::size_t slots = histogram.slots_below(range);
  for (std::size_t slot = 0; slot < slots; ++slot) {
    const HistogramBin& bin = bins[slot];
    accumulate_bin(sum, bin);
    if (bin.count != 0) {
      entries.push_back({bin.sum_gradient, bin.sum_hessian, bin.sum_gradient_sq,
                         static_cast<std::uint16_t>(histogram.bin_of_slot(slot)), bin.count});
    }
  }
  // A proper prefix needs two categories with rows, one on each side.
  if (entries.size() < 2) return std::nullopt;
  // The parent's hessian includes the missing rows; if it does not exceed min_child_hessian, no
  // child can.
  if (options.min_child_hessian >= miss.sum_hessian + sum.sum_hessian) return std::nullopt;
  const float parent = leaf_gain_term(sum.count + miss.count, options.uncertainty_coefficient,
                                      miss.sum_gradient + sum.sum_gradient, miss.sum_hessian + sum.sum_hessian,
                                      miss.sum_gradient_sq + sum.sum_gradient_sq, options.lambda_l1,
                                      options.lambda_l2);
  const float parent_twice = 2.0f * parent;

  // Each key is the gradient over the leaf denominator; the gradient is the effective gradient
  // only when the uncertainty coefficient is positive.
  const bool uncertain = options.uncertainty_coefficient.has_value() && *options.uncertainty_coefficient > 0.0f;
  std::vector<float> keys(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CategoryStats& e = entries[i];
    const float g = uncertain ? leaf_effective_gradient(e.count, options.uncertainty_coefficient, e.sum_gradient,
                                                        e.sum_gradient_sq, options.lambda_l1)
                              : e.sum_gradient;
    keys[i] = g / leaf_denominator(e.sum_hessian, options.lambda_l2);
  }
  sort_categories_by_key(entries, keys);

  std::optional<FactorSplitScratch> scratch;
  if (factor != nullptr) {
    scratch.emplace(factor->exposures->factor_count);
    scratch->bitset_buffer.assign((category_count + 7) / 8, 0);
  }

  float best_gain = 0.0f;
  std::optional<SplitCandidate> best;
  std::size_t best_prefix = 0;
  HistogramBin prefix;
  // k is the last entry on the left, and k + 1 < size keeps at least one category with rows on the
  // right.
  for (std::size_t k = 0; k + 1 < entries.size(); ++k) {
    accumulate_bin(prefix, entry_bin(entries[k]));
    if (scratch) {
      // The prefix only grows, so the buffer gains one category per step.
      const std::size_t category = entries[k].category;
      if (category / 8 < scratch->bitset_buffer.size()) {
        scratch->bitset_buffer[category / 8] |= static_cast<std::uint8_t>(1u << (category % 8));
      }
    }
    const HistogramBin rest = subtract_bins(sum, prefix);
    // Missing-left is tried first, and only a strictly greater gain replaces the best, so ties
    // keep the shorter prefix and the missing-left variant.
    for (const bool missing_left : {true, false}) {
      const HistogramBin left = missing_left ? add_bins(miss, prefix) : prefix;
      const HistogramBin right = missing_left ? rest : add_bins(rest, miss);
      const VariantGain variant = evaluate_variant(left, right, options, parent_twice, morph);
      if (!variant.valid) continue;
      float gain = variant.gain;
      if (scratch) {
        FactorPenaltyCandidate candidate;
        candidate.categorical_bitset = scratch->bitset_buffer;
        candidate.has_bitset = true;
        candidate.feature_index = histogram.feature_index;
        candidate.left_value = variant.left_value;
        candidate.right_value = variant.right_value;
        candidate.threshold_bin = 0;
        candidate.default_left = missing_left;
        gain -= factor_split_penalty_for_candidate(*factor, *scratch, candidate);
      }
      // best_gain starts at 0, so only a finite positive gain can win; a NaN fails the comparison.
      if (!std::isfinite(gain) || !(gain > best_gain)) continue;
      best_gain = gain;
      if (!best) best.emplace();
      best->left_stats = left;
      best->right_stats = right;
      best->gain = gain;
      best->default_left = missing_left;
      best_prefix = k;
      // With a factor context the buffer holds exactly this prefix's bitset
      // now; later prefixes add bits to it, so keep a copy.
      if (scratch) best->categorical_bitset = scratch->bitset_buffer;
    }
  }
  if (best) {
    // Without a factor context the bitset is built once, for the winner.
    if (!scratch) best->categorical_bitset = categorical_bitset_for_prefix(category_count, entries, best_prefix);
    best->node_id = node_id;
    best->feature_index = histogram.feature_index;
    // Categorical routing reads the bitset, not the threshold.
    best->threshold_bin = 0;
    best->is_categorical = true;
  }
  return best;
}

}  // namespace quorlane
