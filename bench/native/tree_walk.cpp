// Tree walks over binned matrices: 8-bit and 16-bit storage, constant and
// linear leaves, a depth-8 tree of 255 stumps.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/binned_matrix.h"
#include "engine/tree_apply.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

// 200000 rows of 32 features make 6.4 million bin cells per matrix, and every benchmark iteration
// predicts all 200000 rows, which is the item count reported at the end.
constexpr std::size_t kRows = 200000;
constexpr std::size_t kFeatures = 32;

// Builds a complete binary tree as a flat list of stumps. For depth 8 that is (1 << 8) - 1 = 255
// nodes with local ids 0..254, all encoded under tree 7. Features and thresholds come from `rng`,
// so the same seed always gives the same tree.
std::vector<TrainedStump> full_tree(std::mt19937& rng, int depth, bool linear) {
  std::vector<TrainedStump> stumps;
  const std::uint32_t nodes = (1u << depth) - 1;
  for (std::uint32_t local = 0; local < nodes; ++local) {
    TrainedStump s;
    s.node_id = encode_tree_node_id(7, local);
    s.feature_index = rng() % kFeatures;
    s.threshold_bin = static_cast<std::uint16_t>(rng() % 200);
    s.default_left = rng() % 2 == 0;
    s.left_value = 0.01f;
    s.right_value = -0.02f;
    // With linear leaves, nodes / 2 = 127, so local ids 127..254 get a LinearLeaf on their left
    // side. Their right value stays the constant -0.02.
    if (linear && local >= nodes / 2) s.left_value = LinearLeaf{{0.1f, 0.2f, 0.3f}, {0, 1, 2}, 0.5f};
    stumps.push_back(s);
  }
  return stumps;
}

void walk(benchmark::State& state, bool wide, bool linear) {
  std::mt19937 rng(1);
  std::vector<std::uint16_t> bins(kRows * kFeatures);
  // The bins are drawn in 0..255, so narrowing them to uint8_t for the 8-bit matrix keeps every
  // value. Both layouts therefore hold the same bins and differ only in storage width.
  for (auto& b : bins) b = static_cast<std::uint16_t>(rng() % 256);
  // `wide` selects 16-bit storage built from `bins` directly. Otherwise the bins are copied into a
  // uint8_t vector for the 8-bit layout.
  const BinnedMatrix matrix = wide ? BinnedMatrix::new_u16(kRows, kFeatures, 1022, 1023, bins)
                                   : BinnedMatrix::create(kRows, kFeatures, 254,
                                                          std::vector<std::uint8_t>(bins.begin(), bins.end()));
  std::vector<float> raw(kRows * kFeatures, 1.0f);
  // The tree is drawn after the bins from the same generator, so its draws continue the sequence
  // that filled the matrix.
  const auto tree = full_tree(rng, 8, linear);
  std::vector<float> predictions(kRows, 0.0f);
  for (auto _ : state) {
    apply_round_stumps_tree_walk(predictions, matrix, tree, RawFeatureView{raw, kFeatures});
    // DoNotOptimize keeps the compiler from discarding the predictions as unused.
    benchmark::DoNotOptimize(predictions.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_TreeWalkU8Constant(benchmark::State& state) { walk(state, false, false); }
void BM_TreeWalkU16Constant(benchmark::State& state) { walk(state, true, false); }
void BM_TreeWalkU8Linear(benchmark::State& state) { walk(state, false, true); }
BENCHMARK(BM_TreeWalkU8Constant);
BENCHMARK(BM_TreeWalkU16Constant);
BENCHMARK(BM_TreeWalkU8Linear);

}  // namespace
}  // namespace quorlane

namespace quorlane {
namespace {

// Building a matrix: four layouts, two of them transposed.
void BM_BinnedMatrixCreateU8(benchmark::State& state) {
  const std::size_t rows = 1000000, features = 50;
  std::mt19937 rng(2);
  std::vector<std::uint8_t> bins(rows * features);
  for (auto& b : bins) b = static_cast<std::uint8_t>(rng() % 255);
  for (auto _ : state) {
    // The timed region covers building the matrix and reading its column-major 8-bit view.
    auto matrix = BinnedMatrix::create(rows, features, 254, bins);
    benchmark::DoNotOptimize(matrix.column_major_u8().data());
  }
  // Bytes processed counts one byte per input cell: 1000000 x 50 = 50 MB per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows * features));
}
BENCHMARK(BM_BinnedMatrixCreateU8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorlane
