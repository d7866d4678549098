/*
 * Tests saving and loading multiclass models as artifacts. A model holds per-class baselines and
 * per-class stump lists. Saving writes a MultiClassTrees payload and a PredictorLayout section. It
 * adds categorical state, morph and DRO metadata, linear-leaf coefficients, categorical bitsets
 * and tree weights only when needed. The last three are keyed by a global stump index that runs
 * class-major over the flattened stumps. Loading takes the class and feature counts from the trees
 * payload over metadata and layout, fills absent optional sections with defaults, and reports
 * malformed input as contract violations or wrapped core errors.
 */
#include "model/multiclass_model.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/artifact/artifact_bytes.h"
#include "core/artifact/vector_payloads.h"
#include "model/engine_error_capture.h"
#include "model/linear_leaf_payload.h"
#include "model/model_fixtures.h"

namespace quorlane {
namespace {

using namespace testing_bytes;
using namespace testing_models;
using testing_errors::contract_message;
using testing_errors::wrapped_core_display;
using K = ModelSectionKind;

// Builds a model with counts[k] stumps in class k, baseline 0.5 * k and feature_count 3, where the
// make_stump arguments are derived from i and k.
MultiClassTrainedModel model_with_counts(std::vector<std::size_t> counts) {
  MultiClassTrainedModel model;
  model.num_classes = counts.size();
  model.feature_count = 3;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    model.class_baselines.push_back(0.5f * static_cast<float>(k));
    std::vector<TrainedStump> stumps;
    for (std::uint32_t i = 0; i < counts[k]; ++i) {
      stumps.push_back(make_stump(i / 2, i % 2, static_cast<std::uint32_t>(k), static_cast<float>(k), -static_cast<float>(i)));
    }
    model.class_stumps.push_back(std::move(stumps));
  }
  return model;
}

// A three-class model with every part the multiclass artifact carries.
MultiClassTrainedModel full_multiclass_model() {
  // Classes hold 2, 0 and 3 stumps, so global stump indices 0 and 1 belong to class 0 and indices
  // 2 to 4 belong to class 2.
  MultiClassTrainedModel model = model_with_counts({2, 0, 3});
  model.class_stumps[0][1].is_categorical = true;
  model.class_stumps[0][1].categorical_bitset = std::vector<std::uint8_t>{0x06};
  model.class_stumps[2][0].is_categorical = true;  // categorical without a bitset
  model.class_stumps[2][2].left_value = LeafValue::linear(LinearLeaf{{0.5f}, {2}, 0.25f});
  // Non-unit weights in class 2 force a DartTreeWeights section with one entry per stump across
  // all classes.
  for (auto& stump : model.class_stumps[2]) stump.weight = 0.75f;
  model.native_categorical_feature_indices = {0, 1};
  CategoricalStatePayloadV1 state;
  state.categorical_feature_indices = {2};
  model.categorical_state = state;
  model.morph_metadata = sample_morph(3);
  model.dro_metadata = DroMetadata{1.5f, DroMetric::Wasserstein};
  return model;
}

// Compares every model field and then each stump through expect_reloaded_stump; the size
// assertions come first so the indexing below stays in range.
void expect_same_model(const MultiClassTrainedModel& loaded, const MultiClassTrainedModel& original) {
  EXPECT_EQ(loaded.num_classes, original.num_classes);
  EXPECT_EQ(loaded.feature_count, original.feature_count);
  EXPECT_EQ(loaded.class_baselines, original.class_baselines);
  EXPECT_EQ(loaded.objective, original.objective);
  EXPECT_EQ(loaded.categorical_state, original.categorical_state);
  EXPECT_EQ(loaded.morph_metadata, original.morph_metadata);
  EXPECT_EQ(loaded.dro_metadata, original.dro_metadata);
  EXPECT_EQ(loaded.native_categorical_feature_indices, original.native_categorical_feature_indices);
  ASSERT_EQ(loaded.class_stumps.size(), original.class_stumps.size());
  for (std::size_t k = 0; k < original.class_stumps.size(); ++k) {
    ASSERT_EQ(loaded.class_stumps[k].size(), original.class_stumps[k].size());
    for (std::size_t i = 0; i < original.class_stumps[k].size(); ++i) {
      expect_reloaded_stump(loaded.class_stumps[k][i], original.class_stumps[k][i]);
    }
  }
}

TEST(MultiClassModelTest, PayloadLayout) {
  MultiClassTrainedModel model = model_with_counts({1, 0});
  const ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(model.to_artifact_bytes());
  // Header words are format version 1, two classes and feature_count 3, followed by the two
  // baselines, the per-class counts 1 and 0, and then the only stump's 32-byte record.
  Bytes expected = u32s({1, 2, 3});
  put_f32(expected, 0.0f);
  put_f32(expected, 0.5f);
  put_u32(expected, 1);
  put_u32(expected, 0);
  put_u32(expected, 0);  // node id of tree 0, root
  put_u32(expected, 0);  // feature
  put_u16(expected, 10);
  put_u16(expected, 0);
  put_f32(expected, 0.5f);
  put_f32(expected, 0.0f);
  put_f32(expected, -0.0f);
  put_u32(expected, 3);
  put_u32(expected, 5);
  // With nothing optional set, a multiclass artifact holds exactly these two sections.
  ASSERT_EQ(parsed.sections.size(), 2u);
  EXPECT_EQ(parsed.sections[0].kind, K::MultiClassTrees);
  EXPECT_EQ(parsed.sections[0].payload, expected);
  EXPECT_EQ(parsed.sections[1].kind, K::PredictorLayout);
  EXPECT_EQ(parsed.sections[1].payload, u32s({1, 3, 1}));
  EXPECT_EQ(parsed.metadata_json,
            R"({"format_version":1,"feature_names":["f0","f1","f2"],"trained_device":"cpu","objective":"multiclass_softmax","num_classes":2})");
}

TEST(MultiClassModelTest, EmptyModel) {
  MultiClassTrainedModel model;
  model.feature_count = 2;
  const Bytes bytes = model.to_artifact_bytes();
  // The trees payload of a model with no classes is only the three header words: version 1, zero
  // classes and feature_count 2.
  EXPECT_EQ(deserialize_model_artifact_v1(bytes).sections[0].payload, u32s({1, 0, 2}));
  const MultiClassTrainedModel loaded = MultiClassTrainedModel::from_artifact_bytes(bytes);
  EXPECT_EQ(loaded.num_classes, 0u);
  EXPECT_TRUE(loaded.class_baselines.empty());
  EXPECT_TRUE(loaded.class_stumps.empty());
  EXPECT_EQ(loaded.rounds_completed(), 0u);
}

TEST(MultiClassModelTest, FullRoundTripKeepsBitsetsWeightsAndLinearLeaves) {
  const MultiClassTrainedModel original = full_multiclass_model();
  const Bytes bytes = original.to_artifact_bytes();
  // Optional sections follow the two required ones in this fixed order.
  EXPECT_EQ(section_kinds(bytes), (std::vector<K>{K::MultiClassTrees, K::PredictorLayout, K::CategoricalState,
                                                  K::MorphMetadata, K::DroMetadata, K::LinearLeafCoefficients,
                                                  K::NativeCategoricalSplits, K::DartTreeWeights}));
  const MultiClassTrainedModel loaded = MultiClassTrainedModel::from_artifact_bytes(bytes);
  MultiClassTrainedModel expected = original;
  expected.class_stumps[2][0].categorical_bitset = std::vector<std::uint8_t>{};  // saved as an empty bitset
  expect_same_model(loaded, expected);
  EXPECT_EQ(loaded.class_stumps[2][1].weight, 0.75f);
  // Reloaded and original models re-encode to identical bytes, so loading keeps everything the
  // encoder writes.
  EXPECT_EQ(loaded.to_artifact_bytes(), bytes);
  EXPECT_EQ(original.to_artifact_bytes(), bytes);
}

TEST(MultiClassModelTest, PlainModelsWriteNoGlobalIndexSections) {
  MultiClassTrainedModel model = model_with_counts({2, 2});
  model.class_stumps[1][0].weight = 1.0f + 1e-7f;  // within epsilon
  // Only the two required sections appear, so a weight this close to 1 does not produce a
  // DartTreeWeights section.
  EXPECT_EQ(section_kinds(model.to_artifact_bytes()), (std::vector<K>{K::MultiClassTrees, K::PredictorLayout}));
}

TEST(MultiClassModelTest, ArtifactsWithoutBitsetOrWeightSectionsLoadWithDefaults) {
  // Drops the bitset and weight sections from a full artifact so it reads like one written without
  // them.
  const Bytes bytes = rewrite_artifact(full_multiclass_model().to_artifact_bytes(), [](ModelMetadata&, auto& sections) {
    std::erase_if(sections, [](const ModelSectionInput& s) {
      return s.first == K::NativeCategoricalSplits || s.first == K::DartTreeWeights;
    });
  });
  const MultiClassTrainedModel loaded = MultiClassTrainedModel::from_artifact_bytes(bytes);
  EXPECT_TRUE(loaded.native_categorical_feature_indices.empty());
  for (const auto& stumps : loaded.class_stumps) {
    for (const auto& stump : stumps) {
      // A missing DartTreeWeights section loads every stump with weight 1, and a missing
      // NativeCategoricalSplits section leaves every bitset unset.
      EXPECT_EQ(stump.weight, 1.0f);
      EXPECT_FALSE(stump.categorical_bitset.has_value());
    }
  }
  // The categorical flag still comes from the tree record itself, not from the dropped section.
  EXPECT_TRUE(loaded.class_stumps[0][1].is_categorical);
}

TEST(MultiClassModelTest, RoundsCompletedLooksAtEveryClass) {
  MultiClassTrainedModel model = model_with_counts({0, 3, 1});
  // Class 1 holds trees 0 and 1; class 2 tree 0. Class 0 has nothing, yet a
  // warm start must not reuse tree index 1.
  EXPECT_EQ(model.rounds_completed(), 2u);
  // With a stride of 1 << 20 per tree, this id encodes tree 7 at local node 0. The highest tree
  // index becomes 7 and rounds_completed becomes 8.
  model.class_stumps[2][0].node_id = 7u << 20;
  EXPECT_EQ(model.rounds_completed(), 8u);
  // No classes, or only empty classes, give 0 rounds.
  EXPECT_EQ(model_with_counts({}).rounds_completed(), 0u);
  EXPECT_EQ(model_with_counts({0, 0}).rounds_completed(), 0u);
}

TEST(MultiClassModelTest, GlobalIndicesMapToClassesSkippingEmptyOnes) {
  // Class 0 is empty, so global index 0 is class 1 stump 0, index 1 is class 1 stump 1, and index
  // 2 is class 2 stump 0.
  const MultiClassTrainedModel base = model_with_counts({0, 2, 1});
  const Bytes bytes = rewrite_artifact(base.to_artifact_bytes(), [](ModelMetadata&, auto& sections) {
    LinearLeafCoefficientsPayload linear;
    for (std::uint32_t g = 0; g < 4; ++g) {
      // Entries g = 0..3 carry left leaves with intercept 10 + g; the three stumps that exist are
      // checked below.
      linear.entries.push_back({g, LinearLeaf{{}, {}, 10.0f + static_cast<float>(g)}, std::nullopt});
    }
    // A second entry for global index 1 carries only a right leaf, which lands on class 1 stump 1
    // beside its left leaf from the first entry.
    linear.entries.push_back({1, std::nullopt, LinearLeaf{{}, {}, 99.0f}});
    sections.emplace_back(K::LinearLeafCoefficients, encode_linear_leaf_coefficients_payload(linear));
    NativeCategoricalSplitsPayload splits;
    // Global index 0 maps to class 1 stump 0 and gets 0x04. Global index 2 appears twice, both
    // times for class 2 stump 0. Global index 1 gets no bitset.
    splits.entries = {{2, {0x01}}, {3, {0x02}}, {0, {0x04}}, {2, {0x08}}};
    sections.emplace_back(K::NativeCategoricalSplits, encode_native_categorical_splits_payload(splits));
  });
  const MultiClassTrainedModel loaded = MultiClassTrainedModel::from_artifact_bytes(bytes);
  EXPECT_EQ(loaded.class_stumps[1][0].left_value.as_linear()->intercept, 10.0f);
  EXPECT_EQ(loaded.class_stumps[1][1].left_value.as_linear()->intercept, 11.0f);
  EXPECT_EQ(loaded.class_stumps[1][1].right_value.as_linear()->intercept, 99.0f);
  EXPECT_EQ(loaded.class_stumps[2][0].left_value.as_linear()->intercept, 12.0f);
  EXPECT_EQ(loaded.class_stumps[1][0].categorical_bitset, std::vector<std::uint8_t>{0x04});
  EXPECT_EQ(loaded.class_stumps[2][0].categorical_bitset, std::vector<std::uint8_t>{0x08});  // later entry wins
  EXPECT_FALSE(loaded.class_stumps[1][1].categorical_bitset.has_value());
}

TEST(MultiClassModelTest, PayloadValuesWinOverLayoutAndMetadata) {
  const MultiClassTrainedModel original = model_with_counts({1, 1});
  const Bytes bytes = rewrite_artifact(original.to_artifact_bytes(), [](ModelMetadata& metadata, auto& sections) {
    // Metadata claims 9 classes and one feature name, and the layout holds 42 where the saved one
    // held 3, yet the loader takes both counts from the trees payload.
    metadata.num_classes = 9;
    metadata.feature_names = {"a"};
    std::erase_if(sections, [](const ModelSectionInput& s) { return s.first == K::PredictorLayout; });
    sections.emplace_back(K::PredictorLayout, u32s({1, 42, 1}));
  });
  const MultiClassTrainedModel loaded = MultiClassTrainedModel::from_artifact_bytes(bytes);
  EXPECT_EQ(loaded.num_classes, 2u);
  EXPECT_EQ(loaded.feature_count, 3u);

  const Bytes without_layout = rewrite_artifact(original.to_artifact_bytes(), [](ModelMetadata&, auto& sections) {
    std::erase_if(sections, [](const ModelSectionInput& s) { return s.first == K::PredictorLayout; });
  });
  // Without a PredictorLayout section the artifact still loads with both classes.
  EXPECT_EQ(MultiClassTrainedModel::from_artifact_bytes(without_layout).class_stumps.size(), 2u);
}

// Wraps a payload as the only section with raw kind 6, which the cases below show the loader reads
// as MultiClassTrees.
Bytes with_multiclass_payload(const Bytes& payload) {
  return raw_artifact(kMinimalMetadata, {{6, payload}});
}

TEST(MultiClassModelTest, LoaderErrors) {
  // Two classes each claim 0xFFFFFFFF stumps. The expected length 12 + 8 + 8 + 32 * 8589934590 =
  // 274877906908 shows the total is computed without 32-bit wraparound.
  Bytes huge_counts = u32s({1, 2, 0, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu});
  struct Case {
    Bytes artifact;
    std::string message;
  };
  // Size checks run in stages. 11 bytes is under the 12-byte header. Three classes need 12
  // baseline bytes but only 8 follow, and 0xFFFFFFFF classes fail the same baseline check. One
  // class with one stump expects 12 + 4 + 4 + 32 = 52 bytes.
  const Case cases[] = {
      {with_multiclass_payload(Bytes(11, 0)), "multiclass trees payload too small"},
      {with_multiclass_payload(u32s({2, 0, 0})), "unsupported multiclass trees format version 2"},
      {with_multiclass_payload(u32s({1, 3, 0, 0, 0})), "multiclass trees payload too small for baselines"},
      {with_multiclass_payload(u32s({1, 0xFFFFFFFFu, 0})), "multiclass trees payload too small for baselines"},
      {with_multiclass_payload([] {
         Bytes b = u32s({1, 3, 0, 0, 0, 0, 0});
         // Cuts the payload to 30 bytes, which is past the 24 bytes of header and baselines but
         // short of the 36 that three counts need.
         b.resize(30);
         return b;
       }()),
       "multiclass trees payload too small for stump counts"},
      {with_multiclass_payload(u32s({1, 1, 0, 0, 1})), "multiclass trees payload length 20 does not match expected 52"},
      {with_multiclass_payload(huge_counts), "multiclass trees payload length 28 does not match expected 274877906908"},
      {raw_artifact(kMinimalMetadata, {{1, u32s({1, 0, 0, 0})}}), "model artifact missing required MultiClassTrees section"},
      {raw_artifact(kMinimalMetadata, {{6, u32s({1, 0, 0})}, {6, u32s({1, 0, 0})}}),
       "model artifact contains duplicate required MultiClassTrees sections"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contract_message([&] { MultiClassTrainedModel::from_artifact_bytes(c.artifact); }), c.message);
  }

  const Bytes full = full_multiclass_model().to_artifact_bytes();
  const Bytes wrong_weights = rewrite_artifact(full, [](ModelMetadata&, auto& sections) {
    for (auto& [kind, payload] : sections) {
      // Two weights for the 2 + 0 + 3 = 5 stumps of the full model.
      if (kind == K::DartTreeWeights) payload = encode_dart_tree_weights_payload(std::vector<float>{1.0f, 2.0f});
    }
  });
  EXPECT_EQ(contract_message([&] { MultiClassTrainedModel::from_artifact_bytes(wrong_weights); }),
            "DartTreeWeights length 2 != stump count 5");
  const Bytes duplicate_morph = rewrite_artifact(full, [](ModelMetadata&, auto& sections) {
    // Index 3 is the MorphMetadata section in the saved order, so this appends a second copy of
    // it.
    sections.emplace_back(K::MorphMetadata, sections[3].second);
  });
  // Failures from core parsing come back as wrapped core errors whose display carries the category
  // prefix, not as contract violations.
  EXPECT_EQ(wrapped_core_display([&] { MultiClassTrainedModel::from_artifact_bytes(duplicate_morph); }),
            "serialization error: model artifact contains duplicate MorphMetadata sections");
  const Bytes state_out_of_range = rewrite_artifact(full, [](ModelMetadata&, auto& sections) {
    // Index 2 is the CategoricalState section; per the expected message, the new payload names
    // feature index 3, which is out of range for three features.
    sections[2].second = u32s({1, 0, 1, 0, 3});
  });
  EXPECT_EQ(wrapped_core_display([&] { MultiClassTrainedModel::from_artifact_bytes(state_out_of_range); }),
            "validation error: categorical state feature index 3 is out of bounds for feature_count 3");
  EXPECT_EQ(wrapped_core_display([&] { MultiClassTrainedModel::from_artifact_bytes(Bytes(10, 0)); }),
            "serialization error: artifact too small to contain model header");
}

TEST(MultiClassModelTest, SaveErrorsAndBuilder) {
  MultiClassTrainedModel model = model_with_counts({1, 1});
  MultiClassTrainedModel mismatch = model;
  mismatch.num_classes = 3;
  EXPECT_EQ(contract_message([&] { mismatch.to_artifact_bytes(); }), "class_baselines length 2 does not match num_classes 3");
  mismatch = model;
  mismatch.class_stumps.pop_back();
  EXPECT_EQ(contract_message([&] { mismatch.to_artifact_bytes(); }), "class_stumps length 1 does not match num_classes 2");
  mismatch = model;
  mismatch.feature_count = 0x100000000ull;
  EXPECT_EQ(contract_message([&] { mismatch.to_artifact_bytes(); }), "feature_count exceeds u32::MAX");
  mismatch = model;
  // The u32 range check on num_classes runs before the length checks; otherwise the baselines of
  // length 2 would report a mismatch first.
  mismatch.num_classes = 0x100000000ull;
  EXPECT_EQ(contract_message([&] { mismatch.to_artifact_bytes(); }), "num_classes exceeds u32::MAX");

  mismatch = model;
  mismatch.class_stumps[1][0].is_categorical = true;
  // 65536 bytes is one more than a u16 length field can hold.
  mismatch.class_stumps[1][0].categorical_bitset = std::vector<std::uint8_t>(65536, 0);
  EXPECT_EQ(wrapped_core_display([&] { mismatch.to_artifact_bytes(); }),
            "serialization error: bitset length exceeds u16::MAX");

  // The single-output loader refuses a multiclass artifact by its sections.
  EXPECT_EQ(contract_message([&] { TrainedModel::from_artifact_bytes(model.to_artifact_bytes()); }),
            "legacy-compatible mode only supports strict dual-section artifacts or legacy Trees-only artifacts "
            "(found Trees=0, PredictorLayout=1)");

  // with_categorical_state checks the indices against feature_count 3 before storing the state,
  // and it returns the updated model.
  CategoricalStatePayloadV1 state;
  state.categorical_feature_indices = {3};
  EXPECT_EQ(wrapped_core_display([&] { MultiClassTrainedModel(model).with_categorical_state(state); }),
            "validation error: categorical state feature index 3 is out of bounds for feature_count 3");
  state.categorical_feature_indices = {0, 2};
  const MultiClassTrainedModel with_state = MultiClassTrainedModel(model).with_categorical_state(state);
  EXPECT_EQ(with_state.categorical_state, state);
}

}  // namespace
}  // namespace quorlane
