#include "backend_cpu/histogram.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/histogram_layout.h"
#include "core/parallel.h"
#include "core/thread_scratch.h"
#include "model/error.h"

namespace quorlane {

namespace {

constexpr std::size_t kPoolCellThreshold = 131072;



// The vector kernel updates a whole 16-byte HistogramBin with one load, one
// float add, one integer add and one store (the scalar form needs four
// read-modify-writes, and stores are the bottleneck of a scatter-add). The
// float add also touches the count lane, adding +0.0 to the count's bits read
// as a float: that leaves them unchanged provided the bits are not a NaN
// (counts below 2^31 never are) and denormals are neither flushed nor treated
// as zero. So the kernel runs only when the node has fewer than 2^31 rows and
// the FTZ and DAZ bits of MXCSR are clear (a library built with fast-math may
// set them process-wide); otherwise the scalar kernel runs. Both give the
// same bits.
// MXCSR is per thread, so each worker checks its own.
bool vector_kernel_allowed(std::size_t node_rows) noexcept {
  constexpr unsigned kFlushToZero = 0x8000;
  constexpr unsigned kDenormalsAreZero = 0x0040;
  return node_rows < (std::size_t{1} << 31) && (_mm_getcsr() & (kFlushToZero | kDenormalsAreZero)) == 0;
}

// Adds the node's rows to kWidth feature histograms at once. Each histogram
// still takes its rows one at a time in node row order; interleaving features
// only overlaps the independent load-add-store chains of different histograms,
// which hides the store-to-load latency when consecutive rows hit one bin.
//
// kRowLayout reads the bins from the row layout (`columns` then point at the
// features' bins of row 0 and a row's bins are `row_stride` apart): a node
// whose rows are scattered over the matrix then costs one cache line per row
// instead of one per row and feature. The row `kPrefetch` rows ahead is
// fetched early, as its address is known from the row list.
template <class Bin, bool kContiguous, bool kClamp, bool kVector, int kWidth, bool kRowLayout>
void accumulate_block(const Bin* const* columns, HistogramBin* const* histograms, std::uint32_t last_slot,
                      const PackedGradient* packed, std::size_t row_total, const std::uint32_t* rows,
                      std::size_t first_row, std::size_t row_stride) noexcept {
  constexpr std::size_t kPrefetch = 16;
  const Bin* column[kWidth];
  HistogramBin* histogram[kWidth];
  for (int k = 0; k < kWidth; ++k) {
    column[k] = columns[k];
    histogram[k] = histograms[k];
  }
  for (std::size_t i = 0; i < row_total; ++i) {
    const std::size_t row = kContiguous ? first_row + i : rows[i];
    if constexpr (kRowLayout) {
      if (i + kPrefetch < row_total) __builtin_prefetch(column[0] + std::size_t{rows[i + kPrefetch]} * row_stride);
    }
    const std::size_t at = kRowLayout ? row * row_stride : row;
    const PackedGradient p = packed[i];
    const float gradient_sq = p.gradient * p.gradient;
    std::uint32_t bin[kWidth];
    for (int k = 0; k < kWidth; ++k) {
      bin[k] = column[k][at];
      // Memory safety for a matrix whose column layout holds a bin above every
      // slot (never the case for a validated matrix): such rows land in the
      // last slot instead of past the end. Compiled out when the bin width
      // cannot exceed the slot count.
      if constexpr (kClamp) bin[k] = std::min(bin[k], last_slot);
    }
    if constexpr (kVector) {
      // (g, h, g * g, +0.0): the +0.0 lands on the count's bits.
      const __m128 add = _mm_movelh_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(packed + i)),
                                       _mm_set_ss(gradient_sq));
      const __m128i one = _mm_set_epi32(1, 0, 0, 0);
      for (int k = 0; k < kWidth; ++k) {
        auto* target = reinterpret_cast<__m128i*>(histogram[k] + bin[k]);
        const __m128 sums = _mm_add_ps(_mm_castsi128_ps(_mm_loadu_si128(target)), add);
        _mm_storeu_si128(target, _mm_add_epi32(_mm_castps_si128(sums), one));
      }
    } else {
      for (int k = 0; k < kWidth; ++k) {
        HistogramBin& target = histogram[k][bin[k]];
        target.sum_gradient += p.gradient;
        target.sum_hessian += p.hessian;
        target.sum_gradient_sq += gradient_sq;
        target.count += 1;
      }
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
  std::size_t block_width = 1;  // features interleaved per kernel call
  bool row_layout = false;      // read the row layout (features apart by 1, rows by row_stride)
  std::size_t row_stride = 0;   // matrix features
  // The node's own columns (of the row layout's bin type), which the build
  // reads instead of the matrix as consecutive rows 0.. of length row_count.
  const void* node_columns = nullptr;
  // Compact histograms: the layout's slot columns, read instead of the bins
  // (column layout, row_count rows a feature).
  const std::uint16_t* slot_columns = nullptr;
};

// Widest feature block of the kernel. Measured on 1M rows x 28 features of
// 8-bit bins, one thread: 8 interleaved features ran about 15% faster than 4
// and 40% faster than one feature at a time.
constexpr std::size_t kMaxBlock = 8;

// The histograms of one block should stay within about 64 KiB (L1 plus the
// fast part of L2): 8 features of 256 slots, 4 of 1024 slots (measured about
// 10% faster than 8 on 1024-slot histograms), never fewer than 2 so that
// independent update chains still overlap.
std::size_t block_width_for(std::size_t bin_count) noexcept {
  constexpr std::size_t kBudgetBytes = 64 * 1024;
  const std::size_t per_feature = bin_count * sizeof(HistogramBin);
  return std::clamp<std::size_t>(kBudgetBytes / std::max<std::size_t>(per_feature, 1), 2, kMaxBlock);
}

template <class Bin, bool kContiguous, bool kClamp, bool kVector, bool kRowLayout, std::size_t... kWidths>
void accumulate_block_dispatch(std::size_t width, const Bin* const* columns, HistogramBin* const* histograms,
                               const BuildInput& in, std::index_sequence<kWidths...>) {
  // Calls the kernel instantiated for exactly `width` (1..kMaxBlock) features.
  ((width == kWidths + 1
        ? accumulate_block<Bin, kContiguous, kClamp, kVector, static_cast<int>(kWidths + 1), kRowLayout>(
              columns, histograms, in.last_slot, in.packed, in.row_total, in.rows, in.first_row, in.row_stride)
        : void()),
   ...);
}

// Rows per block of the row-blocked loop: 8192 packed gradients are 128 KiB,
// which stay in L2 while every feature group of the unit reads them, instead
// of streaming them from memory once per group of eight features.
constexpr std::size_t kRowBlock = 8192;

template <class Bin, bool kContiguous, bool kClamp, bool kVector, bool kRowLayout>
void accumulate_features_typed(const Bin* bins, const BuildInput& in, FeatureHistogram* const* targets,
                               std::size_t count) {
  const std::size_t block_width = in.block_width;
  const std::size_t groups = (count + block_width - 1) / block_width;
  const Bin* columns[kMaxBlock];
  HistogramBin* histograms[kMaxBlock];
  // Blocks of rows in node order, and within a block every feature group:
  // each histogram still receives its rows in ascending node row order.
  for (std::size_t row_begin = 0; row_begin < in.row_total; row_begin += kRowBlock) {
    BuildInput block = in;
    block.packed = in.packed + row_begin;
    block.rows = in.rows + row_begin;
    block.first_row = in.first_row + row_begin;
    block.row_total = std::min(kRowBlock, in.row_total - row_begin);
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t done = g * block_width;
      const std::size_t width = std::min(count - done, block_width);
      for (std::size_t k = 0; k < width; ++k) {
        const std::size_t feature = targets[done + k]->feature_index;
        columns[k] = bins + (kRowLayout ? feature : feature * in.row_count);
        histograms[k] = targets[done + k]->bins.data();
      }
      accumulate_block_dispatch<Bin, kContiguous, kClamp, kVector, kRowLayout>(
          width, columns, histograms, block, std::make_index_sequence<kMaxBlock>{});
    }
  }
}

// Fills the (already zeroed, already sized) histograms in targets[0, count).
void accumulate_features(const BinnedMatrix& matrix, const BuildInput& in, FeatureHistogram* const* targets,
                         std::size_t count) {
  if (in.slot_columns != nullptr) {
    // Slots are the layout's own, below every histogram's slot count: no
    // clamp. The slot columns have no row layout.
    const bool vector = vector_kernel_allowed(in.row_total);
    if (in.contiguous) {
      vector ? accumulate_features_typed<std::uint16_t, true, false, true, false>(in.slot_columns, in, targets, count)
             : accumulate_features_typed<std::uint16_t, true, false, false, false>(in.slot_columns, in, targets,
                                                                                    count);
    } else {
      vector ? accumulate_features_typed<std::uint16_t, false, false, true, false>(in.slot_columns, in, targets, count)
             : accumulate_features_typed<std::uint16_t, false, false, false, false>(in.slot_columns, in, targets,
                                                                                     count);
    }
    return;
  }
  const BinStorage& layout = in.row_layout || in.node_columns != nullptr ? matrix.row_major : matrix.column_major;
  layout.visit([&](auto storage) {
    using Bin = typename decltype(storage)::value_type;
    const bool clamp = static_cast<std::size_t>(in.last_slot) < std::numeric_limits<Bin>::max();
    const Bin* bins = in.node_columns != nullptr ? static_cast<const Bin*>(in.node_columns) : storage.data();
    const bool vector = vector_kernel_allowed(in.row_total);
    auto run = [&]<bool kContiguous, bool kClamp, bool kRowLayout>() {
      if (vector) {
        accumulate_features_typed<Bin, kContiguous, kClamp, true, kRowLayout>(bins, in, targets, count);
      } else {
        accumulate_features_typed<Bin, kContiguous, kClamp, false, kRowLayout>(bins, in, targets, count);
      }
    };
    if (in.row_layout) {
      clamp ? run.template operator()<false, true, true>() : run.template operator()<false, false, true>();
    } else if (in.contiguous) {
      clamp ? run.template operator()<true, true, false>() : run.template operator()<true, false, false>();
    } else {
      clamp ? run.template operator()<false, true, false>() : run.template operator()<false, false, false>();
    }
  });
}

void pack_gradients(std::span<const GradientPair> gradients, std::span<const std::uint32_t> rows,
                    PackedGradient* out, std::size_t threads) {
  constexpr std::size_t kChunk = 65536;
  const std::size_t chunks = (rows.size() + kChunk - 1) / kChunk;
  parallel_for(chunks, threads, [&](std::size_t c) {
    const std::size_t end = std::min(rows.size(), (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) out[i] = gradients[rows[i]];
  });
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
  check_node_rows(node.row_indices, matrix.row_count);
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
  if (const HistogramLayout* layout = compact_histogram_layout(matrix)) in.slot_columns = layout->slot_columns.data();
  in.packed = packed;
  in.row_total = rows.size();
  in.rows = rows.data();
  in.contiguous = rows_are_consecutive(rows, 1);
  in.first_row = rows.empty() ? 0 : rows[0];
  in.row_count = matrix.row_count;
  in.last_slot = static_cast<std::uint32_t>(bin_count - 1);
  in.block_width = block_width_for(in.slot_columns != nullptr ? compact_histogram_layout(matrix)->widest : bin_count);
  in.row_layout = reads_row_layout(matrix, rows.size());
  in.row_stride = matrix.feature_count;
  return in;
}

}  // namespace

PackedGradient* packed_gradient_buffer(std::size_t rows) {
  struct PackedGradients {
    std::vector<PackedGradient, FitBlockAllocator<PackedGradient>> values;
  };
  std::vector<PackedGradient, FitBlockAllocator<PackedGradient>>& buffer = thread_scratch<PackedGradients>().values;
  if (buffer.size() < rows) buffer.resize(rows);
  return buffer.data();
}

void check_node_rows(std::span<const std::uint32_t> rows, std::size_t row_count) {
  try {
    validate_row_bounds(rows, row_count);
  } catch (const CoreError& error) {
    throw EngineError(error);
  }
}

std::size_t shape_histogram(FeatureHistogram& histogram, const HistogramLayout* layout, std::size_t bin_count) noexcept {
  if (layout == nullptr) {
    histogram.slot_bins = {};
    histogram.full_bin_count = 0;
    return bin_count;
  }
  histogram.slot_bins = layout->feature_slots(histogram.feature_index);
  histogram.full_bin_count = static_cast<std::uint32_t>(layout->bin_count);
  return histogram.slot_bins.size();
}

std::size_t histogram_bin_count(const BinnedMatrix& matrix) noexcept {
  return static_cast<std::size_t>(std::max(matrix.max_bin, matrix.missing_bin)) + 1;
}

std::size_t histogram_slots_per_feature(const BinnedMatrix& matrix) noexcept {
  const HistogramLayout* layout = compact_histogram_layout(matrix);
  if (layout == nullptr || matrix.feature_count == 0) return histogram_bin_count(matrix);
  return (layout->slot_total() + matrix.feature_count - 1) / matrix.feature_count;
}

// A node with at most one row in this many of the matrix's rows reads the row
// layout (see accumulate_block).
constexpr std::size_t kRowLayoutSparsity = 64;

bool reads_row_layout(const BinnedMatrix& matrix, std::size_t node_rows) noexcept {
  return compact_histogram_layout(matrix) == nullptr && node_rows * kRowLayoutSparsity <= matrix.row_count &&
         matrix.row_major.width == matrix.column_major.width &&
         matrix.row_major.size() == matrix.column_major.size();
}

std::size_t tile_feature_count(std::span<const FeatureTile> tiles) noexcept {
  std::size_t features = 0;
  for (const FeatureTile& tile : tiles) features += tile_width(tile);
  return features;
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
  // Callable on its own, so it also makes the reads of build_histograms safe.
  check_gradient_count(matrix, gradients);
  check_node_bounds(matrix, node);
  check_column_layout(matrix);
  bin_count = std::max(bin_count, histogram_bin_count(matrix));
  const HistogramLayout* layout = compact_histogram_layout(matrix);
  std::vector<FeatureHistogram> out;
  out.reserve(tile_width(tile));
  for (std::uint32_t f = tile.start_feature; f < tile.end_feature; ++f) {
    FeatureHistogram& h = out.emplace_back();
    h.feature_index = f;
    h.bins.assign(shape_histogram(h, layout, bin_count), HistogramBin{});
  }
  if (node.row_indices.empty() || out.empty()) return out;
  PackedGradient* packed = packed_gradient_buffer(node.row_indices.size());
  pack_gradients(gradients, node.row_indices, packed, 1);
  std::vector<FeatureHistogram*> targets;
  for (FeatureHistogram& h : out) targets.push_back(&h);
  accumulate_features(matrix, make_input(matrix, node.row_indices, packed, bin_count), targets.data(),
                      targets.size());
  return out;
}

namespace {

// Rows per gather chunk: at most kPackChunk, and as many chunks as threads
// where the node is small enough (so that a node of a few thousand rows is
// not gathered by one thread while the others wait), but never below
// kMinPackChunk rows, which outweigh a chunk's hand-out.
constexpr std::size_t kPackChunk = 8192;
constexpr std::size_t kMinPackChunk = 1024;

std::size_t pack_chunk_for(std::size_t rows, std::size_t threads) noexcept {
  const std::size_t even = (rows + std::max<std::size_t>(threads, 1) - 1) / std::max<std::size_t>(threads, 1);
  return std::clamp(even, kMinPackChunk, kPackChunk);
}

// Feature histograms per unit: as few rounds over the threads as possible
// with units of at most one kernel block (each unit rereads the packed
// gradients, and narrower units run a slower kernel), and units of equal
// width within those rounds. Every histogram belongs to exactly one unit, so
// the split changes nothing in the sums.
std::size_t unit_width_for(std::size_t features, std::size_t threads, std::size_t block_width) noexcept {
  if (threads <= 1) return std::max<std::size_t>(features, 1);
  const std::size_t rounds = (features + threads * block_width - 1) / (threads * block_width);
  return std::max<std::size_t>((features + threads * rounds - 1) / (threads * rounds), 1);
}

bool bundle_fits(const HistogramBundle& bundle, std::size_t features, std::size_t bin_count) noexcept {
  if (bundle.feature_histograms.size() != features) return false;
  for (const FeatureHistogram& h : bundle.feature_histograms) {
    if (h.bins.size() != bin_count) return false;
  }
  return true;
}

}  // namespace

NodeHistogramBuild::NodeHistogramBuild(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                       std::span<const std::uint32_t> rows, std::uint32_t node_id,
                                       std::span<const FeatureTile> tiles, std::size_t threads,
                                       HistogramBundle spare)
    : matrix_(matrix), gradients_(gradients), rows_(rows) {
  lay_out(tiles, node_id, threads, std::move(spare), false);
  if (units_ == 0 || rows_.empty()) return;
  contiguous_ = rows_are_consecutive(rows_, threads);
  if (contiguous_) {
    // Consecutive rows read their pairs in place: nothing to gather. The
    // rows' check is the last row's, here, where pack would have made it.
    if (rows_checked_in_pack_) check_node_rows(rows_.last(1), matrix.row_count);
    packed_ = gradients_.data() + rows_[0];
    return;
  }
  gather_ = packed_gradient_buffer(rows_.size());
  packed_ = gather_;
  pack_chunk_ = pack_chunk_for(rows_.size(), threads);
  pack_chunks_ = (rows_.size() + pack_chunk_ - 1) / pack_chunk_;
}

NodeHistogramBuild::NodeHistogramBuild(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                       std::span<const std::uint32_t> rows, std::uint32_t node_id,
                                       std::span<const FeatureTile> tiles, std::size_t threads,
                                       const PackedGradient* packed, HistogramBundle spare)
    : matrix_(matrix), gradients_(gradients), rows_(rows), packed_(packed) {
  lay_out(tiles, node_id, threads, std::move(spare), true);
  // The rows may not be written yet: the build reads them by index, which
  // gives the same sums as the contiguous kernel would.
  contiguous_ = false;
}

void NodeHistogramBuild::lay_out(std::span<const FeatureTile> tiles, std::uint32_t node_id, std::size_t threads,
                                 HistogramBundle spare, bool rows_checked_later) {
  const BinnedMatrix& matrix = matrix_;
  if (tiles.empty()) {
    check_gradient_count(matrix, gradients_);
    throw EngineError::contract_violation("feature_tiles cannot be empty");
  }
  const std::size_t total_width = tile_feature_count(tiles);
  bool tiles_fit = true;
  for (const FeatureTile& tile : tiles) tiles_fit = tiles_fit && tile.end_feature <= matrix.feature_count;
  check_gradient_count(matrix, gradients_);
  // The node's rows are checked chunk by chunk in pack, on the thread that
  // gathers them, whenever there is a gather and every later check passes;
  // otherwise here, so that a bad row is still reported before those.
  if (!rows_checked_later) {
    rows_checked_in_pack_ = tiles_fit && matrix.column_major.size() == matrix.row_count * matrix.feature_count &&
                            total_width > 0 && !rows_.empty();
    if (!rows_checked_in_pack_) check_node_rows(rows_, matrix.row_count);
  }
  for (const FeatureTile& tile : tiles) check_tile(matrix, tile);
  check_column_layout(matrix);

  bin_count_ = histogram_bin_count(matrix);
  layout_ = compact_histogram_layout(matrix);
  // Compact histograms differ in width from feature to feature: a spare of
  // the right length lends its storage whatever its widths (each histogram is
  // resized when its unit runs).
  reused_ = layout_ != nullptr ? spare.feature_histograms.size() == total_width
                               : bundle_fits(spare, total_width, bin_count_);
  if (reused_) {
    bundle_ = std::move(spare);
  } else {
    bundle_.feature_histograms.resize(total_width);
  }
  bundle_.node_id = node_id;
  std::size_t position = 0;
  for (const FeatureTile& tile : tiles) {
    for (std::uint32_t f = tile.start_feature; f < tile.end_feature; ++f) {
      FeatureHistogram& h = bundle_.feature_histograms[position++];
      h.feature_index = f;
      const std::size_t width = shape_histogram(h, layout_, bin_count_);
      // Storage is reserved here and only filled by the units. Histogram
      // storage blocks are whole cache lines, so histograms that different
      // threads fill never share a line.
      if (h.bins.capacity() != width) {
        HistogramBins storage;
        storage.reserve(width);
        h.bins.swap(storage);
      }
    }
  }
  if (total_width == 0) return;
  const std::size_t widest = layout_ != nullptr ? layout_->widest : bin_count_;
  unit_width_ = unit_width_for(total_width, rows_.empty() ? 1 : threads, block_width_for(widest));
  units_ = (total_width + unit_width_ - 1) / unit_width_;
}

void NodeHistogramBuild::check_rows() const {
  if (rows_checked_in_pack_) check_node_rows(rows_, matrix_.row_count);
}

void NodeHistogramBuild::pack(std::size_t chunk) {
  const std::size_t begin = chunk * pack_chunk_;
  const std::size_t end = std::min(rows_.size(), begin + pack_chunk_);
  // The lowest failing chunk's error is the one a caller sees.
  if (rows_checked_in_pack_) check_node_rows(rows_.subspan(begin, end - begin), matrix_.row_count);
  const std::uint32_t* rows = rows_.data();
  const GradientPair* gradients = gradients_.data();
  for (std::size_t i = begin; i < end; ++i) gather_[i] = gradients[rows[i]];
}

std::pair<std::size_t, std::size_t> NodeHistogramBuild::unit_range(std::size_t unit) const noexcept {
  const std::size_t features = bundle_.feature_histograms.size();
  const std::size_t first = std::min(unit * unit_width_, features);
  return {first, std::min(first + unit_width_, features)};
}

void NodeHistogramBuild::build_unit(std::size_t unit) {
  const auto [first, last] = unit_range(unit);
  for (std::size_t j = first; j < last; ++j) {
    HistogramBins& bins = bundle_.feature_histograms[j].bins;
    // Reused bins are overwritten with zeros (all-zero bytes are 0.0f and
    // 0u); fresh ones are zero-filled into the storage lay_out reserved, here
    // on the thread that fills them. Compact histograms hold exactly the
    // feature's slots: a spare's storage serves only at its own width, so no
    // bundle holds more than its features' slots.
    const std::size_t width = histogram_width(j);
    if (bins.size() == width) {
      std::memset(static_cast<void*>(bins.data()), 0, width * sizeof(HistogramBin));
    } else {
      bins.clear();
      bins.resize(width);
    }
  }
  if (rows_.empty()) return;
  BuildInput in;
  in.packed = packed_;
  in.row_total = rows_.size();
  in.rows = rows_.data();
  in.contiguous = contiguous_;
  in.first_row = rows_[0];
  in.row_count = matrix_.row_count;
  in.last_slot = static_cast<std::uint32_t>(bin_count_ - 1);
  in.block_width = block_width_for(layout_ != nullptr ? layout_->widest : bin_count_);
  in.row_layout = reads_row_layout(matrix_, rows_.size());
  in.row_stride = matrix_.feature_count;
  if (layout_ != nullptr) {
    in.slot_columns = layout_->slot_columns.data();
  } else if (node_columns_ != nullptr) {
    in.node_columns = node_columns_;
    in.row_layout = false;
    in.contiguous = true;
    in.first_row = 0;
    in.row_count = rows_.size();
  }
  struct UnitTargets {
    std::vector<FeatureHistogram*> histograms;
  };
  std::vector<FeatureHistogram*>& targets = thread_scratch<UnitTargets>().histograms;
  targets.clear();
  for (std::size_t j = first; j < last; ++j) targets.push_back(&bundle_.feature_histograms[j]);
  accumulate_features(matrix_, in, targets.data(), targets.size());
}

HistogramBundle build_histograms(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                 const NodeSlice& node, std::span<const FeatureTile> tiles) {
  const bool pooled = histogram_build_uses_pool(node.row_indices.size(), tile_feature_count(tiles), pool_size());
  const std::size_t threads = pooled ? region_threads() : 1;
  NodeHistogramBuild build(matrix, gradients, node, tiles, threads);
  parallel_two_loops(
      threads, build.pack_chunk_count(), [&](std::size_t c) { build.pack(c); }, build.unit_count(),
      [&](std::size_t u) { build.build_unit(u); });
  return std::move(build.bundle());
}

}  // namespace quorlane
