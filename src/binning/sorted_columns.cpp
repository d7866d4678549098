#include "binning/sorted_columns.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/loop_interrupt.h"
#include "core/parallel.h"

namespace quorlane {
namespace {

// Unsigned keys whose order is the IEEE total order of the floats.
inline std::uint32_t total_order_key(float value) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline float from_total_order_key(std::uint32_t key) noexcept {
  return std::bit_cast<float>((key & 0x80000000u) ? (key ^ 0x80000000u) : ~key);
}

// LSD radix sort of 32-bit keys in three 11-bit passes; a pass whose digit is
// the same for every key is skipped (the top digits often are). Below a few
// hundred keys the histogram set-up costs more than a comparison sort.
void radix_sort_keys(std::uint32_t* keys, std::uint32_t* scratch, std::size_t n) {
  if (n < 512) {
    std::sort(keys, keys + n);
    return;
  }
  constexpr std::size_t kBuckets = 2048;
  std::array<std::array<std::size_t, kBuckets>, 3> histograms{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t k = keys[i];
    ++histograms[0][k & 0x7FFu];
    ++histograms[1][(k >> 11) & 0x7FFu];
    ++histograms[2][k >> 22];
  }
  std::uint32_t* src = keys;
  std::uint32_t* dst = scratch;
  for (int pass = 0; pass < 3; ++pass) {
    auto& histogram = histograms[pass];
    const unsigned shift = 11u * static_cast<unsigned>(pass);
    if (histogram[(src[0] >> shift) & 0x7FFu] == n) continue;
    std::size_t offset = 0;
    for (auto& count : histogram) {
      const std::size_t c = count;
      count = offset;
      offset += c;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t k = src[i];
      dst[histogram[(k >> shift) & 0x7FFu]++] = k;
    }
    std::swap(src, dst);
  }
  if (src != keys) std::memcpy(keys, src, n * sizeof(std::uint32_t));
}

// Columns gathered per task: 16 floats fill one cache line of a row; fewer
// when the columns are long, so that the buffers of all `workers` together
// stay within about 64 MiB (they add to the peak memory of a fit while the
// raw matrix is still held), but never below one column.
std::size_t columns_per_group(std::size_t row_count, std::size_t workers) {
  constexpr std::size_t kAllGroupsBytes = std::size_t{64} << 20;
  const std::size_t per_worker = kAllGroupsBytes / std::max<std::size_t>(workers, 1);
  const std::size_t by_memory = per_worker / std::max<std::size_t>(row_count * sizeof(std::uint32_t), 1);
  return std::clamp<std::size_t>(by_memory, 1, 16);
}

// A worker's gather buffers: `group` columns of up to row_count keys, and a
// scratch column.
struct ColumnGather {
  std::size_t row_count = 0;
  std::unique_ptr<std::uint32_t[]> keys;
  std::unique_ptr<std::uint32_t[]> scratch;
  std::array<std::size_t, 16> counts{};

  ColumnGather(std::size_t group, std::size_t rows)
      : row_count(rows), keys(new std::uint32_t[group * rows]), scratch(new std::uint32_t[rows + 1]) {}

  // Total-order keys of the non-NaN values of columns [first, first + width).
  // Every key is written and its slot kept only for a non-NaN value: no
  // branch on data in the gather.
  void gather(std::span<const float> values, std::size_t feature_count, std::size_t first, std::size_t width) {
    std::fill(counts.begin(), counts.end(), 0);
    // Rows are a whole row apart, a stride the hardware prefetcher does not
    // follow far enough ahead: without the explicit prefetch the gather
    // waits for one memory round trip per row.
    constexpr std::size_t kPrefetchRows = 16;
    for (std::size_t r = 0; r < row_count; ++r) {
      const float* row = values.data() + r * feature_count + first;
      if (r + kPrefetchRows < row_count) {
        // The group's values may straddle two cache lines.
        __builtin_prefetch(row + kPrefetchRows * feature_count);
        __builtin_prefetch(row + kPrefetchRows * feature_count + width - 1);
      }
      for (std::size_t j = 0; j < width; ++j) {
        const float v = row[j];
        keys[j * row_count + counts[j]] = total_order_key(v);
        counts[j] += std::isnan(v) ? 0 : 1;
      }
    }
  }

  std::uint32_t* column(std::size_t j) { return keys.get() + j * row_count; }
};

// Runs body(gather, first_feature, width) over the feature groups on the
// pool, one task per worker with its own buffers; a feature's result does
// not depend on which worker handles it. The calling thread looks for an
// interrupt before each group it takes.
template <typename Body>
void for_each_gathered_group(std::span<const float> values, std::size_t row_count, std::size_t feature_count,
                             Body&& body) {
  if (row_count == 0 || feature_count == 0) return;
  const std::size_t group = columns_per_group(row_count, region_threads());
  const std::size_t group_count = (feature_count + group - 1) / group;
  const std::size_t workers = std::min(region_threads(), group_count);
  // Workers take groups from a shared counter, so a slowed-down worker does
  // not hold up the rest.
  std::atomic<std::size_t> next_group{0};
  LoopInterrupt interrupt;
  parallel_for(workers, workers, [&](std::size_t) {
    if (interrupt.stopped()) return;
    ColumnGather gather(group, row_count);
    for (std::size_t g = next_group.fetch_add(1); g < group_count; g = next_group.fetch_add(1)) {
      if (interrupt.stopped()) return;
      const std::size_t first = g * group;
      const std::size_t width = std::min(group, feature_count - first);
      gather.gather(values, feature_count, first, width);
      body(gather, first, width);
    }
  });
}

// Keys at the given ascending ranks of an unsorted column, without sorting
// all of it: one pass counts the keys per 16-bit prefix, the prefixes that
// hold a wanted rank are collected in a second pass, and only those are
// sorted (not at all when a prefix holds a single value). `keys` is clobbered;
// `scratch` holds n + 1 keys.
class OrderStatisticSelector {
 public:
  void select(std::uint32_t* keys, std::size_t n, std::span<const std::size_t> ranks, std::uint32_t* scratch,
              std::vector<float>& out) {
    out.resize(ranks.size());
    if (ranks.empty()) return;
    if (n < kDirectSortBelow) {
      radix_sort_keys(keys, scratch, n);
      for (std::size_t i = 0; i < ranks.size(); ++i) out[i] = from_total_order_key(keys[ranks[i]]);
      return;
    }
    starts_.assign(kPrefixes + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++starts_[(keys[i] >> 16) + 1];
    for (std::size_t b = 0; b < kPrefixes; ++b) starts_[b + 1] += starts_[b];

    // Wanted prefixes, ascending, and the segment each rank falls in.
    needed_.clear();
    rank_segment_.resize(ranks.size());
    std::size_t b = 0;
    for (std::size_t i = 0; i < ranks.size(); ++i) {
      while (starts_[b + 1] <= ranks[i]) ++b;
      if (needed_.empty() || needed_.back() != b) needed_.push_back(static_cast<std::uint32_t>(b));
      rank_segment_[i] = needed_.size() - 1;
    }
    // Prefixes that hold no wanted rank go to a trash segment, one slot at
    // scratch[n] that is overwritten again and again: the collection pass
    // then has no data-dependent branch.
    const auto trash = static_cast<std::uint32_t>(needed_.size());
    segment_of_.assign(kPrefixes, trash);
    segment_starts_.resize(needed_.size() + 1);
    segment_starts_[0] = 0;
    for (std::size_t s = 0; s < needed_.size(); ++s) {
      segment_of_[needed_[s]] = static_cast<std::uint32_t>(s);
      segment_starts_[s + 1] = segment_starts_[s] + (starts_[needed_[s] + 1] - starts_[needed_[s]]);
    }
    fill_.assign(segment_starts_.begin(), segment_starts_.end() - 1);
    fill_.push_back(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t k = keys[i];
      const std::uint32_t s = segment_of_[k >> 16];
      scratch[fill_[s]] = k;
      fill_[s] += s != trash ? 1 : 0;
    }
    // `keys` is free now and serves as the sort scratch.
    for (std::size_t s = 0; s < needed_.size(); ++s) {
      std::uint32_t* segment = scratch + segment_starts_[s];
      const std::size_t len = segment_starts_[s + 1] - segment_starts_[s];
      const auto [lo, hi] = std::minmax_element(segment, segment + len);
      if (*lo != *hi) radix_sort_keys(segment, keys, len);
    }
    for (std::size_t i = 0; i < ranks.size(); ++i) {
      const std::size_t s = rank_segment_[i];
      out[i] = from_total_order_key(scratch[segment_starts_[s] + (ranks[i] - starts_[needed_[s]])]);
    }
  }

 private:
  static constexpr std::size_t kPrefixes = 65536;
  static constexpr std::size_t kDirectSortBelow = 8192;
  std::vector<std::size_t> starts_;
  std::vector<std::uint32_t> needed_;
  std::vector<std::size_t> rank_segment_;
  std::vector<std::uint32_t> segment_of_;
  std::vector<std::size_t> segment_starts_;
  std::vector<std::size_t> fill_;
};

}  // namespace

void sort_total_order(std::span<float> values) {
  const std::size_t n = values.size();
  std::unique_ptr<std::uint32_t[]> keys(new std::uint32_t[n]);
  std::unique_ptr<std::uint32_t[]> scratch(new std::uint32_t[n]);
  for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(values[i]);
  radix_sort_keys(keys.get(), scratch.get(), n);
  for (std::size_t i = 0; i < n; ++i) values[i] = from_total_order_key(keys[i]);
}

void for_each_sorted_column(std::span<const float> values, std::size_t row_count, std::size_t feature_count,
                            const std::function<void(std::size_t, std::span<const float>)>& visit) {
  for_each_gathered_group(values, row_count, feature_count, [&](ColumnGather& gather, std::size_t first,
                                                                std::size_t width) {
    std::vector<float> sorted;
    for (std::size_t j = 0; j < width; ++j) {
      std::uint32_t* column = gather.column(j);
      const std::size_t n = gather.counts[j];
      radix_sort_keys(column, gather.scratch.get(), n);
      sorted.resize(n);
      for (std::size_t i = 0; i < n; ++i) sorted[i] = from_total_order_key(column[i]);
      visit(first + j, sorted);
    }
  });
}

void for_each_column_order_statistics(std::span<const float> values, std::size_t row_count,
                                      std::size_t feature_count,
                                      const std::function<std::vector<std::size_t>(std::size_t)>& ranks_for,
                                      const std::function<void(std::size_t, std::span<const float>)>& visit) {
  for_each_gathered_group(values, row_count, feature_count, [&](ColumnGather& gather, std::size_t first,
                                                                std::size_t width) {
    OrderStatisticSelector selector;
    std::vector<float> selected;
    for (std::size_t j = 0; j < width; ++j) {
      const std::size_t n = gather.counts[j];
      const std::vector<std::size_t> ranks = ranks_for(n);
      selector.select(gather.column(j), n, ranks, gather.scratch.get(), selected);
      visit(first + j, selected);
    }
  });
}

}  // namespace quorlane
