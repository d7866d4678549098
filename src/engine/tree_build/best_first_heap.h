// The heap of best-first tree growth: the leaves waiting to be split, keyed
// by the gain of their best split. The order among equal gains is part of
// the grown tree, so the rules are fixed here (std::priority_queue leaves it
// unspecified). An array-backed binary max-heap; the parent of position j is
// (j - 1) / 2.
//   push: append, then swap upwards while strictly greater than the parent.
//   pop:  take the last entry e; if entries remain, the root is the result
//         and e is re-inserted by moving a hole from the root down to a
//         leaf (choosing the right child when left <= right) and then up
//         while e is strictly greater than the hole's parent.
// A comparison with NaN counts as equal. Four entries of one gain pushed as
// A, B, C, D pop as A, C, B, D.
//
// The single-output leaf-wise grower keeps its pending splits in it, the
// joint leaf-wise builder the slots of its candidate table.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace quorlane {

// `Key` maps an entry to its gain: float operator()(const Entry&).
template <class Entry, class Key>
class BestFirstHeap {
 public:
  explicit BestFirstHeap(Key key = Key{}) : key_(std::move(key)) {}

  void push(Entry entry) {
    entries_.push_back(std::move(entry));
    std::size_t position = entries_.size() - 1;
    while (position > 0) {
      const std::size_t parent = (position - 1) / 2;
      if (!strictly_greater(key_(entries_[position]), key_(entries_[parent]))) break;
      std::swap(entries_[position], entries_[parent]);
      position = parent;
    }
  }

  std::optional<Entry> pop() {
    if (entries_.empty()) return std::nullopt;
    Entry last = std::move(entries_.back());
    entries_.pop_back();
    if (entries_.empty()) return last;

    // Emplaced, not moved in from a local: GCC 12 flags the local's members
    // as maybe-uninitialized there.
    std::optional<Entry> result;
    result.emplace(std::move(entries_[0]));
    const std::size_t n = entries_.size();
    const float last_key = key_(last);
    // Hole from the root down to a leaf, always following the larger child
    // (the right one on equal keys) ...
    std::size_t hole = 0;
    std::size_t child = 1;
    while (child + 2 <= n) {
      // "left <= right", NaN counting as equal: pick right unless left > right.
      if (!strictly_greater(key_(entries_[child]), key_(entries_[child + 1]))) ++child;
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
      if (!strictly_greater(last_key, key_(entries_[parent]))) break;
      entries_[hole] = std::move(entries_[parent]);
      hole = parent;
    }
    entries_[hole] = std::move(last);
    return result;
  }

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  template <class F>
  void for_each(F&& f) {
    for (Entry& entry : entries_) f(entry);
  }
  // The entry at a heap position (0 is the largest; 1 and 2 hold the next
  // largest), or null past the end.
  Entry* at(std::size_t position) noexcept { return position < entries_.size() ? &entries_[position] : nullptr; }

 private:
  // a > b, with NaN comparing equal to everything.
  static bool strictly_greater(float a, float b) noexcept { return a > b; }

  Key key_;
  std::vector<Entry> entries_;
};

}  // namespace quorlane
