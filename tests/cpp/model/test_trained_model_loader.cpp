/*
 * Tests that loading an artifact rebuilds the TrainedModel it came from and rejects artifacts that
 * break the format. Most cases save a model, edit its metadata or section list through
 * rewrite_artifact, then load the result in Strict or LegacyCompatible mode. As its error messages
 * show, from_artifact_bytes without a mode behaves as the legacy-compatible loader. Required
 * sections must appear exactly once and agree on the feature count, while the optional overlays
 * are applied leniently. Failures reach the caller through contract messages or wrapped core
 * errors, and the tests pin down which of the two each fault uses.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/artifact/artifact_bytes.h"
#include "core/artifact/multi_output_payload.h"
#include "core/artifact/vector_payloads.h"
#include "model/engine_error_capture.h"
#include "model/linear_leaf_payload.h"
#include "model/model_fixtures.h"
#include "model/trained_model.h"

namespace quorlane {
namespace {

using namespace testing_bytes;
using namespace testing_models;
using testing_errors::contract_message;
using testing_errors::wrapped_core_display;
using K = ModelSectionKind;
using Mode = ArtifactCompatibilityMode;

// Drops every section of the kind, not only the first.
void remove_kind(std::vector<ModelSectionInput>& sections, K kind) {
  std::erase_if(sections, [&](const ModelSectionInput& s) { return s.first == kind; });
}

// Returns a reference to the first matching payload, so edits change the section list in place. It
// throws when the kind is absent, so an edit aimed at a missing section fails the test instead of
// being ignored.
ByteVector& payload_of(std::vector<ModelSectionInput>& sections, K kind) {
  for (auto& section : sections) {
    if (section.first == kind) return section.second;
  }
  throw std::runtime_error("no such section");
}

TEST(TrainedModelLoadTest, FullRoundTripKeepsEverythingTheArtifactHolds) {
  const TrainedModel original = full_model();
  const Bytes bytes = original.to_artifact_bytes();
  // Both modes accept an artifact with exactly one Trees and one PredictorLayout section, so the
  // full model loads the same way in each.
  for (const Mode mode : {Mode::Strict, Mode::LegacyCompatible}) {
    const TrainedModel loaded = TrainedModel::from_artifact_bytes_with_mode(bytes, mode);
    ASSERT_EQ(loaded.stumps.size(), original.stumps.size());
    for (std::size_t i = 0; i < original.stumps.size(); ++i) expect_reloaded_stump(loaded.stumps[i], original.stumps[i]);
    EXPECT_EQ(loaded.objective, "quantile");
    EXPECT_EQ(loaded.feature_count, 4u);
    EXPECT_EQ(loaded.base_score, 0.125f);
    EXPECT_EQ(loaded.native_categorical_feature_indices, original.native_categorical_feature_indices);
    EXPECT_EQ(loaded.categorical_state, original.categorical_state);
    EXPECT_EQ(loaded.morph_metadata, original.morph_metadata);
    EXPECT_EQ(loaded.feature_baseline, original.feature_baseline);
    EXPECT_EQ(loaded.dro_metadata, original.dro_metadata);
    EXPECT_EQ(loaded.neutralization, original.neutralization);
    ASSERT_TRUE(loaded.node_debug_stats.has_value());
    EXPECT_EQ(loaded.node_debug_stats->size(), original.stumps.size());
    EXPECT_EQ(loaded.node_debug_stats->at(1).left_stats.sum_gradient, original.stumps[1].left_stats.sum_gradient);
    // Everything the artifact holds survives a second trip byte for byte.
    EXPECT_EQ(loaded.to_artifact_bytes(), bytes);
  }
  // The default loader gives the same bytes back.
  EXPECT_EQ(TrainedModel::from_artifact_bytes(bytes).to_artifact_bytes(), bytes);
}

TEST(TrainedModelLoadTest, LinearLeavesKeepTheirFirstEightTermsAndWeightsNearOneComeBackAsOne) {
  TrainedModel model;
  model.feature_count = 12;
  model.stumps = {make_stump(0, 0, 0, 0, 0)};
  std::vector<float> coefficients;
  std::vector<std::uint32_t> indices;
  // There are eleven terms, three more than the eight that come back after the trip.
  for (std::uint32_t i = 0; i < 11; ++i) {
    coefficients.push_back(static_cast<float>(i));
    indices.push_back(i);
  }
  model.stumps[0].left_value = LeafValue::linear(LinearLeaf{coefficients, indices, 0.5f});
  // 1 + 1e-7 rounds to the float just above 1.0, which the saving tests show is treated as weight
  // 1. No DartTreeWeights section is written, so the loaded weight is exactly 1.0.
  model.stumps[0].weight = 1.0f + 1e-7f;
  const TrainedModel loaded = TrainedModel::from_artifact_bytes(model.to_artifact_bytes());
  const LinearLeaf& left = *loaded.stumps[0].left_value.as_linear();
  EXPECT_EQ(left.coefficients, std::vector<float>(coefficients.begin(), coefficients.begin() + 8));
  EXPECT_EQ(left.feature_indices, std::vector<std::uint32_t>(indices.begin(), indices.begin() + 8));
  EXPECT_EQ(left.intercept, 0.5f);
  // Only the left leaf was made linear, so the right one stays constant.
  EXPECT_TRUE(loaded.stumps[0].right_value.is_constant());
  EXPECT_EQ(loaded.stumps[0].weight, 1.0f);
}

TEST(TrainedModelLoadTest, TreesOnlyArtifactsAndModes) {
  TrainedModel model;
  model.feature_count = 3;
  model.stumps = {make_stump(0, 0, 2, 1.0f, -1.0f)};
  // Removing PredictorLayout leaves an artifact with a Trees section only.
  const Bytes trees_only = rewrite_artifact(model.to_artifact_bytes(), [](ModelMetadata&, auto& sections) {
    remove_kind(sections, K::PredictorLayout);
  });
  // The default loader accepts it and takes the feature count from the metadata's three names,
  // since no layout is present to supply one.
  const TrainedModel legacy = TrainedModel::from_artifact_bytes(trees_only);
  EXPECT_EQ(legacy.feature_count, 3u);
  EXPECT_EQ(legacy.stumps.size(), 1u);
  EXPECT_EQ(contract_message([&] { TrainedModel::from_artifact_bytes_with_mode(trees_only, Mode::Strict); }),
            "strict compatibility mode requires exactly one Trees and one PredictorLayout section (found Trees=1, "
            "PredictorLayout=0)");

  // Any extra section disqualifies the Trees-only form, so this artifact matches neither accepted
  // shape.
  const Bytes with_state = rewrite_artifact(trees_only, [](ModelMetadata&, auto& sections) {
    sections.emplace_back(K::CategoricalState, u32s({1, 0, 1, 0, 0}));
  });
  EXPECT_EQ(contract_message([&] { TrainedModel::from_artifact_bytes(with_state); }),
            "legacy-compatible mode only supports strict dual-section artifacts or legacy Trees-only artifacts "
            "(found Trees=1, PredictorLayout=0)");

  // Duplicating Trees breaks the one-of-each rule even though a layout is present.
  const Bytes two_trees = rewrite_artifact(model.to_artifact_bytes(), [](ModelMetadata&, auto& sections) {
    sections.push_back(sections[0]);
  });
  EXPECT_EQ(contract_message([&] { TrainedModel::from_artifact_bytes(two_trees); }),
            "legacy-compatible mode only supports strict dual-section artifacts or legacy Trees-only artifacts "
            "(found Trees=2, PredictorLayout=1)");

  // Unknown kinds, ShapAux and MultiClassTrees sections are not looked at.
  const Bytes extras = rewrite_artifact(model.to_artifact_bytes(), [](ModelMetadata&, auto& sections) {
    sections.emplace_back(section_kind_from_id(0), Bytes{1});
    sections.emplace_back(K::ShapAux, Bytes{2});
    sections.emplace_back(K::MultiClassTrees, Bytes{3});
    sections.emplace_back(section_kind_from_id(77), Bytes{4});
  });
  // Strict mode also accepts these, because only Trees and PredictorLayout are counted.
  EXPECT_EQ(TrainedModel::from_artifact_bytes_with_mode(extras, Mode::Strict).stumps.size(), 1u);
}

TEST(TrainedModelLoadTest, FeatureCountsMustAgree) {
  TrainedModel model;
  model.feature_count = 4;
  const Bytes bytes = model.to_artifact_bytes();
  // The layout now claims 5 features while the metadata names 4.
  const Bytes layout_five = rewrite_artifact(bytes, [](ModelMetadata&, auto& sections) {
    payload_of(sections, K::PredictorLayout) = u32s({1, 5, 1});
  });
  EXPECT_EQ(contract_message([&] { TrainedModel::from_artifact_bytes(layout_five); }),
            "predictor layout feature_count 5 does not match metadata feature count 4");
  const Bytes trees_five = rewrite_artifact(bytes, [](ModelMetadata&, auto& sections) {
    // Byte 4 is the low byte of the Trees feature count, a little-endian u32 after the version.
    // The layout and metadata still agree on 4, so the Trees-versus-layout check is the one that
    // fails.
    payload_of(sections, K::Trees)[4] = 5;
  });
  EXPECT_EQ(contract_message([&] { TrainedModel::from_artifact_bytes(trees_five); }),
            "decoded trees feature_count 5 does not match predictor layout feature_count 4");
  // The Trees payload is decoded (and its faults reported) before the counts are compared.
  const Bytes trees_bad = rewrite_artifact(layout_five, [](ModelMetadata&, auto& sections) {
    // Byte 0 is the low byte of the Trees version. layout_five also carries the
    // layout-versus-metadata mismatch, so the Trees payload is decoded before that check as well.
    payload_of(sections, K::Trees)[0] = 9;
  });
  EXPECT_EQ(contract_message([&] { TrainedModel::from_artifact_bytes(trees_bad); }),
            "unsupported model payload format version 9");
}

TEST(TrainedModelLoadTest, TolerantOverlays) {
  TrainedModel model;
  model.feature_count = 2;
  model.stumps = {make_stump(0, 0, 0, 1.0f, 2.0f), make_stump(0, 1, 1, 3.0f, 4.0f)};
  // Strict mode loads this artifact even though some overlay entries fit no stump or carry the
  // wrong length; those entries are dropped.
  const Bytes bytes = rewrite_artifact(model.to_artifact_bytes(), [](ModelMetadata& metadata, auto& sections) {
    metadata.objective = "squared_error";
    NativeCategoricalSplitsPayload splits;
    splits.entries = {{2, {0xFF}}, {1, {0x01}}, {1, {0x02}}};  // 2 names no stump; the later entry for 1 wins
    sections.emplace_back(K::NativeCategoricalSplits, encode_native_categorical_splits_payload(splits));
    LinearLeafCoefficientsPayload linear;
    // Stump 2 does not exist, so this linear entry is dropped; the next entry gives stump 0 only a
    // linear right leaf.
    linear.entries.push_back({2, LinearLeaf{{1.0f}, {0}, 9.0f}, std::nullopt});
    linear.entries.push_back({0, std::nullopt, LinearLeaf{{2.0f}, {1}, 8.0f}});
    sections.emplace_back(K::LinearLeafCoefficients, encode_linear_leaf_coefficients_payload(linear));
    // Three baseline values against feature_count 2.
    sections.emplace_back(K::FeatureBaseline, encode_feature_baseline_payload(std::vector<float>{1.0f, 2.0f, 3.0f}));
  });
  const TrainedModel loaded = TrainedModel::from_artifact_bytes_with_mode(bytes, Mode::Strict);
  EXPECT_FALSE(loaded.stumps[0].categorical_bitset.has_value());
  EXPECT_EQ(loaded.stumps[1].categorical_bitset, (std::vector<std::uint8_t>{0x02}));
  EXPECT_FALSE(loaded.stumps[1].is_categorical);  // flags are not changed by the bitsets
  EXPECT_TRUE(loaded.stumps[0].left_value.is_constant());
  ASSERT_TRUE(loaded.stumps[0].right_value.is_linear());
  // The intercept 8.0 shows the right leaf came from the entry for stump 0.
  EXPECT_EQ(loaded.stumps[0].right_value.as_linear()->intercept, 8.0f);
  EXPECT_FALSE(loaded.feature_baseline.has_value());  // wrong length: dropped
  // A dropped baseline is not written on the next save either.
  const auto kinds = section_kinds(loaded.to_artifact_bytes());
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), K::FeatureBaseline), 0);
}

TEST(TrainedModelLoadTest, ObjectiveDefaultsWhenTheMetadataHasNone) {
  TrainedModel model;
  model.objective = "gamma";
  const Bytes bytes = model.to_artifact_bytes();
  const ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(bytes);
  // This metadata has no objective. The empty names list matches the default feature_count 0 of
  // the saved model, so the count checks still pass.
  const std::string bare = R"({"format_version":1,"feature_names":[],"trained_device":"cpu"})";
  // Ids 1 and 2 are Trees and PredictorLayout, and they reuse the saved payloads.
  const Bytes rebuilt = raw_artifact(bare, {{1, parsed.sections[0].payload}, {2, parsed.sections[1].payload}});
  // A missing objective falls back to "squared_error"; a present one is kept as saved.
  EXPECT_EQ(TrainedModel::from_artifact_bytes(rebuilt).objective, "squared_error");
  EXPECT_EQ(TrainedModel::from_artifact_bytes(bytes).objective, "gamma");
}

TEST(TrainedModelLoadTest, PerOutputValues) {
  TrainedModel model;
  model.feature_count = 1;
  model.stumps = {make_stump(0, 0, 0, 0, 0), make_stump(0, 1, 0, 0, 0)};
  // Saves the model with an extra MultiOutputLeafValues section built from the payload.
  const auto with_multi = [&](MultiOutputLeafValuesPayload payload) {
    return rewrite_artifact(model.to_artifact_bytes(), [&](ModelMetadata&, auto& sections) {
      sections.emplace_back(K::MultiOutputLeafValues, encode_multi_output_leaf_values_payload(payload));
    });
  };
  // The payload is {n_outputs, per-stump values}. Stump 0 has none, and stump 1's four values
  // split so the first two go to the left leaf and the last two to the right.
  const TrainedModel loaded = TrainedModel::from_artifact_bytes(with_multi({2, {{}, {1, 2, 3, 4}}}));
  EXPECT_FALSE(loaded.stumps[0].multi_output_values.has_value());
  EXPECT_EQ(loaded.stumps[1].multi_output_values, (std::pair{std::vector<float>{1, 2}, std::vector<float>{3, 4}}));

  // One entry for two stumps.
  EXPECT_EQ(contract_message([&] { TrainedModel::from_artifact_bytes(with_multi({2, {{1, 2, 3, 4}}})); }),
            "MultiOutputLeafValues length 1 != stump count 2");
  // Three values cannot split into two halves of n_outputs = 2.
  EXPECT_EQ(contract_message([&] { TrainedModel::from_artifact_bytes(with_multi({2, {{}, {1, 2, 3}}})); }),
            "MultiOutputLeafValues stump entry has 3 values, expected 2 \u00d7 n_outputs = 4");
  // The expected count is computed in 64 bits: 2 × 4294967295 = 8589934590.
  EXPECT_EQ(contract_message([&] { TrainedModel::from_artifact_bytes(with_multi({0xFFFFFFFFu, {{}, {1, 2}}})); }),
            "MultiOutputLeafValues stump entry has 2 values, expected 2 \u00d7 n_outputs = 8589934590");
}

TEST(TrainedModelLoadTest, ErrorKinds) {
  const Bytes valid = full_model().to_artifact_bytes();
  // core selects the error channel: true expects a wrapped core error display, and false expects a
  // contract message.
  struct Case {
    const char* name;
    std::function<void(ModelMetadata&, std::vector<ModelSectionInput>&)> edit;
    bool core;
    std::string text;  // core display text, or the contract-violation message
  };
  // Each case edits one part of a valid full artifact, which has 4 stumps. Optional sections may
  // appear at most once. The node stats length of 168 is the 8-byte header plus 40 bytes for each
  // of the 4 stumps.
  const Case cases[] = {
      {"duplicate optional", [](auto&, auto& s) { s.emplace_back(K::DroMetadata, payload_of(s, K::DroMetadata)); }, true,
       "serialization error: model artifact contains duplicate DroMetadata sections"},
      {"malformed dro", [](auto&, auto& s) { payload_of(s, K::DroMetadata)[6] = 1; }, true,
       "validation error: unsupported dro metadata metric kind: 1"},
      {"malformed state", [](auto&, auto& s) { payload_of(s, K::CategoricalState)[4] = 4; }, true,
       "serialization error: categorical state payload contains unknown flags: 4"},
      {"fewer metadata names", [](auto& m, auto&) { m.feature_names.resize(3); }, false,
       "predictor layout feature_count 4 does not match metadata feature count 3"},
      {"malformed morph", [](auto&, auto& s) { payload_of(s, K::MorphMetadata)[23] = 5; }, true,
       "validation error: unknown lr_schedule kind: 5"},
      {"malformed weights", [](auto&, auto& s) { payload_of(s, K::DartTreeWeights).push_back(0); }, true,
       "validation error: DartTreeWeights payload length 25 != expected 24 (4 weights)"},
      {"weights per tree", [](auto&, auto& s) {
         // Five well-formed weights for four stumps pass the payload decoder and fail the
         // stump-count check instead.
         payload_of(s, K::DartTreeWeights) = encode_dart_tree_weights_payload(std::vector<float>{1, 1, 1, 1, 1});
       }, false, "DartTreeWeights length 5 != stump count 4"},
      {"malformed node stats", [](auto&, auto& s) { payload_of(s, K::NodeDebugStats).pop_back(); }, false,
       "node debug stats payload length 167 does not match expected 168"},
      {"malformed linear", [](auto&, auto& s) { payload_of(s, K::LinearLeafCoefficients).resize(13); }, true,
       "validation error: unexpected end reading linear leaf"},
      {"malformed layout", [](auto&, auto& s) { payload_of(s, K::PredictorLayout)[8] = 0; }, false,
       "unsupported predictor layout threshold mode 0"},
      {"malformed neutralization", [](auto&, auto& s) { payload_of(s, K::NeutralizationMetadata)[2] = 9; }, true,
       "validation error: unsupported neutralization metadata kind: 9"},
  };
  for (const auto& c : cases) {
    const Bytes bytes = rewrite_artifact(valid, c.edit);
    // Every case loads in Strict mode.
    const auto load = [&] { TrainedModel::from_artifact_bytes_with_mode(bytes, Mode::Strict); };
    if (c.core) {
      EXPECT_EQ(wrapped_core_display(load), c.text) << c.name;
    } else {
      EXPECT_EQ(contract_message(load), c.text) << c.name;
    }
  }
  Bytes truncated = valid;
  // Dropping the final byte leaves the last section's payload shorter than the length in its
  // directory entry.
  truncated.pop_back();
  EXPECT_EQ(wrapped_core_display([&] { TrainedModel::from_artifact_bytes(truncated); }),
            "serialization error: artifact truncated in section payload");
}

TEST(TrainedModelLoadTest, CategoricalStateIsCheckedAgainstTheMetadataFeatureCount) {
  TrainedModel model;
  model.feature_count = 2;
  const Bytes bytes = rewrite_artifact(model.to_artifact_bytes(), [](ModelMetadata&, auto& sections) {
    // The categorical state is checked against the metadata's two features. Index 2 is out of
    // range and is reported through the core validator, as on the builder path.
    sections.emplace_back(K::CategoricalState, u32s({1, 0, 1, 0, 2}));
  });
  EXPECT_EQ(wrapped_core_display([&] { TrainedModel::from_artifact_bytes(bytes); }),
            "validation error: categorical state feature index 2 is out of bounds for feature_count 2");
}

}  // namespace
}  // namespace quorlane
