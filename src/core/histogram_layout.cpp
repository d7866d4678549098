/*
 * Builds a binned matrix's compact histogram layout in two passes. slot_lists marks which bins
 * occur in each feature column, always including bin 0, and concatenates those ascending lists
 * with offsets. fill_slot_columns then maps every cell's bin to its slot within its feature's
 * list. make_histogram_layout always runs both passes, while attach_histogram_layout runs the
 * second only when the layout is kept, and a global atomic set by ScopedHistogramLayoutChoice can
 * override that choice. Both passes take one feature per task on region threads once the matrix
 * has 2^20 cells.
 */
#include "core/histogram_layout.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "core/error.h"
#include "core/parallel.h"

namespace quorlane {
namespace {

// The test override of attach_histogram_layout's choice.
constexpr int kNoChoice = 0;
constexpr int kCompact = 1;
constexpr int kFullWidth = 2;
std::atomic<int> g_forced_choice{kNoChoice};

// Cells above which the columns are indexed on the pool, one feature a task.
constexpr std::size_t kPoolCells = std::size_t{1} << 20;

std::size_t full_bin_count(const BinnedMatrix& matrix) noexcept {
  // The full width must cover the missing bin too: max_bin 254 with missing_bin 255 gives 256
  // slots.
  return static_cast<std::size_t>(std::max(matrix.max_bin, matrix.missing_bin)) + 1;
}

void check_columns(const BinnedMatrix& matrix) {
  const std::size_t cells = matrix.row_count * matrix.feature_count;
  // Both passes read feature f's column at f * row_count, so a shorter column store would be read
  // past its end.
  if (matrix.column_major.size() != cells) {
    throw CoreError::validation("binned column_major length " + std::to_string(matrix.column_major.size()) +
                                " does not match row_count * feature_count " + std::to_string(cells));
  }
}

// The slot lists (bin 0 and the bins of each column, ascending), without the
// slot columns.
HistogramLayout slot_lists(const BinnedMatrix& matrix, std::size_t bin_count) {
  const std::size_t rows = matrix.row_count;
  const std::size_t features = matrix.feature_count;
  std::vector<std::vector<std::uint16_t>> per_feature(features);
  const std::size_t threads = rows * features >= kPoolCells ? region_threads() : 1;
  matrix.column_major.visit([&](auto storage) {
    parallel_for(features, threads, [&](std::size_t f) {
      std::vector<std::uint8_t> occupied(bin_count, 0);
      occupied[0] = 1;
      const auto* column = storage.data() + f * rows;
      // Bins at or past the full width count as the last bin: with bin_count 256, a cell holding
      // 300 marks bin 255.
      for (std::size_t r = 0; r < rows; ++r) occupied[std::min<std::size_t>(column[r], bin_count - 1)] = 1;
      std::vector<std::uint16_t>& slots = per_feature[f];
      for (std::size_t b = 0; b < bin_count; ++b) {
        // Scanning b upwards keeps each feature's list ascending, which the binary searches of
        // FeatureHistogram rely on.
        if (occupied[b] != 0) slots.push_back(static_cast<std::uint16_t>(b));
      }
    });
  });
  HistogramLayout layout;
  layout.row_count = rows;
  layout.bin_count = bin_count;
  layout.offsets.assign(features + 1, 0);
  std::size_t total = 0;
  for (const std::vector<std::uint16_t>& slots : per_feature) total += slots.size();
  layout.slot_bins.reserve(total);
  for (std::size_t f = 0; f < features; ++f) {
    layout.slot_bins.insert(layout.slot_bins.end(), per_feature[f].begin(), per_feature[f].end());
    layout.offsets[f + 1] = layout.slot_bins.size();
    // widest records the most slots any one feature has.
    layout.widest = std::max(layout.widest, per_feature[f].size());
  }
  return layout;
}

void fill_slot_columns(const BinnedMatrix& matrix, HistogramLayout& layout) {
  const std::size_t rows = matrix.row_count;
  const std::size_t features = matrix.feature_count;
  const std::size_t bin_count = layout.bin_count;
  layout.slot_columns.resize(rows * features);
  const std::size_t threads = rows * features >= kPoolCells ? region_threads() : 1;
  matrix.column_major.visit([&](auto storage) {
    parallel_for(features, threads, [&](std::size_t f) {
      // The slot of every bin of the feature; only the feature's own bins are
      // read from the table.
      std::vector<std::uint16_t> slot_of_bin(bin_count);
      const std::span<const std::uint16_t> slots = layout.feature_slots(f);
      // Every clamped cell value was marked by slot_lists from the same column, so each lookup
      // below hits an entry set here.
      for (std::size_t s = 0; s < slots.size(); ++s) slot_of_bin[slots[s]] = static_cast<std::uint16_t>(s);
      const auto* column = storage.data() + f * rows;
      std::uint16_t* out = layout.slot_columns.data() + f * rows;
      for (std::size_t r = 0; r < rows; ++r) out[r] = slot_of_bin[std::min<std::size_t>(column[r], bin_count - 1)];
    });
  });
}

}  // namespace

HistogramLayout make_histogram_layout(const BinnedMatrix& matrix) {
  check_columns(matrix);
  const std::size_t bin_count = full_bin_count(matrix);
  HistogramLayout layout = slot_lists(matrix, bin_count);
  fill_slot_columns(matrix, layout);
  return layout;
}

bool attach_histogram_layout(BinnedMatrix& matrix) {
  // Clearing first means every false return leaves the matrix with full-width histograms.
  matrix.histogram_layout.reset();
  const int forced = g_forced_choice.load();
  if (forced == kFullWidth || matrix.row_count == 0 || matrix.feature_count == 0) return false;
  if (forced != kCompact && !matrix.column_major.is_u16()) return false;
  check_columns(matrix);
  const std::size_t bin_count = full_bin_count(matrix);
  HistogramLayout layout = slot_lists(matrix, bin_count);
  // With 10 features of bin_count 65,536, the layout is kept only at 327,680 slots or fewer; the
  // slot columns are built only once it is kept.
  if (forced != kCompact && 2 * layout.slot_total() > matrix.feature_count * bin_count) return false;
  fill_slot_columns(matrix, layout);
  matrix.histogram_layout = std::make_shared<const HistogramLayout>(std::move(layout));
  return true;
}

ScopedHistogramLayoutChoice::ScopedHistogramLayoutChoice(bool compact)
    : previous_(g_forced_choice.exchange(compact ? kCompact : kFullWidth)) {}

ScopedHistogramLayoutChoice::~ScopedHistogramLayoutChoice() { g_forced_choice.store(previous_); }

}  // namespace quorlane
