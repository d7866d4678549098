// Gradient computation per objective: 1M rows for the pointwise and
// multiclass objectives, 10,000 query groups of 20 to 100 documents for the
// ranking objectives. Each iteration fills the reused gradient buffer once,
// as a boosting round does.
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/objectives/glm.h"
#include "engine/objectives/listwise_ranking.h"
#include "engine/objectives/multiclass.h"
#include "engine/objectives/pair_ranking.h"
#include "engine/objectives/pointwise.h"
#include "engine/objectives/quantile.h"
#include "engine/trainer/leaf_refinement.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

// The row count for the pointwise and multiclass data; items processed is iterations times this,
// so with 1M rows a run of 40 iterations reports 40,000,000 items.
constexpr std::size_t kRows = 1'000'000;
// Each group gets 20 to 100 documents, so the ranking data holds between 200,000 and 1,000,000
// rows in all.
constexpr std::size_t kGroups = 10'000;

// One shared set of columns, each kRows long and read by index i.
struct PointwiseData {
  std::vector<float> predictions;
  std::vector<float> targets;        // continuous, >= 0
  std::vector<float> binary_targets;
  std::vector<float> weights;
};

// Built on the first call and then shared by every pointwise benchmark, the loss benchmark and the
// refinement benchmarks. The first call comes before any timed loop, so generation never enters
// the figures.
const PointwiseData& pointwise_data() {
  static const PointwiseData data = [] {
    PointwiseData d;
    // A fixed seed gives the same data on every run, so figures from different builds compare like
    // for like.
    std::mt19937 rng(7);
    std::normal_distribution<float> score(0.0f, 1.0f);
    // Shape 2 and scale 1.5 give a mean of 3, with positive, right-skewed amounts.
    std::gamma_distribution<float> amount(2.0f, 1.5f);
    std::uniform_real_distribution<float> weight(0.5f, 2.0f);
    d.predictions.resize(kRows);
    d.targets.resize(kRows);
    d.binary_targets.resize(kRows);
    d.weights.resize(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      d.predictions[i] = score(rng);
      // The offset keeps every target at or above 0.001, so no row has a zero target. The Gamma
      // objective in particular is defined only for positive targets.
      d.targets[i] = amount(rng) + 1e-3f;
      // The label comes from row index arithmetic, not from the generator. Row 0 gives 0 and so
      // 1.0; row 1 gives 2654435761 mod 3, which is 1, and so 0.0.
      d.binary_targets[i] = (i * 2654435761u) % 3 == 0 ? 1.0f : 0.0f;
      // Weights lie in [0.5, 2.0) and are used only when range(0) is 1.
      d.weights[i] = weight(rng);
    }
    return d;
  }();
  return data;
}

struct RankingData {
  std::vector<std::uint32_t> group_ids;
  std::vector<float> predictions;
  std::vector<float> labels;  // relevance 0..4
};

// Built once on first use, like pointwise_data. The four ranking objectives below read its
// group_ids, and the ranking benchmarks read its predictions and labels.
const RankingData& ranking_data() {
  static const RankingData data = [] {
    RankingData d;
    // The seed differs from the pointwise data's, so the two data sets draw independent streams.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> size(20, 100);
    std::uniform_int_distribution<int> relevance(0, 4);
    std::normal_distribution<float> score(0.0f, 1.0f);
    // Each group's rows are appended in one run, so group ids come out ascending and contiguous,
    // for example 0 repeated m times, then 1, and so on.
    for (std::size_t g = 0; g < kGroups; ++g) {
      // Both bounds are inclusive, so m is between 20 and 100.
      const int m = size(rng);
      for (int j = 0; j < m; ++j) {
        d.group_ids.push_back(static_cast<std::uint32_t>(g));
        d.labels.push_back(static_cast<float>(relevance(rng)));
        d.predictions.push_back(score(rng));
      }
    }
    return d;
  }();
  return data;
}

// Runs the gradient benchmarks for both the pointwise and ranking objectives. The buffer is
// reserved once, before timing starts, so the timed calls refill storage that already exists
// instead of allocating, as a boosting round would.
void run_gradients(benchmark::State& state, const ObjectiveOps& objective, const std::vector<float>& predictions,
                   const std::vector<float>& targets, WeightsView weights) {
  std::vector<GradientPair> buffer;
  buffer.reserve(predictions.size());
  for (auto _ : state) {
    objective.compute_gradients_into(predictions, targets, weights, buffer);
    // Marks the buffer as used, and ClobberMemory forces the gradient writes to memory, so the
    // compiler cannot drop the timed work.
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  // Items are rows times iterations, so the rate reads as rows per second. For ranking this is the
  // total document count over all groups.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * predictions.size()));
  state.counters["rows"] = static_cast<double>(predictions.size());
}

// range(0): 0 unweighted, 1 weighted.
template <class Objective>
void BM_PointwiseGradients(benchmark::State& state, const Objective& objective, bool binary_targets) {
  const PointwiseData& d = pointwise_data();
  // Arg 0 passes no weights; Arg 1 views the shared weight column of kRows floats.
  const WeightsView weights = state.range(0) ? WeightsView(d.weights) : std::nullopt;
  // Only binary cross-entropy gets the 0/1 labels; every other pointwise objective gets the
  // positive continuous targets.
  run_gradients(state, objective, d.predictions, binary_targets ? d.binary_targets : d.targets, weights);
}

void BM_SquaredError(benchmark::State& state) { BM_PointwiseGradients(state, SquaredErrorObjective(), false); }
void BM_BinaryCrossEntropy(benchmark::State& state) {
  BM_PointwiseGradients(state, BinaryCrossEntropyObjective(), true);
}
void BM_Quantile(benchmark::State& state) { BM_PointwiseGradients(state, QuantileObjective(0.3f), false); }
void BM_Poisson(benchmark::State& state) { BM_PointwiseGradients(state, PoissonObjective(), false); }
void BM_Gamma(benchmark::State& state) { BM_PointwiseGradients(state, GammaObjective(), false); }
void BM_Tweedie(benchmark::State& state) {
  BM_PointwiseGradients(state, TweedieObjective::create(1.5f), false);
}

// Every pointwise objective runs twice: unweighted (Arg 0) and weighted (Arg 1).
BENCHMARK(BM_SquaredError)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryCrossEntropy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quantile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Poisson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gamma)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tweedie)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

struct MulticlassData {
  std::vector<std::vector<float>> scores;  // K vectors of kRows
  std::vector<float> targets;
};

// Not cached, unlike the other data: it is rebuilt on each call of a multiclass benchmark, before
// its timed loop, because K varies.
MulticlassData multiclass_data(std::size_t classes) {
  MulticlassData d;
  d.scores.resize(classes);
  std::mt19937 rng(3);
  std::normal_distribution<float> score(0.0f, 1.0f);
  // Classes are filled in order from one seeded generator, so the first three score columns for
  // K=10 match the three columns for K=3.
  for (auto& v : d.scores) {
    v.resize(kRows);
    for (float& s : v) s = score(rng);
  }
  d.targets.resize(kRows);
  // Targets cycle through the class indices. With K=3, rows 0, 1, 2, 3 and 4 get classes 0, 1, 2,
  // 0 and 1, so each class takes an equal share to within one row.
  for (std::size_t i = 0; i < kRows; ++i) d.targets[i] = static_cast<float>(i % classes);
  return d;
}

// One class's gradients; range(0) = K.
void BM_MulticlassOneClass(benchmark::State& state) {
  const std::size_t classes = static_cast<std::size_t>(state.range(0));
  const auto objective = MultiClassSoftmaxObjective::create(classes);
  const MulticlassData data = multiclass_data(classes);
  std::vector<GradientPair> buffer;
  buffer.reserve(kRows);
  for (auto _ : state) {
    // Times class 0 alone, unweighted, into a buffer reserved before the loop.
    objective.compute_gradients_for_class(data.scores, data.targets, std::nullopt, 0, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_MulticlassOneClass)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

// Every class's gradients, as a round needs them; range(0) = K, range(1) = 0
// for K per-class calls, 1 for the one-pass operation.
void BM_MulticlassAllClasses(benchmark::State& state) {
  const std::size_t classes = static_cast<std::size_t>(state.range(0));
  const bool one_pass = state.range(1) == 1;
  const auto objective = MultiClassSoftmaxObjective::create(classes);
  const MulticlassData data = multiclass_data(classes);
  // One buffer per class, each reserved to kRows, so that neither mode allocates inside the timed
  // loop.
  std::vector<std::vector<GradientPair>> buffers(classes);
  for (auto& buffer : buffers) buffer.reserve(kRows);
  for (auto _ : state) {
    if (one_pass) {
      objective.compute_gradients_for_all_classes(data.scores, data.targets, std::nullopt, buffers);
    } else {
      for (std::size_t k = 0; k < classes; ++k) {
        // In the per-class mode, row data is read K times per iteration, once for each class.
        objective.compute_gradients_for_class(data.scores, data.targets, std::nullopt, k, buffers[k]);
      }
    }
    benchmark::DoNotOptimize(buffers.data());
  }
  // Counts rows, not rows times K, so the two modes and both K values report comparable per-row
  // rates.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
// ArgsProduct gives four runs: (3,0), (3,1), (10,0) and (10,1).
BENCHMARK(BM_MulticlassAllClasses)->ArgsProduct({{3, 10}, {0, 1}})->Unit(benchmark::kMillisecond);

// The training loss a round evaluates on its candidate scores; range(0) = K.
void BM_MulticlassLoss(benchmark::State& state) {
  const std::size_t classes = static_cast<std::size_t>(state.range(0));
  const auto objective = MultiClassSoftmaxObjective::create(classes);
  const MulticlassData data = multiclass_data(classes);
  // The returned loss goes to DoNotOptimize so that the computation is kept.
  for (auto _ : state) benchmark::DoNotOptimize(objective.loss(data.scores, data.targets, std::nullopt));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_MulticlassLoss)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

// Ranking objectives take the relevance labels as targets and run unweighted, through the same
// buffer loop as the pointwise objectives.
template <class Objective>
void run_ranking(benchmark::State& state, const Objective& objective) {
  const RankingData& d = ranking_data();
  run_gradients(state, objective, d.predictions, d.labels, std::nullopt);
}

// The objective is a temporary that lives until run_ranking returns. ranking_data() builds the
// shared data here, before any timing.
void BM_LambdaMART(benchmark::State& state) { run_ranking(state, LambdaMARTObjective(ranking_data().group_ids)); }
void BM_Pairwise(benchmark::State& state) { run_ranking(state, PairwiseRankingObjective(ranking_data().group_ids)); }
void BM_XeNDCG(benchmark::State& state) { run_ranking(state, XeNDCGObjective(ranking_data().group_ids)); }
void BM_YetiRank10(benchmark::State& state) { run_ranking(state, YetiRankObjective(ranking_data().group_ids, 10, 42)); }
void BM_QueryRMSE(benchmark::State& state) { run_ranking(state, QueryRMSEObjective(ranking_data().group_ids)); }

BENCHMARK(BM_LambdaMART)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pairwise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XeNDCG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YetiRank10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryRMSE)->Unit(benchmark::kMillisecond);

// Ranking losses (mean NDCG sorts every group; the pair loss visits every pair).
void BM_LambdaMARTLoss(benchmark::State& state) {
  // The objective is built outside the loop, so only the loss is timed. No item count is set, so
  // these runs report time alone.
  const RankingData& d = ranking_data();
  const LambdaMARTObjective objective(d.group_ids);
  for (auto _ : state) benchmark::DoNotOptimize(objective.loss(d.predictions, d.labels, std::nullopt));
}
void BM_PairwiseLoss(benchmark::State& state) {
  const RankingData& d = ranking_data();
  const PairwiseRankingObjective objective(d.group_ids);
  for (auto _ : state) benchmark::DoNotOptimize(objective.loss(d.predictions, d.labels, std::nullopt));
}
BENCHMARK(BM_LambdaMARTLoss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairwiseLoss)->Unit(benchmark::kMillisecond);

void BM_SquaredErrorLoss(benchmark::State& state) {
  const PointwiseData& d = pointwise_data();
  // The same predictions and continuous targets as BM_SquaredError, so this loss time sits beside
  // that gradient time.
  for (auto _ : state) benchmark::DoNotOptimize(squared_error_loss(d.predictions, d.targets, std::nullopt));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_SquaredErrorLoss)->Unit(benchmark::kMillisecond);

// Per-round quantile leaf refinement of a full depth-6 tree (63 splits) on
// 1M rows x 8 features, and the regression back-fit of 10 such rounds.
struct RefinementData {
  // Filled from 8 bin bytes per row, drawn uniformly from 0 to 254.
  BinnedMatrix binned;
  // 63 stumps with ids 0 to 62.
  std::vector<TrainedStump> tree;
};

const RefinementData& refinement_data() {
  // Built once and shared by both refinement benchmarks, which copy the tree before changing it.
  static const RefinementData data = [] {
    constexpr std::size_t features = 8;
    std::mt19937 rng(5);
    std::vector<std::uint8_t> bins(kRows * features);
    // rng() % 255 keeps every bin between 0 and 254, and 254 is passed as the highest bin.
    for (auto& b : bins) b = static_cast<std::uint8_t>(rng() % 255);
    RefinementData d{BinnedMatrix::create(kRows, features, 254, std::move(bins)), {}};
    // 63 splits is 1 + 2 + 4 + 8 + 16 + 32, the full count for six levels.
    for (std::uint32_t local = 0; local < 63; ++local) {
      TrainedStump stump;
      stump.node_id = local;
      // Features cycle through 0 to 7; for example, node 9 splits on feature 1.
      stump.feature_index = local % features;
      // The threshold stays in 60..189. For node 5, 5*37 = 185, 185 mod 130 = 55, and the
      // threshold is bin 115.
      stump.threshold_bin = static_cast<std::uint16_t>(60 + (local * 37) % 130);
      // Left values cycle through 0, 0.01, 0.02, 0.03 and 0.04; right values cycle through 0,
      // -0.02 and -0.04.
      stump.left_value = LeafValue::constant(0.01f * static_cast<float>(local % 5));
      stump.right_value = LeafValue::constant(-0.02f * static_cast<float>(local % 3));
      d.tree.push_back(stump);
    }
    return d;
  }();
  return data;
}

void BM_QuantileRefinementDepth6(benchmark::State& state) {
  const RefinementData& d = refinement_data();
  const PointwiseData& p = pointwise_data();
  QuantileRefinementOptions options;
  options.alpha = 0.3f;
  for (auto _ : state) {
    // The tree is refined in place, so each iteration starts from a fresh copy, and the copy is
    // kept out of the timing.
    state.PauseTiming();
    std::vector<TrainedStump> tree = d.tree;
    state.ResumeTiming();
    // Uses the same alpha of 0.3 as BM_Quantile, on the shared continuous targets.
    refine_quantile_leaf_values(tree, d.binned, p.predictions, p.targets, std::nullopt, {}, options);
    benchmark::DoNotOptimize(tree.data());
  }
}
BENCHMARK(BM_QuantileRefinementDepth6)->Unit(benchmark::kMillisecond);

void BM_RegressionRefinement10Rounds(benchmark::State& state) {
  const RefinementData& d = refinement_data();
  const PointwiseData& p = pointwise_data();
  std::vector<TrainedStump> model;
  // Ten copies of the one tree, 630 stumps in all, with each id tagged with its round through
  // encode_tree_node_id.
  for (std::size_t round = 0; round < 10; ++round) {
    for (TrainedStump stump : d.tree) {
      stump.node_id = encode_tree_node_id(round, stump.node_id);
      model.push_back(stump);
    }
  }
  // One entry per round, each 63, giving how many consecutive stumps of the model belong to that
  // round.
  const std::vector<std::size_t> counts(10, d.tree.size());
  for (auto _ : state) {
    state.PauseTiming();
    // The stumps are rewritten in place, so each timed call gets an untimed fresh copy.
    std::vector<TrainedStump> stumps = model;
    state.ResumeTiming();
    refine_regression_leaf_values(p.targets, std::nullopt, d.binned, 0.0f, 1e6f, stumps, counts);
    benchmark::DoNotOptimize(stumps.data());
  }
}
BENCHMARK(BM_RegressionRefinement10Rounds)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorlane
