// The predictor of joint multi-output models: every tree's splits are shared
// by K outputs, and each split carries the absolute K-vector of both of its
// children.
//
//   JointPredictor p = JointPredictor::from_artifact_bytes(bytes, baselines);  // throws PredictorError
//   std::vector<float> scores = p.predict_batch(values, feature_count);       // rows x K, row-major
//
// Rows hold the bin numbers of the binning the model was trained on, as
// floats, not raw feature values: a numeric split sends a row left when its
// value truncated toward zero is at most the stored threshold bin, and a
// categorical split reads the value as the category id. A NaN, and a feature
// beyond the row's end, take the split's default side. A tree adds to each
// output the chosen side's entry of the last split on the row's path times
// the tree weight (values are absolute, not summed along the path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/artifact/byte_io.h"
#include "predictor/error.h"

namespace quorlane {

// One split of a joint tree.
struct JointPredictorStump {
  std::vector<float> left_values;     // the left child's K-vector
  std::vector<float> right_values;    // the right child's K-vector
  std::uint64_t category_bitset = 0;  // bit c set: category c goes left
  std::uint32_t node_id = 0;          // local heap index (low 20 bits of the stored id)
  std::uint32_t feature_index = 0;
  std::uint16_t threshold_bin = 0;  // numeric: values whose truncation is <= this go left
  bool default_left = false;        // missing values and categories outside 0..63
  bool is_categorical = false;
};

class JointPredictor {
 public:
  // Loads the bytes as a single-output model (legacy-compatible section
  // rules) and keeps every split that carries per-output values; n_outputs
  // is the left-vector length of the first of them, or, for a model without
  // any split, the K of its objective text "joint_multi_output[K]". Throws
  // PredictorError::InvalidModel with the loader's EngineError debug form or
  // "artifact does not carry MultiOutputLeafValues", and
  // PredictorError::InvalidInput "baselines length {} != n_outputs {}".
  static JointPredictor from_artifact_bytes(ByteSpan bytes, std::vector<float> baselines);

  // The n_outputs values of one row of any length.
  std::vector<float> predict_row(std::span<const float> row) const;

  // floor(values.size() / row_len) rows of row_len values; the values after
  // the last whole row are ignored. Returns rows x n_outputs values, row by
  // row. Large batches are scored on the worker pool with the same result.
  // A row_len of 0 gives no rows.
  std::vector<float> predict_batch(std::span<const float> values, std::size_t row_len) const;

  std::size_t n_outputs() const noexcept { return n_outputs_; }
  const std::vector<float>& baselines() const noexcept { return baselines_; }
  // Every split with per-output values, in model order.
  const std::vector<JointPredictorStump>& stumps() const noexcept { return stumps_; }
  // For tree index t: the positions in stumps() of its splits, in model
  // order (empty for an index no split uses), and its weight (that of its
  // first split; 1.0 for an empty tree). One entry per index up to the
  // largest seen.
  const std::vector<std::vector<std::size_t>>& tree_stumps() const noexcept { return tree_stumps_; }
  const std::vector<float>& tree_weights() const noexcept { return tree_weights_; }

 private:
  // A split as the walk reads it: the numeric test as one float comparison,
  // its children resolved to node positions (-1: the walk ends on that
  // side) and its two K-vectors as offsets into values_.
  struct WalkNode {
    std::uint64_t category_bitset;
    float left_below;  // numeric: trunc(v) <= threshold_bin exactly when v < threshold_bin + 1
    std::uint32_t feature_index;
    std::int32_t child[2];        // left, right
    std::size_t value_offset[2];  // left, right
    bool default_left;
    bool is_categorical;
  };
  struct WalkTree {
    std::int32_t root;  // trees without a split at local id 0 add nothing and are left out
    std::size_t feature_bound;  // 1 + the largest feature index its walk can read
  };

  void compile_walk_trees();
  bool goes_left(const WalkNode& node, float v) const noexcept;
  // Adds one tree to `lanes` consecutive rows (row r at rows + r * row_len,
  // its outputs at out + r * n_outputs).
  template <bool Checked, std::size_t Lanes>
  void add_tree_to_rows(const WalkTree& tree, const float* rows, std::size_t row_len, float* out) const noexcept;
  void add_tree(const WalkTree& tree, const float* rows, std::size_t count, std::size_t row_len,
                float* out) const noexcept;

  std::vector<float> baselines_;
  std::vector<JointPredictorStump> stumps_;
  std::vector<std::vector<std::size_t>> tree_stumps_;
  std::vector<float> tree_weights_;
  std::size_t n_outputs_ = 0;

  // The walk's form of the trees above, non-empty trees only, in ascending
  // tree index.
  std::vector<WalkNode> nodes_;
  std::vector<WalkTree> walk_trees_;
  std::vector<float> values_;  // stump s: left vector at 2Ks, right at 2Ks + K
};

}  // namespace quorlane
