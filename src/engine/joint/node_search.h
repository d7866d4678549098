// The split search of the joint tree builders: for each node, the best shared
// split over the round's features.
//
// For every node and every searchable feature (selected by the round's column
// mask and allowed by the node's interaction mask), the feature's
// multi-output histogram is built from the node's rows and scanned; the
// per-feature results are then folded in ascending feature order with the
// candidate rules of the builders:
//   numeric threshold: replaces the best when the gain is not <= 0 and there
//     is no best yet or the gain is greater than the best gain;
//   categorical prefix: replaces it when the gain is greater than the best
//     gain (0 while there is none).
// So the earliest candidate in (feature, threshold) order wins ties, and a
// NaN gain can only win as the first admissible numeric candidate.
//
// Features are independent, so they run on the worker pool; every histogram
// bin still sums its rows in node-row order and the fold runs in feature
// order, so the result does not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "engine/interaction.h"
#include "engine/joint/categorical_split.h"
#include "engine/joint/gradients.h"
#include "engine/joint/morph_context.h"
#include "engine/joint/node_values.h"
#include "engine/joint/threshold_folds.h"

namespace quorlane {

// The best split of one node.
struct JointSplitChoice {
  std::uint32_t feature_index = 0;
  std::uint16_t threshold_bin = 0;  // 0 for categorical splits
  bool is_categorical = false;
  std::uint64_t category_bitset = 0;
  float gain = 0.0f;  // after any factor penalty
};

// What the search reads of one round (borrowed pointers outlive the search).
struct JointSearchSetup {
  const BinnedMatrix* binned = nullptr;
  const JointGradients* gradients = nullptr;
  std::vector<std::uint32_t> selected_features;  // the column mask, ascending
  // Per feature: 0 for a numeric feature, else 1 + its category count.
  std::vector<std::uint64_t> categorical_table;
  std::optional<InteractionConstraintIndex> interaction;
  const JointMorphContext* morph = nullptr;
  // The exposures when the split penalty is active, else null.
  const FactorExposureMatrix* penalty_exposures = nullptr;
  float split_penalty = 0.0f;
  JointValueOptions values;
  float min_split_gain = 0.0f;
  std::size_t threshold_count = 0;  // numeric thresholds 0 .. threshold_count - 1

  bool feature_allowed(std::uint32_t feature, bool constrained, std::uint64_t mask) const noexcept {
    return !constrained || !interaction || interaction->feature_allowed(feature, mask);
  }
};

// One node to search: its rows, its interaction state and, in node order,
// its rows' packed gradient lanes (row i's at i * 2K) and, when not null,
// their row-layout bins (row i's at i * feature_count; else the matrix's are
// read by row). search() gathers the lanes by row when they are null.
struct JointNodeRequest {
  std::span<const std::uint32_t> rows;
  bool constrained = false;
  std::uint64_t interaction_mask = 0;
  const float* lanes = nullptr;
  const std::uint8_t* bins = nullptr;
};

// Per-feature scan of one node: the first largest admissible non-NaN gain,
// and the candidate that starts the fold when it is the feature's first
// admissible one and NaN.
struct JointFeatureSummary {
  std::optional<JointSplitChoice> best;
  std::optional<JointSplitChoice> nan_first;
};

// Folds per-feature summaries in feature order into a node's best candidate.
class JointCandidateFold {
 public:
  void add(const JointFeatureSummary& summary) noexcept;
  const std::optional<JointSplitChoice>& best() const noexcept { return best_; }

 private:
  std::optional<JointSplitChoice> best_;
  bool absorbed_ = false;  // the best is NaN: nothing replaces it
};

// The most memory the search's histogram buffers hold at once on `threads`
// threads, for `feature_count` features, `n_outputs` outputs and
// `factor_count` factor exposures (0 without the split penalty): per thread
// one task's block of feature histograms (kJointBins slots of 2K lanes each,
// as many features as the cache block takes, at least one) with its bin
// flags and gathered bins, and the threshold folds, gains and factor sums of
// one feature. Neither max_bin (every 8-bit bin value has a slot), the depth
// nor the leaf budget enters: a node's histograms are built and scanned
// block by block, and none is kept for another node.
std::uint64_t joint_search_histogram_bytes(std::size_t feature_count, std::size_t n_outputs, std::size_t threads,
                                           std::size_t factor_count);

// Below this many (row x feature) cells a search runs on the calling thread.
inline constexpr std::size_t kJointSearchPoolCells = 65536;

// The search with its buffers, kept across nodes and rounds.
class JointNodeSearch {
 public:
  // out[i] = the best admissible split of nodes[i] that passes the
  // min_split_gain test, or none. Nodes with fewer than two rows per child
  // minimum must be filtered by the caller.
  void search(const JointSearchSetup& setup, std::span<const JointNodeRequest> nodes,
              std::span<std::optional<JointSplitChoice>> out);

  // The same in steps, for a caller that runs the tasks in a job of its
  // own (the nodes' lanes and bins must be given): plan() splits the nodes' features into blocks for `threads`
  // threads (the blocks change no result) and returns the (row x feature)
  // cells they add; run_task() builds and scans one block with the scratch
  // of `slot` (below `threads`); finish() folds the blocks' results once all
  // have run. The setup and the nodes' rows must outlive finish().
  std::size_t plan(const JointSearchSetup& setup, std::span<const JointNodeRequest> nodes, std::size_t threads);
  std::size_t task_count() const noexcept { return tasks_.size(); }
  void run_task(std::size_t task, std::size_t slot);
  void finish(std::span<std::optional<JointSplitChoice>> out) const;

  struct Scratch;

 private:
  struct Task {
    std::size_t node = 0;
    std::size_t first = 0;  // positions in the node's feature list
    std::size_t last = 0;
  };

  const JointSearchSetup* setup_ = nullptr;
  std::span<const JointNodeRequest> nodes_;
  std::vector<std::vector<std::uint32_t>> node_features_;
  std::vector<std::size_t> summary_offsets_;
  std::vector<JointFeatureSummary> summaries_;
  std::vector<Task> tasks_;
  std::vector<Scratch> scratch_;
  // search()'s copies of nodes given without lanes and bins.
  std::vector<JointNodeRequest> gathered_;
  std::vector<std::vector<float>> gathered_lanes_;
};

struct JointNodeSearch::Scratch {
  std::vector<float> histograms;        // block features x 256 bins x 2K lanes
  std::vector<std::uint8_t> bin_flags;  // block features x 256 bins: 1 where a row landed
  std::vector<std::uint8_t> gathered;   // a chunk of rows' bins of the block, when read by row index
  std::vector<std::uint16_t> evaluated;
  std::vector<std::uint16_t> occupied;
  std::vector<float> left;  // 2K lanes x evaluated thresholds
  std::vector<float> right;
  std::vector<float> gains;
  std::vector<std::uint32_t> left_counts;  // K x evaluated thresholds
  std::vector<std::uint32_t> right_counts;
  std::vector<float> factor_left;  // evaluated thresholds x factors
  std::vector<float> factor_right;
  std::vector<float> left_values;
  std::vector<float> right_values;
  CategoricalSearchScratch categorical;
};

}  // namespace quorlane
