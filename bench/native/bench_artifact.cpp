// Saving and loading model artifacts: a single-output model of 2,000 trees
// with 63 split nodes each (full depth-6 trees), and a 10-class model of 200
// rounds with the same trees per class. Throughput is artifact bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "model/multiclass_model.h"
#include "model/trained_model.h"

namespace quorlane {
namespace {

// Split nodes per tree: a full binary tree of depth 6 has 2^6 - 1 = 63 internal nodes. This value
// sizes the reservation and bounds the local node index.
constexpr std::uint32_t kNodesPerTree = 63;

// Builds tree_count * 63 stumps, all generated from `seed`. The same seed always gives the same
// stumps, so every run serializes identical content.
std::vector<TrainedStump> full_trees(std::uint32_t tree_count, std::uint32_t seed) {
  std::vector<TrainedStump> stumps;
  stumps.reserve(static_cast<std::size_t>(tree_count) * kNodesPerTree);
  std::uint32_t state = seed;
  // A 32-bit linear congruential step that relies on unsigned wraparound. Each call advances
  // `state`, so the order of the `next()` calls below decides which field gets which value.
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (std::uint32_t tree = 0; tree < tree_count; ++tree) {
    for (std::uint32_t local = 0; local < kNodesPerTree; ++local) {
      TrainedStump stump;
      // Puts the tree index above bit 20 and the local index (0..62) in the low bits. The largest
      // tree index, 1999, still fits in the remaining 12 bits.
      stump.node_id = (tree << 20) | local;
      stump.feature_index = next() % 100;
      stump.threshold_bin = static_cast<std::uint16_t>(next() % 255);
      stump.default_left = (next() & 1) != 0;
      stump.gain = static_cast<float>(next() % 1000) * 0.01f;
      // Leaf values step by 0.001 from -0.1 to 0.099: a draw of 0 gives -0.1 and a draw of 199
      // gives 0.099.
      stump.left_value = LeafValue::constant(static_cast<float>(next() % 200) * 0.001f - 0.1f);
      stump.right_value = LeafValue::constant(static_cast<float>(next() % 200) * 0.001f - 0.1f);
      stump.left_stats = {0.5f, 10.0f, 1.0f, next() % 5000};
      stump.right_stats = {-0.5f, 12.0f, 1.0f, next() % 5000};
      stumps.push_back(std::move(stump));
    }
  }
  return stumps;
}

TrainedModel single_output_model() {
  TrainedModel model;
  model.feature_count = 100;
  model.base_score = 0.5f;
  // 2000 trees x 63 nodes gives 126,000 stumps.
  model.stumps = full_trees(2000, 1);
  return model;
}

MultiClassTrainedModel ten_class_model() {
  MultiClassTrainedModel model;
  model.num_classes = 10;
  model.feature_count = 100;
  for (std::uint32_t k = 0; k < 10; ++k) {
    model.class_baselines.push_back(-2.3f);
    // Seeds 7..16 give each class different trees. 200 x 63 = 12,600 stumps per class, so the ten
    // classes together hold the same 126,000 stumps as the single-output model.
    model.class_stumps.push_back(full_trees(200, 7 + k));
  }
  return model;
}

void BM_SaveSingleOutput(benchmark::State& state) {
  const TrainedModel model = single_output_model();
  std::size_t bytes = 0;
  for (auto _ : state) {
    ByteVector artifact = model.to_artifact_bytes();
    bytes = artifact.size();
    benchmark::DoNotOptimize(artifact.data());
  }
  // Uses the size from the last iteration. Each iteration serializes the same model, so that size
  // holds for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["artifact_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_LoadSingleOutput(benchmark::State& state) {
  // Serialized once before the timed loop, so only parsing is measured.
  const ByteVector artifact = single_output_model().to_artifact_bytes();
  for (auto _ : state) {
    TrainedModel model = TrainedModel::from_artifact_bytes_with_mode(artifact, ArtifactCompatibilityMode::Strict);
    benchmark::DoNotOptimize(model.stumps.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * artifact.size()));
}

void BM_SaveTenClass(benchmark::State& state) {
  const MultiClassTrainedModel model = ten_class_model();
  std::size_t bytes = 0;
  for (auto _ : state) {
    ByteVector artifact = model.to_artifact_bytes();
    bytes = artifact.size();
    benchmark::DoNotOptimize(artifact.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["artifact_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_LoadTenClass(benchmark::State& state) {
  const ByteVector artifact = ten_class_model().to_artifact_bytes();
  for (auto _ : state) {
    MultiClassTrainedModel model = MultiClassTrainedModel::from_artifact_bytes(artifact);
    benchmark::DoNotOptimize(model.class_stumps.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * artifact.size()));
}

BENCHMARK(BM_SaveSingleOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSingleOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveTenClass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTenClass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorlane
