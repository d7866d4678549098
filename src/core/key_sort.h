// A stable ascending sort by float keys that stays well defined when a key is
// NaN.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlane {

// Stable sort of items [0, n) by `before(a, b)` (a strictly ahead of b),
// without allocating beyond `buffer`: insertion up to `insertion_limit`
// items, else a bottom-up merge through `buffer` that takes from the right
// run only when its item is strictly ahead. Any stable sort by a strict weak
// order gives this order; for other orders (NaN keys) the limit is part of
// the result.
template <typename T, typename Before>
void stable_sort_by(T* items, std::size_t n, std::vector<T>& buffer, Before&& before, std::size_t insertion_limit) {
  if (n <= insertion_limit) {
    for (std::size_t i = 1; i < n; ++i) {
      const T item = items[i];
      std::size_t j = i;
      while (j > 0 && before(item, items[j - 1])) {
        items[j] = items[j - 1];
        --j;
      }
      items[j] = item;
    }
    return;
  }
  if (buffer.size() < n) buffer.resize(n);
  T* from = items;
  T* to = buffer.data();
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi) to[out++] = before(from[b], from[a]) ? from[b++] : from[a++];
      while (a < mid) to[out++] = from[a++];
      while (b < hi) to[out++] = from[b++];
    }
    std::swap(from, to);
  }
  if (from != items) std::copy_n(from, n, items);
}

// Sorts `items` and `keys` (kept in step) ascending by key. Equal keys keep
// their order, and so do NaN keys, which compare neither less nor greater:
// up to 20 entries sort by insertion, longer lists by stable_sort_by's merge.
// Neither relies on the comparison being a strict weak ordering.
template <class T>
void stable_sort_by_key(std::span<T> items, std::span<float> keys) {
  const std::size_t n = items.size();
  if (n <= 20) {
    // Each element moves before every element with a strictly greater key.
    for (std::size_t i = 1; i < n; ++i) {
      const T item = items[i];
      const float key = keys[i];
      std::size_t j = i;
      while (j > 0 && keys[j - 1] > key) {
        items[j] = items[j - 1];
        keys[j] = keys[j - 1];
        --j;
      }
      items[j] = item;
      keys[j] = key;
    }
    return;
  }
  std::vector<std::uint32_t> order(n);
  std::vector<std::uint32_t> buffer;
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  stable_sort_by(
      order.data(), n, buffer, [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; }, 20);
  std::vector<T> sorted_items(n);
  std::vector<float> sorted_keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    sorted_items[i] = items[order[i]];
    sorted_keys[i] = keys[order[i]];
  }
  std::copy(sorted_items.begin(), sorted_items.end(), items.begin());
  std::copy(sorted_keys.begin(), sorted_keys.end(), keys.begin());
}

}  // namespace quorlane
