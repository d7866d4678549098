// The array heap of the leaf-wise joint builder.
//
// A binary max-heap over slots of a gain table (children of entry i at 2i + 1
// and 2i + 2), ordered by gain alone. Push moves the new entry up while its
// gain is strictly greater than its parent's. Pop takes the root, lets the
// hole sink to the bottom by always promoting the child with the greater gain
// (the right child on equal gains), puts the last entry there and moves it up
// while strictly greater than its parent. Among equal gains the pop order
// follows from these rules alone: A, B, C, D pushed with one gain pop as A, C,
// B, D.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace quorlane {

class JointLeafHeap {
 public:
  explicit JointLeafHeap(const std::vector<float>& gains) : gains_(gains) {}

  void push(std::size_t slot) {
    entries_.push_back(slot);
    sift_up(entries_.size() - 1);
  }

  std::optional<std::size_t> pop() {
    if (entries_.empty()) return std::nullopt;
    const std::size_t top = entries_.front();
    const std::size_t moved = entries_.back();
    entries_.pop_back();
    if (entries_.empty()) return top;
    // The hole at the root sinks to the bottom, always taking the child with
    // the greater gain (the right one on equal gains); the last entry then
    // fills it and rises while strictly greater than its parent.
    std::size_t hole = 0;
    for (;;) {
      const std::size_t left = 2 * hole + 1;
      if (left >= entries_.size()) break;
      const std::size_t right = left + 1;
      std::size_t child = left;
      if (right < entries_.size() && !(gain(entries_[left]) > gain(entries_[right]))) child = right;
      entries_[hole] = entries_[child];
      hole = child;
    }
    entries_[hole] = moved;
    sift_up(hole);
    return top;
  }

 private:
  float gain(std::size_t slot) const { return gains_[slot]; }

  void sift_up(std::size_t i) {
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(gain(entries_[i]) > gain(entries_[parent]))) break;
      std::swap(entries_[i], entries_[parent]);
      i = parent;
    }
  }

  const std::vector<float>& gains_;
  std::vector<std::size_t> entries_;
};

}  // namespace quorlane
