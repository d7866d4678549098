// Models with every optional part, and artifact rewriting for tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/artifact/container.h"
#include "model/multiclass_model.h"
#include "model/node_id.h"
#include "model/trained_model.h"

namespace quorlane::testing_models {

// Packs the tree index above bit 20 and the local index below it, so tree 1, local 0 gives node id
// 1 << 20 = 1048576; local must stay below 2^20 or it spills into the tree bits. The threshold bin
// (10 + local) and gain (0.5 + local) follow the local index, so stumps in one tree differ, while
// the side statistics are the same for every stump.
inline TrainedStump make_stump(std::uint32_t tree, std::uint32_t local, std::uint32_t feature, float left, float right) {
  TrainedStump stump;
  stump.node_id = (tree << 20) | local;
  stump.feature_index = feature;
  stump.threshold_bin = static_cast<std::uint16_t>(10 + local);
  stump.gain = 0.5f + static_cast<float>(local);
  stump.left_value = LeafValue::constant(left);
  stump.right_value = LeafValue::constant(right);
  stump.left_stats = {0.25f, 3.0f, 0.5f, 3};
  stump.right_stats = {-0.5f, 5.0f, 0.75f, 5};
  return stump;
}

// Adds one EMA entry per output, with a first field of 0.1 times its index, so 3 outputs give
// entries starting 0.0, 0.1 and 0.2.
inline MorphMetadata sample_morph(std::size_t outputs) {
  MorphMetadata morph;
  morph.config.morph_rate = 0.1f;
  morph.config.evolution_pressure = 0.2f;
  morph.config.morph_warmup_iters = 3;
  morph.config.info_score_weight = 0.3f;
  morph.config.depth_penalty_base = 0.9f;
  morph.config.balance_penalty = true;
  morph.config.lr_schedule = LrSchedule::WarmupCosine{0.1f};
  morph.rounds_completed = 3;
  morph.total_rounds = 8;
  for (std::size_t i = 0; i < outputs; ++i) morph.ema_stats.push_back({0.1f * static_cast<float>(i), 0.9f, 0.05f});
  return morph;
}

// A single-output model that writes every optional section.
inline TrainedModel full_model() {
  TrainedModel model;
  model.feature_count = 4;
  model.base_score = 0.125f;
  model.objective = "quantile";
  // Four stumps over three trees: tree 0 holds locals 0 and 1, and trees 1 and 2 hold one stump
  // each.
  model.stumps = {make_stump(0, 0, 1, -1.0f, 1.0f), make_stump(0, 1, 2, -0.5f, 0.25f), make_stump(1, 0, 3, 2.0f, -2.0f),
                  make_stump(2, 0, 0, 0.0f, 0.0f)};
  model.stumps[0].default_left = true;
  model.stumps[1].is_categorical = true;
  // The categorical stump drops the bin of 11 that make_stump gave it and splits by its two-byte
  // bitset instead.
  model.stumps[1].threshold_bin = 0;
  model.stumps[1].categorical_bitset = std::vector<std::uint8_t>{0x05, 0x80};
  // Stump 2 gets a two-term linear leaf on the left and an eight-term one on the right; eight is
  // the most terms the linear leaf payload keeps.
  model.stumps[2].left_value = LeafValue::linear(LinearLeaf{{0.5f, -0.25f}, {0, 3}, 1.5f});
  model.stumps[2].right_value = LeafValue::linear(LinearLeaf{{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f},
                                                             {0, 1, 2, 3, 0, 1, 2, 3}, -0.75f});
  // Only stumps 0 and 3 carry multi-output values, so that payload covers just some of the stumps.
  model.stumps[0].multi_output_values = std::pair{std::vector<float>{1.0f, 2.0f}, std::vector<float>{3.0f, 4.0f}};
  model.stumps[3].multi_output_values = std::pair{std::vector<float>{5.0f, 6.0f}, std::vector<float>{7.0f, 8.0f}};
  // Only stump 2 lies in tree 1, so it alone gets weight 0.5 and the per-tree weights are not all
  // equal.
  for (auto& stump : model.stumps) stump.weight = tree_index_of(stump.node_id) == 1 ? 0.5f : 1.0f;
  model.native_categorical_feature_indices = {2};
  CategoricalStatePayloadV1 state;
  state.categorical_feature_indices = {1, 3};
  state.time_aware = true;
  model.categorical_state = state;
  model.morph_metadata = sample_morph(1);
  model.feature_baseline = std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f};
  model.dro_metadata = DroMetadata{0.05f, DroMetric::Wasserstein};
  model.neutralization = NeutralizationMetadata{NeutralizationKind::PerRoundGradient, 0.5f, 0.0f};
  // Called on the moved model, so the local copy is consumed rather than kept.
  return std::move(model).with_node_debug_stats_from_stumps();
}

// Parses `bytes`, lets `edit` change the metadata and section list, and
// writes the artifact again.
inline std::vector<std::uint8_t> rewrite_artifact(
    std::span<const std::uint8_t> bytes,
    const std::function<void(ModelMetadata&, std::vector<ModelSectionInput>&)>& edit) {
  // The payloads are moved out of `parsed`, which is not read again; the metadata is copied into
  // its own value for `edit`.
  ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(bytes);
  std::vector<ModelSectionInput> sections;
  for (auto& section : parsed.sections) sections.emplace_back(section.kind, std::move(section.payload));
  ModelMetadata metadata = parsed.contract.metadata;
  // `edit` may change, drop, reorder or add sections before the artifact is written again.
  edit(metadata, sections);
  return serialize_model_artifact_v1(metadata, sections);
}

// Section kinds come back in the order the parsed artifact lists them.
inline std::vector<ModelSectionKind> section_kinds(std::span<const std::uint8_t> bytes) {
  std::vector<ModelSectionKind> kinds;
  for (const auto& section : deserialize_model_artifact_v1(bytes).sections) kinds.push_back(section.kind);
  return kinds;
}

inline void expect_same_leaf_value(const LeafValue& actual, const LeafValue& expected) {
  // ASSERT_EQ leaves this helper at once on a kind mismatch, so the dereferences below only run
  // when both values have the same kind.
  ASSERT_EQ(actual.is_linear(), expected.is_linear());
  if (expected.is_constant()) {
    EXPECT_EQ(*actual.as_constant(), *expected.as_constant());
    return;
  }
  EXPECT_EQ(actual.as_linear()->intercept, expected.as_linear()->intercept);
  EXPECT_EQ(actual.as_linear()->coefficients, expected.as_linear()->coefficients);
  EXPECT_EQ(actual.as_linear()->feature_indices, expected.as_linear()->feature_indices);
}

// Everything an artifact keeps of a stump; the side sums come back as
// {0, count, 0, count}.
inline void expect_reloaded_stump(const TrainedStump& actual, const TrainedStump& expected) {
  EXPECT_EQ(actual.node_id, expected.node_id);
  EXPECT_EQ(actual.feature_index, expected.feature_index);
  EXPECT_EQ(actual.threshold_bin, expected.threshold_bin);
  EXPECT_EQ(actual.default_left, expected.default_left);
  EXPECT_EQ(actual.is_categorical, expected.is_categorical);
  EXPECT_EQ(actual.gain, expected.gain);
  EXPECT_EQ(actual.weight, expected.weight);
  EXPECT_EQ(actual.categorical_bitset, expected.categorical_bitset);
  EXPECT_EQ(actual.multi_output_values, expected.multi_output_values);
  expect_same_leaf_value(actual.left_value, expected.left_value);
  expect_same_leaf_value(actual.right_value, expected.right_value);
  // The sums from make_stump are not compared. A reloaded side must show zero gradient sums and a
  // hessian sum equal to its count, so a left count of 3 reloads with hessian 3.0.
  for (const auto* pair : {&actual.left_stats, &actual.right_stats}) {
    EXPECT_EQ(pair->sum_gradient, 0.0f);
    EXPECT_EQ(pair->sum_gradient_sq, 0.0f);
    EXPECT_EQ(pair->sum_hessian, static_cast<float>(pair->count));
  }
  EXPECT_EQ(actual.left_stats.count, expected.left_stats.count);
  EXPECT_EQ(actual.right_stats.count, expected.right_stats.count);
}

}  // namespace quorlane::testing_models
