// Tree-node ids: the tree index in bits 20..31 and the local heap id (root 0,
// children 2i + 1 and 2i + 2) in bits 0..19.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorlane {

inline constexpr std::uint32_t kTreeNodeStride = 1u << 20;       // local ids per tree
inline constexpr std::uint32_t kLocalNodeIdMask = kTreeNodeStride - 1;
inline constexpr std::size_t kMaxTreeIndex = 4095;
// Every node down to depth 19 (root 0) has a local id below the stride, the
// children of a depth-19 node would not: tree growth splits nodes down to
// depth 19 and no further, so a tree has at most this many levels of splits
// whatever max_depth asks for.
inline constexpr std::size_t kMaxTreeDepth = 20;

constexpr std::uint32_t local_node_id(std::uint32_t node_id) noexcept { return node_id & kLocalNodeIdMask; }
constexpr std::uint32_t tree_index_of(std::uint32_t node_id) noexcept { return node_id >> 20; }

// 2 * local + 1; throws EngineError::contract_violation when it overflows u32.
std::uint32_t left_child_node_id(std::uint32_t local_id);
// 2 * local + 2; throws EngineError::contract_violation when it overflows u32.
std::uint32_t right_child_node_id(std::uint32_t local_id);
// (tree_index << 20) | local_id; throws EngineError::contract_violation when
// the local id is not below the stride or the tree index above 4095. The
// local id is taken in 64 bits so that ids of deep trees computed without
// wrapping are reported as they are.
std::uint32_t encode_tree_node_id(std::size_t tree_index, std::uint64_t local_id);

// Sum of the first min(round_count, counts.size()) per-round stump counts.
std::size_t retained_stump_count_for_rounds(std::span<const std::size_t> per_round_stump_counts,
                                            std::size_t round_count) noexcept;

}  // namespace quorlane
