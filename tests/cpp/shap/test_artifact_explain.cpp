// The explanation entries on artifact bytes and global importance: one
// output versus every output, the choice of algorithm, the order of checks
// and the importance's averaging and ordering.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/artifact/container.h"
#include "model/multiclass_model.h"
#include "shap/artifact_context.h"
#include "shap/artifact_explain.h"
#include "shap/explain.h"
#include "shap/importance.h"
#include "shap_fixtures.h"

namespace quorlane {
namespace {

using shap_testing::expect_shap_error;
using shap_testing::model_of;
using shap_testing::stump;
using Rows = std::vector<std::vector<float>>;

// The message each one-output entry raises when an artifact does not hold exactly one output; the
// tests below expect it for three classes and for zero classes alike.
const std::string kSingleOutputMessage =
    "Expected a single-output model. For multi-class/multi-output models, use the _multi forms of these functions.";

// Builds a multi-class model directly, without training: class c gets baseline 0.5 * c (0, 0.5 and
// 1.0 for three classes), and num_classes follows the list length, so an empty list gives a model
// with no outputs.
MultiClassTrainedModel multiclass_of(std::size_t features, std::vector<std::vector<TrainedStump>> classes) {
  MultiClassTrainedModel model;
  model.num_classes = classes.size();
  model.feature_count = features;
  for (std::size_t c = 0; c < classes.size(); ++c) model.class_baselines.push_back(0.5f * static_cast<float>(c));
  model.class_stumps = std::move(classes);
  return model;
}

// Three classes over three features, with two, one and two stumps, so each class explains a
// different model.
MultiClassTrainedModel three_classes() {
  return multiclass_of(3, {{stump(0, 0, 0, 4, 1.0f, -1.0f, 3, 5), stump(1, 0, 2, 2, 0.5f, -0.25f, 4, 4)},
                           {stump(0, 0, 1, 6, -2.0f, 2.0f, 2, 6)},
                           {stump(0, 0, 2, 1, 0.75f, 0.0f, 1, 7), stump(0, 2, 0, 8, 3.0f, -3.0f, 3, 4)}});
}

// Rewrites an artifact so that only its feature names change: it parses the bytes, swaps the
// metadata's names, and serializes every section again with its kind and payload as they were.
ByteVector with_names(const ByteVector& bytes, std::vector<std::string> names) {
  const ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(bytes);
  ModelMetadata metadata = parsed.contract.metadata;
  metadata.feature_names = std::move(names);
  std::vector<ModelSectionInput> sections;
  for (const auto& section : parsed.sections) sections.emplace_back(section.kind, section.payload);
  return serialize_model_artifact_v1(metadata, sections);
}

// Every one-output entry, plain, binned or interaction, refuses a three-class artifact with the
// same Runtime error; each _per_output form returns one batch per class, in class order.
TEST(ArtifactEntries, OneOutputEntriesRefuseSeveralOutputsThatPerOutputEntriesExplainInOrder) {
  const MultiClassTrainedModel multiclass = three_classes();
  const ByteVector bytes = multiclass.to_artifact_bytes();
  const Rows rows = {{1, 7, 3}, {9, 2, 0}};
  const BinningContext prebinned{BinningContext::Prebinned{}};
  const ShapError::Kind runtime = ShapError::Kind::Runtime;
  expect_shap_error([&] { explain_rows_from_artifact_bytes(bytes, rows); }, runtime, kSingleOutputMessage);
  expect_shap_error([&] { explain_rows_from_artifact_bytes_with_binning(bytes, rows, prebinned); }, runtime,
                    kSingleOutputMessage);
  expect_shap_error([&] { explain_interactions_from_artifact_bytes(bytes, rows); }, runtime, kSingleOutputMessage);
  expect_shap_error([&] { explain_interactions_from_artifact_bytes_with_binning(bytes, rows, prebinned); }, runtime,
                    kSingleOutputMessage);

  const ArtifactShapContext context = load_artifact_context(bytes);
  const auto values = explain_rows_from_artifact_bytes_per_output(bytes, rows);
  const auto binned = explain_rows_from_artifact_bytes_with_binning_per_output(bytes, rows, prebinned);
  const auto pairs = explain_interactions_from_artifact_bytes_per_output(bytes, rows);
  const auto binned_pairs = explain_interactions_from_artifact_bytes_with_binning_per_output(bytes, rows, prebinned);
  ASSERT_EQ(values.size(), 3u);
  ASSERT_EQ(binned.size(), 3u);
  ASSERT_EQ(pairs.size(), 3u);
  ASSERT_EQ(binned_pairs.size(), 3u);
  for (std::size_t c = 0; c < 3; ++c) {
    // Class c's batch must equal explaining the context's model c on its own, so the per-output
    // entries add nothing beyond splitting the artifact by class.
    const ShapExplanationBatch own = explain_rows_from_model(context.models[c], rows, nullptr);
    EXPECT_EQ(values[c].values, own.values);
    EXPECT_EQ(values[c].expected_value, own.expected_value);
    EXPECT_EQ(binned[c].values, explain_rows_from_model(context.models[c], rows, &prebinned).values);
    EXPECT_EQ(pairs[c].values, explain_interactions_from_model(context.models[c], rows, nullptr).values);
    EXPECT_EQ(binned_pairs[c].values, explain_interactions_from_model(context.models[c], rows, &prebinned).values);
    // Each class adds up to its own raw score.
    for (std::size_t r = 0; r < rows.size(); ++r) {
      double total = own.expected_value;
      for (const float v : own.values[r]) total += v;
      // The oracle is built from the same per-class model, so the sum is checked against that
      // class's prediction, not a combined score.
      const shap_testing::Oracle oracle(context.models[c]);
      EXPECT_NEAR(total, oracle.predict(rows[r]), 1e-5);
    }
  }
}

// With no outputs, the one-output entry still throws, the per-output entries return empty lists
// instead of failing, and global importance still returns one entry per feature name.
TEST(ArtifactEntries, ArtifactWithoutOutputs) {
  const ByteVector bytes = multiclass_of(3, {}).to_artifact_bytes();
  const Rows rows = {{1, 2, 3}};
  expect_shap_error([&] { explain_rows_from_artifact_bytes(bytes, rows); }, ShapError::Kind::Runtime,
                    kSingleOutputMessage);
  EXPECT_TRUE(explain_rows_from_artifact_bytes_per_output(bytes, rows).empty());
  EXPECT_TRUE(explain_interactions_from_artifact_bytes_per_output(bytes, rows).empty());
  // 0 / 0 for every feature; the names alone decide the order.
  const auto importances = global_importance_from_artifact_bytes(with_names(bytes, {"b", "c", "a"}), rows);
  // Names were supplied as b, c, a; the ascending result shows that sorting by name also applies
  // when every value is NaN.
  ASSERT_EQ(importances.size(), 3u);
  EXPECT_EQ(importances[0].first, "a");
  EXPECT_EQ(importances[1].first, "b");
  EXPECT_EQ(importances[2].first, "c");
  for (const auto& [name, value] : importances) EXPECT_TRUE(std::isnan(value)) << name;
}

// Stumps that carry one-element multi-output values still make a single-output model, so the
// one-output entries accept it.
TEST(ArtifactEntries, JointArtifactWithOneOutputIsASingleOutput) {
  TrainedStump root = stump(0, 0, 0, 3, 1.0f, 3.0f, 6, 4);
  root.multi_output_values.emplace(std::vector<float>{1.0f}, std::vector<float>{3.0f});
  TrainedStump child = stump(0, 1, 1, 5, 5.0f, 7.0f, 2, 4);
  child.multi_output_values.emplace(std::vector<float>{5.0f}, std::vector<float>{7.0f});
  const ByteVector bytes = model_of(2, {root, child}).to_artifact_bytes();
  const ShapExplanationBatch batch = explain_rows_from_artifact_bytes(bytes, Rows{{2, 6}});
  // Left at the root, right at node 1: node 1's stored right value, 7.
  EXPECT_NEAR(batch.expected_value + batch.values[0][0] + batch.values[0][1], 7.0, 1e-5);
  // One row in, one interaction matrix out.
  EXPECT_EQ(explain_interactions_from_artifact_bytes(bytes, Rows{{2, 6}}).values.size(), 1u);
}

// A fault in class 1 makes the whole per-output call throw, so class 0's finished batch is never
// returned on its own; global importance fails with the same message.
TEST(ArtifactEntries, PerOutputFailureReturnsNoPartialList) {
  // Class 1 splits on a feature outside the model, which the exact method refuses.
  const ByteVector bytes =
      multiclass_of(2, {{stump(0, 0, 0, 4, 1.0f, -1.0f, 3, 5)}, {stump(0, 0, 5, 4, 1.0f, -1.0f, 3, 5)}})
          .to_artifact_bytes();
  expect_shap_error([&] { explain_rows_from_artifact_bytes_per_output(bytes, Rows{{1, 2}}); }, ShapError::Kind::Runtime,
                    "stump feature_index 5 exceeds model feature_count 2");
  expect_shap_error([&] { global_importance_from_artifact_bytes(bytes, Rows{{1, 2}}); }, ShapError::Kind::Runtime,
                    "stump feature_index 5 exceeds model feature_count 2");
}

// A model of `distinct` split features on 0 .. distinct - 2 plus one on
// feature `feature_count` (outside the model, both sides 0), one stump per tree.
ByteVector switch_model(std::uint32_t distinct, std::size_t feature_count) {
  std::vector<TrainedStump> stumps;
  // Trees 0 .. distinct - 2 each split one in-model feature at bin 3, worth 1.0 on the left; for
  // distinct 4 that is features 0, 1 and 2.
  for (std::uint32_t f = 0; f + 1 < distinct; ++f) stumps.push_back(stump(f, 0, f, 3, 1.0f, -1.0f, 2, 2));
  // The final stump splits on feature_count itself, one past the last valid index, and gives 0 on
  // both sides.
  stumps.push_back(stump(distinct, 0, static_cast<std::uint32_t>(feature_count), 3, 0.0f, 0.0f, 2, 2));
  return model_of(feature_count, stumps).to_artifact_bytes();
}

TEST(ArtifactEntries, ExactWithinItsCostBudgetTreeShapBeyond) {
  // The exact method refuses a split feature outside the model before it
  // reads a row; TreeSHAP gives such a split no share (here it adds nothing).
  // Four features cost the exact method little: it explains them. Its cost
  // doubles with every feature: 25 single-stump trees (2^25 subset values
  // per row) are over its budget, and 26 beyond its limit.
  const Rows rows = {std::vector<float>(26, 2.0f)};
  // Four split features keep the exact method, which refuses feature index 26 before it reads the
  // row.
  expect_shap_error([&] { explain_rows_from_artifact_bytes(switch_model(4, 26), rows); }, ShapError::Kind::Runtime,
                    "stump feature_index 26 exceeds model feature_count 26");
  // With 25 or 26 split features TreeSHAP is used, so the out-of-model split raises no error.
  for (const std::uint32_t distinct : {25u, 26u}) {
    const ShapExplanationBatch batch = explain_rows_from_artifact_bytes(switch_model(distinct, 26), rows);
    // For distinct 25 the row's 24 in-model stumps each add 1.0 and the outside stump adds 0, so
    // the test expects a total of 24.
    double total = batch.expected_value;
    for (const float v : batch.values[0]) total += v;
    EXPECT_NEAR(total, distinct - 1.0, 1e-5);  // every value 2 <= 3 goes left
  }
}

// The row length is checked before the context's vector lengths, and the context is checked before
// anything is explained, on each artifact entry.
TEST(ArtifactEntries, RowsAreCheckedBeforeTheContextLength) {
  const ByteVector bytes = model_of(3, {stump(0, 0, 0, 3, 1.0f, -1.0f, 2, 2)}).to_artifact_bytes();
  // Three minimums but two maximums: wrong for a three-feature model.
  const BinningContext short_context{BinningContext::Linear{{0, 0, 0}, {1, 1}, 10}};
  // The two-value row fails on its length first, even though the context is also wrong.
  expect_shap_error([&] { explain_rows_from_artifact_bytes_with_binning(bytes, Rows{{1, 2}}, short_context); },
                    ShapError::Kind::InvalidInput, "row 0 feature count 2 does not match expected 3");
  expect_shap_error([&] { explain_interactions_from_artifact_bytes_with_binning(bytes, Rows{{1, 2, 3}}, short_context); },
                    ShapError::Kind::InvalidInput,
                    "BinningContext::Linear: feature_mins/feature_maxs length (3/2) must match feature_count 3");
  expect_shap_error([&] { global_importance_from_artifact_bytes_with_binning(bytes, Rows{{1, 2, 3}}, short_context); },
                    ShapError::Kind::InvalidInput,
                    "BinningContext::Linear: feature_mins/feature_maxs length (3/2) must match feature_count 3");
}

// Importance is the mean absolute value over every (row, class) pair: 10 rows times 3 classes
// gives the divisor 30.
TEST(GlobalImportance, MeanAbsoluteValueOverRowsAndOutputs) {
  const ByteVector bytes = three_classes().to_artifact_bytes();
  Rows rows;
  for (int r = 0; r < 10; ++r) rows.push_back({static_cast<float>(r), static_cast<float>(9 - r), static_cast<float>(r % 4)});
  const auto per_class = explain_rows_from_artifact_bytes_per_output(bytes, rows);
  std::vector<float> sums(3, 0.0f);
  for (const auto& batch : per_class) {
    for (const auto& values : batch.values) {
      for (std::size_t f = 0; f < 3; ++f) sums[f] += std::fabs(values[f]);
    }
  }
  const auto importances = global_importance_from_artifact_bytes(bytes, rows);
  ASSERT_EQ(importances.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The feature index is read from the name's second character, so this check assumes default
    // names whose second character is the index digit.
    const std::size_t f = static_cast<std::size_t>(importances[i].first[1] - '0');
    // Exact equality requires the entry to sum in float in the same order as above: class by
    // class, then row by row.
    EXPECT_EQ(importances[i].second, sums[f] / 30.0f) << importances[i].first;
    if (i > 0) {
      // Entries come in descending order of importance.
      EXPECT_GE(importances[i - 1].second, importances[i].second);
    }
  }
}

TEST(GlobalImportance, TiesAndUnusedFeaturesAreOrderedByNameBytes) {
  // Features 0 and 2 have mirror-image stumps (equal importance); 1 and 3
  // are never split on.
  const TrainedModel model = model_of(4, {stump(0, 0, 0, 3, 1.0f, -1.0f, 2, 2), stump(1, 0, 2, 3, -1.0f, 1.0f, 2, 2)});
  const ByteVector bytes = with_names(model.to_artifact_bytes(), {"f2", "zz", "f10", "Z"});
  // In this single row, features 0 and 2 both hold 1, so both stumps go left; ties are then
  // ordered by comparing the name bytes in ascending order.
  const auto importances = global_importance_from_artifact_bytes(bytes, Rows{{1, 0, 1, 0}});
  ASSERT_EQ(importances.size(), 4u);
  EXPECT_EQ(importances[0].first, "f10");  // byte order, not numeric order
  EXPECT_EQ(importances[1].first, "f2");
  EXPECT_EQ(importances[0].second, 1.0f);  // one row: its absolute values
  EXPECT_EQ(importances[1].second, 1.0f);
  EXPECT_EQ(importances[2].first, "Z");  // unused, by name: 'Z' < 'z'
  EXPECT_EQ(importances[3].first, "zz");
  EXPECT_EQ(importances[2].second, 0.0f);
}

}  // namespace
}  // namespace quorlane
