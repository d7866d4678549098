// The batch forms: argument checks, then blocked scoring on the calling
// thread or the worker pool.
//
// Rows are scored in blocks of kBlockRows: every tree is walked for all rows
// of a block before the next tree, so a tree's nodes stay in cache while the
// block's rows pass through it, and the block's rows stay in cache across the
// trees. Each row still receives its contributions in tree order and path
// order, so a row's score does not depend on the block, the chunking or the
// number of threads. Before each block the calling thread runs its interrupt
// check (core/interrupt.h); an interrupt stops the batch with no result.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "core/format.h"
#include "core/interrupt.h"
#include "core/parallel.h"
#include "predictor/batch_tasks.h"
#include "predictor/predictor.h"
#include "predictor/tree_walk.h"

namespace quorlane {
namespace {

// 256 rows of a few dozen features stay within L1 across the trees, and a
// large forest's nodes are read a quarter as often as with 64-row blocks
// (about 2% more rows per second on 1,000 trees of 63 leaves).
constexpr std::size_t kBlockRows = 256;
constexpr std::size_t kLanes = 8;
// Rows per pool task of the row and matrix forms.
constexpr std::size_t kTaskRows = 512;

}  // namespace

// Scores blocks of rows for one predictor. A group is a list of trees that
// adds into one score per row: the single-output trees (one group, starting
// at the base score), or the trees of class k (group k, starting at baseline
// k, score slot k of the row).
class BatchScorer {
 public:
  BatchScorer(const Predictor& predictor, std::size_t feature_length)
      : predictor_(predictor), forest_(predictor.forest_), feature_length_(feature_length) {
    multiclass_ = predictor.num_classes_.has_value();
    stride_ = multiclass_ ? *predictor.num_classes_ : 1;
    transform_ = output_transform_for(predictor.metadata_.objective);
    std::size_t bound = 0;
    for (const auto& tree : forest_.trees) bound = std::max(bound, tree.feature_bound);
    // Some row may reach a node beyond the row: walk row by row with checks.
    checked_ = bound > feature_length;
  }

  std::size_t stride() const noexcept { return stride_; }

  // rows[i] holds feature_length values; out receives count * stride scores.
  // Linear sides read linear_rows[i] (see tree_walk::walk_general).
  void score_block(const float* const* rows, const float* const* linear_rows, std::size_t count, float* out) const {
    if (predictor_.strict_thresholds_) {
      score_block_with<true>(rows, linear_rows, count, out);
    } else {
      score_block_with<false>(rows, linear_rows, count, out);
    }
  }

  // Raw score of one single-output row, with feature checks.
  float raw_single(const float* row) const {
    const auto trees = predictor_.trees();
    float score = predictor_.base_score_;
    if (predictor_.strict_thresholds_) {
      for (const auto& tree : trees) score = tree_walk::walk_general<true, true>(forest_, tree, row, row, feature_length_, score);
    } else {
      for (const auto& tree : trees) score = tree_walk::walk_general<false, true>(forest_, tree, row, row, feature_length_, score);
    }
    return score;
  }

 private:
  std::size_t group_count() const noexcept { return multiclass_ ? stride_ : 1; }

  std::span<const CompactTree> group_trees(std::size_t g) const {
    return multiclass_ ? predictor_.class_trees(g) : predictor_.trees();
  }

  float group_start(std::size_t g) const noexcept {
    return multiclass_ ? (*predictor_.class_baselines_)[g] : predictor_.base_score_;
  }

  void finish_rows(std::size_t count, float* out) const noexcept {
    if (multiclass_) {
      for (std::size_t i = 0; i < count; ++i) softmax_in_place(std::span<float>(out + i * stride_, stride_));
    } else if (transform_ != OutputTransform::Identity) {
      for (std::size_t i = 0; i < count; ++i) out[i] = apply_output_transform(transform_, out[i]);
    }
  }

  template <bool Strict>
  void score_block_with(const float* const* rows, const float* const* linear_rows, std::size_t count,
                        float* out) const {
    const std::size_t groups = group_count();
    if (checked_) {
      // Row by row, in order, so that the first failing row reports.
      for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t g = 0; g < groups; ++g) {
          float score = group_start(g);
          for (const auto& tree : group_trees(g)) {
            score = tree_walk::walk_general<Strict, true>(forest_, tree, rows[i], linear_rows[i], feature_length_,
                                                          score);
          }
          out[i * stride_ + g] = score;
        }
      }
      finish_rows(count, out);
      return;
    }
    const CompactNode* nodes = forest_.nodes.data();
    for (std::size_t g = 0; g < groups; ++g) {
      const float start = group_start(g);
      float* scores = out + g;
      for (std::size_t i = 0; i < count; ++i) scores[i * stride_] = start;
      for (const auto& tree : group_trees(g)) {
        if (tree.depth == 0) continue;
        if (tree.plain) {
          std::size_t i = 0;
          for (; i + kLanes <= count; i += kLanes) {
            tree_walk::walk_plain_lanes<Strict, kLanes>(nodes, tree, rows + i, scores + i * stride_, stride_);
          }
          for (; i < count; ++i) tree_walk::walk_plain_lanes<Strict, 1>(nodes, tree, rows + i, scores + i * stride_, stride_);
        } else {
          for (std::size_t i = 0; i < count; ++i) {
            float& score = scores[i * stride_];
            score = tree_walk::walk_general<Strict, false>(forest_, tree, rows[i], linear_rows[i], feature_length_,
                                                           score);
          }
        }
      }
    }
    finish_rows(count, out);
  }

  const Predictor& predictor_;
  const CompactForest& forest_;
  std::size_t feature_length_;
  std::size_t stride_ = 1;
  bool multiclass_ = false;
  bool checked_ = false;
  OutputTransform transform_ = OutputTransform::Identity;
};

namespace {

// Scores row_count rows, row r read through row_at(r) (its linear sides
// through linear_at(r)), into a new vector of row_count * stride values.
template <typename RowAt, typename LinearAt>
std::vector<float> score_rows(const Predictor& predictor, std::size_t row_count, std::size_t feature_length,
                              RowAt row_at, LinearAt linear_at) {
  const BatchScorer scorer(predictor, feature_length);
  std::size_t slots;
  if (__builtin_mul_overflow(row_count, scorer.stride(), &slots)) throw std::bad_alloc();
  std::vector<float> out(slots);
  const std::size_t tasks = (row_count + kTaskRows - 1) / kTaskRows;
  run_tasks(tasks, batch_uses_worker_pool(row_count, predictor.total_tree_count()), [&](std::size_t t) {
    const std::size_t task_end = std::min(row_count, (t + 1) * kTaskRows);
    const float* rows[kBlockRows];
    const float* linear_rows[kBlockRows];
    for (std::size_t begin = t * kTaskRows; begin < task_end; begin += kBlockRows) {
      throw_if_interrupted();  // the calling thread only: workers have no check
      const std::size_t count = std::min(kBlockRows, task_end - begin);
      for (std::size_t i = 0; i < count; ++i) {
        rows[i] = row_at(begin + i);
        linear_rows[i] = linear_at(begin + i);
      }
      scorer.score_block(rows, linear_rows, count, out.data() + begin * scorer.stride());
    }
  });
  return out;
}

template <typename RowAt>
std::vector<float> score_rows(const Predictor& predictor, std::size_t row_count, std::size_t feature_length,
                              RowAt row_at) {
  return score_rows(predictor, row_count, feature_length, row_at, row_at);
}

void check_rows(std::span<const std::vector<float>> rows, std::size_t feature_count) {
  if (rows.empty()) throw PredictorError::invalid_input("rows cannot be empty");
  for (const auto& row : rows) {
    if (row.size() != feature_count) {
      throw PredictorError::invalid_input("feature length " + std::to_string(row.size()) +
                                          " does not match model feature_count " + std::to_string(feature_count));
    }
  }
}

// The model-kind refusals name the prediction handle's methods that serve
// the other kind, as Python callers know them.
constexpr const char* kUseMulticlassRows =
    "use predict_multiclass for multi-class models (a NativePredictorHandle method; multiclass artifacts load "
    "with strict=False)";
constexpr const char* kUseMulticlassDense =
    "use predict_dense_multiclass or predict_numpy_multiclass for multi-class models (NativePredictorHandle "
    "methods; multiclass artifacts load with strict=False)";
constexpr const char* kMulticlassRowsOnSingleOutput = "predict_multiclass called on single-output model";
constexpr const char* kMulticlassDenseOnSingleOutput =
    "predict_dense_multiclass or predict_numpy_multiclass called on single-output model";


// The values length against row_count * feature_count, computed without
// overflow (the message prints the exact product).
void check_dense_shape(std::size_t values, std::size_t row_count, std::size_t feature_count) {
  const unsigned __int128 product = static_cast<unsigned __int128>(row_count) * feature_count;
  if (product != values) {
    throw PredictorError::invalid_input("values length " + std::to_string(values) +
                                        " does not match row_count * feature_count " + format_u128(product));
  }
  if (row_count == 0) throw PredictorError::invalid_input("row_count must be greater than 0");
}

}  // namespace

bool batch_uses_worker_pool(std::size_t rows, std::size_t trees) noexcept {
  if (rows < kParallelMinRows) return false;
  std::size_t visits;
  if (__builtin_mul_overflow(rows, std::max<std::size_t>(trees, 1), &visits)) return true;
  return visits >= kParallelMinRowTreeVisits;
}

std::span<const CompactTree> Predictor::trees() const noexcept {
  if (num_classes_) return {};
  return forest_.trees;
}

std::span<const CompactTree> Predictor::class_trees(std::size_t k) const {
  if (!num_classes_ || k >= *num_classes_) return {};
  return std::span<const CompactTree>(forest_.trees)
      .subspan(class_tree_offsets_[k], class_tree_offsets_[k + 1] - class_tree_offsets_[k]);
}

std::size_t Predictor::node_memory_bytes() const noexcept {
  std::size_t bytes = forest_.nodes.capacity() * sizeof(CompactNode) +
                      forest_.local_ids.capacity() * sizeof(std::uint32_t) +
                      (forest_.left_values.capacity() + forest_.right_values.capacity()) * sizeof(float) +
                      forest_.extras.capacity() * sizeof(NodeExtra) + forest_.trees.capacity() * sizeof(CompactTree) +
                      class_tree_offsets_.capacity() * sizeof(std::size_t);
  for (const auto& extra : forest_.extras) {
    if (extra.categorical_bitset) bytes += extra.categorical_bitset->capacity();
    for (const auto* side : {&extra.left_linear, &extra.right_linear}) {
      if (*side) bytes += (*side)->coefficients.capacity() * sizeof(float) + (*side)->feature_indices.capacity() * sizeof(std::size_t);
    }
  }
  return bytes;
}

void Predictor::check_feature_count(std::size_t feature_count) const {
  if (feature_count != this->feature_count()) {
    throw PredictorError::invalid_input("feature_count " + std::to_string(feature_count) +
                                        " does not match model feature_count " + std::to_string(this->feature_count()));
  }
}

float Predictor::predict_row_dense_unchecked(std::span<const float> row, std::size_t feature_length) const {
  return BatchScorer(*this, feature_length).raw_single(row.data());
}

std::vector<float> Predictor::predict_batch(std::span<const std::vector<float>> rows) const {
  if (num_classes_) throw PredictorError::invalid_model(kUseMulticlassRows);
  check_rows(rows, feature_count());
  return score_rows(*this, rows.size(), feature_count(), [&](std::size_t r) { return rows[r].data(); });
}

std::vector<float> Predictor::predict_batch_multiclass(std::span<const std::vector<float>> rows) const {
  if (!num_classes_) throw PredictorError::invalid_model(kMulticlassRowsOnSingleOutput);
  check_rows(rows, feature_count());
  return score_rows(*this, rows.size(), feature_count(), [&](std::size_t r) { return rows[r].data(); });
}

std::vector<float> Predictor::predict_batch_dense(std::span<const float> values, std::size_t row_count,
                                                  std::size_t feature_count) const {
  if (num_classes_) throw PredictorError::invalid_model(kUseMulticlassDense);
  check_feature_count(feature_count);
  check_dense_shape(values.size(), row_count, feature_count);
  return score_rows(*this, row_count, feature_count,
                    [&](std::size_t r) { return values.data() + r * feature_count; });
}

std::vector<float> Predictor::predict_batch_dense_quantized(std::span<const float> bins, std::span<const float> raw,
                                                            std::size_t row_count, std::size_t feature_count) const {
  // The plain form refuses a multi-class model, with the one message for it.
  if (num_classes_) return predict_batch_dense(bins, row_count, feature_count);
  check_feature_count(feature_count);
  check_dense_shape(bins.size(), row_count, feature_count);
  if (raw.size() < bins.size()) {
    throw PredictorError::invalid_input("raw values length " + std::to_string(raw.size()) +
                                        " is shorter than the bins length " + std::to_string(bins.size()));
  }
  return score_rows(
      *this, row_count, feature_count, [&](std::size_t r) { return bins.data() + r * feature_count; },
      [&](std::size_t r) { return raw.data() + r * feature_count; });
}

bool Predictor::has_linear_sides() const noexcept {
  return std::any_of(forest_.extras.begin(), forest_.extras.end(),
                     [](const NodeExtra& extra) { return extra.left_linear || extra.right_linear; });
}

std::vector<float> Predictor::predict_batch_dense_multiclass(std::span<const float> values, std::size_t row_count,
                                                             std::size_t feature_count) const {
  if (!num_classes_) throw PredictorError::invalid_model(kMulticlassDenseOnSingleOutput);
  check_feature_count(feature_count);
  check_dense_shape(values.size(), row_count, feature_count);
  return score_rows(*this, row_count, feature_count,
                    [&](std::size_t r) { return values.data() + r * feature_count; });
}

std::vector<float> Predictor::predict_batch_dense_bytes(ByteSpan bytes, std::size_t row_count,
                                                        std::size_t feature_count) const {
  if (num_classes_) throw PredictorError::invalid_model(kUseMulticlassDense);
  check_feature_count(feature_count);
  const unsigned __int128 expected = static_cast<unsigned __int128>(row_count) * feature_count * 4u;
  if (expected != bytes.size()) {
    throw PredictorError::invalid_input("bytes length " + std::to_string(bytes.size()) + " does not match expected " +
                                        format_u128(expected) + " (row_count=" + std::to_string(row_count) +
                                        " * feature_count=" + std::to_string(feature_count) + " * 4)" +
                                        float32_input_hint(bytes.size(), expected));
  }
  if (row_count == 0) throw PredictorError::invalid_input("row_count must be greater than 0");

  const BatchScorer scorer(*this, feature_count);
  std::vector<float> out(row_count, 0.0f);
  const std::size_t workers = std::max<std::size_t>(region_threads(), 1);
  const std::size_t chunk_rows = std::max(row_count / (4 * workers), kByteChunkMinRows);
  const std::size_t chunks = (row_count + chunk_rows - 1) / chunk_rows;
  run_tasks(chunks, true, [&](std::size_t c) {
    const std::size_t chunk_begin = c * chunk_rows;
    const std::size_t chunk_end = std::min(row_count, chunk_begin + chunk_rows);
    // One decode buffer per chunk, reused for each block of its rows.
    const std::size_t block_rows = std::min(kBlockRows, chunk_end - chunk_begin);
    std::vector<float> buffer(block_rows * feature_count);
    const float* rows[kBlockRows];
    for (std::size_t begin = chunk_begin; begin < chunk_end; begin += kBlockRows) {
      throw_if_interrupted();
      const std::size_t count = std::min(kBlockRows, chunk_end - begin);
      const std::uint8_t* source = bytes.data() + begin * feature_count * 4;
      if constexpr (std::endian::native == std::endian::little) {
        if (count * feature_count != 0) std::memcpy(buffer.data(), source, count * feature_count * sizeof(float));
      } else {
        for (std::size_t j = 0; j < count * feature_count; ++j) buffer[j] = load_f32_le(source + 4 * j);
      }
      for (std::size_t i = 0; i < count; ++i) rows[i] = buffer.data() + i * feature_count;
      scorer.score_block(rows, rows, count, out.data() + begin);
    }
  });
  return out;
}

}  // namespace quorlane
