// Loading the explanation context from artifact bytes: single-output,
// multiclass and joint multi-output artifacts, the section rule, the
// feature-count check, joint base scores and the per-output rewrite.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/artifact/container.h"
#include "core/artifact/vector_payloads.h"
#include "engine/joint/fit.h"
#include "engine/joint/joint_fixtures.h"
#include "engine/joint/tree_walk.h"
#include "model/multiclass_model.h"
#include "model/node_id.h"
#include "shap/artifact_context.h"
#include "shap/explain.h"
#include "shap_fixtures.h"

namespace quorlane {
namespace {

using shap_testing::expect_shap_error;
using shap_testing::model_of;
using shap_testing::stump;

// The artifact re-written after edit(metadata, sections).
ByteVector rewritten(const ByteVector& bytes,
                     const std::function<void(ModelMetadata&, std::vector<ModelSectionInput>&)>& edit) {
  // Parse, copy the metadata and each section's kind and payload in stored order, let edit change
  // them, and serialize again. Tests that erase or resize sections by index rely on that order
  // being kept.
  const ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(bytes);
  ModelMetadata metadata = parsed.contract.metadata;
  std::vector<ModelSectionInput> sections;
  for (const auto& section : parsed.sections) sections.emplace_back(section.kind, section.payload);
  edit(metadata, sections);
  return serialize_model_artifact_v1(metadata, sections);
}

// A side's constant (NaN, and a test failure, for a linear side).
float constant_of(const LeafValue& value) {
  // A linear side records a test failure and returns NaN, so any EXPECT_EQ on the result also
  // fails.
  if (const float* constant = value.as_constant()) return *constant;
  ADD_FAILURE() << "linear side";
  return std::numeric_limits<float>::quiet_NaN();
}

ByteVector with_objective(const ByteVector& bytes, std::string objective) {
  // Only the objective string changes; the sections are written back untouched.
  return rewritten(bytes, [&](ModelMetadata& metadata, auto&) { metadata.objective = objective; });
}

// Class 0 has a root and its left child (local 1). Class 1 has a single categorical stump on
// feature 1 with bitset 0b10. Class 2 has one stump. The distinct baselines let each per-class
// model be matched to its class.
MultiClassTrainedModel three_class_model() {
  MultiClassTrainedModel model;
  model.num_classes = 3;
  model.feature_count = 2;
  model.class_baselines = {0.5f, -1.0f, 2.0f};
  TrainedStump categorical = stump(0, 0, 1, 0, 3.0f, -3.0f, 4, 4);
  categorical.is_categorical = true;
  categorical.categorical_bitset = std::vector<std::uint8_t>{0b10};
  model.native_categorical_feature_indices = {1};
  model.class_stumps = {{stump(0, 0, 0, 2, 1.0f, -1.0f, 3, 5), stump(0, 1, 1, 4, 0.25f, 0.5f, 1, 2)},
                        {categorical},
                        {stump(0, 0, 0, 7, -2.0f, 2.0f, 6, 2)}};
  return model;
}

TEST(ArtifactContext, SingleOutputArtifactGivesItsModel) {
  const TrainedModel model = model_of(3, {stump(0, 0, 2, 4, 1.0f, -1.0f, 2, 2)}, 0.75f);
  const ArtifactShapContext context = load_artifact_context(model.to_artifact_bytes());
  EXPECT_EQ(context.feature_names, (std::vector<std::string>{"f0", "f1", "f2"}));
  ASSERT_EQ(context.models.size(), 1u);
  EXPECT_EQ(context.models[0].feature_count, 3u);
  EXPECT_EQ(context.models[0].base_score, 0.75f);
  ASSERT_EQ(context.models[0].stumps.size(), 1u);
  EXPECT_EQ(context.models[0].stumps[0].feature_index, 2u);
}

TEST(ArtifactContext, MulticlassArtifactGivesOneModelPerClass) {
  const MultiClassTrainedModel multiclass = three_class_model();
  const ArtifactShapContext context = load_artifact_context(multiclass.to_artifact_bytes());
  ASSERT_EQ(context.models.size(), 3u);
  // Each class model takes its class baseline as base score and its class's stumps in order. It
  // shares the feature count, the objective and the categorical indices.
  for (std::size_t c = 0; c < 3; ++c) {
    const TrainedModel& model = context.models[c];
    EXPECT_EQ(model.base_score, multiclass.class_baselines[c]);
    EXPECT_EQ(model.feature_count, 2u);
    EXPECT_EQ(model.objective, multiclass.objective);
    ASSERT_EQ(model.stumps.size(), multiclass.class_stumps[c].size());
    for (std::size_t i = 0; i < model.stumps.size(); ++i) {
      EXPECT_EQ(model.stumps[i].node_id, multiclass.class_stumps[c][i].node_id);
      EXPECT_EQ(constant_of(model.stumps[i].left_value), constant_of(multiclass.class_stumps[c][i].left_value));
    }
    EXPECT_EQ(model.native_categorical_feature_indices, std::vector<std::uint32_t>{1});
    EXPECT_FALSE(model.feature_baseline.has_value());
  }
  // The bitset of the third stump overall (class 1's first) reached it.
  EXPECT_EQ(context.models[1].stumps[0].categorical_bitset, std::vector<std::uint8_t>{0b10});

  // A multiclass model with no classes gives no models at all.
  MultiClassTrainedModel empty;
  empty.feature_count = 2;
  EXPECT_TRUE(load_artifact_context(empty.to_artifact_bytes()).models.empty());
}

TEST(ArtifactContext, MulticlassFeatureBaselineIsKeptOnlyAtTheModelWidth) {
  const ByteVector bytes = three_class_model().to_artifact_bytes();
  // Appends `copies` FeatureBaseline sections carrying the given baseline.
  const auto with_baseline = [&](std::vector<float> baseline, int copies) {
    return rewritten(bytes, [&](ModelMetadata&, std::vector<ModelSectionInput>& sections) {
      for (int i = 0; i < copies; ++i) {
        sections.emplace_back(ModelSectionKind::FeatureBaseline, encode_feature_baseline_payload(baseline));
      }
    });
  };
  // Width 2 equals the model's feature count, so every class model gets the baseline. Width 3 is
  // dropped without an error.
  for (const TrainedModel& model : load_artifact_context(with_baseline({1.5f, 2.5f}, 1)).models) {
    EXPECT_EQ(model.feature_baseline, (std::vector<float>{1.5f, 2.5f}));
  }
  for (const TrainedModel& model : load_artifact_context(with_baseline({1.5f, 2.5f, 3.5f}, 1)).models) {
    EXPECT_FALSE(model.feature_baseline.has_value());
  }
  // The kind's name is printed as it is, without quotes.
  expect_shap_error([&] { load_artifact_context(with_baseline({1.5f, 2.5f}, 2)); }, ShapError::Kind::Runtime,
                    "serialization error: model artifact contains duplicate FeatureBaseline sections");
}

TEST(ArtifactContext, FailuresInTheOrderOfTheSteps) {
  const TrainedModel single = model_of(3, {stump(0, 0, 2, 4, 1.0f, -1.0f, 2, 2)});
  // Three bytes cannot hold a header, so this is the first step to fail.
  expect_shap_error([&] { load_artifact_context(ByteVector{1, 2, 3}); }, ShapError::Kind::Runtime,
                    "serialization error: artifact too small to contain model header");
  // Neither strict nor Trees-only.
  const ByteVector trees_and_debug = rewritten(single.to_artifact_bytes(), [](ModelMetadata&, auto& sections) {
    // Drops the second section and adds a debug section. What remains has Trees without
    // PredictorLayout and is not Trees-only, as the counts in the message show.
    sections.erase(sections.begin() + 1);
    sections.emplace_back(ModelSectionKind::NodeDebugStats, ByteVector{0, 0, 0, 0});
  });
  expect_shap_error([&] { load_artifact_context(trees_and_debug); }, ShapError::Kind::Runtime,
                    "legacy-compatible mode only supports strict dual-section artifacts or legacy Trees-only "
                    "artifacts (found Trees=1, PredictorLayout=0)");
  // The loader's own text passes through (its engine error's display text).
  const ByteVector short_trees = rewritten(single.to_artifact_bytes(), [](ModelMetadata&, auto& sections) {
    // A Trees payload cut to 20 bytes fails inside the loader; only the message's prefix is
    // checked.
    sections[0].second.resize(20);
  });
  try {
    load_artifact_context(short_trees);
    ADD_FAILURE() << "expected a load failure";
  } catch (const ShapError& error) {
    EXPECT_EQ(error.kind(), ShapError::Kind::Runtime);
    // rfind with position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(error.message().rfind("contract violation: ", 0), 0u) << error.message();
  }
  // Multiclass: the names come from the metadata, the width from the payload.
  const ByteVector four_names = rewritten(three_class_model().to_artifact_bytes(), [](ModelMetadata& metadata, auto&) {
    // Four metadata names against a payload of width 2.
    metadata.feature_names = {"a", "b", "c", "d"};
  });
  expect_shap_error([&] { load_artifact_context(four_names); }, ShapError::Kind::Runtime,
                    "metadata feature count 4 does not match model feature count 2");
}

TEST(JointBaseScores, ParsesTheFieldAfterTheMarker) {
  struct Case {
    const char* objective;
    std::optional<std::vector<float>> scores;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Only a joint_multi_output objective that contains the marker gives scores. Pieces allow a
  // sign, a leading or trailing dot, exponents and inf or Infinity. 1e40 overflows to inf, and
  // 1e-50 becomes 0.
  const Case cases[] = {
      {"joint_multi_output:ab|baselines=0.5,1.5", std::vector<float>{0.5f, 1.5f}},
      {"joint_multi_output:|baselines=-2,+3e1,.5,5.,1E-2", std::vector<float>{-2.0f, 30.0f, 0.5f, 5.0f, 0.01f}},
      {"joint_multi_output:|baselines=inf,-Infinity,1e40,1e-50", std::vector<float>{inf, -inf, inf, 0.0f}},
      {"joint_multi_output[3]", std::nullopt},
      {"joint_multi_output:no marker", std::nullopt},
      {"squared_error|baselines=1,2", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_joint_base_scores(c.objective), c.scores) << c.objective;
  }
  // Checked apart from the other cases, because NaN never compares equal.
  const auto nan = parse_joint_base_scores("joint_multi_output:|baselines=NaN,-nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan((*nan)[0]) && std::isnan((*nan)[1]));
}

TEST(JointBaseScores, RefusesPiecesThatAreNotWholeNumbers) {
  const std::string prefix = "Failed to parse |baselines= field in objective metadata string: ";
  const std::string empty = prefix + "cannot parse float from empty string";
  const std::string invalid = prefix + "invalid float literal";
  // An empty piece (trailing comma, empty field, leading comma) and a malformed literal (leading
  // space, a second marker, a hex float, a bare exponent, a lone sign or dot, a cut-off infinity)
  // give different messages. "1,5" is two values, so it does not throw.
  const std::pair<const char*, const std::string*> cases[] = {
      {"joint_multi_output:|baselines=0.5,", &empty},
      {"joint_multi_output:|baselines=", &empty},
      {"joint_multi_output:|baselines=,1", &empty},
      {"joint_multi_output:|baselines= 0.5", &invalid},
      {"joint_multi_output:|baselines=1|baselines=2", &invalid},
      {"joint_multi_output:|baselines=0x1p3", &invalid},
      {"joint_multi_output:|baselines=1e", &invalid},
      {"joint_multi_output:|baselines=e5", &invalid},
      {"joint_multi_output:|baselines=+", &invalid},
      {"joint_multi_output:|baselines=.", &invalid},
      {"joint_multi_output:|baselines=infinit", &invalid},
      {"joint_multi_output:|baselines=1,5", nullptr},
  };
  for (const auto& [objective, message] : cases) {
    if (message == nullptr) {
      EXPECT_NO_THROW(parse_joint_base_scores(objective));
      continue;
    }
    expect_shap_error([&] { parse_joint_base_scores(objective); }, ShapError::Kind::Runtime, *message);
  }
}

// Root (local 0) with left (1, 2) and right (3, 4); its left child (local 1)
// with left (5, 9) and right (7, 12); tree 1 is a root stump alone.
TrainedModel joint_model(float base_score = 0.25f) {
  // Scalar sides equal output 0's values, so a test reading scalar sides cannot tell the outputs
  // apart without the per-output vectors.
  TrainedStump root = stump(0, 0, 0, 3, 1.0f, 3.0f, 6, 4);
  root.multi_output_values.emplace(std::vector<float>{1, 2}, std::vector<float>{3, 4});
  TrainedStump child = stump(0, 1, 1, 5, 5.0f, 7.0f, 2, 4);
  child.multi_output_values.emplace(std::vector<float>{5, 9}, std::vector<float>{7, 12});
  TrainedStump other = stump(1, 0, 1, 2, -1.0f, 0.5f, 5, 5);
  other.multi_output_values.emplace(std::vector<float>{-1, -2}, std::vector<float>{0.5f, 1.5f});
  return model_of(2, {root, child, other}, base_score);
}

TEST(ArtifactContext, JointSidesBecomeDifferencesFromTheParentSide) {
  const ArtifactShapContext context = load_artifact_context(joint_model().to_artifact_bytes());
  ASSERT_EQ(context.models.size(), 2u);
  // Node 1's sides become its values minus the root's left value: output 0 gives 5-1=4 and 7-1=6,
  // output 1 gives 9-2=7 and 12-2=10. The root and tree 1 have no parent and keep their values.
  const float expected_sides[2][3][2] = {{{1, 3}, {4, 6}, {-1, 0.5f}}, {{2, 4}, {7, 10}, {-2, 1.5f}}};
  for (std::size_t k = 0; k < 2; ++k) {
    const TrainedModel& model = context.models[k];
    EXPECT_EQ(model.base_score, 0.25f);  // no base scores in the objective
    ASSERT_EQ(model.stumps.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_FALSE(model.stumps[i].multi_output_values.has_value());
      EXPECT_EQ(constant_of(model.stumps[i].left_value), expected_sides[k][i][0]) << k << " " << i;
      EXPECT_EQ(constant_of(model.stumps[i].right_value), expected_sides[k][i][1]) << k << " " << i;
    }
  }
  // A row going left at the root and right at node 1 collects node 1's
  // stored right value: 7 for output 0 and 12 for output 1 (tree 0 alone).
  // The explanation adds up to the joint model's output of each output.
  const std::vector<std::vector<float>> rows = {{2, 6}, {9, 1}, {0, 0}};
  for (std::size_t k = 0; k < 2; ++k) {
    const ShapExplanationBatch batch = explain_rows_from_model(context.models[k], rows, nullptr);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // Joint evaluation: each tree gives the chosen side's entry of the last
      // split node on the row's path.
      const bool root_left = rows[r][0] <= 3;
      // Thresholds follow the stumps, compared with x <= bin as the explanation uses no context:
      // bin 3 on feature 0 at the root, bin 5 on feature 1 at node 1, bin 2 on feature 1 in tree
      // 1.
      float tree0 = 0;
      if (root_left) {
        tree0 = rows[r][1] <= 5 ? (k == 0 ? 5.0f : 9.0f) : (k == 0 ? 7.0f : 12.0f);
      } else {
        tree0 = k == 0 ? 3.0f : 4.0f;
      }
      const float tree1 = rows[r][1] <= 2 ? (k == 0 ? -1.0f : -2.0f) : (k == 0 ? 0.5f : 1.5f);
      const double total = batch.expected_value + batch.values[r][0] + batch.values[r][1];
      EXPECT_NEAR(total, 0.25 + tree0 + tree1, 1e-5) << "output " << k << " row " << r;
    }
  }
}

TEST(ArtifactContext, JointBaseScoresFromTheObjective) {
  TrainedModel three = joint_model(0.25f);
  // A third output is added to every stump, with left 0 and right 1.
  for (TrainedStump& s : three.stumps) {
    auto& [left, right] = *s.multi_output_values;
    left.push_back(0.0f);
    right.push_back(1.0f);
  }
  const ByteVector bytes = three.to_artifact_bytes();
  const ArtifactShapContext context =
      load_artifact_context(with_objective(bytes, "joint_multi_output:ab|baselines=0.5,1.5"));
  ASSERT_EQ(context.models.size(), 3u);
  EXPECT_EQ(context.models[0].base_score, 0.5f);
  EXPECT_EQ(context.models[1].base_score, 1.5f);
  EXPECT_EQ(context.models[2].base_score, 0.25f);  // beyond the list: the stored one
  // The trainer's own objective carries none: every output keeps the stored one.
  for (const TrainedModel& model : load_artifact_context(with_objective(bytes, "joint_multi_output[3]")).models) {
    EXPECT_EQ(model.base_score, 0.25f);
  }
  // A bad piece in the objective fails the whole load.
  expect_shap_error([&] { load_artifact_context(with_objective(bytes, "joint_multi_output:|baselines=0.5,")); },
                    ShapError::Kind::Runtime,
                    "Failed to parse |baselines= field in objective metadata string: cannot parse float from empty "
                    "string");
}

TEST(ArtifactContext, BaseScoresOfAModelWithoutPerOutputValuesAreParsedThenDropped) {
  const ByteVector bytes = model_of(2, {stump(0, 0, 0, 3, 1.0f, -1.0f, 2, 2)}, 0.25f).to_artifact_bytes();
  // The objective's scores are parsed, so a bad value still fails the load. With a single output
  // they are not applied, and 0.25 stays.
  const ArtifactShapContext context = load_artifact_context(with_objective(bytes, "joint_multi_output:|baselines=7"));
  ASSERT_EQ(context.models.size(), 1u);
  EXPECT_EQ(context.models[0].base_score, 0.25f);
  expect_shap_error([&] { load_artifact_context(with_objective(bytes, "joint_multi_output:|baselines=x")); },
                    ShapError::Kind::Runtime,
                    "Failed to parse |baselines= field in objective metadata string: invalid float literal");
}

TEST(ArtifactContext, ParentWithoutPerOutputValuesCountsAsZero) {
  // Node 2 (a right child) has per-output values, its parent (the root)
  // does not: the root is the first stump, so the model is not split.
  TrainedStump root = stump(0, 0, 0, 3, 1.0f, 3.0f, 6, 4);
  TrainedStump right = stump(0, 2, 1, 5, 5.0f, 7.0f, 2, 2);
  right.multi_output_values.emplace(std::vector<float>{5, 9}, std::vector<float>{7, 12});
  EXPECT_EQ(split_joint_model(model_of(2, {root, right}), std::nullopt).size(), 1u);
  // First stump with values, its parent absent from the table: p = 0.
  const std::vector<TrainedModel> outputs = split_joint_model(model_of(2, {right, root}), std::nullopt);
  ASSERT_EQ(outputs.size(), 2u);
  // Output 1 takes node 2's second entries, 9 and 12, unchanged, because the parent's offset is 0.
  EXPECT_EQ(constant_of(outputs[1].stumps[0].left_value), 9.0f);
  EXPECT_EQ(constant_of(outputs[1].stumps[0].right_value), 12.0f);
  EXPECT_EQ(constant_of(outputs[1].stumps[1].left_value), 1.0f);  // no per-output values: kept
}

TEST(ArtifactContext, JointTrainerModelExplainsEveryOutputAdditively) {
  const BinnedMatrix binned = testing::random_bins(200, 4, 30, 11);
  const std::vector<std::vector<float>> targets = testing::random_targets(binned, 3, 12);
  const std::vector<JointObjective> objectives(3, JointObjective::of(JointObjectiveKind::SquaredError));
  // Trains a joint model on 200 binned rows of 4 features with three squared-error targets.
  const JointTrainingSummary summary = fit_joint_multi_output_with_warm_start(
      testing::joint_params(), 4, binned, targets, std::nullopt, objectives, 6, {}, std::nullopt, nullptr);
  ASSERT_FALSE(summary.model.stumps.empty());
  const ArtifactShapContext context = load_artifact_context(summary.model.to_artifact_bytes());
  ASSERT_EQ(context.models.size(), 3u);
  // The trainer's own per-output sums over its trees (base score 0, no baselines).
  std::vector<std::vector<float>> joint(3, std::vector<float>(binned.row_count, 0.0f));
  // Stumps are grouped by tree index, and each tree is walked into the per-output predictions.
  std::map<std::uint32_t, std::vector<TrainedStump>> trees;
  for (const TrainedStump& s : summary.model.stumps) trees[tree_index_of(s.node_id)].push_back(s);
  for (const auto& [index, tree] : trees) walk_tree_into_predictions(tree, binned, 1.0f, 1.0f, joint);
  // Rows carry the bin indices as float values, so the explanation sees the same values the
  // trainer's walk used.
  std::vector<std::vector<float>> rows(binned.row_count, std::vector<float>(4));
  for (std::size_t r = 0; r < binned.row_count; ++r) {
    for (std::size_t f = 0; f < 4; ++f) rows[r][f] = binned.bin(r, f);
  }
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(context.models[k].base_score, 0.0f);
    const ShapExplanationBatch batch = explain_rows_from_model(context.models[k], rows, nullptr);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      double total = batch.expected_value;
      for (const float v : batch.values[r]) total += v;
      // Each output's expected value plus its contributions must come within 1e-4 of the trainer's
      // own sum.
      EXPECT_NEAR(total, joint[k][r], 1e-4) << "output " << k << " row " << r;
    }
  }
}

}  // namespace
}  // namespace quorlane
