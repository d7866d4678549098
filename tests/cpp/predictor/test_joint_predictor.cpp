/*
 * Tests the joint multi-output predictor: loading refuses artifacts without per-output leaf values
 * and baselines whose length differs from the output count K, the loader keeps only splits that
 * carry values and groups them by tree index, and each walk rule is pinned down by a hand-built
 * case. Every model is built in memory, written with `to_artifact_bytes` and loaded back, so both
 * the artifact writer and the reader are exercised. The last test compares the predictor bit for
 * bit with `reference_joint_row` on random models, both row by row and in batches on several pool
 * sizes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/parallel.h"
#include "joint_predictor_fixtures.h"
#include "predictor/joint_predictor.h"
#include "predictor_fixtures.h"

namespace quorlane {
namespace {

using namespace predictor_testing;
using Kind = PredictorError::Kind;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Serializes the model and loads it with the given baselines; loading fails with InvalidInput when
// their count is not the K parsed from the objective text.
JointPredictor load_joint(const TrainedModel& model, std::vector<float> baselines) {
  return JointPredictor::from_artifact_bytes(model.to_artifact_bytes(), std::move(baselines));
}

// Compares raw bit patterns, so -0.0 and 0.0 differ and two NaNs match only with identical bits;
// the ASSERT on size stops the test before any out-of-range index is read.
void expect_same_bits(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(actual[i]), std::bit_cast<std::uint32_t>(expected[i]))
        << "at " << i << ": " << actual[i] << " vs " << expected[i];
  }
}

TEST(JointPredictorLoadTest, RefusesArtifactsAndBaselinesItCannotScore) {
  const TrainedModel joint = joint_model(3, 2, {joint_stump(0, 0, 1, 4, {1.0f, 2.0f}, {3.0f, 4.0f})});
  const TrainedModel single = model_of(3, {stump(0, 0, 1, 4, -1.0f, 1.0f)});
  // Ten bytes are too few for the container header, so parsing fails before any model section is
  // read.
  const ByteVector truncated = [&] {
    ByteVector bytes = joint.to_artifact_bytes();
    bytes.resize(10);
    return bytes;
  }();
  // Dropping the Trees section leaves only PredictorLayout, a layout the container check rejects.
  const ByteVector without_trees = rewrite(joint.to_artifact_bytes(), [](ModelMetadata&, auto& sections) {
    std::erase_if(sections, [](const ModelSectionInput& s) { return s.first == ModelSectionKind::Trees; });
  });
  struct Case {
    const char* name;
    ByteVector bytes;
    std::vector<float> baselines;
    Kind kind;
    std::string message;
  };
  TrainedModel empty_single = single;
  empty_single.stumps.clear();
  // The objective still names two outputs, but the only split has no per-output values, so the
  // artifact gets no MultiOutputLeafValues section.
  TrainedModel joint_without_values = joint;
  joint_without_values.stumps = {stump(0, 0, 1, 4, -1.0f, 1.0f)};
  // K = 0 with no splits is refused, while K = 2 with no splits is accepted in the next test.
  TrainedModel no_outputs = joint;
  no_outputs.stumps.clear();
  no_outputs.objective = "joint_multi_output[0]";
  const Case cases[] = {
      {"single-output model",
       single.to_artifact_bytes(),
       {0.0f},
       Kind::InvalidModel,
       "artifact does not carry MultiOutputLeafValues"},
      {"single-output model without splits",
       empty_single.to_artifact_bytes(),
       {0.0f},
       Kind::InvalidModel,
       "artifact does not carry MultiOutputLeafValues"},
      {"joint objective over splits without values",
       joint_without_values.to_artifact_bytes(),
       {0.0f, 0.0f},
       Kind::InvalidModel,
       "artifact does not carry MultiOutputLeafValues"},
      {"joint objective of 0 outputs",
       no_outputs.to_artifact_bytes(),
       {},
       Kind::InvalidModel,
       "artifact does not carry MultiOutputLeafValues"},
      {"one baseline too many",
       joint.to_artifact_bytes(),
       {0.0f, 0.0f, 0.0f},
       Kind::InvalidInput,
       "baselines length 3 != n_outputs 2"},
      {"no baselines", joint.to_artifact_bytes(), {}, Kind::InvalidInput, "baselines length 0 != n_outputs 2"},
      {"truncated container",
       truncated,
       {0.0f, 0.0f},
       Kind::InvalidModel,
       "Core(Serialization(\"artifact too small to contain model header\"))"},
      {"no Trees section",
       without_trees,
       {0.0f, 0.0f},
       Kind::InvalidModel,
       "ContractViolation(\"legacy-compatible mode only supports strict dual-section artifacts or legacy "
       "Trees-only artifacts (found Trees=0, PredictorLayout=1)\")"},
  };
  // Both the error kind and the exact message text must match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_predictor_error([&] { JointPredictor::from_artifact_bytes(c.bytes, c.baselines); }, c.kind, c.message);
  }
}

// A joint model of 0 rounds has no split and so no MultiOutputLeafValues
// section: its objective text gives K, and every row scores the baselines.
TEST(JointPredictorLoadTest, AJointModelWithoutSplitsScoresItsBaselines) {
  const JointPredictor predictor = load_joint(joint_model(3, 2, {}), {0.5f, -1.25f});
  EXPECT_EQ(predictor.n_outputs(), 2u);
  EXPECT_TRUE(predictor.stumps().empty());
  EXPECT_EQ(predictor.predict_row(std::vector<float>{1.0f, 2.0f, 3.0f}), (std::vector<float>{0.5f, -1.25f}));
  // Scores come out row-major with K values per row, so 5000 rows give 10000 floats with output k
  // of row r at index 2 * r + k.
  const std::vector<float> rows(3 * 5000, 7.0f);
  const std::vector<float> scores = predictor.predict_batch(rows, 3);
  ASSERT_EQ(scores.size(), 10000u);
  for (std::size_t r = 0; r < 5000; ++r) {
    ASSERT_EQ(scores[2 * r], 0.5f);
    ASSERT_EQ(scores[2 * r + 1], -1.25f);
  }
  expect_predictor_error([&] { load_joint(joint_model(3, 2, {}), {0.5f}); }, Kind::InvalidInput,
                         "baselines length 1 != n_outputs 2");
}

TEST(JointPredictorLoadTest, KeepsSplitsWithValuesGroupedByTreeIndex) {
  // The bitset bytes are read little-endian: byte 0 = 0x01 sets bit 0 and byte 7 = 0x80 sets bit
  // 63, giving 0x8000000000000001, while the ninth byte 0xFF is dropped.
  TrainedStump categorical = joint_stump(3, 2, 1, 0, {1.0f}, {2.0f}, true);
  categorical.is_categorical = true;
  // Nine bytes: only the first eight form the bitset word.
  categorical.categorical_bitset = std::vector<std::uint8_t>{0x01, 0, 0, 0, 0, 0, 0, 0x80, 0xFF};
  TrainedStump root = joint_stump(3, 0, 0, 7, {5.0f}, {6.0f});
  TrainedStump plain = stump(3, 1, 0, 2, -1.0f, 1.0f);  // no per-output values: skipped
  for (TrainedStump* s : {&root, &categorical, &plain}) s->weight = 0.5f;
  const JointPredictor predictor = load_joint(joint_model(2, 1, {root, plain, categorical}), {0.25f});

  EXPECT_EQ(predictor.n_outputs(), 1u);
  EXPECT_EQ(predictor.baselines(), std::vector<float>{0.25f});
  ASSERT_EQ(predictor.stumps().size(), 2u);
  // The plain stump is skipped, so index 0 is the root and index 1 the categorical split, whose
  // node_id comes back as local id 2 without the tree bits.
  const JointPredictorStump& kept = predictor.stumps()[1];
  EXPECT_EQ(kept.node_id, 2u);
  EXPECT_EQ(kept.feature_index, 1u);
  EXPECT_TRUE(kept.is_categorical);
  EXPECT_TRUE(kept.default_left);
  EXPECT_EQ(kept.category_bitset, 0x8000000000000001ull);
  EXPECT_EQ(kept.left_values, std::vector<float>{1.0f});
  EXPECT_EQ(kept.right_values, std::vector<float>{2.0f});
  EXPECT_EQ(predictor.stumps()[0].threshold_bin, 7u);
  // Tree index 3 while trees 0..2 have no split: four lists, three empty.
  const std::vector<std::vector<std::size_t>> lists = {{}, {}, {}, {0, 1}};
  EXPECT_EQ(predictor.tree_stumps(), lists);
  // Tree indices with no split get weight 1; tree 3 takes the 0.5 its stumps carry.
  EXPECT_EQ(predictor.tree_weights(), (std::vector<float>{1.0f, 1.0f, 1.0f, 0.5f}));
}

// One numeric or categorical split on feature 0 whose left side gives 1 and
// right side 2.
struct SideCase {
  const char* name;
  bool categorical;
  bool default_left;
  std::vector<float> row;
  float expected;
};

// Every case uses threshold bin 3, and its categorical cases use a bitset with only bits 0 and 63
// set.
TEST(JointPredictorWalkTest, SidesFollowTheWrittenRules) {
  const std::vector<std::uint8_t> bits_0_and_63 = {0x01, 0, 0, 0, 0, 0, 0, 0x80};
  const SideCase cases[] = {
      {"3.9 truncates to 3, at the threshold", false, false, {3.9f}, 1.0f},
      {"4.0 is above the threshold", false, false, {4.0f}, 2.0f},
      {"-0.5 truncates to 0", false, false, {-0.5f}, 1.0f},
      {"a large negative value", false, false, {-1e30f}, 1.0f},
      {"a value beyond i32 saturates", false, true, {1e30f}, 2.0f},
      {"the missing bin is a number", false, true, {255.0f}, 2.0f},
      {"NaN takes the default side", false, true, {kNaN}, 1.0f},
      {"a row too short for the feature", false, true, {}, 1.0f},
      {"category 63 reads bit 63", true, false, {63.0f}, 1.0f},
      {"category 62 is not set", true, true, {62.0f}, 2.0f},
      {"-0.5 truncates to category 0", true, false, {-0.5f}, 1.0f},
      {"category 64 takes the default side", true, false, {64.0f}, 2.0f},
      {"category 64, default left", true, true, {64.0f}, 1.0f},
      {"category -1 takes the default side", true, true, {-1.0f}, 1.0f},
      {"a categorical NaN", true, false, {kNaN}, 2.0f},
  };
  // Numeric values truncate toward zero before the comparison (3.9 -> 3 <= 3 goes left, -0.5 ->
  // 0), and values beyond the i32 range saturate; categories outside 0..63, NaN and a row too
  // short for the feature all take the default side.
  for (const SideCase& c : cases) {
    SCOPED_TRACE(c.name);
    TrainedStump s = joint_stump(0, 0, 0, 3, {1.0f}, {2.0f}, c.default_left);
    if (c.categorical) {
      s.is_categorical = true;
      s.threshold_bin = 0;
      s.categorical_bitset = bits_0_and_63;
    }
    const JointPredictor predictor = load_joint(joint_model(1, 1, {s}), {0.0f});
    EXPECT_EQ(predictor.predict_row(c.row), std::vector<float>{c.expected});
  }
}

TEST(JointPredictorWalkTest, TreesAddTheirLastSplitsVectorTimesTheirWeight) {
  // Tree 0: root on feature 0, its left child on feature 1; the path
  // left-right ends on the child's right vector (1, 2), not a sum along the
  // path. Tree 1 (weight 0.5) ends on (10, 20).
  TrainedStump root = joint_stump(0, 0, 0, 5, {100.0f, 100.0f}, {-7.0f, -7.0f});
  TrainedStump child = joint_stump(0, 1, 1, 5, {50.0f, 50.0f}, {1.0f, 2.0f});
  TrainedStump second = joint_stump(1, 0, 0, 9, {10.0f, 20.0f}, {0.0f, 0.0f});
  second.weight = 0.5f;
  // Row {1, 8} goes left at the root (1 <= 5), then right at the child (8 > 5), ending on (1, 2);
  // tree 1 adds (10, 20) * 0.5 = (5, 10); with baselines 0.5 the result is (6.5, 12.5).
  const JointPredictor predictor = load_joint(joint_model(2, 2, {root, child, second}), {0.5f, 0.5f});
  EXPECT_EQ(predictor.predict_row(std::vector<float>{1.0f, 8.0f}), (std::vector<float>{6.5f, 12.5f}));

  // Seven values in rows of three: two rows; the seventh value is ignored.
  const std::vector<float> batch = {1.0f, 8.0f, 0.0f, 7.0f, 0.0f, 0.0f, 1.0f};
  // Row {7, 0, 0} goes right at the root, and local id 2 is absent, so it ends on (-7, -7); tree 1
  // still goes left (7 <= 9).
  EXPECT_EQ(predictor.predict_batch(batch, 3), (std::vector<float>{6.5f, 12.5f, -6.5f + 5.0f, -6.5f + 10.0f}));
  EXPECT_TRUE(predictor.predict_batch({}, 3).empty());
}

// Both tree 0 stumps use local id 0, and the later one replaces the earlier, so value 0 goes left
// to 3; tree 1 has no local id 0, so its walk stops at once.
TEST(JointPredictorWalkTest, ALaterSplitWithTheSameLocalIdWinsAndAMissingRootAddsNothing) {
  const TrainedStump first = joint_stump(0, 0, 0, 5, {1.0f}, {2.0f});
  const TrainedStump later = joint_stump(0, 0, 0, 5, {3.0f}, {4.0f});
  const TrainedStump rootless = joint_stump(1, 1, 0, 5, {100.0f}, {100.0f});
  const JointPredictor predictor = load_joint(joint_model(1, 1, {first, later, rootless}), {0.0f});
  EXPECT_EQ(predictor.predict_row(std::vector<float>{0.0f}), std::vector<float>{3.0f});
}

// Values in [-3, 70) reach category ids above 63, negative ids and bins above the largest
// threshold of 39; about half are truncated to whole numbers so that ties with thresholds occur,
// and about 1 in 13 is NaN.
std::vector<float> random_rows(std::mt19937& rng, std::size_t rows, std::size_t features) {
  std::uniform_real_distribution<float> value(-3.0f, 70.0f);
  std::vector<float> values(rows * features);
  for (float& v : values) v = rng() % 13 == 0 ? kNaN : (rng() % 2 == 0 ? std::trunc(value(rng)) : value(rng));
  return values;
}

TEST(JointPredictorWalkTest, AgreesWithTheWrittenWalkOnRandomModelsOnAnyPoolSize) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t features = 4;
    const std::size_t outputs = 1 + trial % 4;
    const TrainedModel model = random_joint_model(rng, features, outputs, 6 + trial);
    std::vector<float> baselines(outputs);
    // The baselines differ per output, e.g. -0.05 for k = 0 and 0.05 for k = 1, so a mix-up
    // between output slots changes the bits.
    for (std::size_t k = 0; k < outputs; ++k) baselines[k] = 0.1f * static_cast<float>(k) - 0.05f;
    const JointPredictor predictor = load_joint(model, baselines);
    // Enough rows and trees for the pool; features splits may reach beyond
    // the row (feature index 4 of 4), which takes the default side.
    const std::size_t rows = 3001;  // not a whole number of lane groups
    const std::vector<float> values = random_rows(rng, rows, features);
    std::vector<float> expected;
    for (std::size_t r = 0; r < rows; ++r) {
      const std::span<const float> row(values.data() + r * features, features);
      const std::vector<float> reference = reference_joint_row(model, baselines, row);
      expected.insert(expected.end(), reference.begin(), reference.end());
      // Single-row prediction is checked only on the first 50 rows; every row is checked in batch
      // mode.
      if (r < 50) expect_same_bits(predictor.predict_row(row), reference);
    }
    // Each pool size must reproduce the reference bits, so the split of rows across threads cannot
    // change any score.
    for (const std::size_t threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(threads);
      const ScopedPoolSizeOverride pool(threads);
      expect_same_bits(predictor.predict_batch(values, features), expected);
    }
  }
}

}  // namespace
}  // namespace quorlane
