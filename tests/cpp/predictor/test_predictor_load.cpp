/*
 * Checks how Predictor::from_artifact_bytes turns model artifacts into compact trees, and how it
 * refuses malformed ones. Small helpers build raw section payloads: a trees payload with a chosen
 * version and feature count, a layout payload, and a multiclass payload. These are spliced into
 * otherwise valid artifacts through rewrite or serialize_model_artifact_v1. A table of failure
 * cases checks each refusal's error kind and exact message; core errors are compared against their
 * own display text. The other tests check tree grouping, weights and node slots, categorical
 * bitsets, ignored optional sections, class-major DART weights, and memory use with a very large
 * local id.
 */
#include <gtest/gtest.h>

#include "core/artifact/categorical_payloads.h"
#include "core/artifact/vector_payloads.h"
#include "predictor_fixtures.h"

namespace quorlane {
namespace {

using namespace predictor_testing;
using Kind = PredictorError::Kind;

// Four stumps in trees 0, 0, 2 and 5 over four features, base score 0.5; here stump takes tree
// index, local node id, feature, threshold, then left and right values.
TrainedModel three_tree_model() {
  return model_of(4, {stump(0, 0, 1, 3, -1.0f, 1.0f), stump(0, 1, 2, 5, 0.5f, -0.5f), stump(2, 0, 3, 7, 2.0f, -2.0f),
                      stump(5, 0, 0, 1, 0.25f, 0.75f)},
                  0.5f);
}

// Encodes a real trees payload for the stumps, overwrites byte 0 with the low byte of version,
// then cuts truncate bytes off the end. The payload has a 16-byte header and 32 bytes per stump,
// so four stumps give 144 bytes.
ByteVector trees_payload(std::uint32_t version, std::uint32_t features, std::span<const TrainedStump> stumps,
                         std::size_t truncate = 0) {
  TrainedModel model = model_of(features, {stumps.begin(), stumps.end()});
  ByteVector payload = encode_trained_model_payload(model);
  payload[0] = static_cast<std::uint8_t>(version);
  payload.resize(payload.size() - truncate);
  return payload;
}

// A 12-byte layout payload: version, feature count and threshold mode as three u32 values.
ByteVector layout_payload(std::uint32_t version, std::uint32_t features, std::uint32_t mode) {
  ByteVector out;
  ByteWriter writer(out);
  writer.u32(version);
  writer.u32(features);
  writer.u32(mode);
  return out;
}

// Builds a multiclass payload: a 12-byte header of version 1, class count and feature count, then
// the given f32 baselines and u32 stump counts, then the stump records. The spans are written as
// given, not checked against classes, so the cases below can make them disagree.
ByteVector multiclass_payload(std::uint32_t classes, std::uint32_t features, std::span<const float> baselines,
                              std::span<const std::uint32_t> counts, std::span<const TrainedStump> stumps) {
  ByteVector out;
  ByteWriter writer(out);
  writer.u32(1);
  writer.u32(classes);
  writer.u32(features);
  for (float b : baselines) writer.f32(b);
  for (std::uint32_t c : counts) writer.u32(c);
  for (const auto& s : stumps) {
    TrainedModel one = model_of(features, {s});
    const ByteVector payload = encode_trained_model_payload(one);
    // Each stump's 32-byte record is taken from a one-stump trees payload past its 16-byte header.
    out.insert(out.end(), payload.begin() + 16, payload.end());
  }
  return out;
}

// Exact message expected whenever a MultiOutputLeafValues section is present.
const std::string kJointRefusal =
    "model artifact carries a MultiOutputLeafValues section (a joint multi-output model); load it with "
    "JointPredictorHandle(artifact_bytes, baselines, feature_count)";

// One refusal case; for Kind::Core the message stays empty and the error's core display is
// compared instead.
struct LoadFailure {
  const char* name;
  std::function<ByteVector()> artifact;
  Kind kind;
  std::string message;
};

TEST(PredictorLoad, RefusesBrokenArtifactsWithTheirMessages) {
  const TrainedModel model = three_tree_model();
  const ByteVector good = model.to_artifact_bytes();
  // Tree 3 repeats local ids 3 and 5; the second 3 comes before the second 5 in record order, so 3
  // is reported, and tree 4's repeated 0 is never reached.
  const std::vector<TrainedStump> dup = {stump(0, 0, 0, 1, 1, 2), stump(3, 5, 0, 1, 1, 2), stump(3, 3, 0, 1, 1, 2),
                                         stump(3, 3, 0, 1, 1, 2), stump(3, 5, 0, 1, 1, 2), stump(4, 0, 0, 1, 1, 2),
                                         stump(4, 0, 0, 1, 1, 2)};
  const std::vector<float> one_baseline = {0.0f};
  const std::vector<std::uint32_t> one_count = {1};
  const std::vector<TrainedStump> one_stump = {stump(0, 0, 0, 1, 1, 2)};
  const std::vector<LoadFailure> cases = {
      {"two Trees sections",
       [&] {
         // A copy of the first section gives two Trees sections beside one PredictorLayout.
         return rewrite(good, [&](ModelMetadata&, std::vector<ModelSectionInput>& s) { s.push_back(s[0]); });
       },
       Kind::InvalidModel,
       "legacy-compatible mode only supports strict dual-section artifacts or legacy Trees-only artifacts (found "
       "Trees=2, PredictorLayout=1)"},
      {"no Trees section",
       [&] { return rewrite(good, [&](ModelMetadata&, std::vector<ModelSectionInput>& s) { s.erase(s.begin()); }); },
       Kind::InvalidModel,
       "legacy-compatible mode only supports strict dual-section artifacts or legacy Trees-only artifacts (found "
       "Trees=0, PredictorLayout=1)"},
      {"duplicate local id: the first clash in record order",
       [&] { return model_of(1, dup).to_artifact_bytes(); }, Kind::InvalidModel,
       "tree 3 contains duplicate local node_id 3"},
      {"dart weights of another length",
       [&] {
         return rewrite(good, [&](ModelMetadata&, std::vector<ModelSectionInput>& s) {
           const std::vector<float> weights = {0.5f, 0.5f, 0.5f};
           // Three weights against the four stumps of three_tree_model.
           s.emplace_back(ModelSectionKind::DartTreeWeights, encode_dart_tree_weights_payload(weights));
         });
       },
       Kind::InvalidModel, "DartTreeWeights length 3 != stump count 4"},
      {"layout against metadata",
       [&] { return rewrite(good, [&](ModelMetadata& m, auto&) { m.feature_names.push_back("extra"); }); },
       Kind::InvalidModel, "predictor layout feature_count 4 does not match metadata feature count 5"},
      {"trees payload against layout",
       [&] {
         // A trees payload for 3 features replaces section 0 under a layout of 4.
         return rewrite(good, [&](ModelMetadata&, auto& s) { s[0].second = trees_payload(1, 3, model.stumps); });
       },
       Kind::InvalidModel, "trees payload feature_count 3 does not match predictor layout feature_count 4"},
      {"trees-only artifact still checks the payload feature count",
       [&] {
         return rewrite(good, [&](ModelMetadata&, auto& s) {
           // With the layout section dropped, the payload's 2 features are still checked, and the
           // message still names a layout count of 4.
           s.resize(1);
           s[0].second = trees_payload(1, 2, model.stumps);
         });
       },
       Kind::InvalidModel, "trees payload feature_count 2 does not match predictor layout feature_count 4"},
      {"trees payload too small",
       [&] { return rewrite(good, [&](ModelMetadata&, auto& s) { s[0].second.resize(15); }); }, Kind::InvalidModel,
       "model payload too small"},
      {"trees payload version",
       [&] { return rewrite(good, [&](ModelMetadata&, auto& s) { s[0].second = trees_payload(2, 4, model.stumps); }); },
       Kind::InvalidModel, "unsupported model payload format version 2"},
      {"trees payload length",
       [&] {
         // One byte short of 16 + 4 × 32 = 144.
         return rewrite(good, [&](ModelMetadata&, auto& s) { s[0].second = trees_payload(1, 4, model.stumps, 1); });
       },
       Kind::InvalidModel, "model payload length 143 does not match expected 144"},
      {"layout length",
       [&] { return rewrite(good, [&](ModelMetadata&, auto& s) { s[1].second.resize(11); }); }, Kind::InvalidModel,
       "predictor layout payload length 11 does not match expected 12"},
      {"layout version",
       [&] { return rewrite(good, [&](ModelMetadata&, auto& s) { s[1].second = layout_payload(7, 4, 1); }); },
       Kind::InvalidModel, "unsupported predictor layout format version 7"},
      {"layout threshold mode",
       [&] { return rewrite(good, [&](ModelMetadata&, auto& s) { s[1].second = layout_payload(1, 4, 0); }); },
       Kind::InvalidModel, "unsupported predictor layout threshold mode 0"},
      {"corrupt categorical splits section passes the core error",
       [&] {
         return rewrite(good, [&](ModelMetadata&, auto& s) {
           // Three arbitrary bytes do not decode as categorical splits, so the core error passes
           // through.
           s.emplace_back(ModelSectionKind::NativeCategoricalSplits, ByteVector{1, 2, 3});
         });
       },
       Kind::Core, ""},
      {"categorical state naming a feature beyond the model",
       [&] {
         return rewrite(good, [&](ModelMetadata&, auto& s) {
           CategoricalStatePayloadV1 state;
           // Index 4 is one past the last of features 0 to 3.
           state.categorical_feature_indices = {4};
           s.emplace_back(ModelSectionKind::CategoricalState, encode_categorical_state_payload_v1(state));
         });
       },
       Kind::Core, ""},
      {"truncated container", [&] { return ByteVector(good.begin(), good.begin() + 20); }, Kind::Core, ""},
      {"multiclass payload of 11 bytes",
       [&] {
         // 11 bytes are one short of the 12-byte multiclass header.
         return serialize_model_artifact_v1(
             metadata_with(1), std::vector<ModelSectionInput>{{ModelSectionKind::MultiClassTrees, ByteVector(11, 0)},
                                                              {ModelSectionKind::PredictorLayout, layout_payload(1, 1, 1)}});
       },
       Kind::InvalidModel, "multiclass trees payload too small"},
      {"multiclass payload too small for baselines",
       [&] {
         // Three classes need 12 + 3 × 4 = 24 bytes to the end of the baselines; zero-padding the
         // 12-byte header to 20 falls short.
         ByteVector payload = multiclass_payload(3, 1, {}, {}, {});
         payload.resize(20, 0);
         return serialize_model_artifact_v1(
             metadata_with(1), std::vector<ModelSectionInput>{{ModelSectionKind::MultiClassTrees, payload},
                                                              {ModelSectionKind::PredictorLayout, layout_payload(1, 1, 1)}});
       },
       Kind::InvalidModel, "multiclass trees payload too small for baselines"},
      {"multiclass payload too small for counts",
       [&] {
         // The header and one baseline fill 16 bytes, leaving no room for the class's u32 stump
         // count.
         return serialize_model_artifact_v1(
             metadata_with(1),
             std::vector<ModelSectionInput>{{ModelSectionKind::MultiClassTrees, multiclass_payload(1, 1, one_baseline, {}, {})},
                                            {ModelSectionKind::PredictorLayout, layout_payload(1, 1, 1)}});
       },
       Kind::InvalidModel, "multiclass trees payload too small for stump counts"},
      {"multiclass payload length",
       [&] {
         // A count of one stump calls for a 32-byte record after the 20 bytes present: 12 + 4 + 4
         // + 32 = 52.
         return serialize_model_artifact_v1(
             metadata_with(1),
             std::vector<ModelSectionInput>{
                 {ModelSectionKind::MultiClassTrees, multiclass_payload(1, 1, one_baseline, one_count, {})},
                 {ModelSectionKind::PredictorLayout, layout_payload(1, 1, 1)}});
       },
       Kind::InvalidModel, "multiclass trees payload length 20 does not match expected 52"},
      {"multiclass without a layout",
       [&] {
         // A valid multiclass payload on its own still needs a PredictorLayout section.
         return serialize_model_artifact_v1(
             metadata_with(1), std::vector<ModelSectionInput>{{ModelSectionKind::MultiClassTrees,
                                                               multiclass_payload(1, 1, one_baseline, one_count, one_stump)}});
       },
       Kind::InvalidModel, "model artifact missing required PredictorLayout section"},
      {"multiclass feature count",
       [&] {
         // The payload says 3 features while metadata and layout say 2; the payload is checked
         // against the metadata.
         return serialize_model_artifact_v1(
             metadata_with(2),
             std::vector<ModelSectionInput>{
                 {ModelSectionKind::MultiClassTrees, multiclass_payload(1, 3, one_baseline, one_count, one_stump)},
                 {ModelSectionKind::PredictorLayout, layout_payload(1, 2, 1)}});
       },
       Kind::InvalidModel, "multiclass trees feature_count 3 does not match metadata feature count 2"},
      {"two multiclass sections",
       [&] {
         // The same valid payload appears twice.
         const ByteVector payload = multiclass_payload(1, 1, one_baseline, one_count, one_stump);
         return serialize_model_artifact_v1(
             metadata_with(1), std::vector<ModelSectionInput>{{ModelSectionKind::MultiClassTrees, payload},
                                                              {ModelSectionKind::MultiClassTrees, payload},
                                                              {ModelSectionKind::PredictorLayout, layout_payload(1, 1, 1)}});
       },
       Kind::InvalidModel, "model artifact contains duplicate required MultiClassTrees sections"},
      // A joint model's side values are absolute per-output values, not
      // differences: refused before any payload is read, whatever it holds.
      {"a joint multi-output model",
       [&] {
         return rewrite(good, [&](ModelMetadata&, auto& s) {
           s.emplace_back(ModelSectionKind::MultiOutputLeafValues, ByteVector{1, 2, 3});
         });
       },
       Kind::InvalidModel, kJointRefusal},
      {"a multiclass payload beside multi-output values",
       [&] {
         // The refusal holds even with a complete multiclass model beside the section.
         return serialize_model_artifact_v1(
             metadata_with(1),
             std::vector<ModelSectionInput>{
                 {ModelSectionKind::MultiClassTrees, multiclass_payload(1, 1, one_baseline, one_count, one_stump)},
                 {ModelSectionKind::PredictorLayout, layout_payload(1, 1, 1)},
                 {ModelSectionKind::MultiOutputLeafValues, ByteVector{0}}});
       },
       Kind::InvalidModel, kJointRefusal},
  };
  // Every case must throw PredictorError; a successful load is recorded as a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteVector bytes = c.artifact();
    try {
      Predictor::from_artifact_bytes(bytes);
      ADD_FAILURE() << "loaded";
    } catch (const PredictorError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.message();
      // Core errors carry the underlying error, and the message is that error's display text.
      if (c.kind == Kind::Core) {
        ASSERT_TRUE(error.core().has_value());
        EXPECT_EQ(error.message(), error.core()->display());
      } else {
        EXPECT_EQ(error.message(), c.message);
      }
    }
  }
}

TEST(PredictorLoad, KeepsTreeOrderWeightsAndSlots) {
  // Tree 4's stumps sit at local ids 6, 0 and 1, around tree 1's single stump at local id 0.
  TrainedModel model = model_of(8, {stump(4, 6, 1, 3, 1, 2), stump(4, 0, 2, 3, 1, 2), stump(1, 0, 0, 1, 1, 2),
                                    stump(4, 1, 3, 3, 1, 2)});
  // Tree 4's first stump in record order carries 0.5; its later stumps 0.9.
  model.stumps[0].weight = 0.5f;
  model.stumps[1].weight = 0.9f;
  model.stumps[3].weight = 0.9f;
  const Predictor predictor = load(model);
  // Stumps group into one CompactTree per tree index, sorted by index, so tree 1 comes first
  // although a tree 4 stump is recorded first.
  ASSERT_EQ(predictor.trees().size(), 2u);
  const CompactTree& first = predictor.trees()[0];
  const CompactTree& second = predictor.trees()[1];
  EXPECT_EQ(first.tree_index, 1u);
  // Tree 1 keeps the default weight of 1.
  EXPECT_EQ(first.weight, 1.0f);
  EXPECT_EQ(second.tree_index, 4u);
  EXPECT_EQ(second.weight, 0.5f);
  // Slots run up to the largest local id: 6 + 1 = 7.
  EXPECT_EQ(second.slot_count, 7u);
  // Local ids 2 to 5 are empty slots and 7 lies beyond the slot count; both report no node.
  for (std::uint32_t local = 0; local < 8; ++local) {
    const bool occupied = local == 0 || local == 1 || local == 6;
    EXPECT_EQ(predictor.node(second, local).has_value(), occupied) << local;
  }
  const PredictorTreeNode node6 = *predictor.node(second, 6);
  EXPECT_EQ(node6.feature_index, 1u);
  EXPECT_EQ(node6.threshold, 3.0f);
  // A plain Trees model reports no class count and non-strict thresholds.
  EXPECT_EQ(predictor.num_classes(), std::nullopt);
  EXPECT_FALSE(predictor.strict_thresholds());
}

TEST(PredictorLoad, AppliesBitsetEntriesInOrderAndDropsStrayOnes) {
  std::vector<TrainedStump> stumps;
  // Ten one-stump trees split feature 0 at threshold 0, with left value -1 and right value 1.
  for (std::uint32_t t = 0; t < 10; ++t) stumps.push_back(stump(t, 0, 0, 0, -1.0f, 1.0f));
  stumps[2].is_categorical = true;
  const ByteVector bytes = rewrite(model_of(1, stumps).to_artifact_bytes(), [](ModelMetadata&, auto& sections) {
    // The generated categorical splits section is replaced by one written by hand.
    std::erase_if(sections, [](const auto& s) { return s.first == ModelSectionKind::NativeCategoricalSplits; });
    NativeCategoricalSplitsPayload splits;
    splits.categorical_feature_indices = {0};
    // Tree 2 gets two entries, 0x01 then 0x02, and tree 10 is not among trees 0 to 9; loading
    // keeps the later bitset and drops the stray entry.
    splits.entries = {{2, {0x01}}, {10, {0xFF}}, {2, {0x02}}};
    sections.emplace_back(ModelSectionKind::NativeCategoricalSplits, encode_native_categorical_splits_payload(splits));
  });
  const Predictor predictor = Predictor::from_artifact_bytes(bytes);
  // 0x02 sets bit 1 alone, so category 1 is the only one in the set.
  EXPECT_EQ(predictor.node(predictor.trees()[2], 0)->categorical_bitset, std::vector<std::uint8_t>{0x02});
  // Nine numeric trees send 1.0 right (+1 each) and 0.0 left (-1 each); the
  // categorical tree sends category 1 left under the later bitset and
  // category 0 right.
  const std::vector<std::vector<float>> rows = {{1.0f}, {0.0f}};
  EXPECT_EQ(predictor.predict_batch(rows), (std::vector<float>{8.0f, -8.0f}));
}

TEST(PredictorLoad, OptionalAndUnknownSectionsChangeNothing) {
  TrainedModel model = three_tree_model();
  const ByteVector plain = model.to_artifact_bytes();
  // Adds a section of unknown id 99 and two optional sections with arbitrary bytes.
  const ByteVector extra = rewrite(plain, [](ModelMetadata&, auto& s) {
    s.emplace_back(section_kind_from_id(99), ByteVector{1, 2, 3});
    s.emplace_back(ModelSectionKind::ShapAux, ByteVector{9});
    s.emplace_back(ModelSectionKind::MorphMetadata, ByteVector{0});
  });
  const ByteVector trees_only = rewrite(plain, [](ModelMetadata&, auto& s) { s.resize(1); });
  // A class count in metadata alone does not turn the model multiclass.
  const ByteVector with_classes_in_metadata = rewrite(plain, [](ModelMetadata& m, auto&) { m.num_classes = 3; });
  std::mt19937 rng(7);
  const std::vector<float> values = random_rows(rng, 40, 4);
  const std::vector<float> expected = Predictor::from_artifact_bytes(plain).predict_batch_dense(values, 40, 4);
  for (const ByteVector* bytes : {&extra, &trees_only, &with_classes_in_metadata}) {
    const Predictor predictor = Predictor::from_artifact_bytes(*bytes);
    EXPECT_FALSE(predictor.num_classes().has_value());
    // Scores must match the plain artifact bit for bit.
    EXPECT_TRUE(same_bits(predictor.predict_batch_dense(values, 40, 4), expected));
  }
}

// DartTreeWeights numbers stumps across all classes, class 0 first; each
// tree takes its first stump's weight. A Trees section is not read.
TEST(PredictorLoad, MulticlassReadsClassMajorDartWeightsAndIgnoresTrees) {
  MultiClassTrainedModel model;
  model.num_classes = 3;
  model.feature_count = 2;
  model.class_baselines = {0.1f, 0.2f, 0.3f};
  // Four stumps in all: class 0 has one tree of two stumps, class 1 two one-stump trees, class 2
  // none.
  model.class_stumps = {{stump(0, 0, 0, 2, -1.0f, 1.0f), stump(0, 2, 1, 2, 4.0f, 8.0f)},
                        {stump(0, 0, 1, 2, 0.5f, -0.5f), stump(3, 0, 0, 1, 2.0f, 3.0f)},
                        {}};
  const ByteVector plain = model.to_artifact_bytes();
  const auto with = [&](std::vector<float> weights) {
    return rewrite(plain, [&](ModelMetadata&, auto& s) {
      s.emplace_back(ModelSectionKind::DartTreeWeights, encode_dart_tree_weights_payload(weights));
      // Also adds a Trees section of 9 features, which would clash with the 2-feature model if it
      // were read.
      s.emplace_back(ModelSectionKind::Trees, encode_trained_model_payload(model_of(9, {stump(0, 0, 5, 1, 1, 1)})));
    });
  };
  {
    // Weights follow stump order: 0.25 and 0.9 for class 0's tree (0.9 goes unused), 0.75 and 0.5
    // for class 1's two trees.
    const Predictor predictor = Predictor::from_artifact_bytes(with({0.25f, 0.9f, 0.75f, 0.5f}));
    ASSERT_EQ(predictor.num_classes(), std::optional<std::size_t>(3));
    EXPECT_TRUE(predictor.trees().empty());
    // Multiclass models keep their per-class baselines and report a base score of 0.
    EXPECT_EQ(predictor.base_score(), 0.0f);
    EXPECT_EQ(*predictor.class_baselines(), model.class_baselines);
    ASSERT_EQ(predictor.class_trees(0).size(), 1u);
    ASSERT_EQ(predictor.class_trees(1).size(), 2u);
    EXPECT_EQ(predictor.class_trees(0)[0].weight, 0.25f);
    EXPECT_EQ(predictor.class_trees(1)[0].weight, 0.75f);
    EXPECT_EQ(predictor.class_trees(1)[1].weight, 0.5f);
    EXPECT_TRUE(predictor.class_trees(2).empty());
    // Row (3, 0): class 0 goes right then left (0.25 * (1 + 4)); class 1
    // goes left (0.75 * 0.5) and right (0.5 * 3).
    const std::vector<float> raw = {0.1f + 0.25f * 1.0f + 0.25f * 4.0f, 0.2f + 0.75f * 0.5f + 0.5f * 3.0f, 0.3f};
    std::vector<float> expected = raw;
    softmax_in_place(expected);
    const std::vector<float> row = {3.0f, 0.0f};
    // Exact equality: the predictor must give the same softmax of the same raw sums.
    EXPECT_EQ(predictor.predict_batch_dense_multiclass(row, 1, 2), expected);
  }
  // Without the section every tree weighs 1.
  const Predictor unweighted = Predictor::from_artifact_bytes(plain);
  for (std::size_t k = 0; k < 2; ++k) {
    for (const CompactTree& tree : unweighted.class_trees(k)) EXPECT_EQ(tree.weight, 1.0f);
  }
  // One weight per stump of every class, no more and no fewer.
  for (const std::vector<float>& weights : {std::vector<float>{0.5f, 0.5f, 0.5f}, std::vector<float>(5, 0.5f)}) {
    expect_predictor_error([&] { Predictor::from_artifact_bytes(with(weights)); }, Kind::InvalidModel,
                           "DartTreeWeights length " + std::to_string(weights.size()) + " != stump count 4");
  }
}

TEST(PredictorLoad, CategoricalStumpWithoutBitsetLoadsAndFollowsDefaultSide) {
  TrainedModel model = model_of(1, {stump(0, 0, 0, 0, -1.0f, 1.0f, true)});
  model.stumps[0].is_categorical = true;
  const ByteVector bytes = rewrite(model.to_artifact_bytes(), [](ModelMetadata&, auto& s) {
    // Removing the splits section leaves the categorical stump with no bitset.
    std::erase_if(s, [](const auto& x) { return x.first == ModelSectionKind::NativeCategoricalSplits; });
  });
  const Predictor predictor = Predictor::from_artifact_bytes(bytes);
  const std::vector<float> values = {0.0f, 3.0f, 100.0f, -5.0f};
  // Values 0, 3, 100 and -5 all land on the left value -1.0.
  for (float score : predictor.predict_batch_dense(values, 4, 1)) EXPECT_EQ(score, -1.0f);
}

// Every tree holds one stump at local id 0xFFFFF, the largest local id. A
// slot per local id would need a million slots per tree; the compact layout
// needs a few dozen bytes per stump.
TEST(PredictorLoad, MemoryFollowsTheStumpCountNotTheLargestLocalId) {
  std::vector<TrainedStump> stumps;
  // 4000 trees, each a single stump at local id 0xFFFFF, so none has a root at local id 0.
  for (std::uint32_t t = 0; t < 4000; ++t) stumps.push_back(stump(t, 0xFFFFF, 0, 1, 1.0f, 2.0f));
  const ByteVector bytes = model_of(1, stumps, 0.5f).to_artifact_bytes();
  // The artifact holds at least 32 bytes per stump, 128000 in all, so the memory bound below
  // scales with the stump count.
  ASSERT_GT(bytes.size(), 4000u * 32u);
  const Predictor predictor = Predictor::from_artifact_bytes(bytes);
  ASSERT_EQ(predictor.trees().size(), 4000u);
  // slot_count still reports 0xFFFFF + 1 = 1048576, while node memory stays under the bound
  // checked next.
  EXPECT_EQ(predictor.trees()[0].slot_count, 0x100000u);
  EXPECT_LT(predictor.node_memory_bytes(), 4 * bytes.size());
  // No root: every tree contributes nothing.
  const std::vector<float> values = {3.0f, -1.0f};
  // Both rows score just the base score 0.5.
  EXPECT_EQ(predictor.predict_batch_dense(values, 2, 1), (std::vector<float>{0.5f, 0.5f}));
}

}  // namespace
}  // namespace quorlane
