#include "engine/tree_build/histogram_memory.h"

#include <algorithm>
#include <limits>

#include "backend_cpu/histogram.h"
#include "backend_cpu/linear_leaf.h"
#include "core/histogram.h"
#include "core/histogram_layout.h"
#include "core/system_memory.h"
#include "engine/tree_build/histogram_spares.h"
#include "model/error.h"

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

// Bytes of one allocation's bookkeeping beside its data, at most.
constexpr std::uint64_t kAllocationOverhead = 16;

// Bytes per threshold slot of the batched scan's buffers: the prefix (16),
// its gradient, hessian and count (12) and two variants' left terms and
// magnitude flags (16).
constexpr std::uint64_t kScanBytesPerSlot = 44;

}  // namespace

std::uint64_t HistogramBudget::projected(std::uint64_t bundles) const noexcept {
  const std::uint64_t per_tree = saturating_add(saturating_mul(bundles, bundle_bytes), tree_bytes);
  return saturating_add(saturating_mul(std::max<std::uint64_t>(trees, 1), per_tree), shared_bytes);
}

void HistogramBudget::check(std::uint64_t bundles) const {
  const std::uint64_t bytes = projected(bundles);
  if (!available || bytes <= *available) return;
  throw EngineError::invalid_config("projected histogram memory " + format_memory_size(bytes) + " exceeds the " +
                                    format_memory_size(*available) +
                                    " available; lower continuous_binning_max_bins, max_depth or max_leaves");
}

HistogramBudget histogram_budget(const BinnedMatrix& binned, const TrainParams& params, std::size_t threads,
                                 std::size_t factor_count, std::size_t concurrent_trees,
                                 std::optional<std::uint64_t> available) {
  const std::uint64_t features = binned.feature_count;
  const HistogramLayout* layout = compact_histogram_layout(binned);
  const std::uint64_t full_width = histogram_bin_count(binned);
  const std::uint64_t slots = layout != nullptr ? layout->slot_total() : saturating_mul(features, full_width);
  const std::uint64_t widest = layout != nullptr ? layout->widest : full_width;

  HistogramBudget budget;
  budget.bundle_bytes = saturating_add(
      saturating_mul(slots, sizeof(HistogramBin)),
      saturating_mul(features, sizeof(FeatureHistogram) + kAllocationOverhead) + sizeof(HistogramBundle));
  budget.tree_bytes = HistogramSpares::kMaxBytes;
  // A node under interaction constraints is searched over a filtered copy.
  if (!params.interaction_constraints.empty()) {
    budget.tree_bytes = saturating_add(budget.tree_bytes, budget.bundle_bytes);
  }
  if (params.leaf_model == LeafModel::Linear) {
    budget.tree_bytes = saturating_add(budget.tree_bytes, saturating_mul(widest, sizeof(LinearLeafStats)));
  }
  budget.trees = std::max<std::size_t>(concurrent_trees, 1);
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
