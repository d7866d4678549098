#include "engine/tree_build/leaf_wise.h"

namespace quorlane {
namespace {

float key(const PendingSplit& entry) noexcept { return entry.split.gain; }

// a > b, with NaN comparing equal to everything.
bool strictly_greater(float a, float b) noexcept { return a > b; }

}  // namespace

void PendingSplitHeap::push(PendingSplit entry) {
  entries_.push_back(std::move(entry));
  std::size_t position = entries_.size() - 1;
  while (position > 0) {
    const std::size_t parent = (position - 1) / 2;
    if (!strictly_greater(key(entries_[position]), key(entries_[parent]))) break;
    std::swap(entries_[position], entries_[parent]);
    position = parent;
  }
}

std::optional<PendingSplit> PendingSplitHeap::pop() {
  if (entries_.empty()) return std::nullopt;
  PendingSplit last = std::move(entries_.back());
  entries_.pop_back();
  if (entries_.empty()) return last;

  // Emplaced, not moved in from a local: GCC 12 flags the local's members as
  // maybe-uninitialized there.
  std::optional<PendingSplit> result;
  result.emplace(std::move(entries_[0]));
  const std::size_t n = entries_.size();
  const float last_key = key(last);
  // Hole from the root down to a leaf, always following the larger child
  // (the right one on equal keys) ...
  std::size_t hole = 0;
  std::size_t child = 1;
  while (child + 2 <= n) {
    // "left <= right", NaN counting as equal: pick right unless left > right.
    if (!strictly_greater(key(entries_[child]), key(entries_[child + 1]))) ++child;
    entries_[hole] = std::move(entries_[child]);
    hole = child;
    child = 2 * hole + 1;
  }
  if (child == n - 1) {
    entries_[hole] = std::move(entries_[child]);
    hole = child;
  }
  // ... then back up while the re-inserted entry is strictly greater.
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 2;
    if (!strictly_greater(last_key, key(entries_[parent]))) break;
    entries_[hole] = std::move(entries_[parent]);
    hole = parent;
  }
  entries_[hole] = std::move(last);
  return result;
}

}  // namespace quorlane
