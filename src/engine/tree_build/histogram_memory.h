// The histogram memory of a fit, and the check that refuses a fit before its
// histograms take more memory than the machine has left.
//
// How many node histograms a tree holds at once depends on the tree: a
// level-wise tree holds its level's nodes and their children, a leaf-wise
// one its pending leaves. A bound fixed before training (2^(depth - 1)
// nodes, or one per row) lies far above what real trees hold: 200,000 rows
// at depth 20 would project 39 GB for a tree that takes 6 GB. So each tree
// counts the node histograms it is about to hold, a number that depends on
// the tree alone (not on the threads), and checks the fit's projection at
// that count before it builds them. Before training, the fit checks it at
// one node: the root's histograms alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/binned_matrix.h"
#include "core/train_params.h"

namespace quorlane {

struct HistogramBudget {
  std::uint64_t bundle_bytes = 0;  // one node's histograms over every feature
  std::uint64_t tree_bytes = 0;    // per tree besides its nodes': kept spares, filtered copy, linear statistics
  std::uint64_t shared_bytes = 0;  // per fit: every pool thread's scan buffers
  std::uint64_t trees = 1;         // trees that grow side by side (the classes of a multiclass round)
  std::optional<std::uint64_t> available;  // none: unknown, no refusal

  // The fit's histogram memory while each tree holds `bundles` node
  // histograms (saturating).
  std::uint64_t projected(std::uint64_t bundles) const noexcept;

  // Throws EngineError::invalid_config "projected histogram memory {} exceeds
  // the {} available; lower continuous_binning_max_bins, max_depth or
  // max_leaves" (sizes as format_memory_size writes them) when
  // projected(bundles) exceeds the available memory.
  void check(std::uint64_t bundles) const;
};

// The budget of one fit with `threads` pool threads, `factor_count` factor
// exposures (for the split penalty) and `concurrent_trees` trees growing
// side by side, against `available` bytes. A node's histograms hold every
// feature's slots (the compact layout's, or the full width) of 16 bytes
// each. Per tree: the bundles kept for reuse (at most
// HistogramSpares::kMaxBytes), one filtered copy under interaction
// constraints and the linear leaves' per-bin statistics; per thread: the
// batched scan's buffers and the split penalty's per-bin exposures.
HistogramBudget histogram_budget(const BinnedMatrix& binned, const TrainParams& params, std::size_t threads,
                                 std::size_t factor_count, std::size_t concurrent_trees,
                                 std::optional<std::uint64_t> available);

}  // namespace quorlane
