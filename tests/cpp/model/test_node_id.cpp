/*
 * Tests the node id helpers. A packed id is tree * 1048576 + local node. Local ids follow a
 * binary-heap layout where node n has children 2n + 1 and 2n + 2. retained_stump_count_for_rounds
 * sums the per-round stump counts of the first rounds. Invalid inputs throw EngineError contract
 * violations with the messages pinned down by the cases.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/error.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

// The message of the contract violation `fn` throws; empty when it succeeds.
std::string violation_of(const std::function<void()>& fn) {
  // An error of another kind fails the expectation but still returns its message; exceptions that
  // are not EngineError propagate out.
  try {
    fn();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.kind(), EngineError::Kind::ContractViolation);
    return error.message();
  }
  return "";
}

TEST(NodeIdTest, EncodeChecksInOrder) {
  struct Case {
    std::size_t tree;
    std::uint32_t local;
    std::uint64_t expected;  // used when message is empty
    std::string message;
  };
  // 4095 * 1048576 + 1048575 is exactly u32 max. A local id of 1048576 fails even with tree 5000,
  // so the local check runs before the overflow check. Tree 4096 overflows u32, and a tree index
  // above u32 max gets its own message.
  const std::vector<Case> cases = {
      {0, 0, 0, ""},
      {3, 5, 3ull * 1048576 + 5, ""},
      {4095, 1048575, 4294967295ull, ""},
      {0, 1048576, 0, "local node_id 1048576 exceeds supported tree-node stride 1048576"},
      {5000, 1048576, 0, "local node_id 1048576 exceeds supported tree-node stride 1048576"},
      {4096, 0, 0, "encoded tree node id overflowed u32 range"},
      {4294967295ull, 0, 0, "encoded tree node id overflowed u32 range"},
      {4294967296ull, 0, 0, "tree index 4294967296 exceeds u32::MAX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tree) + "/" + std::to_string(c.local));
    if (c.message.empty()) {
      const std::uint32_t id = encode_tree_node_id(c.tree, c.local);
      EXPECT_EQ(id, c.expected);
      EXPECT_EQ(tree_index_of(id), c.tree);
      EXPECT_EQ(local_node_id(id), c.local);
    } else {
      EXPECT_EQ(violation_of([&] { encode_tree_node_id(c.tree, c.local); }), c.message);
    }
  }
}

TEST(NodeIdTest, RoundTripsEveryTreeAtTheEdgesOfTheLocalRange) {
  for (std::size_t tree = 0; tree <= kMaxTreeIndex; ++tree) {
    for (std::uint32_t local : {0u, 1u, 2u, 524287u, 1048575u}) {
      const std::uint32_t id = encode_tree_node_id(tree, local);
      ASSERT_EQ(tree_index_of(id), tree);
      ASSERT_EQ(local_node_id(id), local);
    }
  }
}

TEST(NodeIdTest, ChildIds) {
  EXPECT_EQ(left_child_node_id(0), 1u);
  EXPECT_EQ(right_child_node_id(0), 2u);
  EXPECT_EQ(left_child_node_id(5), 11u);
  EXPECT_EQ(right_child_node_id(5), 12u);
  // 2n + 1 for n = 2^31 - 1 is exactly u32 max; n = 2^31 would exceed it.
  EXPECT_EQ(left_child_node_id(2147483647u), 4294967295u);
  EXPECT_EQ(right_child_node_id(2147483645u), 4294967292u);
  EXPECT_EQ(right_child_node_id(2147483646u), 4294967294u);
  EXPECT_EQ(violation_of([] { left_child_node_id(2147483648u); }), "left child id overflow for local node 2147483648");
  // 2n + 2 reaches 2^32 at n = 2^31 - 1, so the right child overflows one node earlier than the
  // left.
  EXPECT_EQ(violation_of([] { right_child_node_id(2147483647u); }),
            "right child id overflow for local node 2147483647");
  EXPECT_EQ(violation_of([] { right_child_node_id(4294967295u); }),
            "right child id overflow for local node 4294967295");
}

TEST(NodeIdTest, RetainedStumpCount) {
  const std::vector<std::size_t> counts = {3, 1, 4, 1, 5};
  EXPECT_EQ(retained_stump_count_for_rounds(counts, 0), 0u);
  // Sums the first two counts, 3 + 1 = 4; rounds past the list length clamp to the full sum of 14.
  EXPECT_EQ(retained_stump_count_for_rounds(counts, 2), 4u);
  EXPECT_EQ(retained_stump_count_for_rounds(counts, 5), 14u);
  EXPECT_EQ(retained_stump_count_for_rounds(counts, 99), 14u);
  EXPECT_EQ(retained_stump_count_for_rounds({}, 3), 0u);
}

}  // namespace
}  // namespace quorlane
