// Compact histograms (the slots of bin 0 and of the bins a column holds)
// against full-width ones: the same sums in the kept slots, and the same
// chosen split from every search, bit for bit, with a brute-force search over
// every bin of the full width (numeric_split_reference.h) as the oracle of
// the numeric scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "backend_cpu/backend_test_util.h"
#include "backend_cpu/cpu_backend.h"
#include "backend_cpu/histogram.h"
#include "backend_cpu/histogram_subtraction.h"
#include "backend_cpu/linear_leaf.h"
#include "backend_cpu/node_search.h"
#include "backend_cpu/numeric_split_reference.h"
#include "backend_cpu/split_categorical.h"
#include "backend_cpu/split_numeric.h"
#include "backend_cpu/split_search.h"
#include "core/histogram_layout.h"

namespace quorlane {
namespace {

using testing_util::Enumerated;
using testing_util::enumerate_candidates;
using testing_util::pick;
using testing_util::random_gradients;
using testing_util::same_bin;
using testing_util::same_bits;

// Compares every field of two optional candidates, gain and side sums bit for bit, tagging each
// failure with where.
void expect_same_candidate(const std::optional<SplitCandidate>& a, const std::optional<SplitCandidate>& b,
                           const std::string& where) {
  ASSERT_EQ(a.has_value(), b.has_value()) << where;
  if (!a) return;
  EXPECT_EQ(a->feature_index, b->feature_index) << where;
  EXPECT_EQ(a->threshold_bin, b->threshold_bin) << where;
  EXPECT_EQ(a->default_left, b->default_left) << where;
  EXPECT_EQ(a->is_categorical, b->is_categorical) << where;
  EXPECT_EQ(a->categorical_bitset, b->categorical_bitset) << where;
  EXPECT_EQ(a->node_id, b->node_id) << where;
  EXPECT_TRUE(same_bits(a->gain, b->gain)) << where << ": " << a->gain << " vs " << b->gain;
  EXPECT_TRUE(same_bin(a->left_stats, b->left_stats)) << where;
  EXPECT_TRUE(same_bin(a->right_stats, b->right_stats)) << where;
}

// ---- one histogram at a time -------------------------------------------------

// A full-width histogram whose bins hold rows only in `occupied` (the bins a
// column holds); some occupied bins are left without rows at this node, some
// hold rows whose sums are all zero (only the count moves: equal gains at
// neighbouring thresholds), and the rest random sums.
struct GeneratedHistogram {
  // Full-width histogram with one bin per possible bin value, zero outside the occupied bins.
  FeatureHistogram full;
  std::vector<std::uint16_t> slots;  // bin 0 and the occupied bins, ascending
  // Holds the full histogram's bins at the slots in the same order, with slot_bins and
  // full_bin_count describing where they sit in the full width.
  FeatureHistogram compact;
};

// The occupied_count draws may repeat, so a histogram can end with fewer distinct occupied bins
// than asked.
GeneratedHistogram generate(std::mt19937& rng, std::size_t bins, std::size_t occupied_count, bool missing_rows,
                            std::size_t missing_bin) {
  GeneratedHistogram out;
  out.full.bins.assign(bins, HistogramBin{});
  out.full.feature_index = 4;
  // Bin 0 is always among the slots.
  std::vector<std::uint16_t> occupied{0};
  std::uniform_int_distribution<std::size_t> any_bin(0, bins - 1);
  for (std::size_t i = 0; i < occupied_count; ++i) occupied.push_back(static_cast<std::uint16_t>(any_bin(rng)));
  if (missing_bin < bins) {
    // The missing bin is dropped from the random draws and added back only when missing_rows, so
    // without missing_rows it never holds rows.
    occupied.erase(std::remove(occupied.begin(), occupied.end(), missing_bin), occupied.end());
    if (missing_rows) occupied.push_back(static_cast<std::uint16_t>(missing_bin));
  }
  std::sort(occupied.begin(), occupied.end());
  // Sorting and removing duplicates leaves the slots strictly ascending.
  occupied.erase(std::unique(occupied.begin(), occupied.end()), occupied.end());
  std::normal_distribution<float> gradient(0.0f, 2.0f);
  std::uniform_real_distribution<float> hessian(0.1f, 3.0f);
  // kind 0 (one in ten) leaves a bin empty, 1 (one in ten) gives it a count with zero sums, and
  // the rest random sums.
  std::uniform_int_distribution<int> kind(0, 9);
  for (const std::uint16_t b : occupied) {
    const int k = kind(rng);
    // The missing bin, when occupied, always gets rows and random sums; the two skips apply to
    // data bins only.
    if (k == 0 && b != missing_bin) continue;  // no rows at this node
    HistogramBin& bin = out.full.bins[b];
    // Counts run from 1 to 5.
    bin.count = 1 + static_cast<std::uint32_t>(rng() % 5);
    if (k == 1 && b != missing_bin) continue;  // rows that add nothing but their count
    bin.sum_gradient = gradient(rng);
    bin.sum_hessian = hessian(rng);
    bin.sum_gradient_sq = bin.sum_gradient * bin.sum_gradient;
  }
  out.slots = occupied;
  out.compact.feature_index = out.full.feature_index;
  // Copies, so compact slot s carries exactly full bin slots[s].
  for (const std::uint16_t b : out.slots) out.compact.bins.push_back(out.full.bins[b]);
  // Points the compact form at out.slots; generated_cases points it again once the cases stop
  // moving.
  out.compact.slot_bins = out.slots;
  // The compact form records the full width, which the searches need to place thresholds and the
  // missing bin.
  out.compact.full_bin_count = static_cast<std::uint32_t>(bins);
  return out;
}

// The generated histogram's slots must outlive its compact form's view.
struct Case {
  GeneratedHistogram h;
  SplitSearchOptions options;
};

std::vector<Case> generated_cases() {
  std::vector<Case> cases;
  // A fixed seed makes the 144 cases (6 widths by 24 variants) the same in every test that calls
  // this.
  std::mt19937 rng(20270301);
  const std::size_t widths[] = {2, 3, 9, 40, 256, 1025};
  std::size_t i = 0;
  for (const std::size_t bins : widths) {
    for (int variant = 0; variant < 24; ++variant, ++i) {
      // The missing bin last (16-bit layout), inside the histogram above
      // empty data bins (8-bit layout with few bins) or past its end.
      const std::size_t missing_bin = variant % 3 == 0 ? bins - 1 : variant % 3 == 1 ? bins + 4 : bins * 2 / 3;
      // Draws 1 to max(bins/3, 1) occupied bins: always 1 for 2 or 3 bins, up to 341 for 1025
      // bins.
      const std::size_t occupied = 1 + rng() % std::max<std::size_t>(bins / 3, 1);
      Case c;
      // Even variants give the missing bin rows.
      c.h = generate(rng, bins, occupied, variant % 2 == 0, missing_bin);
      c.options.missing_bin = missing_bin;
      // Each option runs on its own cycle (4, 5, 6, 7), so the 24 variants mix plain, L2, L1,
      // minimum-hessian and leaf-floor settings in different combinations.
      c.options.lambda_l2 = variant % 4 == 1 ? 1.5f : 0.0f;
      c.options.lambda_l1 = variant % 5 == 2 ? 0.3f : 0.0f;
      c.options.min_child_hessian = variant % 6 == 3 ? 0.5f : 0.0f;
      c.options.min_abs_leaf_value = variant % 7 == 4 ? 0.2f : 0.0f;
      cases.push_back(std::move(c));
    }
  }
  // The compact form's span must point at the slots the case now owns.
  for (Case& c : cases) c.h.compact.slot_bins = c.h.slots;
  return cases;
}

// Checks a scan's result against the oracle's pick; feature and node id are left out because the
// enumeration does not carry them.
void expect_reference(const std::optional<SplitCandidate>& found, const std::optional<Enumerated>& reference,
                      const std::string& where) {
  ASSERT_EQ(found.has_value(), reference.has_value()) << where;
  if (!found) return;
  EXPECT_EQ(found->threshold_bin, reference->threshold) << where;
  EXPECT_EQ(found->default_left, reference->default_left) << where;
  EXPECT_TRUE(same_bits(found->gain, reference->gain)) << where;
  EXPECT_TRUE(same_bin(found->left_stats, reference->left)) << where;
  EXPECT_TRUE(same_bin(found->right_stats, reference->right)) << where;
}

TEST(CompactHistograms, NumericScansChooseTheSplitOfASearchOverEveryBin) {
  std::size_t compared = 0;
  for (const Case& c : generated_cases()) {
    const std::string where = "bins " + std::to_string(c.h.full.bins.size()) + " slots " +
                              std::to_string(c.h.slots.size()) + " missing " + std::to_string(c.options.missing_bin);
    // The general scan visits thresholds in order, missing-left first; the
    // batched scan every missing-left candidate before every missing-right.
    const std::vector<Enumerated> every = enumerate_candidates(c.h.full, c.options);
    const std::optional<Enumerated> general_best = pick(every, false);
    const std::optional<Enumerated> batched_best = pick(every, true);
    // Counts the cases with a positive split, so the final check can catch a run where every case
    // trivially agrees on none.
    compared += general_best.has_value();
    for (const bool compact : {false, true}) {
      // Both forms go through the same scans and must reach the same oracle result.
      const FeatureHistogram& h = compact ? c.h.compact : c.h.full;
      const std::string form = where + (compact ? " compact" : " full width");
      expect_reference(best_split_for_feature_general(h, 9, c.options, nullptr, nullptr), general_best,
                       form + " general");
      for (const NumericScanKernel kernel : {NumericScanKernel::sse2, NumericScanKernel::automatic}) {
        // force_numeric_scan_kernel returns the previous choice, which is restored after each run
        // so later cases and tests see the default again.
        const NumericScanKernel previous = force_numeric_scan_kernel(kernel);
        expect_reference(best_split_for_feature_batched(h, 9, c.options), batched_best, form + " batched");
        force_numeric_scan_kernel(previous);
      }
    }
    // The uncertain variant runs only the general scan on the compact form, against an oracle
    // enumerated over the full width with the same options.
    SplitSearchOptions uncertain = c.options;
    uncertain.uncertainty_coefficient = 0.4f;
    expect_reference(best_split_for_feature_general(c.h.compact, 9, uncertain, nullptr, nullptr),
                     pick(enumerate_candidates(c.h.full, uncertain), false), where + " uncertain");
  }
  // At least 51 of the 144 cases must have a positive split to compare.
  EXPECT_GT(compared, 50u);  // most cases have a split to agree on
}

TEST(CompactHistograms, CategoricalSearchChoosesTheFullWidthSplit) {
  for (const Case& c : generated_cases()) {
    const std::size_t bins = c.h.full.bins.size();
    // Category counts below, at and past the width: with 9 bins, 2, 5, 9 and 12.
    for (const std::size_t categories : {std::size_t{2}, bins / 2 + 1, bins, bins + 3}) {
      SplitSearchOptions options = c.options;
      for (const bool uncertain : {false, true}) {
        options.uncertainty_coefficient = uncertain ? std::optional<float>(0.3f) : std::nullopt;
        // No oracle here: the compact search must match the full-width search field for field.
        expect_same_candidate(
            best_split_for_categorical_feature(c.h.compact, 2, options, categories, nullptr, nullptr),
            best_split_for_categorical_feature(c.h.full, 2, options, categories, nullptr, nullptr),
            "bins " + std::to_string(bins) + " categories " + std::to_string(categories));
      }
    }
  }
}

// ---- whole matrices ------------------------------------------------------------

// 16-bit bins drawn per feature from a few bins spread over 0..4999 (missing
// bin 5000), so that most bins of the full width are empty; feature 3 holds
// its bins 0..5 densely and serves as a categorical feature.
struct SparseMatrix {
  // The matrix is 900 rows by 6 features.
  static constexpr std::size_t kRows = 900;
  static constexpr std::size_t kFeatures = 6;
  BinnedMatrix full;
  BinnedMatrix compact;
  std::vector<GradientPair> gradients;
  std::vector<float> raw;
  FactorExposureMatrix exposures;

  // The gradients come from their own seed, independent of the stream that draws the bins.
  explicit SparseMatrix(std::uint32_t seed) : gradients(random_gradients(kRows, seed + 7)) {
    std::mt19937 rng(seed);
    std::vector<std::uint16_t> bins(kRows * kFeatures);
    for (std::size_t f = 0; f < kFeatures; ++f) {
      std::vector<std::uint16_t> values;
      // Twelve draws from 0..4999 per feature, so each feature uses at most twelve of the 5000
      // data bins.
      for (int i = 0; i < 12; ++i) values.push_back(static_cast<std::uint16_t>(rng() % 5000));
      for (std::size_t r = 0; r < kRows; ++r) {
        std::uint16_t bin = values[rng() % values.size()];
        // Feature 3 still takes the values draw first, then replaces it with a bin in 0..5,
        // keeping the stream's order the same as for other features.
        if (f == 3) bin = static_cast<std::uint16_t>(rng() % 6);
        // About one cell in 25 is missing, for every feature including feature 3.
        if (rng() % 25 == 0) bin = 5000;  // missing
        bins[r * kFeatures + f] = bin;
        // Raw values rise with the bin (bin times 0.01 minus 3), so a missing cell holds 47.
        raw.push_back(static_cast<float>(bin) * 0.01f - 3.0f);
      }
    }
    // raw is filled feature-major above; make it row-major.
    std::vector<float> row_major(kRows * kFeatures);
    for (std::size_t f = 0; f < kFeatures; ++f) {
      // Transposes the feature-major values into the row-major layout.
      for (std::size_t r = 0; r < kRows; ++r) row_major[r * kFeatures + f] = raw[f * kRows + r];
    }
    raw = std::move(row_major);
    // Row 17 of feature 1 gets a NaN raw value while its bin stays as drawn.
    raw[17 * kFeatures + 1] = std::numeric_limits<float>::quiet_NaN();
    // Data bins run to 4999, with 5000 as the missing bin.
    full = BinnedMatrix::new_u16(kRows, kFeatures, 4999, 5000, bins);
    // The two matrices hold the same bins; only the compact one carries a histogram layout.
    compact = full;
    compact.histogram_layout = std::make_shared<const HistogramLayout>(make_histogram_layout(compact));
    std::normal_distribution<float> exposure(0.0f, 1.0f);
    std::vector<float> values(kRows * 2);
    for (float& v : values) v = exposure(rng);
    // Two exposure values per row.
    exposures = FactorExposureMatrix::create(kRows, 2, std::move(values));
  }
};

// Returns every second row from offset: 0 gives the even rows, 1 the odd rows.
RowIndices every_other_row(std::size_t rows, std::size_t offset) {
  RowIndices out;
  for (std::size_t r = offset; r < rows; r += 2) out.push_back(static_cast<std::uint32_t>(r));
  return out;
}

// The compact bundle holds the full bundle's bins at its slots, and the full
// bundle holds nothing anywhere else.
void expect_compact_of(const HistogramBundle& compact, const HistogramBundle& full) {
  ASSERT_EQ(compact.feature_histograms.size(), full.feature_histograms.size());
  EXPECT_EQ(compact.node_id, full.node_id);
  for (std::size_t j = 0; j < full.feature_histograms.size(); ++j) {
    const FeatureHistogram& c = compact.feature_histograms[j];
    const FeatureHistogram& f = full.feature_histograms[j];
    // Each compact histogram must report itself compact, have one bin per slot, and give the full
    // width as its bin count.
    ASSERT_TRUE(c.compact());
    ASSERT_EQ(c.bins.size(), c.slot_bins.size());
    EXPECT_EQ(c.bin_count(), f.bins.size());
    std::vector<bool> kept(f.bins.size(), false);
    for (std::size_t s = 0; s < c.bins.size(); ++s) {
      kept[c.slot_bins[s]] = true;
      ASSERT_TRUE(same_bin(c.bins[s], f.bins[c.slot_bins[s]])) << "feature " << j << " slot " << s;
    }
    for (std::size_t b = 0; b < f.bins.size(); ++b) {
      if (!kept[b]) {
        // Every bin outside the slots is zero in the full form, so dropping it loses nothing.
        ASSERT_TRUE(same_bin(f.bins[b], HistogramBin{})) << "feature " << j << " bin " << b;
      }
    }
  }
}

TEST(CompactHistograms, BuildsAndSubtractionsHoldTheFullWidthSumsInTheirSlots) {
  const SparseMatrix m(11);
  const std::vector<FeatureTile> tiles = {FeatureTile::create(0, 2), FeatureTile::create(2, 6)};
  const NodeSlice parent_node = NodeSlice::create(1, every_other_row(SparseMatrix::kRows, 0));
  RowIndices child_rows;
  // Every third parent row, a strict subset of the parent, so the subtraction below yields a
  // non-empty sibling.
  for (std::size_t i = 0; i < parent_node.row_indices.size(); i += 3) child_rows.push_back(parent_node.row_indices[i]);
  const NodeSlice child_node = NodeSlice::create(3, child_rows);

  const HistogramBundle full_parent = build_histograms(m.full, m.gradients, parent_node, tiles);
  const HistogramBundle compact_parent = build_histograms(m.compact, m.gradients, parent_node, tiles);
  expect_compact_of(compact_parent, full_parent);
  const HistogramBundle full_child = build_histograms(m.full, m.gradients, child_node, tiles);
  const HistogramBundle compact_child = build_histograms(m.compact, m.gradients, child_node, tiles);
  expect_compact_of(compact_child, full_child);

  const HistogramBundle full_sibling = subtract_histogram_bundle(full_parent, full_child, 4);
  expect_compact_of(subtract_histogram_bundle(compact_parent, compact_child, 4), full_sibling);
  // Subtracting in place on a copy must give the same sibling as the returning form.
  HistogramBundle in_place = compact_parent;
  subtract_histogram_bundle_in_place(in_place, compact_child, 4);
  expect_compact_of(in_place, full_sibling);

  // A spare bundle lends its storage to a compact build of any width.
  HistogramBundle spare = compact_child;
  // The spare child bundle is moved in; its storage serves the parent build, whose slots need not
  // match the child's.
  NodeHistogramBuild reused(m.compact, m.gradients, parent_node, tiles, 1, std::move(spare));
  // The build runs its pack chunks before its units, in that order.
  for (std::size_t u = 0; u < reused.pack_chunk_count(); ++u) reused.pack(u);
  for (std::size_t u = 0; u < reused.unit_count(); ++u) reused.build_unit(u);
  expect_compact_of(reused.bundle(), full_parent);
  // Its slots, no more.
  for (const FeatureHistogram& h : reused.bundle().feature_histograms) {
    // After reuse, each histogram's storage must be resized to exactly its slot count, not left at
    // a larger size.
    EXPECT_EQ(h.bins.capacity(), h.bins.size());
  }
}

TEST(CompactHistograms, SearchesOverBundlesChooseTheFullWidthSplit) {
  const SparseMatrix m(12);
  const std::vector<FeatureTile> tiles = {FeatureTile::create(0, 6)};
  const NodeSlice node = NodeSlice::create(0, every_other_row(SparseMatrix::kRows, 1));
  const HistogramBundle full = build_histograms(m.full, m.gradients, node, tiles);
  const HistogramBundle compact = build_histograms(m.compact, m.gradients, node, tiles);
  // Feature 3, which holds bins 0..5, is searched as categorical with 6 categories.
  const std::vector<std::pair<std::size_t, std::size_t>> categorical = {{3, 6}};
  const std::vector<float> weights = {1.0f, 0.5f, 2.0f, 1.0f, 1.0f, 0.7f};
  const CpuBackend backend;
  SplitSearchOptions options;
  options.missing_bin = m.full.missing_bin;
  options.lambda_l2 = 0.5f;
  for (int variant = 0; variant < 3; ++variant) {
    // Variant 0 is plain, 1 adds the uncertainty coefficient, 2 adds L1.
    options.uncertainty_coefficient = variant == 1 ? std::optional<float>(0.2f) : std::nullopt;
    options.lambda_l1 = variant == 2 ? 0.1f : 0.0f;
    expect_same_candidate(backend.best_split_with_factor_context(compact, options, weights, categorical, nullptr),
                          backend.best_split_with_factor_context(full, options, weights, categorical, nullptr),
                          "plain " + std::to_string(variant));
    // The split penalty's per-bin exposure sums over the slots.
    const FactorSplitContext compact_factor{&m.compact, &m.exposures, node.row_indices, 0.8f};
    const FactorSplitContext full_factor{&m.full, &m.exposures, node.row_indices, 0.8f};
    expect_same_candidate(
        backend.best_split_with_factor_context(compact, options, weights, categorical, &compact_factor),
        backend.best_split_with_factor_context(full, options, weights, categorical, &full_factor),
        "split penalty " + std::to_string(variant));
    // Each feature is also searched alone with the penalty, so an agreement of the whole-bundle
    // search cannot hide a per-feature difference.
    for (std::size_t j = 0; j < full.feature_histograms.size(); ++j) {
      expect_same_candidate(
          best_split_for_feature_general(compact.feature_histograms[j], 0, options, nullptr, &compact_factor),
          best_split_for_feature_general(full.feature_histograms[j], 0, options, nullptr, &full_factor),
          "feature " + std::to_string(j) + " with the penalty");
    }
  }
}

TEST(CompactHistograms, FusedChildSearchesEqualTheFullWidthOnes) {
  const SparseMatrix m(13);
  const std::vector<FeatureTile> tiles = {FeatureTile::create(0, 6)};
  const NodeSlice root = NodeSlice::create(0, every_other_row(SparseMatrix::kRows, 0));
  SplitSearchOptions options;
  options.missing_bin = m.full.missing_bin;
  NodeSearchSettings settings;
  settings.options = &options;
  const std::vector<std::pair<std::size_t, std::size_t>> categorical = {{3, 6}};
  settings.categorical_features = categorical;

  // Indexed by the compact flag: 0 holds the full-width results, 1 the compact ones.
  std::optional<SplitCandidate> splits[2];
  std::optional<SplitCandidate> children[2][2];
  HistogramBundle derived[2];
  for (const bool compact : {false, true}) {
    const BinnedMatrix& matrix = compact ? m.compact : m.full;
    HistogramBundle root_bundle = build_histograms(matrix, m.gradients, root, tiles);
    splits[compact] = best_split_with_options_internal(root_bundle, options, {}, categorical, nullptr);
    ASSERT_TRUE(splits[compact].has_value());
    SplitChildrenRequest request;
    request.tiles = tiles;
    request.settings = &settings;
    request.parent_histograms = &root_bundle;
    request.left_id = 1;
    request.right_id = 2;
    // Splits the root and searches both children in one call: one child from its own build, the
    // other from the parent histograms.
    SplitNodeResult result = split_node_and_search_children(matrix, m.gradients, root, *splits[compact], &request);
    ASSERT_TRUE(result.children_searched);
    children[compact][0] = result.children.built_split;
    children[compact][1] = result.children.derived_split;
    // The root bundle, as the call leaves it, is kept so the two forms can be compared after the
    // loop.
    derived[compact] = std::move(root_bundle);
  }
  expect_same_candidate(splits[1], splits[0], "root");
  expect_same_candidate(children[1][0], children[0][0], "built child");
  expect_same_candidate(children[1][1], children[0][1], "derived child");
  expect_compact_of(derived[1], derived[0]);
}

TEST(CompactHistograms, LinearLeavesGatherTheSameSidesPerSlot) {
  const SparseMatrix m(14);
  // Features 0, 1, 2 and 4 enter the leaf models.
  const std::vector<std::uint32_t> linear = {0, 1, 2, 4};
  const RowIndices left = every_other_row(SparseMatrix::kRows, 0);
  const RowIndices right = every_other_row(SparseMatrix::kRows, 1);
  std::size_t solved = 0;
  for (std::uint32_t feature = 0; feature < SparseMatrix::kFeatures; ++feature) {
    // Thresholds come from the feature's compact slots, so they hit bins the layout keeps.
    const std::span<const std::uint16_t> slots = compact_histogram_layout(m.compact)->feature_slots(feature);
    // Thresholds at a kept bin, between kept bins and past the last one.
    for (const std::uint16_t threshold :
         {slots[slots.size() / 2], static_cast<std::uint16_t>(slots[slots.size() / 2] + 1), std::uint16_t{4999}}) {
      for (const bool default_left : {false, true}) {
        const auto a = solve_pl_leaf_pair_from_partitions(m.compact, m.gradients, m.raw, SparseMatrix::kFeatures,
                                                          feature, threshold, default_left, linear, left, right, 0.1f,
                                                          0.5f);
        const auto b = solve_pl_leaf_pair_from_partitions(m.full, m.gradients, m.raw, SparseMatrix::kFeatures, feature,
                                                          threshold, default_left, linear, left, right, 0.1f, 0.5f);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (!a) continue;
        ++solved;
        // Both leaves of the pair must match bit for bit.
        for (const auto& [x, y] : {std::pair{a->first, b->first}, std::pair{a->second, b->second}}) {
          EXPECT_TRUE(same_bits(x.intercept, y.intercept)) << feature << " " << threshold;
          ASSERT_EQ(x.coefficients.size(), y.coefficients.size());
          for (std::size_t i = 0; i < x.coefficients.size(); ++i) {
            EXPECT_TRUE(same_bits(x.coefficients[i], y.coefficients[i])) << feature << " " << threshold << " " << i;
          }
        }
      }
    }
  }
  // Six features by three thresholds by two default directions gives 36, so every solve must
  // succeed.
  EXPECT_EQ(solved, SparseMatrix::kFeatures * 6);
}

}  // namespace
}  // namespace quorlane
