// Histogram construction: per node, the gradient sums of every bin of every
// feature in the round's feature tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/binned_matrix.h"
#include "core/gradient.h"
#include "core/histogram.h"
#include "core/histogram_layout.h"

namespace quorlane {

// The row bounds check of node rows (or a consecutive piece of them) as
// EngineError: the first row at or beyond row_count. Checking the pieces of a
// node in order, or rethrowing the lowest failing piece's error, reports the
// same row as checking the whole node.
void check_node_rows(std::span<const std::uint32_t> rows, std::size_t row_count);

// Slots per feature histogram: max(max_bin, missing_bin) + 1, so that every
// bin the matrix validator accepts (a data bin or the missing bin) has one.
std::size_t histogram_bin_count(const BinnedMatrix& matrix) noexcept;

// Gives `histogram` (whose feature_index is set) the slots it has under
// `layout` (may be null: full width, `bin_count` slots) and returns their
// count.
std::size_t shape_histogram(FeatureHistogram& histogram, const HistogramLayout* layout, std::size_t bin_count) noexcept;

// Slots of a feature histogram of the matrix: the full width, or the mean
// slot count of its compact layout (rounded up); for estimates of work.
std::size_t histogram_slots_per_feature(const BinnedMatrix& matrix) noexcept;

// Histogram positions of a bundle laid out over `tiles` (an empty or inverted
// tile adds none).
std::size_t tile_feature_count(std::span<const FeatureTile> tiles) noexcept;

// Whether a build of `node_rows` rows reads its bins from the row layout (one
// cache line per row rather than one per row and feature): a sparse node of a
// matrix whose row layout holds every cell in the column layout's width.
// Never under a compact histogram layout, whose slots have a column layout
// only.
bool reads_row_layout(const BinnedMatrix& matrix, std::size_t node_rows) noexcept;

// Whether a build of `rows` node rows over `total_width` features runs on the
// worker pool: pool of two or more, at least two features to share out, and
// rows * width >= 131072 (an overflowing product counts as large).
bool histogram_build_uses_pool(std::size_t rows, std::size_t total_width, std::size_t pool) noexcept;

// The node's histograms over every feature of every tile, in tile order and
// ascending feature order within a tile; a feature listed in two tiles gets
// two histograms. Each bin sums its rows in node row order, so the result does
// not depend on the pool size. Throws EngineError for an empty tile list, a
// gradient count other than row_count, a node row out of range, or a tile
// ending past feature_count (checked in that order, before any work).
HistogramBundle build_histograms(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                 const NodeSlice& node, std::span<const FeatureTile> tiles);

// One node row's gradient pair as the histogram kernels read it, gathered
// once per build in node row order: the feature loops then read the pairs
// sequentially instead of gathering them by row index once per feature. The
// kernels form g * g themselves (the same f32 product), so a row costs 8
// bytes, not 16, in what every unit of a large node streams.
using PackedGradient = GradientPair;

// The calling thread's gather buffer, at least `rows` entries; it only grows,
// so repeated builds on one thread allocate nothing. Builds use it for their
// gather; a caller that gathers a node's gradients itself may fill it and hand
// it to a NodeHistogramBuild.
PackedGradient* packed_gradient_buffer(std::size_t rows);

// One node's histogram build cut into work units that any threads may run,
// one unit per caller: the checks and the gradient gather are separate steps
// so that a caller can run them, the units and its own per-feature work in a
// single job of the worker pool. Each unit fills (and first zeroes) its own feature
// histograms, every bin summing its rows in node row order, so the sums do not
// depend on who runs which unit. The build's node and gradients must outlive it.
class NodeHistogramBuild {
 public:
  // Checks exactly as build_histograms (same errors, same order) and lays out
  // the bundle: `spare`, when it has one histogram per tile feature of the
  // right size, is reused (its bins are overwritten), else fresh histograms
  // are made. Units are planned for `threads` workers.
  NodeHistogramBuild(const BinnedMatrix& matrix, std::span<const GradientPair> gradients, const NodeSlice& node,
                     std::span<const FeatureTile> tiles, std::size_t threads, HistogramBundle spare = {})
      : NodeHistogramBuild(matrix, gradients, node.row_indices, node.node_id, tiles, threads, std::move(spare)) {}

  // The same for the node with rows `rows` and id `node_id`.
  NodeHistogramBuild(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                     std::span<const std::uint32_t> rows, std::uint32_t node_id, std::span<const FeatureTile> tiles,
                     std::size_t threads, HistogramBundle spare = {});

  // A build over rows whose gradients the caller gathers itself: `packed`
  // holds (or, before the first unit runs, will hold) each row's terms in
  // the order of `rows`, which must all be below the matrix's row_count (the
  // caller has checked them), and the rows themselves may also be written up
  // to then. Nothing is gathered here (pack_chunk_count() is 0); the tiles
  // and the gradient count are checked as by the other constructor.
  NodeHistogramBuild(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                     std::span<const std::uint32_t> rows, std::uint32_t node_id, std::span<const FeatureTile> tiles,
                     std::size_t threads, const PackedGradient* packed, HistogramBundle spare = {});

  // Gradient gather: pack(c) for every c < pack_chunk_count() must finish
  // before any unit runs. Unless the constructor already checked them, each
  // chunk first checks its node rows and throws the row error of
  // build_histograms for the first bad one (no unit may run then).
  std::size_t pack_chunk_count() const noexcept { return pack_chunks_; }
  void pack(std::size_t chunk);

  // The whole node's row check, when it is left to pack: for callers whose
  // own later checks fail before the gather runs, so that a bad row is still
  // the error reported.
  void check_rows() const;

  std::size_t unit_count() const noexcept { return units_; }
  // Histogram positions [first, last) of a unit.
  std::pair<std::size_t, std::size_t> unit_range(std::size_t unit) const noexcept;
  void build_unit(std::size_t unit);

  // Has the units read the node's bins from `columns` (the row layout's bin
  // type), one column per matrix feature of row-count entries in node row
  // order, instead of from the matrix: the same bins in the same order, so
  // the same sums, read as consecutive rows. The caller fills the columns
  // before the first unit runs, and they must outlive the units.
  void read_node_columns(const void* columns) noexcept { node_columns_ = columns; }

  HistogramBundle& bundle() noexcept { return bundle_; }
  const HistogramBundle& bundle() const noexcept { return bundle_; }
  // Slots of the histogram at `position` once its unit is built: the full
  // width, or the feature's slots under the matrix's compact layout.
  std::size_t histogram_width(std::size_t position) const noexcept {
    return layout_ != nullptr ? bundle_.feature_histograms[position].slot_bins.size() : bin_count_;
  }

 private:
  const BinnedMatrix& matrix_;
  const HistogramLayout* layout_ = nullptr;  // compact histograms; null for full width
  std::span<const GradientPair> gradients_;
  std::span<const std::uint32_t> rows_;
  HistogramBundle bundle_;
  std::size_t bin_count_ = 0;
  std::size_t unit_width_ = 1;
  std::size_t units_ = 0;
  std::size_t pack_chunk_ = 1;  // rows per gather chunk
  std::size_t pack_chunks_ = 0;
  bool contiguous_ = false;
  bool reused_ = false;
  bool rows_checked_in_pack_ = false;
  const void* node_columns_ = nullptr;
  PackedGradient* gather_ = nullptr;        // the calling thread's gather buffer, which pack fills
  // What the units read: gather_, the caller's gathered pairs, or for
  // consecutive rows the gradients themselves.
  const PackedGradient* packed_ = nullptr;

  // Checks the tiles and the gradient count (and the node rows, unless the
  // caller has) and lays out the bundle and the units.
  void lay_out(std::span<const FeatureTile> tiles, std::uint32_t node_id, std::size_t threads,
               HistogramBundle spare, bool rows_checked_later);
};

// The histograms of one tile (serial), with at least `bin_count` slots each.
// Throws for a tile ending past feature_count, then for the checks of
// build_histograms.
std::vector<FeatureHistogram> build_feature_histograms_for_tile(const BinnedMatrix& matrix,
                                                                std::span<const GradientPair> gradients,
                                                                const NodeSlice& node, const FeatureTile& tile,
                                                                std::size_t bin_count);

}  // namespace quorlane
