/*
 * Builds tree-node ids from a tree index and a local heap id, guarding every step that could
 * overflow u32, and totals the stumps kept for a number of rounds.
 */
#include "model/node_id.h"

#include <string>

#include "model/error.h"

namespace quorlane {

std::uint32_t left_child_node_id(std::uint32_t local_id) {
  // 2 * (2^31 - 1) + 1 is 2^32 - 1, the largest u32, so only local ids of 2^31 and above overflow;
  // local 3 yields 7.
  if (local_id >= 2147483648u) {
    throw EngineError::contract_violation("left child id overflow for local node " + std::to_string(local_id));
  }
  return 2 * local_id + 1;
}

std::uint32_t right_child_node_id(std::uint32_t local_id) {
  // One lower than the left bound because of the + 2: local 2^31 - 1 would give 2^32; local 3
  // yields 8.
  if (local_id >= 2147483647u) {
    throw EngineError::contract_violation("right child id overflow for local node " + std::to_string(local_id));
  }
  return 2 * local_id + 2;
}

std::uint32_t encode_tree_node_id(std::size_t tree_index, std::uint64_t local_id) {
  if (local_id >= kTreeNodeStride) {
    throw EngineError::contract_violation("local node_id " + std::to_string(local_id) +
                                          " exceeds supported tree-node stride " + std::to_string(kTreeNodeStride));
  }
  // Checked before the 4095 bound so an index too large for u32 gets its own message.
  if (tree_index > 4294967295ull) {
    throw EngineError::contract_violation("tree index " + std::to_string(tree_index) + " exceeds u32::MAX");
  }
  if (tree_index > kMaxTreeIndex) throw EngineError::contract_violation("encoded tree node id overflowed u32 range");
  // For example tree 2, local 5 gives (2 << 20) | 5 = 2097157.
  return (static_cast<std::uint32_t>(tree_index) << 20) | static_cast<std::uint32_t>(local_id);
}

std::size_t retained_stump_count_for_rounds(std::span<const std::size_t> per_round_stump_counts,
                                            std::size_t round_count) noexcept {
  // Rounds beyond the recorded counts add nothing: counts {3, 2, 4} with round_count 5 give 9,
  // with round_count 2 give 5.
  const std::size_t rounds = round_count < per_round_stump_counts.size() ? round_count : per_round_stump_counts.size();
  std::size_t total = 0;
  for (std::size_t i = 0; i < rounds; ++i) total += per_round_stump_counts[i];
  return total;
}

}  // namespace quorlane
