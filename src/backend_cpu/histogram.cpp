#include "backend_cpu/histogram.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/error.h"
#include "core/parallel.h"
#include "engine/error.h"

namespace quorlane {

namespace {

constexpr std::size_t kPoolCellThreshold = 131072;

// One node row's gradient, hessian and squared gradient, gathered once per
// build in node row order: the feature loops then read them sequentially
// instead of gathering by row index once per feature, and g * g is computed
// once per row instead of once per cell (same f32 product, same result).
struct PackedGradient {
  float gradient;
  float hessian;
  float gradient_sq;
  float unused;
};

// Adds the node's rows to kWidth feature histograms at once. Each histogram
// still takes its rows one at a time in node row order; interleaving features
// only overlaps the independent load-add-store chains of different histograms,
// which hides the store-to-load latency when consecutive rows hit one bin.
template <class Bin, bool kContiguous, bool kClamp, int kWidth>
void accumulate_block(const Bin* const* columns, HistogramBin* const* histograms, std::uint32_t last_slot,
                      const PackedGradient* packed, std::size_t row_total, const std::uint32_t* rows,
                      std::size_t first_row) noexcept {
  const Bin* column[kWidth];
  HistogramBin* histogram[kWidth];
  for (int k = 0; k < kWidth; ++k) {
    column[k] = columns[k];
    histogram[k] = histograms[k];
  }
  for (std::size_t i = 0; i < row_total; ++i) {
    const std::size_t row = kContiguous ? first_row + i : rows[i];
    const PackedGradient p = packed[i];
    std::uint32_t bin[kWidth];
    for (int k = 0; k < kWidth; ++k) {
      bin[k] = column[k][row];
      // Memory safety for a matrix whose column layout holds a bin above every
      // slot (never the case for a validated matrix): such rows land in the
      // last slot instead of past the end. Compiled out when the bin width
      // cannot exceed the slot count.
      if constexpr (kClamp) bin[k] = std::min(bin[k], last_slot);
    }
    for (int k = 0; k < kWidth; ++k) {
      HistogramBin& target = histogram[k][bin[k]];
      target.sum_gradient += p.gradient;
      target.sum_hessian += p.hessian;
      target.sum_gradient_sq += p.gradient_sq;
      target.count += 1;
    }
  }
}

struct BuildInput {
  const PackedGradient* packed = nullptr;
  std::size_t row_total = 0;
  const std::uint32_t* rows = nullptr;
  bool contiguous = false;
  std::size_t first_row = 0;
  std::size_t row_count = 0;  // matrix rows: stride of the column layout
  std::uint32_t last_slot = 0;
};

template <class Bin, bool kContiguous, bool kClamp>
void accumulate_features_typed(const Bin* bins, const BuildInput& in, FeatureHistogram* const* targets,
                               std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t width = std::min<std::size_t>(count - done, 4);
    const Bin* columns[4];
    HistogramBin* histograms[4];
    for (std::size_t k = 0; k < width; ++k) {
      columns[k] = bins + static_cast<std::size_t>(targets[done + k]->feature_index) * in.row_count;
      histograms[k] = targets[done + k]->bins.data();
    }
    switch (width) {
      case 4:
        accumulate_block<Bin, kContiguous, kClamp, 4>(columns, histograms, in.last_slot, in.packed, in.row_total,
                                                      in.rows, in.first_row);
        break;
      case 3:
        accumulate_block<Bin, kContiguous, kClamp, 3>(columns, histograms, in.last_slot, in.packed, in.row_total,
                                                      in.rows, in.first_row);
        break;
      case 2:
        accumulate_block<Bin, kContiguous, kClamp, 2>(columns, histograms, in.last_slot, in.packed, in.row_total,
                                                      in.rows, in.first_row);
        break;
      default:
        accumulate_block<Bin, kContiguous, kClamp, 1>(columns, histograms, in.last_slot, in.packed, in.row_total,
                                                      in.rows, in.first_row);
        break;
    }
    done += width;
  }
}

// Fills the (already zeroed, already sized) histograms in targets[0, count).
void accumulate_features(const BinnedMatrix& matrix, const BuildInput& in, FeatureHistogram* const* targets,
                         std::size_t count) {
  matrix.column_major.visit([&](auto storage) {
    using Bin = typename decltype(storage)::value_type;
    const bool clamp = static_cast<std::size_t>(in.last_slot) < std::numeric_limits<Bin>::max();
    if (in.contiguous) {
      clamp ? accumulate_features_typed<Bin, true, true>(storage.data(), in, targets, count)
            : accumulate_features_typed<Bin, true, false>(storage.data(), in, targets, count);
    } else {
      clamp ? accumulate_features_typed<Bin, false, true>(storage.data(), in, targets, count)
            : accumulate_features_typed<Bin, false, false>(storage.data(), in, targets, count);
    }
  });
}

// Per-thread gradient gather buffer; it only grows, so repeated builds on the
// calling thread allocate nothing.
std::vector<PackedGradient>& packed_buffer(std::size_t rows) {
  thread_local std::vector<PackedGradient> buffer;
  if (buffer.size() < rows) buffer.resize(rows);
  return buffer;
}

void pack_gradients(std::span<const GradientPair> gradients, std::span<const std::uint32_t> rows,
                    PackedGradient* out, std::size_t threads) {
  constexpr std::size_t kChunk = 65536;
  const std::size_t chunks = (rows.size() + kChunk - 1) / kChunk;
  parallel_for(chunks, threads, [&](std::size_t c) {
    const std::size_t end = std::min(rows.size(), (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) {
      const GradientPair pair = gradients[rows[i]];
      out[i] = {pair.gradient, pair.hessian, pair.gradient * pair.gradient, 0.0f};
    }
  });
}

bool rows_are_contiguous(std::span<const std::uint32_t> rows) noexcept {
  if (rows.empty()) return false;
  const std::uint32_t first = rows[0];
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i] != first + i) return false;
  }
  return true;
}

std::size_t tile_width(const FeatureTile& tile) noexcept {
  return tile.end_feature > tile.start_feature ? tile.end_feature - tile.start_feature : 0;
}

void check_gradient_count(const BinnedMatrix& matrix, std::span<const GradientPair> gradients) {
  if (gradients.size() != matrix.row_count) {
    throw EngineError::contract_violation("gradients length " + std::to_string(gradients.size()) +
                                          " does not match row_count " + std::to_string(matrix.row_count));
  }
}

void check_node_bounds(const BinnedMatrix& matrix, const NodeSlice& node) {
  try {
    node.validate_bounds(matrix.row_count);
  } catch (const CoreError& error) {
    throw EngineError(error);
  }
}

void check_tile(const BinnedMatrix& matrix, const FeatureTile& tile) {
  if (tile.end_feature > matrix.feature_count) {
    throw EngineError::contract_violation("feature tile end " + std::to_string(tile.end_feature) +
                                          " exceeds feature_count " + std::to_string(matrix.feature_count));
  }
}

// The column layout must hold every (row, feature) cell the build reads.
void check_column_layout(const BinnedMatrix& matrix) {
  const std::size_t cells = matrix.row_count * matrix.feature_count;
  if (matrix.column_major.size() != cells) {
    throw EngineError::contract_violation("binned column_major length " + std::to_string(matrix.column_major.size()) +
                                          " does not match row_count * feature_count " + std::to_string(cells));
  }
}

BuildInput make_input(const BinnedMatrix& matrix, std::span<const std::uint32_t> rows, const PackedGradient* packed,
                      std::size_t bin_count) {
  BuildInput in;
  in.packed = packed;
  in.row_total = rows.size();
  in.rows = rows.data();
  in.contiguous = rows_are_contiguous(rows);
  in.first_row = rows.empty() ? 0 : rows[0];
  in.row_count = matrix.row_count;
  in.last_slot = static_cast<std::uint32_t>(bin_count - 1);
  return in;
}

}  // namespace

std::size_t histogram_bin_count(const BinnedMatrix& matrix) noexcept {
  return static_cast<std::size_t>(std::max(matrix.max_bin, matrix.missing_bin)) + 1;
}

bool histogram_build_uses_pool(std::size_t rows, std::size_t total_width, std::size_t pool) noexcept {
  if (pool < 2 || total_width < 2) return false;
  if (rows != 0 && total_width > std::numeric_limits<std::size_t>::max() / rows) return true;
  return rows * total_width >= kPoolCellThreshold;
}

std::vector<FeatureHistogram> build_feature_histograms_for_tile(const BinnedMatrix& matrix,
                                                                std::span<const GradientPair> gradients,
                                                                const NodeSlice& node, const FeatureTile& tile,
                                                                std::size_t bin_count) {
  check_tile(matrix, tile);
  check_column_layout(matrix);
  bin_count = std::max(bin_count, histogram_bin_count(matrix));
  std::vector<FeatureHistogram> out;
  out.reserve(tile_width(tile));
  for (std::uint32_t f = tile.start_feature; f < tile.end_feature; ++f) {
    out.push_back(FeatureHistogram{std::vector<HistogramBin>(bin_count), f});
  }
  if (node.row_indices.empty() || out.empty()) return out;
  std::vector<PackedGradient>& packed = packed_buffer(node.row_indices.size());
  pack_gradients(gradients, node.row_indices, packed.data(), 1);
  std::vector<FeatureHistogram*> targets;
  for (FeatureHistogram& h : out) targets.push_back(&h);
  accumulate_features(matrix, make_input(matrix, node.row_indices, packed.data(), bin_count), targets.data(),
                      targets.size());
  return out;
}

HistogramBundle build_histograms(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                 const NodeSlice& node, std::span<const FeatureTile> tiles) {
  if (tiles.empty()) {
    check_gradient_count(matrix, gradients);
    throw EngineError::contract_violation("feature_tiles cannot be empty");
  }
  std::size_t total_width = 0;
  for (const FeatureTile& tile : tiles) total_width += tile_width(tile);
  check_gradient_count(matrix, gradients);
  check_node_bounds(matrix, node);
  for (const FeatureTile& tile : tiles) check_tile(matrix, tile);
  check_column_layout(matrix);

  const std::size_t bin_count = histogram_bin_count(matrix);
  HistogramBundle bundle;
  bundle.node_id = node.node_id;
  bundle.feature_histograms.reserve(total_width);
  for (const FeatureTile& tile : tiles) {
    for (std::uint32_t f = tile.start_feature; f < tile.end_feature; ++f) {
      bundle.feature_histograms.push_back(FeatureHistogram{std::vector<HistogramBin>(bin_count), f});
    }
  }
  const std::span<const std::uint32_t> rows = node.row_indices;
  if (rows.empty() || bundle.feature_histograms.empty()) return bundle;

  const std::size_t threads = histogram_build_uses_pool(rows.size(), total_width, pool_size()) ? region_threads() : 1;
  std::vector<PackedGradient>& packed = packed_buffer(rows.size());
  pack_gradients(gradients, rows, packed.data(), threads);
  const BuildInput in = make_input(matrix, rows, packed.data(), bin_count);

  std::vector<FeatureHistogram*> targets;
  targets.reserve(bundle.feature_histograms.size());
  for (FeatureHistogram& h : bundle.feature_histograms) targets.push_back(&h);
  if (threads <= 1) {
    accumulate_features(matrix, in, targets.data(), targets.size());
    return bundle;
  }
  // Work units of up to four features: wide enough for the interleaved
  // kernel, small enough that every thread gets at least two units to
  // balance uneven columns. Every histogram belongs to exactly one unit, so
  // the unit split changes nothing in the sums.
  const std::size_t features = targets.size();
  const std::size_t unit = std::clamp<std::size_t>(features / (2 * threads), 1, 4);
  const std::size_t units = (features + unit - 1) / unit;
  parallel_for_dynamic(units, threads, [&](std::size_t u) {
    const std::size_t begin = u * unit;
    accumulate_features(matrix, in, targets.data() + begin, std::min(unit, features - begin));
  });
  return bundle;
}

}  // namespace quorlane
