/*
 * Adds the value vectors of joint trees to per-output training predictions. Both entry points
 * gather stump pointers (the whole span, or the listed ranges in order) and pass them to walk.
 * walk keys the stumps by local id, keeping the last one per id, and lays each out as a WalkNode
 * whose children come from the heap ids 2i + 1 and 2i + 2. It checks every feature and value count
 * before any prediction changes, then routes rows from the root in blocks of 4096, each row adding
 * the scaled values of the last node it reached.
 */
#include "engine/joint/tree_walk.h"

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/parallel.h"
#include "engine/joint/error.h"
#include "model/node_id.h"

namespace quorlane {

namespace {

// Marks a side with no child stump; the walk loop stops on it, so that node is where the row's
// path ends.
constexpr std::uint32_t kNoNode = UINT32_MAX;
// Rows handed to one worker at a time.
constexpr std::size_t kWalkBlockRows = 4096;
// Below this many (row x node) steps a walk stays on the calling thread.
constexpr std::size_t kPoolWalkSteps = 1u << 16;

// One split node laid out for the walk.
struct WalkNode {
  std::uint32_t feature = 0;
  std::uint32_t threshold = 0;
  std::uint64_t bitset = 0;
  bool categorical = false;
  bool default_left = false;
  std::uint32_t children[2] = {kNoNode, kNoNode};  // left, right
  const float* values[2] = {nullptr, nullptr};     // left, right; null without per-output values
};

// Byte i fills bits 8i to 8i + 7. An absent bitset gives 0, which sends every non-missing
// categorical bin right; bytes past the eighth are ignored. Example: the single byte 0x05 gives
// the word 5, sending bins 0 and 2 left.
std::uint64_t bitset_word(const std::optional<std::vector<std::uint8_t>>& bytes) {
  std::uint64_t word = 0;
  if (!bytes) return word;
  for (std::size_t i = 0; i < bytes->size() && i < 8; ++i) word |= std::uint64_t{(*bytes)[i]} << (8 * i);
  return word;
}

void walk(std::span<const TrainedStump* const> tree, const BinnedMatrix& binned, float factor, float weight,
          std::span<std::vector<float>> predictions) {
  const std::size_t outputs = predictions.size();
  const std::size_t rows = binned.row_count;
  // Returns before any work, and with nothing changed, when the matrix has no rows or the tree has
  // no stumps.
  if (rows == 0 || tree.empty()) return;

  // emplace inserts a new slot the first time an id appears; a repeat overwrites that slot's
  // stump, so the last stump wins but keeps the first one's slot.
  std::unordered_map<std::uint32_t, std::uint32_t> index_of;
  std::vector<const TrainedStump*> latest;
  for (const TrainedStump* stump : tree) {
    const std::uint32_t local = local_node_id(stump->node_id);
    const auto [it, inserted] = index_of.emplace(local, static_cast<std::uint32_t>(latest.size()));
    if (inserted) {
      latest.push_back(stump);
    } else {
      latest[it->second] = stump;
    }
  }
  // Without a stump at local id 0 no row has a start node, so nothing is added.
  const auto root = index_of.find(0);
  if (root == index_of.end()) return;

  std::vector<WalkNode> nodes(latest.size());
  for (const auto& [local, index] : index_of) {
    const TrainedStump& stump = *latest[index];
    // Checked during layout, before the parallel walk, so a throw leaves predictions untouched.
    if (stump.feature_index >= binned.feature_count) {
      throw JointTrainingError("joint tree stump references feature_index " + std::to_string(stump.feature_index) +
                               " beyond the matrix feature_count " + std::to_string(binned.feature_count));
    }
    WalkNode& node = nodes[index];
    node.feature = stump.feature_index;
    node.threshold = stump.threshold_bin;
    node.bitset = bitset_word(stump.categorical_bitset);
    node.categorical = stump.is_categorical;
    node.default_left = stump.default_left;
    for (int side = 0; side < 2; ++side) {
      // Computed in 64 bits so that a large local id cannot wrap. Example: local 3 has children 7
      // and 8. An id above kLocalNodeIdMask cannot be a key, so that side stays kNoNode.
      const std::uint64_t child = 2 * static_cast<std::uint64_t>(local) + 1 + side;
      const auto found = child <= kLocalNodeIdMask ? index_of.find(static_cast<std::uint32_t>(child)) : index_of.end();
      if (found != index_of.end()) node.children[side] = found->second;
    }
    // Without per-output values both pointers stay null; a row whose path ends here gets a null
    // leaf and is skipped.
    if (stump.multi_output_values) {
      const auto& [left, right] = *stump.multi_output_values;
      // Each side needs at least one value per output; extra values are never read.
      if (left.size() < outputs || right.size() < outputs) {
        throw JointTrainingError("joint tree stump carries " + std::to_string(std::min(left.size(), right.size())) +
                                 " per-output values, expected n_outputs " + std::to_string(outputs));
      }
      node.values[0] = left.data();
      node.values[1] = right.data();
    }
  }

  const std::uint32_t root_index = root->second;
  const float scale = factor * weight;
  const std::span<const std::uint8_t> bins = binned.row_major_u8();
  const std::size_t width = binned.feature_count;
  // Ceiling division: 10000 rows make 3 blocks, the last covering rows 8192 to 9999.
  const std::size_t blocks = (rows + kWalkBlockRows - 1) / kWalkBlockRows;
  // Example: 1000 rows and 50 nodes make 50000 steps, below 65536, so the walk stays on the
  // calling thread.
  const std::size_t threads = rows * nodes.size() >= kPoolWalkSteps ? region_threads() : 1;
  parallel_for_dynamic(blocks, threads, [&](std::size_t block) {
    const std::size_t end = std::min(rows, (block + 1) * kWalkBlockRows);
    for (std::size_t r = block * kWalkBlockRows; r < end; ++r) {
      const std::uint8_t* row = bins.data() + r * width;
      std::uint32_t current = root_index;
      const float* leaf = nullptr;
      // leaf is replaced at every node, so only the last node's side values count, not a sum along
      // the path.
      while (current != kNoNode) {
        const WalkNode& node = nodes[current];
        const std::uint8_t bin = row[node.feature];
        bool left;
        if (bin == 255) {
          left = node.default_left;
        } else if (node.categorical) {
          // The word holds 64 bits, so bins 64 and above go right, and the guard keeps the shift
          // below 64.
          left = bin < 64 && ((node.bitset >> bin) & 1u) != 0;
        } else {
          left = bin <= node.threshold;
        }
        const int side = left ? 0 : 1;
        leaf = node.values[side];
        current = node.children[side];
      }
      if (leaf == nullptr) continue;
      // Each row belongs to exactly one block, so workers never write the same entry, and each
      // row's sum does not depend on the thread count.
      for (std::size_t k = 0; k < outputs; ++k) predictions[k][r] += scale * leaf[k];
    }
  });
}

}  // namespace

void walk_tree_into_predictions(std::span<const TrainedStump> tree, const BinnedMatrix& binned, float factor,
                                float weight, std::span<std::vector<float>> predictions) {
  std::vector<const TrainedStump*> stumps;
  stumps.reserve(tree.size());
  for (const TrainedStump& stump : tree) stumps.push_back(&stump);
  walk(stumps, binned, factor, weight, predictions);
}

// Pointers are concatenated in range order, so among stumps sharing a local id, the one met last
// across the ranges is used.
void walk_tree_ranges_into_predictions(std::span<const TrainedStump> stumps, std::span<const StumpRange> ranges,
                                       const BinnedMatrix& binned, float factor, float weight,
                                       std::span<std::vector<float>> predictions) {
  std::vector<const TrainedStump*> tree;
  for (const StumpRange& range : ranges) {
    for (std::size_t i = range.first; i < range.first + range.count; ++i) tree.push_back(&stumps[i]);
  }
  walk(tree, binned, factor, weight, predictions);
}

}  // namespace quorlane
