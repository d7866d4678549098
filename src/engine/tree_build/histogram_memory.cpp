#include "engine/tree_build/histogram_memory.h"

#include <algorithm>
#include <limits>

#include "backend_cpu/histogram.h"
#include "backend_cpu/linear_leaf.h"
#include "core/histogram.h"
#include "core/histogram_layout.h"
#include "core/system_memory.h"
#include "model/error.h"
#include "model/tree.h"

namespace quorlane {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

// Bytes of one histogram's allocation beside its slots, at most: histogram
// storage rounds a block of 16-byte slots up to whole 64-byte cache lines,
// or adds one line to whole pages.
constexpr std::uint64_t kAllocationOverhead = 64;

// Bytes of a node besides its histograms: its record and best split, and the
// best split per feature that its search keeps for it (and its sibling).
constexpr std::uint64_t kNodeRecordBytes = 512;
constexpr std::uint64_t kSearchBytesPerFeature = 2 * sizeof(SplitCandidate);

// Bytes per row of a tree besides its nodes': the row lists of the nodes it
// holds and of the next ones (4 + 4), a split's routing lists (8), and the
// gradient pairs gathered for the histogram builds (8 + 8). The builds of
// sparse nodes also gather the rows' bins, every feature's.
constexpr std::uint64_t kTreeBytesPerRow = 32;

// Bytes per threshold slot of the batched scan's buffers: the prefix (16),
// its gradient, hessian and count (12) and two variants' left terms and
// magnitude flags (16).
constexpr std::uint64_t kScanBytesPerSlot = 44;

}  // namespace

std::uint64_t HistogramBudget::tree_projection(std::uint64_t held, std::uint64_t building,
                                               std::uint64_t spare_bytes) const noexcept {
  const std::uint64_t new_bytes = saturating_mul(building, bundle_bytes);
  return saturating_add(saturating_add(saturating_mul(held, bundle_bytes), std::max(new_bytes, spare_bytes)),
                        tree_bytes);
}

std::uint64_t HistogramBudget::projected(std::uint64_t held, std::uint64_t building,
                                         std::uint64_t spare_bytes) const noexcept {
  return saturating_add(tree_projection(held, building, spare_bytes), shared_bytes);
}

void HistogramBudget::check_projection(std::uint64_t bytes) const {
  if (!available || bytes <= *available) return;
  throw HistogramMemoryRefusal(
      histogram_memory_refusal_text(bytes, *available, "continuous_binning_max_bins, max_depth or max_leaves"));
}

void HistogramBudget::check(std::uint64_t held, std::uint64_t building, std::uint64_t spare_bytes) const {
  check_projection(projected(held, building, spare_bytes));
}

TreeHistogramShare::~TreeHistogramShare() {
  if (budget_ != nullptr) budget_->trees_held->fetch_sub(counted_, std::memory_order_relaxed);
}

void TreeHistogramShare::check(std::uint64_t held, std::uint64_t building, std::uint64_t spare_bytes) {
  if (budget_ == nullptr) return;
  const std::uint64_t mine = budget_->tree_projection(held, building, spare_bytes);
  // The other trees' counts move as they grow; this tree's replaces its last.
  const std::uint64_t all = budget_->trees_held->fetch_add(mine - counted_, std::memory_order_relaxed) + mine - counted_;
  counted_ = mine;
  budget_->check_projection(saturating_add(all, budget_->shared_bytes));
}

std::string HistogramBudget::shortage_text() const {
  return "could not allocate the histograms of a tree's nodes (" + format_memory_size(bundle_bytes) +
         " a node over every feature); lower continuous_binning_max_bins, max_depth or max_leaves";
}

HistogramBudget histogram_budget(const BinnedMatrix& binned, const TrainParams& params, std::size_t threads,
                                 std::size_t factor_count, std::optional<std::uint64_t> available) {
  const std::uint64_t features = binned.feature_count;
  const HistogramLayout* layout = compact_histogram_layout(binned);
  const std::uint64_t full_width = histogram_bin_count(binned);
  const std::uint64_t slots = layout != nullptr ? layout->slot_total() : saturating_mul(features, full_width);
  const std::uint64_t widest = layout != nullptr ? layout->widest : full_width;

  HistogramBudget budget;
  budget.bundle_bytes = saturating_add(
      saturating_mul(slots, sizeof(HistogramBin)),
      saturating_mul(features, sizeof(FeatureHistogram) + kAllocationOverhead + kSearchBytesPerFeature) +
          sizeof(HistogramBundle) + kNodeRecordBytes);
  const std::uint64_t rows = binned.row_count;
  const std::uint64_t bin_bytes = binned.row_major.is_u8() ? 1 : 2;
  budget.tree_bytes = saturating_add(saturating_mul(rows, kTreeBytesPerRow),
                                     saturating_mul(saturating_mul(rows, features), bin_bytes));
  // A node under interaction constraints is searched over a filtered copy.
  if (!params.interaction_constraints.empty()) {
    budget.tree_bytes = saturating_add(budget.tree_bytes, budget.bundle_bytes);
  }
  if (params.leaf_model == LeafModel::Linear) {
    budget.tree_bytes = saturating_add(budget.tree_bytes, saturating_mul(widest, sizeof(LinearLeafStats)));
  }
  const std::uint64_t pool = std::max<std::size_t>(threads, 1);
  budget.shared_bytes = saturating_mul(pool, saturating_mul(widest, kScanBytesPerSlot));
  const auto& neutralization = params.neutralization_config;
  if (neutralization && neutralization->kind == NeutralizationKind::SplitPenalty) {
    // Exposure sums per threshold bin and factor, one feature per thread.
    budget.shared_bytes = saturating_add(budget.shared_bytes,
                                         saturating_mul(pool, saturating_mul(widest, factor_count * sizeof(float))));
  }
  budget.available = available;
  return budget;
}

}  // namespace quorlane
