// A model loaded from artifact bytes and compacted for batch scoring.
//
//   Predictor predictor = Predictor::from_artifact_bytes(bytes);   // throws PredictorError
//   std::vector<float> scores = predictor.predict_batch_dense(values, rows, features);
//
// Single-output models give one transformed score per row (the metadata's
// objective picks sigmoid, clamped exp or identity); multi-class models give
// the row's K soft-max probabilities, row after row. Numeric splits send x
// left when x <= threshold while thresholds are bin numbers, and when
// x < threshold after any threshold conversion. Scoring never changes the
// predictor and may run from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/artifact/byte_io.h"
#include "core/artifact/metadata_json.h"
#include "predictor/compact_forest.h"
#include "predictor/error.h"

namespace quorlane {

// Batches below these sizes are scored on the calling thread.
inline constexpr std::size_t kParallelMinRows = 256;
inline constexpr std::size_t kParallelMinRowTreeVisits = 16384;
// The byte form cuts its rows into chunks of at least this many rows.
inline constexpr std::size_t kByteChunkMinRows = 4096;

// Whether a batch of `rows` rows over `trees` trees (all classes together) is
// scored on the worker pool: at least 256 rows and 16384 row-tree visits (an
// overflowing product counts as large). The byte form always uses the pool.
bool batch_uses_worker_pool(std::size_t rows, std::size_t trees) noexcept;

class Predictor {
 public:
  // The only constructor. Container and section-decoder failures are
  // PredictorError::Core; every other failure PredictorError::InvalidModel,
  // among them an artifact of a joint multi-output model (one with a
  // MultiOutputLeafValues section), which JointPredictor scores.
  static Predictor from_artifact_bytes(ByteSpan bytes);

  // ---- scoring -----------------------------------------------------------
  std::vector<float> predict_batch(std::span<const std::vector<float>> rows) const;
  std::vector<float> predict_batch_dense(std::span<const float> values, std::size_t row_count,
                                         std::size_t feature_count) const;
  // Little-endian f32 bytes, row-major; always scored on the worker pool.
  std::vector<float> predict_batch_dense_bytes(ByteSpan bytes, std::size_t row_count,
                                               std::size_t feature_count) const;
  // Rows of bin numbers from the predict-time quantizers (`bins`) for a
  // model whose thresholds are still bin numbers, with the raw values they
  // came from (`raw`, row-major like the bins, at least as many): split
  // tests read the bins, linear sides the raw values, which training fitted
  // them on. Checks as predict_batch_dense on the bins.
  std::vector<float> predict_batch_dense_quantized(std::span<const float> bins, std::span<const float> raw,
                                                   std::size_t row_count, std::size_t feature_count) const;
  // Flat row_count x K probabilities, row-major.
  std::vector<float> predict_batch_multiclass(std::span<const std::vector<float>> rows) const;
  std::vector<float> predict_batch_dense_multiclass(std::span<const float> values, std::size_t row_count,
                                                    std::size_t feature_count) const;
  // The raw single-output score of one row of `feature_length` values (no
  // transform). Throws InvalidModel "split feature_index {} exceeds feature
  // length {}" when the row's path meets a node on a feature beyond it.
  float predict_row_dense_unchecked(std::span<const float> row, std::size_t feature_length) const;
  float predict_row_with_feature_count(std::span<const float> row, std::size_t feature_length) const {
    return predict_row_dense_unchecked(row, feature_length);
  }

  // ---- threshold conversion ----------------------------------------------
  // Rewrites every node threshold (all classes included) and makes numeric
  // comparison strict. A refused argument leaves the predictor unchanged.
  // Linear: lo + range * ((t + 0.5) / n_bins); a range of at most 2^-23 gives
  // lo + 2^-23, or the next f32 above lo where that sum rounds back to lo
  // (linear_bin_threshold).
  void convert_bin_thresholds_to_float(std::span<const float> feature_mins, std::span<const float> feature_maxs,
                                       std::uint16_t n_bins);
  // Quantile: cuts[f][t] for bins inside the list, the largest f32 beyond it.
  void convert_bin_thresholds_to_float_quantile(std::span<const std::vector<float>> feature_cuts);
  // Pre-binned: t + 0.5.
  void convert_bin_thresholds_to_float_prebinned();

  // ---- model -------------------------------------------------------------
  // K for a multi-class model, absent for a single-output model.
  const std::optional<std::size_t>& num_classes() const noexcept { return num_classes_; }
  const ModelMetadata& metadata() const noexcept { return metadata_; }
  // The number of metadata feature names; every batch compares against it.
  std::size_t feature_count() const noexcept { return metadata_.feature_names.size(); }
  // Throws InvalidInput "feature_count {} does not match model feature_count
  // {}" unless `feature_count` is the model's: the matrix forms' first test
  // of their input.
  void check_feature_count(std::size_t feature_count) const;
  float base_score() const noexcept { return base_score_; }
  bool strict_thresholds() const noexcept { return strict_thresholds_; }
  // Present only for a multi-class model.
  const std::optional<std::vector<float>>& class_baselines() const noexcept { return class_baselines_; }

  // Trees of a single-output model in ascending tree index (empty for a
  // multi-class model); trees of class k of a multi-class model.
  std::span<const CompactTree> trees() const noexcept;
  std::span<const CompactTree> class_trees(std::size_t k) const;
  // All trees over all classes.
  std::size_t total_tree_count() const noexcept { return forest_.trees.size(); }
  // The decoded node of `tree` at `local_id`, when a stump occupies it.
  std::optional<PredictorTreeNode> node(const CompactTree& tree, std::uint32_t local_id) const {
    return forest_.node_at(tree, local_id);
  }
  // Some split node has a linear side.
  bool has_linear_sides() const noexcept;
  // Bytes held by the compacted trees (for tests and diagnostics).
  std::size_t node_memory_bytes() const noexcept;

  const CompactForest& forest() const noexcept { return forest_; }

 private:
  friend class PredictorLoader;
  friend class BatchScorer;

  Predictor() = default;

  // Applies `rule(node, feature)` to every node threshold, then sets strict.
  template <typename Rule>
  void rewrite_thresholds(Rule&& rule);

  std::optional<std::size_t> num_classes_;
  ModelMetadata metadata_;
  float base_score_ = 0.0f;
  bool strict_thresholds_ = false;
  std::optional<std::vector<float>> class_baselines_;
  CompactForest forest_;
  // Multi-class: class k owns forest_.trees[class_tree_offsets_[k] .. [k+1]).
  std::vector<std::size_t> class_tree_offsets_;
};

// Output transforms by objective name, in f32 with expf.
enum class OutputTransform : std::uint8_t { Identity, Sigmoid, ClampedExp };
OutputTransform output_transform_for(std::string_view objective) noexcept;
float apply_output_transform(OutputTransform transform, float score) noexcept;
// In-place soft-max of K class scores (max skipping NaN, exp, normalise when
// the sum is positive).
void softmax_in_place(std::span<float> scores) noexcept;

}  // namespace quorlane
