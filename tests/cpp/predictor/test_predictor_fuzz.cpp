// Seeded mutations of real artifacts: loading either succeeds or throws a
// PredictorError, and a loaded predictor scores one batch without reading
// out of bounds (run under the sanitizer build to check the latter).
#include <gtest/gtest.h>

#include "core/artifact/categorical_payloads.h"
#include "joint_predictor_fixtures.h"
#include "predictor/joint_predictor.h"
#include "predictor_fixtures.h"

namespace quorlane {
namespace {

using namespace predictor_testing;

// Three seeds: a binary model with categorical state on feature 1, a three-class model, and a
// Trees-only copy of the binary model; rng seed 1 keeps them fixed from run to run.
std::vector<ByteVector> seed_artifacts() {
  std::mt19937 rng(1);
  RandomModelShape shape;
  shape.features = 4;
  shape.trees = 5;
  shape.max_depth = 4;
  shape.categorical_share = 0.3;
  shape.linear_share = 0.3;
  TrainedModel single = model_of(shape.features, random_stumps(rng, shape), 0.5f, "binary_crossentropy");
  CategoricalStatePayloadV1 state;
  state.categorical_feature_indices = {1};
  single.categorical_state = state;

  MultiClassTrainedModel multi;
  multi.num_classes = 3;
  multi.feature_count = shape.features;
  for (std::size_t k = 0; k < 3; ++k) {
    multi.class_baselines.push_back(0.1f * static_cast<float>(k));
    multi.class_stumps.push_back(random_stumps(rng, shape));
  }
  // Keeping only the first section gives a legacy Trees-only artifact.
  const ByteVector trees_only = rewrite(single.to_artifact_bytes(), [](ModelMetadata&, auto& s) { s.resize(1); });
  return {single.to_artifact_bytes(), multi.to_artifact_bytes(), trees_only};
}

// Applies one to four random edits in place, choosing a position below the current size for each;
// it stops early once truncation or erasure empties the buffer.
void mutate(std::mt19937& rng, ByteVector& bytes) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !bytes.empty(); ++e) {
    const std::size_t at = rng() % bytes.size();
    switch (rng() % 6) {
      case 0:
        bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        bytes[at] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        // Truncating at a position below the size removes at least the last byte; at position 0 it
        // empties the buffer.
        bytes.resize(at);
        break;
      case 3:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      case 4: {
        // A large little-endian count or id at a random place.
        const std::uint32_t value = rng() % 2 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rng() % 0x200000);
        // Bytes past the end are skipped, so near the end only the low bytes of the value land.
        for (int b = 0; b < 4 && at + b < bytes.size(); ++b) bytes[at + b] = static_cast<std::uint8_t>(value >> (8 * b));
        break;
      }
      default:
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
        break;
    }
  }
}

TEST(PredictorFuzz, MutatedArtifactsLoadOrFailCleanly) {
  const std::vector<ByteVector> seeds = seed_artifacts();
  std::mt19937 rng(424242);
  std::size_t loaded = 0;
  for (int iteration = 0; iteration < 6000; ++iteration) {
    // Seeds are used in turn, so each gets 2000 of the 6000 mutations.
    ByteVector bytes = seeds[static_cast<std::size_t>(iteration) % seeds.size()];
    mutate(rng, bytes);
    std::optional<Predictor> predictor;
    try {
      predictor.emplace(Predictor::from_artifact_bytes(bytes));
    } catch (const PredictorError&) {
      continue;
    }
    ++loaded;
    const std::size_t features = predictor->feature_count();
    // Skips mutated headers that claim more than 64 features rather than building very wide random
    // rows.
    if (features > 64) continue;
    const std::size_t rows = 1 + rng() % 40;
    const std::vector<float> values = random_rows(rng, rows, features);
    try {
      // Multiclass models use the multiclass entry point; the others take the rows as
      // little-endian bytes.
      if (predictor->num_classes()) {
        predictor->predict_batch_dense_multiclass(values, rows, features);
      } else {
        predictor->predict_batch_dense_bytes(as_le_bytes(values), rows, features);
      }
    } catch (const PredictorError& error) {
      // Scoring may refuse a loaded model, but not with an error from the core layer.
      EXPECT_NE(error.kind(), PredictorError::Kind::Core);
    }
  }
  // Some mutations land in bytes that do not matter (gains, counts, values).
  EXPECT_GT(loaded, 100u);
}

TEST(PredictorFuzz, MutatedJointArtifactsLoadOrFailCleanly) {
  std::mt19937 rng(77);
  std::vector<ByteVector> seeds;
  // Seed 0 has one output and seed 1 three; the baselines passed at load match that count.
  for (std::size_t outputs : {1u, 3u}) seeds.push_back(random_joint_model(rng, 4, outputs, 5).to_artifact_bytes());
  std::size_t loaded = 0;
  for (int iteration = 0; iteration < 4000; ++iteration) {
    const std::size_t seed = static_cast<std::size_t>(iteration) % seeds.size();
    ByteVector bytes = seeds[seed];
    mutate(rng, bytes);
    std::optional<JointPredictor> predictor;
    try {
      predictor.emplace(JointPredictor::from_artifact_bytes(bytes, std::vector<float>(seed == 0 ? 1 : 3, 0.5f)));
    } catch (const PredictorError&) {
      continue;
    }
    ++loaded;
    // Any row length: splits beyond it take their default side.
    const std::size_t row_len = 1 + rng() % 6;
    const std::vector<float> values = random_rows(rng, 1 + rng() % 40, row_len);
    // One score per row and output, whatever row length was picked.
    EXPECT_EQ(predictor->predict_batch(values, row_len).size(), values.size() / row_len * predictor->n_outputs());
  }
  EXPECT_GT(loaded, 100u);
}

}  // namespace
}  // namespace quorlane
