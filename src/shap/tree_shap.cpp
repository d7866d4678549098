/*
 * Computes path-dependent TreeSHAP values for a batch of rows. The stump links and the StdForest
 * are built once and shared read-only by every row. Each worker owns a path arena and an f64 phi
 * buffer, which it reuses from row to row. For each row the worker walks every tree, adds any
 * linear-side terms, rounds the values to f32 and checks their additivity.
 */
#include "shap/tree_shap.h"

#include <string>

#include "shap/additivity.h"
#include "shap/error.h"
#include "shap/linear_terms.h"
#include "shap/row_parallel.h"
#include "shap/stump_forest.h"
#include "shap/tree_shap_walk.h"

namespace quorlane {

// Each tree's walk starts at node 0 with depth 0, fractions 1 and 1, and feature -1 for the root
// path element. Every walk reuses the arena from its first slot.
void tree_shap_row(const StdForest& forest, std::span<const float> row, bool strict_thresholds,
                   std::span<double> phi, PathArena& arena, InterruptCountdown& countdown) {
  tree_shap_walk::PhiSink sink{phi.data()};
  const auto feature_count = static_cast<std::int64_t>(phi.size());
  for (const StdTree& tree : forest.trees) {
    tree_shap_walk::recurse(tree, 0, row, strict_thresholds, arena.root(), arena.stride(), 0, 1.0, 1.0, -1,
                            feature_count, sink, countdown);
  }
}

void tree_shap_row(const StdForest& forest, std::span<const float> row, bool strict_thresholds,
                   std::span<double> phi, PathArena& arena) {
  LoopInterrupt interrupt;
  InterruptCountdown countdown(interrupt, kShapWalkNodesPerLook);
  tree_shap_row(forest, row, strict_thresholds, phi, arena, countdown);
}

// Stops at the first stump out of range. Without a context nothing is checked.
void check_stump_features_for_context(const TrainedModel& model, const BinningContext* context) {
  if (context == nullptr) return;
  for (const TrainedStump& stump : model.stumps) {
    if (stump.feature_index >= model.feature_count) {
      throw ShapError::runtime("stump feature_index " + std::to_string(stump.feature_index) +
                               " exceeds model feature_count " + std::to_string(model.feature_count));
    }
  }
}

ShapExplanationBatch explain_rows_tree_shap(const TrainedModel& model, std::span<const std::vector<float>> rows,
                                            const BinningContext* context,
                                            std::span<const std::vector<float>> raw_rows) {
  validate_rows(rows, model.feature_count);
  check_stump_features_for_context(model, context);
  const StumpForest links(model.stumps);
  const StdForest forest = build_std_forest(links, model.base_score, baseline_of(model), context);
  const bool strict = context != nullptr;
  const bool linear = model_has_linear_sides(model.stumps);
  const AdditivityCheck additivity(model, links, context);
  const std::size_t features = model.feature_count;

  ShapExplanationBatch batch;
  batch.expected_value = forest.expected_value;
  batch.values.resize(rows.size());
  // The per-row work estimate is the total node count plus features. Example: 100 trees of 63
  // nodes and 10 features give 6310 per row, so 11 or more rows go to the pool.
  std::size_t nodes = 0;
  for (const StdTree& tree : forest.trees) nodes += tree.nodes.size();

  struct Workspace {
    PathArena arena;
    std::vector<double> phi;
  };
  const std::size_t threads = shap_row_threads(rows.size(), nodes + features);
  for_each_row<Workspace>(
      rows.size(), threads, [&] { return Workspace{PathArena(forest.depth), std::vector<double>(features)}; },
      [&](std::size_t r, Workspace& ws, LoopInterrupt& interrupt) {
        InterruptCountdown countdown(interrupt, kShapWalkNodesPerLook);
        // Zeroed here because a worker's buffer still holds the previous row's values.
        std::fill(ws.phi.begin(), ws.phi.end(), 0.0);
        tree_shap_row(forest, rows[r], strict, ws.phi, ws.arena, countdown);
        // Linear terms read the raw row and are added in f64 before rounding.
        if (linear) distribute_linear_terms_for_row(links, rows[r], raw_rows[r], baseline_of(model), context, ws.phi);
        std::vector<float> values(features);
        for (std::size_t f = 0; f < features; ++f) values[f] = static_cast<float>(ws.phi[f]);
        additivity.verify(rows[r], raw_rows[r], values, batch.expected_value, r);
        // Every row writes only its own slot, so workers never share an entry.
        batch.values[r] = std::move(values);
      });
  return batch;
}

}  // namespace quorlane
