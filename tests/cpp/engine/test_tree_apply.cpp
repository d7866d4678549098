/*
 * Checks how a round's trained stumps are added to predictions. Each row is walked from the root
 * stump down heap-numbered local ids, routed by numeric threshold, missing bin or categorical
 * bitset, and given constant or linear leaf values times a weight. Bad stumps and shapes must be
 * refused before anything is written. Random trees and matrices are compared bit for bit with a
 * plain reference walk. Partition and pending leaf updates are compared with plain loops at
 * several pool sizes, including the partial writes left when a row index is out of range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/binned_matrix.h"
#include "core/parallel.h"
#include "engine/tree_apply.h"
#include "model/error.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a stump with node_id taken as given; default_left picks the side for the missing bin, and
// weight keeps its default.
TrainedStump numeric_stump(std::uint32_t node_id, std::uint32_t feature, std::uint16_t threshold, float left,
                           float right, bool default_left = false) {
  TrainedStump s;
  s.node_id = node_id;
  s.feature_index = feature;
  s.threshold_bin = threshold;
  s.default_left = default_left;
  s.left_value = left;
  s.right_value = right;
  return s;
}

// Categorical stumps reuse the numeric builder with threshold 0 and are routed by the bitset
// instead; passing nullopt exercises the default_left fallback.
TrainedStump categorical_stump(std::uint32_t node_id, std::uint32_t feature,
                               std::optional<std::vector<std::uint8_t>> bitset, float left, float right,
                               bool default_left = false) {
  TrainedStump s = numeric_stump(node_id, feature, 0, left, right, default_left);
  s.is_categorical = true;
  s.categorical_bitset = std::move(bitset);
  return s;
}

// A plain reference of the walk, written from the routing rule directly:
// lookup by local id (later stumps win), route, add weight * value in f32.
struct ReferenceWalk {
  // The missing bin is checked first, so even a categorical stump sends it by default_left.
  // Category b tests bit b % 8 of byte b / 8, and bins past the bitset go right. For example,
  // bitset {0, 2} sets only bit 1 of byte 1, so bin 9 goes left and bin 8 goes right.
  static bool goes_left(const TrainedStump& s, std::uint16_t bin, std::uint16_t missing) {
    if (bin == missing) return s.default_left;
    if (s.is_categorical) {
      if (!s.categorical_bitset) return s.default_left;
      const auto& bits = *s.categorical_bitset;
      return bin / 8 < bits.size() && (bits[bin / 8] & (1u << (bin % 8))) != 0;
    }
    return bin <= s.threshold_bin;
  }
  // A linear leaf adds coefficient times raw value for each paired term. It skips terms past the
  // shorter of the two lists, feature indices not below the stride, positions past the raw data,
  // and NaN inputs.
  static float value(const LeafValue& v, const std::vector<float>& raw, std::size_t stride, std::size_t row) {
    if (v.is_constant()) return *v.as_constant();
    const LinearLeaf& leaf = *v.as_linear();
    float out = leaf.intercept;
    for (std::size_t i = 0; i < leaf.coefficients.size() && i < leaf.feature_indices.size(); ++i) {
      if (leaf.feature_indices[i] >= stride) continue;
      const std::size_t pos = row * stride + leaf.feature_indices[i];
      if (pos >= raw.size() || std::isnan(raw[pos])) continue;
      out += leaf.coefficients[i] * raw[pos];
    }
    return out;
  }
  static void apply(std::vector<float>& predictions, const BinnedMatrix& m, const std::vector<TrainedStump>& stumps,
                    const std::vector<float>& raw, std::size_t stride, std::optional<float> weight) {
    std::map<std::uint32_t, const TrainedStump*> by_local;
    // Only the low 20 bits of node_id are the local id. The map keeps the last stump seen for each
    // id, so later stumps replace earlier ones.
    for (const auto& s : stumps) by_local[s.node_id & 0xFFFFF] = &s;
    for (std::size_t r = 0; r < predictions.size(); ++r) {
      std::uint64_t local = 0;
      // Each row starts at local id 0 and stops as soon as no stump holds the next id.
      for (auto it = by_local.find(0); it != by_local.end(); it = by_local.find(static_cast<std::uint32_t>(local))) {
        const TrainedStump& s = *it->second;
        const std::uint16_t bin = m.row_major[r * m.feature_count + s.feature_index];
        const bool left = goes_left(s, bin, m.missing_bin);
        const float v = value(left ? s.left_value : s.right_value, raw, stride, r);
        // An explicit weight replaces every stump's own weight, and the term is added in f32 just
        // as the walk under test adds it.
        predictions[r] = weight ? predictions[r] + v * *weight : predictions[r] + s.weight * v;
        // Heap numbering: node k has left child 2k + 1 and right child 2k + 2; e.g. root 0, then
        // left to 1, then right to 4.
        local = 2 * local + (left ? 1 : 2);
        // An id above 20 bits cannot be encoded, so the walk stops there.
        if (local > 0xFFFFF) break;
      }
    }
  }
};

// A random tree of heap-numbered stumps over a matrix with `features`
// features and data bins 0..max_bin.
std::vector<TrainedStump> random_tree(std::mt19937& rng, std::uint32_t tree_index, std::size_t features,
                                      std::uint16_t max_bin, bool linear) {
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<std::uint32_t> open = {0};
  std::vector<TrainedStump> stumps;
  // Between 1 and 12 stumps are placed, each at a node drawn at random from the open children of
  // earlier stumps, so trees are irregular.
  const std::size_t splits = 1 + rng() % 12;
  while (!open.empty() && stumps.size() < splits) {
    const std::size_t pick = rng() % open.size();
    const std::uint32_t local = open[pick];
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
    TrainedStump s;
    // encode_tree_node_id combines the tree index with the local heap id; the walk reads the local
    // part back from the low 20 bits.
    s.node_id = encode_tree_node_id(tree_index, local);
    s.feature_index = static_cast<std::uint32_t>(rng() % features);
    s.default_left = rng() % 2 == 0;
    s.weight = rng() % 3 == 0 ? 0.5f : 1.0f;
    if (rng() % 3 == 0) {
      s.is_categorical = true;
      // One categorical stump in four has no bitset. The rest get 0 to 3 random bytes, so many
      // categories fall past the bitset and go right.
      if (rng() % 4 != 0) {
        std::vector<std::uint8_t> bits(rng() % 4);
        for (auto& b : bits) b = static_cast<std::uint8_t>(rng());
        s.categorical_bitset = bits;
      }
    } else {
      // Thresholds span every data bin, 0 through max_bin, so rows can go either way.
      s.threshold_bin = static_cast<std::uint16_t>(rng() % (max_bin + 1));
    }
    for (LeafValue* side : {&s.left_value, &s.right_value}) {
      // Linear leaves appear only when requested and then on about half the sides, each with up to
      // three terms on random features.
      if (linear && rng() % 2 == 0) {
        LinearLeaf leaf;
        leaf.intercept = value(rng);
        const std::size_t terms = rng() % 4;
        for (std::size_t t = 0; t < terms; ++t) {
          leaf.coefficients.push_back(value(rng));
          leaf.feature_indices.push_back(static_cast<std::uint32_t>(rng() % features));
        }
        if (rng() % 4 == 0) leaf.coefficients.push_back(value(rng));  // unpaired coefficient is ignored
        *side = leaf;
      } else {
        *side = value(rng);
      }
    }
    stumps.push_back(s);
    // Children open only below id 4000, which keeps heap ids far under the 20-bit limit of local
    // ids.
    if (local < 4000) {
      open.push_back(2 * local + 1);
      open.push_back(2 * local + 2);
    }
  }
  std::shuffle(stumps.begin(), stumps.end(), rng);  // the walk does not depend on list order
  return stumps;
}

struct Fixture {
  BinnedMatrix matrix;
  std::vector<float> raw;
};

Fixture random_fixture(std::mt19937& rng, std::size_t rows, std::size_t features, bool wide) {
  // Wide matrices use 16-bit bins 0..600 with missing bin 1023; narrow ones use 8-bit bins 0..40
  // with missing bin 255. About one bin in eight is missing.
  const std::uint16_t max_bin = wide ? 600 : 40;
  const std::uint16_t missing = wide ? 1023 : 255;
  std::vector<std::uint16_t> bins(rows * features);
  for (auto& b : bins) b = rng() % 8 == 0 ? missing : static_cast<std::uint16_t>(rng() % (max_bin + 1));
  Fixture f;
  if (wide) {
    f.matrix = BinnedMatrix::new_u16(rows, features, max_bin, missing, bins);
  } else {
    f.matrix = BinnedMatrix::create(rows, features, max_bin, std::vector<std::uint8_t>(bins.begin(), bins.end()));
  }
  std::normal_distribution<float> normal;
  f.raw.resize(rows * features);
  // About one raw value in ten is NaN, so linear leaves regularly skip terms.
  for (auto& x : f.raw) x = rng() % 10 == 0 ? kNaN : normal(rng);
  return f;
}

TEST(TreeWalkTest, MatchesReferenceOnRandomTrees) {
  std::mt19937 rng(42);
  for (int trial = 0; trial < 200; ++trial) {
    const bool wide = trial % 2 == 1;
    const std::size_t rows = 1 + rng() % 60, features = 1 + rng() % 6;
    const Fixture f = random_fixture(rng, rows, features, wide);
    // Tree indices cycle through 0..4095, so the tree-index part of node ids varies across trials.
    const auto tree = random_tree(rng, static_cast<std::uint32_t>(trial % 4096), features, f.matrix.max_bin, true);
    // Raw values may be absent, complete, or cut short (terms past the end are skipped).
    std::vector<float> raw = f.raw;
    if (trial % 3 == 1) raw.clear();
    if (trial % 3 == 2) raw.resize(raw.size() / 2);
    const RawFeatureView view{raw, features};
    std::vector<float> start(rows);
    for (auto& p : start) p = static_cast<float>(rng() % 5);
    const std::size_t walked = trial % 5 == 0 ? rows / 2 : rows;  // fewer predictions than rows

    std::vector<float> expected(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(walked));
    std::vector<float> actual = expected;
    ReferenceWalk::apply(expected, f.matrix, tree, raw, features, std::nullopt);
    // Without an explicit weight the walk uses each stump's own weight, which the reference gets
    // from its nullopt weight.
    apply_round_stumps_tree_walk(actual, f.matrix, tree, view);
    // Float vectors must match exactly, so the walk must add the same f32 terms in the same order
    // as the reference.
    ASSERT_EQ(actual, expected) << "trial " << trial;

    const float weight = trial % 7 == 0 ? -1.5f : 0.25f;
    std::vector<float> expected_w(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(walked));
    std::vector<float> actual_w = expected_w;
    ReferenceWalk::apply(expected_w, f.matrix, tree, raw, features, weight);
    apply_weighted_round_to_predictions(actual_w, f.matrix, tree, weight, view);
    ASSERT_EQ(actual_w, expected_w) << "trial " << trial;
  }
}

// One row per case over a two-feature matrix; the stump splits feature 1.
TEST(TreeWalkTest, RoutingRules) {
  struct Case {
    const char* name;
    bool wide;
    std::uint16_t bin;
    TrainedStump stump;
    float expected;
  };
  const std::vector<Case> cases = {
      {"numeric at threshold goes left", false, 7, numeric_stump(0, 1, 7, 1.0f, 2.0f), 1.0f},
      {"numeric above threshold goes right", false, 8, numeric_stump(0, 1, 7, 1.0f, 2.0f), 2.0f},
      {"missing bin follows default_left true", false, 255, numeric_stump(0, 1, 254, 1.0f, 2.0f, true), 1.0f},
      {"missing bin follows default_left false", false, 255, numeric_stump(0, 1, 254, 1.0f, 2.0f, false), 2.0f},
      {"16-bit bin 255 is an ordinary data bin", true, 255, numeric_stump(0, 1, 300, 1.0f, 2.0f, false), 1.0f},
      {"16-bit missing bin", true, 1023, numeric_stump(0, 1, 1000, 1.0f, 2.0f, false), 2.0f},
      {"categorical without bitset uses default_left", false, 3,
       categorical_stump(0, 1, std::nullopt, 1.0f, 2.0f, true), 1.0f},
      {"categorical bit set goes left", false, 9, categorical_stump(0, 1, std::vector<std::uint8_t>{0, 2}, 1.0f, 2.0f),
       1.0f},
      {"categorical bit clear goes right", false, 8,
       categorical_stump(0, 1, std::vector<std::uint8_t>{0, 2}, 1.0f, 2.0f, true), 2.0f},
      {"category past the bitset goes right", false, 20,
       categorical_stump(0, 1, std::vector<std::uint8_t>{0xFF, 0xFF}, 1.0f, 2.0f, true), 2.0f},
      {"missing before categorical", false, 255,
       categorical_stump(0, 1, std::vector<std::uint8_t>(32, 0xFF), 1.0f, 2.0f, false), 2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Feature 0 holds bin 0 and feature 1 holds the case's bin. 8-bit matrices use max bin 254,
    // leaving 255 as missing; 16-bit ones use 1023 as missing, so 255 is ordinary data there.
    const BinnedMatrix m = c.wide ? BinnedMatrix::new_u16(1, 2, 1000, 1023, {0, c.bin})
                                  : BinnedMatrix::create(1, 2, 254, {0, static_cast<std::uint8_t>(c.bin)});
    std::vector<float> predictions = {10.0f};
    apply_round_stumps_tree_walk(predictions, m, std::vector<TrainedStump>{c.stump});
    // Node id 0 makes the stump the root, so the single row gets exactly one leaf value added to
    // 10.
    EXPECT_EQ(predictions[0], 10.0f + c.expected);
  }
}

TEST(TreeWalkTest, PathSumsAndLaterStumpsReplaceEarlier) {
  // Row 0 (bin 0): root left (+1), then node 1 left (+10). Row 1 (bin 9): root
  // right (+2), then node 2 left (+300). The first node-1 stump is replaced by
  // the later one with the same local id.
  const BinnedMatrix m = BinnedMatrix::create(2, 1, 10, {0, 9});
  const std::vector<TrainedStump> tree = {numeric_stump(0, 0, 4, 1.0f, 2.0f), numeric_stump(1, 0, 5, 999.0f, 999.0f),
                                          numeric_stump(1, 0, 0, 10.0f, 20.0f), numeric_stump(2, 0, 9, 300.0f, 400.0f)};
  std::vector<float> predictions(2, 0.0f);
  apply_round_stumps_tree_walk(predictions, m, tree);
  EXPECT_EQ(predictions[0], 1.0f + 10.0f);
  EXPECT_EQ(predictions[1], 2.0f + 300.0f);

  // Without a root nothing is added.
  std::vector<float> untouched(2, 5.0f);
  // A lone stump at local id 1 is never reached, because every walk begins at local id 0.
  apply_round_stumps_tree_walk(untouched, m, std::vector<TrainedStump>{numeric_stump(1, 0, 0, 1.0f, 1.0f)});
  EXPECT_EQ(untouched, std::vector<float>(2, 5.0f));
}

TEST(TreeWalkTest, LinearLeavesSkipNaNAndMissingRawValues) {
  const BinnedMatrix m = BinnedMatrix::create(2, 3, 10, {0, 0, 0, 0, 0, 0});
  TrainedStump s = numeric_stump(0, 0, 10, 0.0f, 0.0f);
  // As the expected sums show, the leaf has coefficients 2, 3, 5 on features 0, 1, 2 and intercept
  // 0.5; stump weight 2 scales the whole leaf value.
  s.left_value = LinearLeaf{{2.0f, 3.0f, 5.0f}, {0, 1, 2}, 0.5f};
  s.weight = 2.0f;
  const std::vector<float> raw = {1.0f, kNaN, 4.0f, 1.0f, 1.0f, 1.0f};
  std::vector<float> predictions(2, 0.0f);
  apply_round_stumps_tree_walk(predictions, m, std::vector<TrainedStump>{s}, RawFeatureView{raw, 3});
  EXPECT_EQ(predictions[0], 2.0f * (0.5f + 2.0f + 20.0f));  // NaN term skipped
  EXPECT_EQ(predictions[1], 2.0f * (0.5f + 2.0f + 3.0f + 5.0f));

  std::vector<float> intercept_only(2, 0.0f);
  apply_round_stumps_tree_walk(intercept_only, m, std::vector<TrainedStump>{s});
  // Without raw values only the intercept counts: 2 * 0.5 = 1 for both rows.
  EXPECT_EQ(intercept_only, std::vector<float>(2, 1.0f));

  // Raw values covering only part of row 1: terms past the end are skipped.
  const std::vector<float> short_raw = {1.0f, 1.0f, 1.0f, 1.0f};
  std::vector<float> partial(2, 0.0f);
  apply_round_stumps_tree_walk(partial, m, std::vector<TrainedStump>{s}, RawFeatureView{short_raw, 3});
  // Row 1 starts at position 3 of the four values, so only feature 0 is read: 2 * (0.5 + 2).
  EXPECT_EQ(partial[1], 2.0f * (0.5f + 2.0f));

  // A feature index past the row is skipped, as the predictor skips it: row 0
  // must not read row 1's first value.
  s.left_value = LinearLeaf{{2.0f, 7.0f}, {0, 3}, 0.5f};
  std::vector<float> past_row(2, 0.0f);
  apply_round_stumps_tree_walk(past_row, m, std::vector<TrainedStump>{s}, RawFeatureView{raw, 3});
  EXPECT_EQ(past_row, (std::vector<float>{2.0f * (0.5f + 2.0f), 2.0f * (0.5f + 2.0f)}));
}

TEST(TreeWalkTest, WeightedWalkRemovesWhatTheTreeAdded) {
  std::mt19937 rng(7);
  const Fixture f = random_fixture(rng, 50, 4, false);
  auto tree = random_tree(rng, 3, 4, f.matrix.max_bin, false);
  for (auto& s : tree) s.weight = 1.0f;
  std::vector<float> start(50);
  for (auto& p : start) p = std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
  std::vector<float> predictions = start;
  apply_round_stumps_tree_walk(predictions, f.matrix, tree);
  // The tree's stumps all have weight 1, so adding it again with weight -1 removes each row's path
  // sum, returning to start up to f32 rounding.
  apply_weighted_round_to_predictions(predictions, f.matrix, tree, -1.0f);
  for (std::size_t r = 0; r < start.size(); ++r) EXPECT_NEAR(predictions[r], start[r], 1e-5f) << r;

  std::vector<float> zero = start;
  // Weights of -0.0 and 0.0 must leave predictions bit-identical.
  apply_weighted_round_to_predictions(zero, f.matrix, tree, -0.0f);
  apply_weighted_round_to_predictions(zero, f.matrix, tree, 0.0f);
  EXPECT_EQ(zero, start);

  std::vector<float> nan = start;
  // A NaN weight is not skipped: every random tree has a root, so every row reaches it and becomes
  // NaN.
  apply_weighted_round_to_predictions(nan, f.matrix, tree, kNaN);
  for (float p : nan) EXPECT_TRUE(std::isnan(p));
}

TEST(TreeWalkTest, ListOfTreesIsCutIntoRunsOfEqualTreeIndex) {
  std::mt19937 rng(5);
  const Fixture f = random_fixture(rng, 40, 3, true);
  const auto tree_a = random_tree(rng, 0, 3, f.matrix.max_bin, true);
  const auto tree_b = random_tree(rng, 1, 3, f.matrix.max_bin, true);
  const auto tree_a2 = random_tree(rng, 0, 3, f.matrix.max_bin, true);
  std::vector<TrainedStump> all;
  // The three trees are concatenated. Trees are told apart by runs of equal tree index, so the
  // third tree, again index 0, stays separate from the first.
  for (const auto* t : {&tree_a, &tree_b, &tree_a2}) all.insert(all.end(), t->begin(), t->end());
  const RawFeatureView view{f.raw, 3};

  std::vector<float> expected(40, 0.0f);
  for (const auto* t : {&tree_a, &tree_b, &tree_a2}) apply_round_stumps_tree_walk(expected, f.matrix, *t, view);
  std::vector<float> actual(40, 0.0f);
  apply_tree_to_binned_predictions(actual, f.matrix, all, view);
  EXPECT_EQ(actual, expected);  // tree 0 appears twice, non-adjacent: two separate trees
}

// Runs fn and returns the ContractViolation message, or an empty string if nothing was thrown; any
// other kind of EngineError fails the kind check.
std::string contract_violation(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.kind(), EngineError::Kind::ContractViolation);
    return error.message();
  }
  return "";
}

TEST(TreeWalkTest, UntrustedStumpsAndShapesAreRefusedBeforeAnyRead) {
  const BinnedMatrix m = BinnedMatrix::create(3, 2, 10, {0, 1, 2, 3, 4, 5});
  const std::vector<TrainedStump> bad_feature = {numeric_stump(0, 0, 5, 1.0f, 2.0f),
                                                 numeric_stump(1, 2, 5, 1.0f, 2.0f)};
  // A feature index near the top of the 32-bit range must be refused, and its value printed in
  // full in the message.
  const std::vector<TrainedStump> huge_feature = {numeric_stump(0, 4000000000u, 5, 1.0f, 2.0f)};
  std::vector<float> predictions(3, 0.0f);
  const std::string bad = "split feature_index 2 exceeds feature_count 2";
  EXPECT_EQ(contract_violation([&] { apply_round_stumps_tree_walk(predictions, m, bad_feature); }), bad);
  EXPECT_EQ(contract_violation([&] { apply_weighted_round_to_predictions(predictions, m, bad_feature, 1.0f); }), bad);
  EXPECT_EQ(contract_violation([&] { apply_tree_to_binned_predictions(predictions, m, huge_feature); }),
            "split feature_index 4000000000 exceeds feature_count 2");

  // A bad stump in a later tree leaves the earlier trees unapplied too.
  std::vector<TrainedStump> trees = {numeric_stump(0, 0, 5, 1.0f, 2.0f), numeric_stump(1u << 20, 9, 5, 1.0f, 2.0f)};
  // Node id 1 << 20 has local id 0 under another tree index, so it roots a second tree whose bad
  // feature 9 must be found before the first tree is applied.
  EXPECT_EQ(contract_violation([&] { apply_tree_to_binned_predictions(predictions, m, trees); }),
            "split feature_index 9 exceeds feature_count 2");
  EXPECT_EQ(predictions, std::vector<float>(3, 0.0f));

  // Four predictions for a three-row matrix are refused with the shape message, even though the
  // stump list is also bad, so the shape is checked before the stumps.
  std::vector<float> too_many(4, 0.0f);
  EXPECT_EQ(contract_violation([&] { apply_round_stumps_tree_walk(too_many, m, trees); }),
            "predictions length 4 exceeds binned row_count 3");

  BinnedMatrix shrunk = m;
  // Cutting the bin storage to 4 entries breaks rows times features = 6, which must be caught
  // before any bin is read.
  shrunk.row_major.u8.resize(4);
  EXPECT_EQ(contract_violation([&] { apply_round_stumps_tree_walk(predictions, shrunk, trees); }),
            "binned bins length 4 does not match row_count * feature_count 6");

  // Empty inputs change nothing and check nothing.
  std::vector<float> none;
  // With no predictions the bad stump list is not checked, and an empty stump list leaves
  // predictions unchanged.
  apply_round_stumps_tree_walk(none, m, bad_feature);
  apply_round_stumps_tree_walk(predictions, m, {});
  EXPECT_EQ(predictions, std::vector<float>(3, 0.0f));
}

TEST(PartitionLeafUpdatesTest, AddsSideValuesAndStopsAtTheFirstBadRow) {
  PartitionResult partition;
  partition.left_rows = {0, 2};
  partition.right_rows = {1, 3};
  std::vector<float> predictions = {1.0f, 1.0f, 1.0f, 1.0f};
  // Left rows 0 and 2 get +0.5 and right rows 1 and 3 get -2.
  apply_partition_leaf_updates(predictions, partition, 0.5f, -2.0f);
  EXPECT_EQ(predictions, (std::vector<float>{1.5f, -1.0f, 1.5f, -1.0f}));

  // The left list is applied in full first; the right list then runs in order and stops at row 4,
  // after row 1 and before row 3.
  partition.right_rows = {1, 4, 3};
  EXPECT_EQ(contract_violation([&] { apply_partition_leaf_updates(predictions, partition, 1.0f, 10.0f); }),
            "right partition row index 4 is out of bounds for predictions length 4");
  // Every left row and the right rows before the bad one kept their update.
  EXPECT_EQ(predictions, (std::vector<float>{2.5f, 9.0f, 2.5f, -1.0f}));

  // A bad left row is reported with the left side named in the message.
  partition.left_rows = {7};
  EXPECT_EQ(contract_violation([&] { apply_partition_leaf_updates(predictions, partition, 1.0f, 1.0f); }),
            "left partition row index 7 is out of bounds for predictions length 4");
}

// The updates against the plain loops (left list, then right list, each in
// order) at several pool sizes: large ascending lists (the pooled form), a
// row in both lists, repeated and unordered rows, NaN and -0.0 values, and
// lists with a row past the end (partial update, then the error).
TEST(TreeApplyTest, PartitionLeafUpdatesMatchThePlainLoops) {
  std::mt19937 rng(41);
  const std::size_t length = 70000;
  const float values[] = {0.1f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 1e-40f, -3.3f};
  for (int trial = 0; trial < 40; ++trial) {
    PartitionResult partition;
    // One trial in four uses under 50 rows; the rest use 10000 to 70000 ascending rows, which
    // reaches the pooled form.
    const std::size_t n = trial % 4 == 0 ? rng() % 50 : 10000 + rng() % 60000;
    for (std::uint32_t r = 0; r < length && partition.left_rows.size() + partition.right_rows.size() < n; ++r) {
      const std::uint32_t pick = rng() % 8;
      if (pick < 3) partition.left_rows.push_back(r);
      if (pick >= 3 && pick < 7) partition.right_rows.push_back(r);
      if (pick == 7 && trial % 3 == 0) {  // in both lists
        partition.left_rows.push_back(r);
        partition.right_rows.push_back(r);
      }
    }
    auto& some_list = rng() % 2 ? partition.left_rows : partition.right_rows;
    if (trial % 5 == 1 && !some_list.empty()) some_list.push_back(some_list.front());  // repeated row
    if (trial % 5 == 2 && some_list.size() > 2) std::swap(some_list[0], some_list[1]);  // unordered
    const bool out_of_bounds = trial % 7 == 3 && !some_list.empty();
    // Index equal to length is the first out-of-range row; putting it mid-list leaves the rows
    // before it updated when the error is raised.
    if (out_of_bounds) some_list.insert(some_list.begin() + some_list.size() / 2, static_cast<std::uint32_t>(length));
    // Rows in both lists see the left add before the right one.
    const float left_value = trial % 3 == 0 ? 0.1f : values[rng() % 5];
    const float right_value = trial % 3 == 0 ? -3.3f : values[rng() % 5];

    std::vector<float> start(length);
    std::uniform_real_distribution<float> prediction(-1000.0f, 1000.0f);
    for (auto& v : start) v = prediction(rng);
    std::vector<float> expected = start;
    std::string expected_error;
    // The plain loop stops at the first bad row with the same message as the code under test,
    // keeping the updates made before it.
    const auto plain = [&](const RowIndices& rows, float value, const char* side) {
      for (std::uint32_t r : rows) {
        if (r >= expected.size()) {
          expected_error = std::string(side) + " partition row index " + std::to_string(r) +
                           " is out of bounds for predictions length " + std::to_string(expected.size());
          return false;
        }
        expected[r] += value;
      }
      return true;
    };
    // The right list is applied only if the left list had no bad row.
    if (plain(partition.left_rows, left_value, "left")) plain(partition.right_rows, right_value, "right");

    for (const std::size_t pool : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE("trial " + std::to_string(trial) + " pool " + std::to_string(pool));
      ScopedPoolSizeOverride override_pool(pool);
      std::vector<float> actual = start;
      EXPECT_EQ(contract_violation([&] { apply_partition_leaf_updates(actual, partition, left_value, right_value); }),
                expected_error);
      // memcmp compares bits, so NaN results and the sign of -0.0 must match exactly, which float
      // equality would not check.
      EXPECT_EQ(std::memcmp(actual.data(), expected.data(), length * sizeof(float)), 0);
    }
  }
}

// A tree's deferred leaf updates against the leaves applied one by one: rows
// dealt to a few or to many leaves (some rows in no leaf, as with sampling),
// paths of one to six changes with NaN and -0.0 among them, totals on both
// sides of the pooled form, at several pool sizes.
TEST(TreeApplyTest, PendingLeafUpdatesMatchLeafByLeaf) {
  std::mt19937 rng(7);
  const float odd[] = {-0.0f, kNaN, 1e-40f};
  struct Case {
    std::size_t length;
    std::size_t leaves;
  };
  for (const Case c : {Case{40, 3}, Case{70000, 2}, Case{70000, 255}, Case{300000, 31}, Case{20000, 1500}}) {
    // Rows are dealt at random to the leaves, with one row in ten placed in no leaf.
    std::vector<PendingLeafUpdate> leaves(c.leaves);
    for (std::uint32_t r = 0; r < c.length; ++r) {
      if (rng() % 10 == 0) continue;  // in no leaf
      leaves[rng() % c.leaves].rows.push_back(r);
    }
    for (PendingLeafUpdate& leaf : leaves) {
      leaf.changes.resize(1 + rng() % 6);
      // Changes are mostly multiples of 0.01 in [-10, 10], with one in nine drawn from -0.0, NaN
      // or a subnormal value.
      for (float& change : leaf.changes) change = rng() % 9 == 0 ? odd[rng() % 3] : (rng() % 2001) / 100.0f - 10.0f;
    }
    // Predictions may run up to two entries past the last row any leaf holds, and those trailing
    // entries must stay unchanged.
    std::vector<float> start(c.length + rng() % 3);
    for (float& v : start) v = static_cast<float>(rng() % 100001) / 7.0f - 5000.0f;
    std::vector<float> expected = start;
    // The expected result applies each leaf alone, in leaf order, with the single-leaf function.
    for (const PendingLeafUpdate& leaf : leaves) apply_pending_leaf_update(expected, leaf);
    for (const std::size_t pool : {1u, 3u, 8u}) {
      SCOPED_TRACE("length " + std::to_string(c.length) + " leaves " + std::to_string(c.leaves) + " pool " +
                   std::to_string(pool));
      ScopedPoolSizeOverride override_pool(pool);
      std::vector<float> actual = start;
      // The batched call must give bit-identical predictions at every pool size.
      apply_pending_leaf_updates(actual, leaves);
      EXPECT_EQ(std::memcmp(actual.data(), expected.data(), start.size() * sizeof(float)), 0);
    }
  }
}

}  // namespace
}  // namespace quorlane
