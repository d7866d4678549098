/*
 * Tests that saving a TrainedModel produces a fixed artifact: a "QRLN" header, a section
 * directory, JSON metadata, then section payloads in a set order. The Trees and PredictorLayout
 * sections are written even for an empty model. Each optional section appears only when the model
 * holds data that needs it, which OptionalSectionConditions checks case by case. Saved bytes are
 * parsed back with deserialize_model_artifact_v1 and the per-section decoders so their payloads
 * can be inspected. Both the builder methods and the save path validate, and the error tests tell
 * contract messages apart from wrapped core errors.
 */
#include "model/trained_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "core/artifact/artifact_bytes.h"
#include "core/artifact/multi_output_payload.h"
#include "core/artifact/vector_payloads.h"
#include "model/engine_error_capture.h"
#include "model/model_fixtures.h"

namespace quorlane {
namespace {

using namespace testing_bytes;
using namespace testing_models;
using testing_errors::contract_message;
using testing_errors::wrapped_core_display;
using K = ModelSectionKind;

TEST(TrainedModelSaveTest, EmptyModelArtifactBytes) {
  TrainedModel model;
  const Bytes bytes = model.to_artifact_bytes();

  const std::string metadata = std::string(kMinimalMetadata);
  // The header is 16 bytes (magic, version, section count, metadata length) and each directory
  // entry is 20 bytes (u32 kind, u64 offset, u64 length). With two sections, the first payload
  // therefore starts at 56 plus the metadata length.
  const std::uint64_t start = 16 + 2 * 20 + metadata.size();
  Bytes expected;
  put_text(expected, "QRLN");
  put_u32(expected, 1);  // container version
  put_u32(expected, 2);  // section count
  put_u32(expected, static_cast<std::uint32_t>(metadata.size()));
  // Kind 1 is Trees, and its 16-byte payload sits right after the metadata.
  put_u32(expected, 1);
  put_u64(expected, start);
  put_u64(expected, 16);
  // Kind 2 is PredictorLayout, starting 16 bytes after Trees with a 12-byte payload.
  put_u32(expected, 2);
  put_u64(expected, start + 16);
  put_u64(expected, 12);
  put_text(expected, metadata);
  const Bytes trees = u32s({1, 0, 0, 0});  // version, features, stumps, base score 0.0
  expected.insert(expected.end(), trees.begin(), trees.end());
  // The layout payload holds version 1, feature count 0 and threshold mode 1; the loader tests
  // reject modes 0 and 2.
  const Bytes layout = u32s({1, 0, 1});
  expected.insert(expected.end(), layout.begin(), layout.end());
  EXPECT_EQ(bytes, expected);
}

// Feature names are not stored on the model: they are generated as f0 to f(n-1) from
// feature_count, so three features give f0, f1 and f2.
TEST(TrainedModelSaveTest, MetadataNamesFeaturesAndCarriesTheObjective) {
  TrainedModel model;
  model.feature_count = 3;
  model.objective = "poisson";
  const ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(model.to_artifact_bytes());
  EXPECT_EQ(parsed.metadata_json,
            R"({"format_version":1,"feature_names":["f0","f1","f2"],"trained_device":"cpu","objective":"poisson"})");
  EXPECT_EQ(default_feature_names(12).back(), "f11");
  EXPECT_TRUE(default_feature_names(0).empty());
}

TEST(TrainedModelSaveTest, SectionOrderIsFixedAndSavesAreIdentical) {
  const TrainedModel model = full_model();
  const Bytes first = model.to_artifact_bytes();
  // Two saves of the same model compare equal, so the output does not depend on how many times it
  // is called.
  EXPECT_EQ(first, model.to_artifact_bytes());
  EXPECT_EQ(section_kinds(first),
            (std::vector<K>{K::Trees, K::PredictorLayout, K::CategoricalState, K::NodeDebugStats,
                            K::NativeCategoricalSplits, K::MorphMetadata, K::DroMetadata, K::NeutralizationMetadata,
                            K::LinearLeafCoefficients, K::FeatureBaseline, K::DartTreeWeights,
                            K::MultiOutputLeafValues}));

  // A model with only stumps at default weight gets just the two required sections.
  TrainedModel plain;
  plain.feature_count = 2;
  plain.stumps = {make_stump(0, 0, 1, 1.0f, -1.0f)};
  EXPECT_EQ(section_kinds(plain.to_artifact_bytes()), (std::vector<K>{K::Trees, K::PredictorLayout}));
}

// Returns the first section of the given kind, or nullptr. The tests dereference the result
// directly, so they only ask for kinds they expect to be present.
const ModelArtifactSection* section_of(const ParsedModelArtifactV1& parsed, K kind) {
  for (const auto& section : parsed.sections) {
    if (section.kind == kind) return &section;
  }
  return nullptr;
}

TEST(TrainedModelSaveTest, OptionalSectionConditions) {
  // Saves the model and reports whether any section of the kind was written.
  const auto has = [](const TrainedModel& model, K kind) {
    const auto kinds = section_kinds(model.to_artifact_bytes());
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  TrainedModel base;
  base.feature_count = 2;
  base.stumps = {make_stump(0, 0, 0, 1.0f, 2.0f), make_stump(1, 0, 1, 3.0f, 4.0f)};

  struct Case {
    const char* name;
    std::function<void(TrainedModel&)> change;
    K kind;
    bool written;
  };
  // 1 + FLT_EPSILON is the float just above 1.0, and 1.0f - 5e-8f rounds to the float just below
  // it. Both still count as weight 1, so no DartTreeWeights section is written. A NaN weight is
  // also skipped, while 0.5 and infinity are written.
  const float just_epsilon = 1.0f + std::numeric_limits<float>::epsilon();
  // FeatureBaseline is written only when some leaf is linear and the baseline length equals
  // feature_count, which is two here. Native split indices alone write nothing when no stump is
  // categorical. An empty node-stats vector still writes its section, because presence decides and
  // size does not.
  const Case cases[] = {
      {"weights within epsilon", [=](TrainedModel& m) { m.stumps[0].weight = just_epsilon; m.stumps[1].weight = 1.0f - 5e-8f; },
       K::DartTreeWeights, false},
      {"nan weight", [](TrainedModel& m) { m.stumps[0].weight = std::numeric_limits<float>::quiet_NaN(); },
       K::DartTreeWeights, false},
      {"half weight", [](TrainedModel& m) { m.stumps[1].weight = 0.5f; }, K::DartTreeWeights, true},
      {"infinite weight", [](TrainedModel& m) { m.stumps[1].weight = std::numeric_limits<float>::infinity(); },
       K::DartTreeWeights, true},
      {"baseline without linear leaves", [](TrainedModel& m) { m.feature_baseline = std::vector<float>{1, 2}; },
       K::FeatureBaseline, false},
      {"baseline of wrong length",
       [](TrainedModel& m) {
         // A length of 1 against feature_count 2 leaves the baseline out even though a linear leaf
         // is present.
         m.feature_baseline = std::vector<float>{1};
         m.stumps[0].left_value = LeafValue::linear({});
       },
       K::FeatureBaseline, false},
      {"baseline with a linear leaf",
       [](TrainedModel& m) {
         m.feature_baseline = std::vector<float>{1, 2};
         m.stumps[0].right_value = LeafValue::linear({});
       },
       K::FeatureBaseline, true},
      {"native splits only for categorical stumps",
       [](TrainedModel& m) { m.native_categorical_feature_indices = {0}; }, K::NativeCategoricalSplits, false},
      {"empty node statistics", [](TrainedModel& m) { m.node_debug_stats = std::vector<NodeDebugStat>{}; },
       K::NodeDebugStats, true},
  };
  // Each case starts from a fresh copy of base, so changes never carry over between cases.
  for (const auto& c : cases) {
    TrainedModel model = base;
    c.change(model);
    EXPECT_EQ(has(model, c.kind), c.written) << c.name;
  }
}

TEST(TrainedModelSaveTest, OptionalPayloadContents) {
  TrainedModel model;
  model.feature_count = 3;
  model.stumps = {make_stump(0, 0, 0, 1.0f, 2.0f), make_stump(0, 1, 2, 3.0f, 4.0f), make_stump(1, 0, 1, 5.0f, 6.0f)};
  model.stumps[1].is_categorical = true;  // no bitset: written as an empty one
  model.stumps[2].is_categorical = true;
  model.stumps[2].categorical_bitset = std::vector<std::uint8_t>{0x03};
  // Indices are written in the given order {2, 1} and are not sorted.
  model.native_categorical_feature_indices = {2, 1};
  model.stumps[2].weight = 0.25f;
  model.stumps[1].multi_output_values = std::pair{std::vector<float>{1, 2, 3}, std::vector<float>{4, 5, 6}};
  const ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(model.to_artifact_bytes());

  // Split entries are keyed by position in model.stumps and follow stump order, so only the two
  // categorical stumps, 1 and 2, appear.
  const auto splits = decode_native_categorical_splits_payload(section_of(parsed, K::NativeCategoricalSplits)->payload);
  EXPECT_EQ(splits.categorical_feature_indices, (std::vector<std::uint32_t>{2, 1}));
  ASSERT_EQ(splits.entries.size(), 2u);
  EXPECT_EQ(splits.entries[0], (NativeCategoricalSplitEntry{1, {}}));
  EXPECT_EQ(splits.entries[1], (NativeCategoricalSplitEntry{2, {0x03}}));

  // The section holds one weight per stump, with 1.0 for stumps left at the default.
  EXPECT_EQ(decode_dart_tree_weights_payload(section_of(parsed, K::DartTreeWeights)->payload),
            (std::vector<float>{1.0f, 1.0f, 0.25f}));

  // n_outputs comes from the per-output vector length (3). Each stump's entry is its left values
  // followed by its right values, and it is empty for stumps without per-output values.
  const auto multi = decode_multi_output_leaf_values_payload(section_of(parsed, K::MultiOutputLeafValues)->payload);
  EXPECT_EQ(multi.n_outputs, 3u);
  EXPECT_EQ(multi.per_stump_values,
            (std::vector<std::vector<float>>{{}, {1, 2, 3, 4, 5, 6}, {}}));
}

TEST(TrainedModelSaveTest, NodeStatisticsFromStumpsKeepEveryField) {
  TrainedModel empty;
  empty.feature_count = 1;
  // The rvalue builder consumes the model. With no stumps it still sets an empty list, and the
  // section then holds only its 8-byte header.
  const ParsedModelArtifactV1 parsed =
      deserialize_model_artifact_v1(std::move(empty).with_node_debug_stats_from_stumps().to_artifact_bytes());
  EXPECT_EQ(section_of(parsed, K::NodeDebugStats)->payload.size(), 8u);

  TrainedModel model;
  model.feature_count = 4;
  model.stumps = {make_stump(2, 1, 3, 0.0f, 0.0f)};
  model.stumps[0].default_left = true;
  // Each stat copies its stump's id, feature, gain, bin, default-left flag and both side
  // statistics, including sum_gradient_sq.
  const TrainedModel with_stats = std::move(model).with_node_debug_stats_from_stumps();
  ASSERT_TRUE(with_stats.node_debug_stats.has_value());
  const NodeDebugStat& stat = with_stats.node_debug_stats->at(0);
  const TrainedStump& stump = with_stats.stumps[0];
  EXPECT_EQ(stat.node_id, stump.node_id);
  EXPECT_EQ(stat.feature_index, 3u);
  EXPECT_EQ(stat.gain, stump.gain);
  EXPECT_EQ(stat.threshold_bin, stump.threshold_bin);
  EXPECT_TRUE(stat.default_left);
  EXPECT_EQ(stat.left_stats.sum_gradient_sq, stump.left_stats.sum_gradient_sq);
  EXPECT_EQ(stat.right_stats.count, stump.right_stats.count);
}

TEST(TrainedModelSaveTest, RoundsCompletedFollowsTheLargestTreeIndex) {
  TrainedModel model;
  // A model with no stumps reports zero rounds.
  EXPECT_EQ(model.rounds_completed(), 0u);
  // The result is the largest first make_stump argument plus one, whatever the stump order or
  // repeats: 5 gives 6.
  model.stumps = {make_stump(5, 0, 0, 0, 0), make_stump(0, 0, 0, 0, 0), make_stump(5, 1, 0, 0, 0)};
  EXPECT_EQ(model.rounds_completed(), 6u);
  model.stumps = {make_stump(4095, 0, 0, 0, 0)};
  EXPECT_EQ(model.rounds_completed(), 4096u);
}

TEST(TrainedModelSaveTest, BuildersValidate) {
  TrainedModel model;
  model.feature_count = 3;
  std::vector<NodeDebugStat> stats(2);
  stats[1].feature_index = 3;
  // The builder rejects a feature_index equal to feature_count (3 of 3) and reports it as a
  // contract violation.
  EXPECT_EQ(contract_message([&] { TrainedModel(model).with_node_debug_stats(stats); }),
            "node debug stats feature_index 3 exceeds feature_count 3");
  // Passing nullopt clears the stats instead of validating.
  EXPECT_FALSE(TrainedModel(model).with_node_debug_stats(std::nullopt).node_debug_stats.has_value());

  CategoricalStatePayloadV1 state;
  state.categorical_feature_indices = {0, 3};
  // Categorical state errors come from the core validator and surface as wrapped core errors, not
  // as contract messages.
  EXPECT_EQ(wrapped_core_display([&] { TrainedModel(model).with_categorical_state(state); }),
            "validation error: categorical state feature index 3 is out of bounds for feature_count 3");
  state.categorical_feature_indices = {0, 2};
  TrainedModel with_state = TrainedModel(model).with_categorical_state(state);
  ASSERT_TRUE(with_state.categorical_state.has_value());
  EXPECT_FALSE(std::move(with_state).with_categorical_state(std::nullopt).categorical_state.has_value());
}

TEST(TrainedModelSaveTest, SaveErrors) {
  TrainedModel wide;
  // 2^32 does not fit the u32 count field, so saving fails.
  wide.feature_count = 0x100000000ull;
  EXPECT_EQ(contract_message([&] { wide.to_artifact_bytes(); }), "feature_count exceeds u32::MAX");

  TrainedModel bad_state;
  bad_state.feature_count = 2;
  // Assigning the field directly skips the builder, but saving validates again and rejects indices
  // that are not strictly increasing.
  bad_state.categorical_state = CategoricalStatePayloadV1{{1, 0}, 1, false};  // set without the builder
  EXPECT_EQ(wrapped_core_display([&] { bad_state.to_artifact_bytes(); }),
            "validation error: categorical state feature indices must be strictly increasing (found 0 after 1)");

  TrainedModel big_bitset;
  big_bitset.feature_count = 1;
  big_bitset.stumps = {make_stump(0, 0, 0, 0, 0)};
  big_bitset.stumps[0].is_categorical = true;
  // 70000 bytes exceed the 65535 that a u16 length can hold, so the bitset cannot be serialized.
  big_bitset.stumps[0].categorical_bitset = std::vector<std::uint8_t>(70000, 0);
  EXPECT_EQ(wrapped_core_display([&] { big_bitset.to_artifact_bytes(); }),
            "serialization error: bitset length exceeds u16::MAX");
}

}  // namespace
}  // namespace quorlane
