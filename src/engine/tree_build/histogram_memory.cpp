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
#include "model/node_id.h"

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

HistogramMemoryProjection project_histogram_memory(const BinnedMatrix& binned, const TrainParams& params,
                                                   const IterationControls& controls, std::size_t threads,
                                                   std::size_t factor_count, std::size_t concurrent_trees) {
  const std::uint64_t features = binned.feature_count;
  const HistogramLayout* layout = compact_histogram_layout(binned);
  const std::uint64_t full_width = histogram_bin_count(binned);
  const std::uint64_t slots = layout != nullptr ? layout->slot_total() : saturating_mul(features, full_width);
  const std::uint64_t widest = layout != nullptr ? layout->widest : full_width;

  HistogramMemoryProjection out;
  out.bundle_bytes = saturating_add(
      saturating_mul(slots, sizeof(HistogramBin)),
      saturating_mul(features, sizeof(FeatureHistogram) + kAllocationOverhead) + sizeof(HistogramBundle));

  const std::size_t depth_limit = std::clamp<std::size_t>(params.max_depth, 1, kMaxTreeDepth);
  std::uint64_t nodes = std::uint64_t{1} << (depth_limit - 1);
  nodes = std::min<std::uint64_t>(nodes, std::max<std::uint64_t>(1, binned.row_count / std::max<std::size_t>(
                                                                        controls.min_rows_per_leaf, 1)));
  if (controls.max_leaves) nodes = std::min<std::uint64_t>(nodes, std::max<std::size_t>(*controls.max_leaves, 1));
  out.bundles = nodes + (params.interaction_constraints.empty() ? 0 : 1);

  std::uint64_t per_tree = saturating_add(saturating_mul(out.bundles, out.bundle_bytes), HistogramSpares::kMaxBytes);
  if (params.leaf_model == LeafModel::Linear) {
    per_tree = saturating_add(per_tree, saturating_mul(widest, sizeof(LinearLeafStats)));
  }
  std::uint64_t bytes = saturating_mul(std::max<std::size_t>(concurrent_trees, 1), per_tree);
  const std::uint64_t pool = std::max<std::size_t>(threads, 1);
  bytes = saturating_add(bytes, saturating_mul(pool, saturating_mul(widest, kScanBytesPerSlot)));
  const auto& neutralization = params.neutralization_config;
  if (neutralization && neutralization->kind == NeutralizationKind::SplitPenalty) {
    // Exposure sums per threshold bin and factor, one feature per thread.
    bytes = saturating_add(bytes, saturating_mul(pool, saturating_mul(widest, factor_count * sizeof(float))));
  }
  out.bytes = bytes;
  return out;
}

void check_histogram_memory(std::uint64_t projected, std::optional<std::uint64_t> available) {
  if (!available || projected <= *available) return;
  throw EngineError::invalid_config("projected histogram memory " + format_memory_size(projected) + " exceeds the " +
                                    format_memory_size(*available) +
                                    " available; lower continuous_binning_max_bins, max_depth or max_leaves");
}

}  // namespace quorlane
