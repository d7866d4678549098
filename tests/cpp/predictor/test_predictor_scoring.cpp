/*
 * Checks that a loaded Predictor scores rows exactly like a reference tree walk in every batch
 * form, on one thread and on a pool of four. It also covers the predictor's side choice at single
 * nodes, linear leaves, output transforms and soft-max, input checks and their messages,
 * interrupts and the pool decision. Each test builds a TrainedModel or MultiClassTrainedModel with
 * fixture helpers, loads it into a Predictor, and compares the outputs with same_bits or with
 * fixed numbers. ScopedPoolSizeOverride sets the thread count for its scope. ScopedInterruptCheck
 * installs a callback whose calls are counted through the file-level block_checks and
 * interrupt_at_check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <limits>

#include "core/interrupt.h"
#include "core/parallel.h"
#include "predictor/tree_walk.h"
#include "predictor_fixtures.h"

namespace quorlane {
namespace {

using namespace predictor_testing;
using Kind = PredictorError::Kind;

// Quiet NaN used as the missing value in rows, in linear leaf inputs and as transform input.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Single-output reference: each row's reference_raw_score is passed through the objective's output
// transform, giving one float per row in row order.
std::vector<float> reference_scores(const TrainedModel& model, std::span<const float> values, std::size_t features) {
  // The transform depends only on the objective, so it is chosen once for all rows.
  const OutputTransform transform = output_transform_for(model.objective);
  std::vector<float> out;
  for (const auto& row : as_rows(values, features)) {
    out.push_back(apply_output_transform(transform, reference_raw_score(model, row)));
  }
  return out;
}

// Multi-class reference: per row, each class starts from its baseline, walks only its own trees,
// and the class scores then go through a soft-max; the output is row-major with num_classes floats
// per row.
std::vector<float> reference_multiclass(const MultiClassTrainedModel& model, std::span<const float> values,
                                        std::size_t features) {
  std::vector<float> out;
  for (const auto& row : as_rows(values, features)) {
    // Copied per row so every row starts from the unchanged baselines; its size sets the class
    // count, so class_stumps needs at least that many entries.
    std::vector<float> scores = model.class_baselines;
    for (std::size_t k = 0; k < scores.size(); ++k) {
      for (const auto& tree : reference_trees(model.class_stumps[k])) {
        // The walk adds the tree's leaf to the score it is given; false selects the non-strict
        // comparison used on bin thresholds, and bin_threshold supplies each node's threshold.
        scores[k] = reference_walk(tree, row, scores[k], false, bin_threshold);
      }
    }
    // Applied only after every tree of every class has been added.
    softmax_in_place(scores);
    out.insert(out.end(), scores.begin(), scores.end());
  }
  return out;
}

// Random models with categorical nodes, linear sides and DART weights, scored
// through every single-output form, on one thread and on four, across the
// pool thresholds, against the reference walk.
TEST(PredictorScoring, EveryFormMatchesTheReferenceWalkOnOneAndManyThreads) {
  // A fixed seed keeps the random models and rows the same on every run.
  std::mt19937 rng(20261214);
  const char* objectives[] = {"squared_error", "binary_crossentropy", "poisson", "quantile"};
  // Rounds cycle the shape. For example, round 5 gets 3 features, 5 trees, depth 7, a categorical
  // share of 0.25, a linear share of 0.3, and no DART weights because 5 % 3 == 2.
  for (int round = 0; round < 12; ++round) {
    RandomModelShape shape;
    shape.features = 3 + static_cast<std::size_t>(round % 5);
    shape.trees = round % 3 == 0 ? 70 : 5;
    shape.max_depth = 2 + static_cast<std::uint32_t>(round % 6);
    shape.categorical_share = round % 2 == 0 ? 0.0 : 0.25;
    shape.linear_share = round % 4 == 1 ? 0.3 : 0.0;
    shape.dart_weights = round % 3 != 2;
    const TrainedModel model =
        model_of(shape.features, random_stumps(rng, shape), 0.25f * static_cast<float>(round), objectives[round % 4]);
    const Predictor predictor = load(model);
    // 255 and 256 rows straddle the 256-row minimum for pooling shown in PoolThresholds; 4100 rows
    // span many blocks.
    for (std::size_t rows : {std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{4100}}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", rows " + std::to_string(rows));
      const std::vector<float> values = random_rows(rng, rows, shape.features);
      const std::vector<float> expected = reference_scores(model, values, shape.features);
      // The same values as row vectors and as little-endian bytes, so all three batch forms score
      // identical inputs.
      const auto row_list = as_rows(values, shape.features);
      const auto bytes = as_le_bytes(values);
      // Each form must give the same bits on one thread as on four.
      for (std::size_t threads : {1, 4}) {
        ScopedPoolSizeOverride pool(threads);
        EXPECT_TRUE(same_bits(predictor.predict_batch_dense(values, rows, shape.features), expected));
        EXPECT_TRUE(same_bits(predictor.predict_batch(row_list), expected));
        EXPECT_TRUE(same_bits(predictor.predict_batch_dense_bytes(bytes, rows, shape.features), expected));
      }
      // The unchecked single-row form returns the raw score with no output transform, so it is
      // compared with reference_raw_score on the first row only.
      const float raw = predictor.predict_row_dense_unchecked(row_list[0], shape.features);
      EXPECT_TRUE(same_bits(std::vector<float>{raw}, std::vector<float>{reference_raw_score(model, row_list[0])}));
    }
  }
}

// Random multi-class models, most with DART weights, against the reference
// walk of every class's trees and a soft-max.
TEST(PredictorScoring, MulticlassFormsMatchTheReferenceSoftmax) {
  // Fixed seed for reproducible multi-class models.
  std::mt19937 rng(99);
  for (int round = 0; round < 6; ++round) {
    RandomModelShape shape;
    shape.features = 4;
    shape.trees = round % 2 == 0 ? 30 : 4;
    // Weighted trees travel in a class-major DartTreeWeights section; unit
    // weights leave it out, as older artifacts do.
    shape.dart_weights = round % 3 != 1;
    shape.linear_share = 0.2;
    MultiClassTrainedModel model;
    // Rounds give 2, 3 or 4 classes.
    model.num_classes = 2 + static_cast<std::size_t>(round % 3);
    model.feature_count = shape.features;
    for (std::size_t k = 0; k < model.num_classes; ++k) {
      // Distinct baselines 0, 0.1, 0.2 make a mix-up between classes change the result.
      model.class_baselines.push_back(0.1f * static_cast<float>(k));
      model.class_stumps.push_back(random_stumps(rng, shape));
    }
    const Predictor predictor = load(model);
    for (std::size_t rows : {std::size_t{3}, std::size_t{700}}) {
      const std::vector<float> values = random_rows(rng, rows, shape.features);
      const std::vector<float> expected = reference_multiclass(model, values, shape.features);
      for (std::size_t threads : {1, 4}) {
        ScopedPoolSizeOverride pool(threads);
        // The flat output holds num_classes probabilities per row, in the same layout as
        // reference_multiclass.
        EXPECT_TRUE(same_bits(predictor.predict_batch_dense_multiclass(values, rows, shape.features), expected));
        EXPECT_TRUE(same_bits(predictor.predict_batch_multiclass(as_rows(values, shape.features)), expected));
      }
    }
  }
}

// Side choice at one node: the row value, the node, and whether the row
// goes left (left value -1, right value +1, so the score tells the side).
TEST(PredictorScoring, SideChoiceAtNumericAndCategoricalNodes) {
  // 8192 bytes hold 65536 bits, one per category 0 to 65535; category k is bit k % 8 of byte k /
  // 8, as 0x02 in byte 1 for category 9 shows.
  std::vector<std::uint8_t> wide(8192, 0);
  wide[8191] = 0x80;  // category 65535
  // One node's input and the side it must take; bitset is left empty for a categorical node
  // without a bitset.
  struct Case {
    const char* name;
    float value;
    bool categorical;
    std::optional<std::vector<std::uint8_t>> bitset;
    bool default_left;
    bool goes_left;
  };
  // The cases show that categorical values truncate (9.7 to 9), that negatives clamp to category
  // 0, and that 70000 and +inf clamp to 65535. A category past the bitset's end goes right even
  // with default left, and NaN takes the default side even when every bit is set.
  const std::vector<Case> cases = {
      {"numeric equal to the bin threshold", 4.0f, false, std::nullopt, false, true},
      {"numeric above", 4.5f, false, std::nullopt, true, false},
      {"numeric NaN, default left", kNaN, false, std::nullopt, true, true},
      {"numeric NaN, default right", kNaN, false, std::nullopt, false, false},
      {"categorical NaN follows the default even with a bitset", kNaN, true, std::vector<std::uint8_t>{0xFF}, false,
       false},
      {"categorical 9.7 tests category 9", 9.7f, true, std::vector<std::uint8_t>{0x00, 0x02}, false, true},
      {"categorical 10.2 tests category 10", 10.2f, true, std::vector<std::uint8_t>{0x00, 0x02}, true, false},
      {"categorical -3.0 tests category 0", -3.0f, true, std::vector<std::uint8_t>{0x01}, false, true},
      {"categorical 70000 tests category 65535", 70000.0f, true, wide, false, true},
      {"categorical +inf tests category 65535", std::numeric_limits<float>::infinity(), true, wide, false, true},
      {"category beyond a one-byte bitset goes right", 8.0f, true, std::vector<std::uint8_t>{0xFF}, true, false},
      {"categorical without bitset: default left", 3.0f, true, std::nullopt, true, true},
      {"categorical without bitset: default right", 3.0f, true, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single tree with one node at threshold bin 4, left leaf -1 and right leaf +1; numeric 4.0
    // going left shows that equality goes left.
    TrainedModel model = model_of(1, {stump(0, 0, 0, 4, -1.0f, 1.0f, c.default_left)});
    model.stumps[0].is_categorical = c.categorical;
    model.stumps[0].categorical_bitset = c.bitset;
    ByteVector bytes = model.to_artifact_bytes();
    // The only way to get a categorical node with no bitset is to drop the NativeCategoricalSplits
    // section from the artifact before loading; the default direction then decides.
    if (c.categorical && !c.bitset) {
      bytes = rewrite(bytes, [](ModelMetadata&, auto& s) {
        std::erase_if(s, [](const auto& x) { return x.first == ModelSectionKind::NativeCategoricalSplits; });
      });
    }
    const Predictor predictor = Predictor::from_artifact_bytes(bytes);
    const std::vector<float> row = {c.value};
    // With one tree and these leaves, the score is exactly -1 or +1, naming the side taken.
    EXPECT_EQ(predictor.predict_batch_dense(row, 1, 1)[0], c.goes_left ? -1.0f : 1.0f);
  }
}

// linear_value pairs coefficient i with feature index i up to the shorter list, skips NaN values
// and indices past the row, and adds the constant.
TEST(PredictorScoring, LinearLeafTermsPairUpToTheShorterListAndSkipMissingValues) {
  // Three features with feature 1 missing.
  const float row[] = {2.0f, kNaN, 4.0f};
  struct Case {
    const char* name;
    LinearLeafCompact leaf;
    float expected;
  };
  // Worked first case: 1 * row[0] = 2 plus 10 * row[2] = 40, and the third coefficient has no
  // index, so 0.5 + 2 + 40 = 42.5.
  const std::vector<Case> cases = {
      {"three coefficients, two indices", {{1.0f, 10.0f, 100.0f}, {0, 2}, 0.5f}, 0.5f + 2.0f + 40.0f},
      {"a NaN value contributes nothing", {{1.0f, 10.0f}, {1, 0}, 0.5f}, 0.5f + 20.0f},
      {"an index beyond the row contributes nothing", {{1.0f, 10.0f}, {3, 2}, 0.5f}, 0.5f + 40.0f},
      {"no terms", {{}, {}, -1.25f}, -1.25f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tree_walk::linear_value(c.leaf, row, 3), c.expected);
  }
  // Through the artifact: the linear side replaces its stored constant and is
  // scaled by the tree weight.
  TrainedModel model = model_of(3, {stump(0, 0, 0, 1, -1.0f, 1.0f)});
  // Right side only: row (2, NaN, 4) goes right of bin 1 and gets 0.5 + 10 * 4 = 40.5, with the
  // NaN term skipped, then is scaled by weight 0.5 to 20.25. Row (0, 3, 4) goes left: -1 * 0.5.
  model.stumps[0].right_value = LeafValue::linear(LinearLeaf{{1.0f, 10.0f}, {1, 2}, 0.5f});
  model.stumps[0].weight = 0.5f;
  const Predictor predictor = load(model);
  const std::vector<float> values = {2.0f, kNaN, 4.0f, 0.0f, 3.0f, 4.0f};
  EXPECT_EQ(predictor.predict_batch_dense(values, 2, 3), (std::vector<float>{(0.5f + 40.0f) * 0.5f, -0.5f}));
}

// The quantized forms: split tests read the bins, linear sides the raw
// values the bins stand for (training fits linear sides on raw values).
TEST(PredictorScoring, QuantizedRowsSplitOnTheBinsAndEvaluateLinearSidesOnTheRawValues) {
  std::mt19937 rng(33);
  for (int round = 0; round < 6; ++round) {
    RandomModelShape shape;
    shape.features = 3 + static_cast<std::size_t>(round % 3);
    shape.trees = round % 2 == 0 ? 40 : 4;
    // Round 5 has no linear sides, so has_linear_sides is false only there and the quantized form
    // must then match the plain dense form.
    shape.linear_share = round == 5 ? 0.0 : 0.4;
    const TrainedModel model = model_of(shape.features, random_stumps(rng, shape), 0.5f);
    const Predictor predictor = load(model);
    EXPECT_EQ(predictor.has_linear_sides(), round != 5);
    for (std::size_t rows : {std::size_t{1}, std::size_t{300}, std::size_t{4100}}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", rows " + std::to_string(rows));
      const std::vector<float> bins = random_rows(rng, rows, shape.features);
      // Raw values come from a separate draw, so reading the wrong array for a split or a linear
      // side changes the score.
      std::vector<float> raw = random_rows(rng, rows, shape.features, 1000.0f);
      std::vector<float> expected;
      const auto bin_rows = as_rows(bins, shape.features);
      const auto raw_rows = as_rows(raw, shape.features);
      for (std::size_t r = 0; r < rows; ++r) {
        float score = model.base_score;
        for (const auto& tree : reference_trees(model.stumps)) {
          // This reference_walk overload tests splits on the bin row and evaluates linear sides on
          // the raw row.
          score = reference_walk(tree, bin_rows[r], raw_rows[r], score, false, bin_threshold);
        }
        expected.push_back(score);
      }
      for (std::size_t threads : {1, 4}) {
        ScopedPoolSizeOverride pool(threads);
        EXPECT_TRUE(same_bits(predictor.predict_batch_dense_quantized(bins, raw, rows, shape.features), expected));
      }
      if (round == 5) {
        EXPECT_TRUE(same_bits(predictor.predict_batch_dense(bins, rows, shape.features), expected));
      }
      // Raw values beyond the bins' rows are not read.
      raw.push_back(kNaN);
      // One extra trailing NaN must leave the result unchanged.
      EXPECT_TRUE(same_bits(predictor.predict_batch_dense_quantized(bins, raw, rows, shape.features), expected));
      // One value shorter than the bins is refused with InvalidInput, and the message names both
      // lengths.
      raw.resize(bins.size() - 1);
      expect_predictor_error(
          [&] { predictor.predict_batch_dense_quantized(bins, raw, rows, shape.features); }, Kind::InvalidInput,
          "raw values length " + std::to_string(raw.size()) + " is shorter than the bins length " +
              std::to_string(bins.size()));
    }
  }
  // A multi-class model is refused as by the plain dense form.
  RandomModelShape shape;
  // Default feature count; the linear share makes linear sides present in the multi-class model.
  shape.linear_share = 0.4;
  MultiClassTrainedModel multi;
  multi.num_classes = 2;
  multi.feature_count = shape.features;
  multi.class_baselines = {0.0f, 0.5f};
  multi.class_stumps = {random_stumps(rng, shape), random_stumps(rng, shape)};
  const Predictor predictor = load(multi);
  const std::vector<float> bins = random_rows(rng, 2, shape.features);
  std::string plain;
  try {
    // The message is captured from the plain dense refusal at run time, so the quantized form must
    // match it word for word.
    predictor.predict_batch_dense(bins, 2, shape.features);
  } catch (const PredictorError& error) {
    plain = error.message();
  }
  // Confirms that the dense call did throw, so the comparison below is not against an empty
  // string.
  ASSERT_FALSE(plain.empty());
  expect_predictor_error([&] { predictor.predict_batch_dense_quantized(bins, bins, 2, shape.features); },
                         Kind::InvalidModel, plain);
}

// Raw values go through each objective's transform. Binary uses a sigmoid, and -200 comes out as
// exactly 0. Poisson 80 gives exp(50) and gamma -80 gives exp(-50), so the raw value is limited to
// the range -50 to 50 before exp. Squared error and the soft-max objective pass the raw value
// through on a single output.
TEST(PredictorScoring, OutputTransformsAndSoftmax) {
  struct Case {
    const char* objective;
    float raw;
    float expected;
  };
  const std::vector<Case> cases = {
      {"binary_crossentropy", 0.0f, 0.5f},
      {"binary_crossentropy", 2.0f, 1.0f / (1.0f + std::exp(-2.0f))},
      {"binary_crossentropy", -3.0f, std::exp(-3.0f) / (1.0f + std::exp(-3.0f))},
      {"binary_crossentropy", -200.0f, 0.0f},
      {"poisson", 80.0f, std::exp(50.0f)},
      {"gamma", -80.0f, std::exp(-50.0f)},
      {"tweedie", 1.5f, std::exp(1.5f)},
      {"squared_error", 80.0f, 80.0f},
      {"multiclass_softmax", -7.0f, -7.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.objective) + " " + std::to_string(c.raw));
    // A model without trees returns the transformed base score.
    const Predictor predictor = load(model_of(2, {}, c.raw, c.objective));
    const std::vector<float> values = {1.0f, 2.0f, 3.0f, 4.0f};
    EXPECT_EQ(predictor.predict_batch_dense(values, 2, 2), (std::vector<float>{c.expected, c.expected}));
  }
  for (const char* objective : {"binary_crossentropy", "poisson", "squared_error"}) {
    // A NaN raw score stays NaN through each transform.
    EXPECT_TRUE(std::isnan(apply_output_transform(output_transform_for(objective), kNaN))) << objective;
  }

  // Equal inputs must give exactly 0.25 each, with no rounding drift.
  std::vector<float> equal = {2.5f, 2.5f, 2.5f, 2.5f};
  softmax_in_place(equal);
  EXPECT_EQ(equal, (std::vector<float>(4, 0.25f)));
  std::vector<float> missing = {kNaN, kNaN, kNaN};
  softmax_in_place(missing);
  for (float p : missing) EXPECT_TRUE(std::isnan(p));
  // Only one entry is missing; the other two come out as 1 each, not 0.5.
  std::vector<float> one_missing = {kNaN, 0.0f, 0.0f};
  softmax_in_place(one_missing);
  EXPECT_TRUE(std::isnan(one_missing[0]));
  // The NaN makes the sum NaN, so nothing is divided.
  EXPECT_EQ(one_missing[1], 1.0f);
  EXPECT_EQ(one_missing[2], 1.0f);
}

// The expected messages and kinds also fix the order of the checks. Model kind is checked first,
// then empty rows, then feature count, then row count, then lengths.
TEST(PredictorScoring, BatchChecksRunInOrderWithTheirMessages) {
  const Predictor single = load(model_of(4, {stump(0, 0, 1, 3, -1.0f, 1.0f)}));
  MultiClassTrainedModel mc;
  mc.num_classes = 2;
  mc.feature_count = 4;
  mc.class_baselines = {0.0f, 0.0f};
  mc.class_stumps = {{}, {}};
  const Predictor multi = load(mc);
  const std::vector<float> values(8, 1.0f);
  // The first row fits the 4-feature model and the second has 3 features, so the error must name
  // the second row's length.
  const std::vector<std::vector<float>> rows = {std::vector<float>(4, 1.0f), std::vector<float>(3, 1.0f)};
  // 119 bytes is not a multiple of 4, so it matches no row count.
  const ByteVector bytes(119, 0);
  // With huge, row_count * feature_count overflows size_t, yet the expected messages show the
  // exact product, for example (2^64 - 1) * 4 = 73786976294838206460, so the message must not
  // wrap.
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  const std::string kUseDense =
      "use predict_dense_multiclass or predict_numpy_multiclass for multi-class models (NativePredictorHandle "
      "methods; multiclass artifacts load with strict=False)";
  struct Case {
    const char* name;
    std::function<void()> call;
    Kind kind;
    std::string message;
  };
  // feature_count 5 with zero rows reports the feature count, not the zero rows, so the feature
  // count is checked before the row count.
  const std::vector<Case> cases = {
      // The model-kind refusals name the Python handle's methods.
      {"rows on multi-class", [&] { multi.predict_batch(rows); }, Kind::InvalidModel,
       "use predict_multiclass for multi-class models (a NativePredictorHandle method; multiclass artifacts load "
       "with strict=False)"},
      {"dense on multi-class", [&] { multi.predict_batch_dense(values, 2, 4); }, Kind::InvalidModel, kUseDense},
      {"bytes on multi-class", [&] { multi.predict_batch_dense_bytes(bytes, 10, 3); }, Kind::InvalidModel,
       kUseDense},
      {"multiclass rows on single", [&] { single.predict_batch_multiclass({}); }, Kind::InvalidModel,
       "predict_multiclass called on single-output model"},
      {"multiclass dense on single", [&] { single.predict_batch_dense_multiclass(values, 2, 4); }, Kind::InvalidModel,
       "predict_dense_multiclass or predict_numpy_multiclass called on single-output model"},
      {"no rows", [&] { single.predict_batch({}); }, Kind::InvalidInput, "rows cannot be empty"},
      {"no rows, multi-class", [&] { multi.predict_batch_multiclass({}); }, Kind::InvalidInput, "rows cannot be empty"},
      {"second row short", [&] { single.predict_batch(rows); }, Kind::InvalidInput,
       "feature length 3 does not match model feature_count 4"},
      {"feature_count before the values length", [&] { single.predict_batch_dense({}, 0, 5); }, Kind::InvalidInput,
       "feature_count 5 does not match model feature_count 4"},
      {"values length", [&] { single.predict_batch_dense(values, 3, 4); }, Kind::InvalidInput,
       "values length 8 does not match row_count * feature_count 12"},
      {"values length, overflowing product", [&] { single.predict_batch_dense(values, huge, 4); },
       Kind::InvalidInput, "values length 8 does not match row_count * feature_count 73786976294838206460"},
      {"zero rows", [&] { single.predict_batch_dense({}, 0, 4); }, Kind::InvalidInput,
       "row_count must be greater than 0"},
      {"zero rows, multi-class", [&] { multi.predict_batch_dense_multiclass({}, 0, 4); }, Kind::InvalidInput,
       "row_count must be greater than 0"},
      {"bytes feature_count", [&] { single.predict_batch_dense_bytes(bytes, 10, 3); }, Kind::InvalidInput,
       "feature_count 3 does not match model feature_count 4"},
      {"bytes length", [&] { single.predict_batch_dense_bytes(bytes, 10, 4); }, Kind::InvalidInput,
       "bytes length 119 does not match expected 160 (row_count=10 * feature_count=4 * 4)"},
      {"bytes length, overflowing product", [&] { single.predict_batch_dense_bytes(bytes, huge / 2, 4); },
       Kind::InvalidInput,
       "bytes length 119 does not match expected 147573952589676412912 (row_count=9223372036854775807 * "
       "feature_count=4 * 4)"},
      {"bytes, zero rows", [&] { single.predict_batch_dense_bytes({}, 0, 4); }, Kind::InvalidInput,
       "row_count must be greater than 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_predictor_error(c.call, c.kind, c.message);
  }
  // Ten rows of three features against a 3-feature model.
  const Predictor three = load(model_of(3, {}));
  expect_predictor_error([&] { three.predict_batch_dense_bytes(bytes, 10, 3); }, Kind::InvalidInput,
                         "bytes length 119 does not match expected 120 (row_count=10 * feature_count=3 * 4)");
  // Exactly twice the length: float64 values where float32 ones are read.
  expect_predictor_error([&] { three.predict_batch_dense_bytes(ByteVector(240, 0), 10, 3); }, Kind::InvalidInput,
                         "bytes length 240 does not match expected 120 (row_count=10 * feature_count=3 * 4); the "
                         "values must be float32 (4 bytes each): this is twice the expected length, as float64 "
                         "values would be");
}

// The root splits on feature 0; its left child uses feature 7 and its right
// child feature 9 on a 5-feature model. Each row fails on the node its path
// meets, and every form reports the first failing row, whatever the threads.
TEST(PredictorScoring, SplitFeatureBeyondTheRowFailsWithTheFirstFailingRow) {
  // The arguments are tree, node, feature, threshold bin and the two leaves. Tree 0 has root node
  // 0 on feature 0 at bin 3, node 1 on feature 7 and node 2 on feature 9.
  const Predictor predictor =
      load(model_of(5, {stump(0, 0, 0, 3, 0.0f, 0.0f), stump(0, 1, 7, 1, 0.0f, 0.0f), stump(0, 2, 9, 1, 0.0f, 0.0f)}));
  for (std::size_t rows : {std::size_t{2}, std::size_t{9000}}) {
    std::vector<float> values(rows * 5, 0.0f);  // rows go left (feature 7)...
    // Row 0 exceeds bin 3 and reaches the feature-9 node; every other row fails on feature 7, so a
    // message naming 9 shows that row 0 is reported first.
    values[0] = 10.0f;                          // ...except row 0, which goes right (feature 9)
    for (std::size_t threads : {1, 4}) {
      ScopedPoolSizeOverride pool(threads);
      const std::string message = "split feature_index 9 exceeds feature length 5";
      expect_predictor_error([&] { predictor.predict_batch_dense(values, rows, 5); }, Kind::InvalidModel, message);
      expect_predictor_error([&] { predictor.predict_batch(as_rows(values, 5)); }, Kind::InvalidModel, message);
      expect_predictor_error([&] { predictor.predict_batch_dense_bytes(as_le_bytes(values), rows, 5); },
                             Kind::InvalidModel, message);
    }
  }
  // The single-row walk checks the same way.
  const Predictor shallow = load(model_of(5, {stump(0, 0, 7, 3, 0.0f, 0.0f)}));
  const std::vector<float> row(5, 0.0f);
  expect_predictor_error([&] { shallow.predict_row_dense_unchecked(row, 5); }, Kind::InvalidModel,
                         "split feature_index 7 exceeds feature length 5");
}

// Counts the callback's calls; reset before each batch the test measures.
std::atomic<std::size_t> block_checks{0};
std::size_t interrupt_at_check = 0;  // 0: never

// Reports an interrupt only on the interrupt_at_check-th call; with 0, the pre-increment reaches 1
// first, so it never matches.
bool interrupt_at_block() noexcept { return ++block_checks == interrupt_at_check; }

// The calling thread runs its interrupt check before each block of 256 rows;
// when it reports, the batch stops with Interrupted and returns nothing.
TEST(PredictorScoring, AnInterruptStopsABatchBetweenBlocks) {
  std::mt19937 rng(5);
  RandomModelShape shape;
  shape.features = 4;
  shape.trees = 80;
  const TrainedModel model = model_of(shape.features, random_stumps(rng, shape));
  const Predictor predictor = load(model);
  // 5000 / 256 rounds up to 20 blocks; the last block holds 136 rows.
  const std::size_t rows = 5000;  // ten tasks of 512 rows, two blocks each
  const std::vector<float> values = random_rows(rng, rows, shape.features);
  const auto bytes = as_le_bytes(values);
  // Installed for the whole test; with interrupt_at_check 0 the first loop runs with no interrupt.
  const ScopedInterruptCheck check(&interrupt_at_block);
  const std::vector<float> expected = reference_scores(model, values, shape.features);
  interrupt_at_check = 0;
  for (std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    ScopedPoolSizeOverride pool(threads);
    block_checks = 0;
    EXPECT_TRUE(same_bits(predictor.predict_batch_dense(values, rows, shape.features), expected));
    // Serially the calling thread scores, and checks, all 20 blocks; on the
    // pool only the blocks it takes itself.
    if (threads == 1) {
      EXPECT_EQ(block_checks, 20u);
    } else {
      EXPECT_LE(block_checks, 20u);
    }
    EXPECT_TRUE(same_bits(predictor.predict_batch_dense_bytes(bytes, rows, shape.features), expected));
  }
  ScopedPoolSizeOverride serial(1);
  // Interrupting at check 1, 3 or 20 must throw; the count equal to at shows that no further block
  // is checked after the interrupt, and 20 shows that even the last block's check stops the batch.
  for (const std::size_t at : {std::size_t{1}, std::size_t{3}, std::size_t{20}}) {
    block_checks = 0;
    interrupt_at_check = at;
    EXPECT_THROW(predictor.predict_batch_dense(values, rows, shape.features), Interrupted);
    EXPECT_EQ(block_checks, at);
    block_checks = 0;
    // The bytes form must throw as well; its count is reset but not checked.
    EXPECT_THROW(predictor.predict_batch_dense_bytes(bytes, rows, shape.features), Interrupted);
  }
}

// The cases show that 255 rows never pool, even with 100000 trees. At 256 rows, 64 trees pool and
// 63 do not. 16384 rows pool with no trees and 300 rows with no trees do not, and the largest row
// count pools with 2 trees without overflow.
TEST(PredictorScoring, PoolThresholds) {
  struct Case {
    std::size_t rows;
    std::size_t trees;
    bool pooled;
  };
  const std::vector<Case> cases = {
      {255, 100000, false}, {256, 64, true},       {256, 63, false}, {300, 0, false},
      {16384, 0, true},     {std::numeric_limits<std::size_t>::max(), 2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch_uses_worker_pool(c.rows, c.trees), c.pooled) << c.rows << " x " << c.trees;
  }
}

}  // namespace
}  // namespace quorlane
