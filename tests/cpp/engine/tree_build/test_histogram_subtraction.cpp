/*
 * Tests subtract_histogram_bundle, which makes a sibling node's histograms as parent minus child,
 * and its in-place form. The first test compares every bin bit for bit against a plain per-field
 * difference, over special float values and histograms of unequal lengths. The second checks that
 * the in-place form leaves the parent bundle equal to the copying form's result and throws on a
 * feature-count mismatch.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/parallel.h"
#include "engine/tree_build/node_steps.h"

namespace quorlane {
namespace {

// Plain per-field reference of the sibling bins.
HistogramBin reference_difference(const HistogramBin& p, const HistogramBin& c) {
  // Floats subtract per field and the unsigned count wraps: a parent count of 3 minus a child's 5
  // gives 2^32 - 2.
  HistogramBin out;
  out.sum_gradient = p.sum_gradient - c.sum_gradient;
  out.sum_hessian = p.sum_hessian - c.sum_hessian;
  out.sum_gradient_sq = p.sum_gradient_sq - c.sum_gradient_sq;
  out.count = p.count - c.count;
  return out;
}

// Comparing bit patterns makes a NaN match the same NaN and keeps -0.0 apart from 0.0, which a
// float EXPECT_EQ would not.
void expect_same_bits(const HistogramBin& got, const HistogramBin& want, std::size_t feature, std::size_t bin) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got.sum_gradient), std::bit_cast<std::uint32_t>(want.sum_gradient))
      << "feature " << feature << " bin " << bin;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got.sum_hessian), std::bit_cast<std::uint32_t>(want.sum_hessian))
      << "feature " << feature << " bin " << bin;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got.sum_gradient_sq), std::bit_cast<std::uint32_t>(want.sum_gradient_sq))
      << "feature " << feature << " bin " << bin;
  EXPECT_EQ(got.count, want.count) << "feature " << feature << " bin " << bin;
}

// Every bin equals the field-by-field f32 / wrapping u32 difference bit for
// bit, including special values, counts that wrap below zero and histograms
// of different lengths (bins past the shortest stay zero).
TEST(HistogramSubtractionBitsTest, MatchesFieldByFieldDifference) {
  // A fixed seed keeps the random bins the same on every run.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1e3f, 1e3f);
  std::uniform_int_distribution<std::uint32_t> count(0, 5000);
  const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::denorm_min(), 1e-40f, 3.4e38f};
  const std::size_t parent_bins = 256;
  // Child lengths cover equal, shorter, empty and longer than the parent's 256 bins.
  const std::size_t child_lengths[] = {256, 256, 17, 0, 300};
  HistogramBundle parent;
  HistogramBundle child;
  for (std::uint32_t f = 0; f < 5; ++f) {
    // Parent and child carry different feature indices so the check below can show the sibling
    // takes the parent's.
    FeatureHistogram p{HistogramBins(parent_bins), 10 + f};
    FeatureHistogram c{HistogramBins(child_lengths[f]), 90 + f};
    for (auto& b : p.bins) b = {value(rng), value(rng), value(rng), count(rng)};
    for (auto& b : c.bins) b = {value(rng), value(rng), value(rng), count(rng)};
    // Special values go into different fields of the first bins, as far as the child reaches (none
    // for the empty child), giving mixes such as infinity minus infinity and NaN operands.
    for (std::size_t i = 0; i < std::size(specials) && i < c.bins.size(); ++i) {
      c.bins[i].sum_gradient = specials[i];
      p.bins[i].sum_hessian = specials[(i + 3) % std::size(specials)];
      c.bins[i].sum_gradient_sq = specials[(i + 5) % std::size(specials)];
    }
    parent.feature_histograms.push_back(p);
    child.feature_histograms.push_back(c);
  }
  // The last parent histogram is shorter than the first: bins past it stay zero.
  parent.feature_histograms[4].bins.resize(200);

  const HistogramBundle sibling = subtract_histogram_bundle(parent, child, 42);
  EXPECT_EQ(sibling.node_id, 42u);
  ASSERT_EQ(sibling.feature_histograms.size(), 5u);
  for (std::size_t f = 0; f < 5; ++f) {
    const auto& p = parent.feature_histograms[f].bins;
    const auto& c = child.feature_histograms[f].bins;
    const auto& s = sibling.feature_histograms[f];
    EXPECT_EQ(s.feature_index, parent.feature_histograms[f].feature_index);
    // Every sibling histogram has 256 bins, including feature 4, whose parent holds only 200.
    ASSERT_EQ(s.bins.size(), parent_bins);
    // Worked lengths: feature 2 shares min(256, 256, 17) = 17 bins, feature 3 shares 0 so all its
    // bins must be zero, feature 4 shares min(256, 200, 300) = 200.
    const std::size_t shared = std::min({parent_bins, p.size(), c.size()});
    for (std::size_t b = 0; b < parent_bins; ++b) {
      const HistogramBin want = b < shared ? reference_difference(p[b], c[b]) : HistogramBin{};
      expect_same_bits(s.bins[b], want, f, b);
    }
  }
}

// The in-place form leaves the parent's bundle equal, bit for bit, to what
// the copying form returns, for matching shapes and for every shape it
// hands over to the copying form (shorter or longer children, ragged
// parents); a feature-count mismatch throws the same error.
TEST(HistogramSubtractionBitsTest, InPlaceEqualsCopyingForm) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-50.0f, 50.0f);
  std::uniform_int_distribution<std::uint32_t> count(0, 100);
  // Each bundle gets node id 77, so the checks show the in-place form writes the new id 9.
  const auto bundle = [&](std::vector<std::size_t> lengths) {
    HistogramBundle b;
    for (std::size_t j = 0; j < lengths.size(); ++j) {
      FeatureHistogram h{HistogramBins(lengths[j]), static_cast<std::uint32_t>(3 * j + 1)};
      for (auto& bin : h.bins) bin = {value(rng), value(rng), value(rng), count(rng)};
      b.feature_histograms.push_back(std::move(h));
    }
    b.node_id = 77;
    return b;
  };
  struct Shape {
    std::vector<std::size_t> parent, child;
  };
  // Shapes: equal; a longer child in the first feature; a shorter child in the second; a ragged
  // parent of 64 and 32 bins; no features; and 300 equal features.
  const Shape shapes[] = {{{256, 256, 256}, {256, 256, 256}},
                          {{64, 64}, {80, 64}},
                          {{64, 64}, {64, 10}},
                          {{64, 32}, {64, 64}},
                          {{}, {}},
                          // wide enough to be subtracted on the pool
                          {std::vector<std::size_t>(300, 256), std::vector<std::size_t>(300, 256)}};
  // Four pool threads let the wide shape be split across workers.
  const ScopedPoolSizeOverride pool(4);
  for (const Shape& shape : shapes) {
    const HistogramBundle parent = bundle(shape.parent);
    const HistogramBundle child = bundle(shape.child);
    const HistogramBundle want = subtract_histogram_bundle(parent, child, 9);
    HistogramBundle got = parent;
    subtract_histogram_bundle_in_place(got, child, 9);
    EXPECT_EQ(got.node_id, 9u);
    ASSERT_EQ(got.feature_histograms.size(), want.feature_histograms.size());
    for (std::size_t j = 0; j < want.feature_histograms.size(); ++j) {
      EXPECT_EQ(got.feature_histograms[j].feature_index, want.feature_histograms[j].feature_index);
      ASSERT_EQ(got.feature_histograms[j].bins.size(), want.feature_histograms[j].bins.size());
      for (std::size_t b = 0; b < want.feature_histograms[j].bins.size(); ++b) {
        expect_same_bits(got.feature_histograms[j].bins[b], want.feature_histograms[j].bins[b], j, b);
      }
    }
  }
  // Two parent features against one child feature is the mismatch that must throw.
  HistogramBundle parent = bundle({8, 8});
  const HistogramBundle child = bundle({8});
  EXPECT_THROW(subtract_histogram_bundle_in_place(parent, child, 1), EngineError);
}

}  // namespace
}  // namespace quorlane
