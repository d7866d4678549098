// A stable ascending sort by float keys that stays well defined when a key is
// NaN.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlane {

// Sorts `items` and `keys` (kept in step) ascending by key. Equal keys keep
// their order, and so do NaN keys, which compare neither less nor greater:
// up to 20 entries sort by insertion, longer lists by a bottom-up merge sort
// whose merge takes from the right run only when its key is strictly less.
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
  std::vector<std::uint32_t> buffer(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi) buffer[out++] = keys[order[b]] < keys[order[a]] ? order[b++] : order[a++];
      while (a < mid) buffer[out++] = order[a++];
      while (b < hi) buffer[out++] = order[b++];
    }
    order.swap(buffer);
  }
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
