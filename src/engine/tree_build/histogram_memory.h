// The histogram memory of a fit, and the check that refuses a fit before its
// histograms take more memory than the machine has left.
//
// How many node histograms a tree holds at once depends on the tree: a
// level-wise tree holds its level's nodes and their built children, a
// leaf-wise one its pending leaves. A bound fixed before training (2^(depth -
// 1) nodes, or one per row) lies far above what real trees hold: 200,000
// rows at depth 20 would project 39 GB for a tree that takes 9 GB. So each
// tree counts the node histograms it holds and is about to build, numbers
// that depend on the tree alone (not on the threads), and checks the fit's
// projection before it builds them. The projection counts what the tree then
// holds, not a bound of it: a bundle that the next ones will reuse is counted
// once, so that the check refuses no fit that would fit. Before training,
// the fit checks it for one node: the root's histograms alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/binned_matrix.h"
#include "core/train_params.h"
#include "model/error.h"

namespace quorlane {

// The check's refusal: an invalid configuration, of its own type so that a
// training call can tell it from the others (it releases the memory the fit
// took before it stopped).
class HistogramMemoryRefusal : public EngineError {
 public:
  explicit HistogramMemoryRefusal(std::string message) : EngineError(Kind::InvalidConfig, std::move(message)) {}
};

struct HistogramBudget {
  std::uint64_t bundle_bytes = 0;  // one node: its histograms over every feature, its record and search
  std::uint64_t tree_bytes = 0;    // per tree besides its nodes': row lists, filtered copy, linear statistics
  std::uint64_t shared_bytes = 0;  // per fit: every pool thread's scan buffers
  std::optional<std::uint64_t> available;  // none: unknown, no refusal
  // What the trees growing now hold, as their last checks counted them
  // (TreeHistogramShare): the trees of a multiclass round grow side by
  // side, each at its own size. Shared by the budget's copies.
  std::shared_ptr<std::atomic<std::uint64_t>> trees_held = std::make_shared<std::atomic<std::uint64_t>>(0);

  // One tree's histogram memory (saturating) once it has built `building`
  // node histograms beside the `held` ones, keeping `spare_bytes` of
  // finished nodes' histograms for reuse: the new ones take the spares'
  // storage first, so the tree then holds (held + building) bundles and
  // what is left of the spares.
  std::uint64_t tree_projection(std::uint64_t held, std::uint64_t building, std::uint64_t spare_bytes) const noexcept;

  // The fit's histogram memory with one tree growing: tree_projection(...)
  // and the threads' buffers.
  std::uint64_t projected(std::uint64_t held, std::uint64_t building, std::uint64_t spare_bytes) const noexcept;

  // Throws HistogramMemoryRefusal "projected histogram memory {} exceeds the
  // {} available; lower continuous_binning_max_bins, max_depth or max_leaves"
  // (sizes as format_memory_sizes_apart writes them) when `bytes` exceed the
  // available memory.
  void check_projection(std::uint64_t bytes) const;

  // check_projection(projected(held, building, spare_bytes)): the check of
  // a fit before its trees grow.
  void check(std::uint64_t held, std::uint64_t building, std::uint64_t spare_bytes) const;

  // The text of an allocation that failed while a tree grew: "could not
  // allocate the histograms of a tree's nodes ({bundle_bytes} a node over
  // every feature); lower continuous_binning_max_bins, max_depth or
  // max_leaves".
  std::string shortage_text() const;
};

// One growing tree's part of a fit's histogram memory. Before the tree
// builds more node histograms, check() counts the tree's projection among the
// growing trees' and checks theirs together with the threads' buffers; the
// tree's count is withdrawn when the share goes out of scope. Without a
// budget, nothing is checked.
class TreeHistogramShare {
 public:
  explicit TreeHistogramShare(const HistogramBudget* budget) noexcept : budget_(budget) {}
  ~TreeHistogramShare();
  TreeHistogramShare(const TreeHistogramShare&) = delete;
  TreeHistogramShare& operator=(const TreeHistogramShare&) = delete;

  void check(std::uint64_t held, std::uint64_t building, std::uint64_t spare_bytes);

 private:
  const HistogramBudget* budget_;
  std::uint64_t counted_ = 0;
};

// The budget of one fit with `threads` pool threads and `factor_count` factor
// exposures (for the split penalty), against `available` bytes. A node's
// histograms hold every feature's slots (the compact layout's, or the full
// width) of 16 bytes each; with them go the node's record and its search's
// best split per feature. Per tree: the row lists and gathered gradient pairs
// and bins of its nodes, one filtered copy under interaction constraints and
// the linear leaves' per-bin statistics; per thread: the batched scan's
// buffers and the split penalty's per-bin exposures. The trees of a round
// that grow side by side on the pool's threads take their histograms from
// the one histogram storage, like a tree on the calling thread.
HistogramBudget histogram_budget(const BinnedMatrix& binned, const TrainParams& params, std::size_t threads,
                                 std::size_t factor_count, std::optional<std::uint64_t> available);

}  // namespace quorlane
