// The heap of the leaf-wise joint builder: the best-first heap over the
// slots of its candidate table, each keyed by the gain in the table's gain
// list. Its tie rules are those of the single-output leaf-wise grower
// (best_first_heap.h): candidates of one gain pushed as A, B, C, D pop as
// A, C, B, D.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/tree_build/best_first_heap.h"

namespace quorlane {

// The gain of a candidate slot; the list may grow while the heap is in use.
struct JointSlotGain {
  const std::vector<float>* gains = nullptr;
  float operator()(std::size_t slot) const noexcept { return (*gains)[slot]; }
};

class JointLeafHeap : public BestFirstHeap<std::size_t, JointSlotGain> {
 public:
  explicit JointLeafHeap(const std::vector<float>& gains) : BestFirstHeap(JointSlotGain{&gains}) {}
};

}  // namespace quorlane
