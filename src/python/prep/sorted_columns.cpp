#include "python/prep/sorted_columns.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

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
// when the columns are long, to bound each task's buffer.
std::size_t columns_per_group(std::size_t row_count) {
  constexpr std::size_t kMaxGroupBytes = std::size_t{128} << 20;
  const std::size_t by_memory = kMaxGroupBytes / std::max<std::size_t>(row_count * sizeof(std::uint32_t), 1);
  return std::clamp<std::size_t>(by_memory, 1, 16);
}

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
  if (row_count == 0 || feature_count == 0) return;
  const std::size_t group = columns_per_group(row_count);
  const std::size_t group_count = (feature_count + group - 1) / group;
  const std::size_t workers = std::min(region_threads(), group_count);
  // One task per worker, each owning its buffers and taking every
  // workers-th group; a feature's result does not depend on who sorts it.
  parallel_for(workers, workers, [&](std::size_t worker) {
    std::unique_ptr<std::uint32_t[]> keys(new std::uint32_t[group * row_count]);
    std::unique_ptr<std::uint32_t[]> scratch(new std::uint32_t[row_count]);
    std::unique_ptr<float[]> sorted(new float[row_count]);
    std::array<std::size_t, 16> counts{};
    for (std::size_t g = worker; g < group_count; g += workers) {
      const std::size_t first = g * group;
      const std::size_t width = std::min(group, feature_count - first);
      std::fill(counts.begin(), counts.end(), 0);
      // Every key is written and the slot kept only for a non-NaN value: no
      // branch on data in the gather.
      for (std::size_t r = 0; r < row_count; ++r) {
        const float* row = values.data() + r * feature_count + first;
        for (std::size_t j = 0; j < width; ++j) {
          const float v = row[j];
          keys[j * row_count + counts[j]] = total_order_key(v);
          counts[j] += std::isnan(v) ? 0 : 1;
        }
      }
      for (std::size_t j = 0; j < width; ++j) {
        std::uint32_t* column = keys.get() + j * row_count;
        radix_sort_keys(column, scratch.get(), counts[j]);
        for (std::size_t i = 0; i < counts[j]; ++i) sorted[i] = from_total_order_key(column[i]);
        visit(first + j, std::span<const float>(sorted.get(), counts[j]));
      }
    }
  });
}

}  // namespace quorlane
