#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/joint/leaf_heap.h"
#include "engine/tree_build/best_first_heap.h"

namespace quorlane {
namespace {

struct Gain {
  const std::vector<float>* gains = nullptr;
  float operator()(std::size_t slot) const { return (*gains)[slot]; }
};

// The joint builder's rules written out plainly, by swaps: pop puts the last
// entry at the root, sinks it to the bottom by always promoting the child
// with the greater gain (the right one on equal gains), then lifts it while
// its gain is strictly greater than its parent's.
class SwapHeap {
 public:
  explicit SwapHeap(const std::vector<float>& gains) : gains_(gains) {}
  void push(std::size_t slot) {
    entries_.push_back(slot);
    lift(entries_.size() - 1);
  }
  std::optional<std::size_t> pop() {
    if (entries_.empty()) return std::nullopt;
    const std::size_t top = entries_.front();
    entries_.front() = entries_.back();
    entries_.pop_back();
    if (entries_.empty()) return top;
    std::size_t i = 0;
    while (2 * i + 1 < entries_.size()) {
      std::size_t child = 2 * i + 1;
      if (child + 1 < entries_.size() && !(gains_[entries_[child]] > gains_[entries_[child + 1]])) ++child;
      std::swap(entries_[i], entries_[child]);
      i = child;
    }
    lift(i);
    return top;
  }

 private:
  void lift(std::size_t i) {
    while (i > 0 && gains_[entries_[i]] > gains_[entries_[(i - 1) / 2]]) {
      std::swap(entries_[i], entries_[(i - 1) / 2]);
      i = (i - 1) / 2;
    }
  }
  const std::vector<float>& gains_;
  std::vector<std::size_t> entries_;
};

// Pushes and pops by a fixed pseudo-random script over gains drawn from a
// few values (many ties), checking every pop against the plain rules.
TEST(BestFirstHeapTest, PopsFollowThePlainRulesThroughTiesAndMixedPushesAndPops) {
  for (const std::size_t distinct : {1u, 2u, 3u, 50u}) {
    std::vector<float> gains;
    BestFirstHeap<std::size_t, Gain> heap(Gain{&gains});
    SwapHeap plain(gains);
    std::uint64_t state = 0x9e3779b97f4a7c15ull * (distinct + 1);
    const auto next = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    std::size_t pops = 0;
    for (int step = 0; step < 2000; ++step) {
      if (next() % 3 != 0) {
        gains.push_back(static_cast<float>(next() % distinct) * 0.5f);
        heap.push(gains.size() - 1);
        plain.push(gains.size() - 1);
      } else {
        ASSERT_EQ(heap.pop(), plain.pop()) << "distinct " << distinct << ", step " << step;
        ++pops;
      }
    }
    while (const std::optional<std::size_t> slot = plain.pop()) ASSERT_EQ(heap.pop(), slot);
    EXPECT_TRUE(heap.empty());
    EXPECT_GT(pops, 500u);
  }
}

// The joint builder's heap is this heap over its gain list, which may grow
// while entries wait.
TEST(BestFirstHeapTest, JointLeafHeapReadsItsGrowingGainList) {
  std::vector<float> gains = {1.0f, 1.0f};
  JointLeafHeap heap(gains);
  heap.push(0);
  heap.push(1);
  gains.push_back(1.0f);
  gains.push_back(1.0f);
  heap.push(2);
  heap.push(3);
  std::vector<std::size_t> order;
  while (const auto slot = heap.pop()) order.push_back(*slot);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 2, 1, 3}));
}

}  // namespace
}  // namespace quorlane
