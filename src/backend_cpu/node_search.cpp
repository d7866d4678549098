#include "backend_cpu/node_search.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "backend_cpu/histogram_subtraction.h"
#include "core/parallel.h"
#include "core/thread_scratch.h"

namespace quorlane {

namespace {

// Work below which a node stays on the calling thread, in histogram cells
// (one row of one feature). A scan costs about three cells per bin, so the
// two 28-feature searches of a split (256 bins each) weigh some 43,000 cells
// and go to the pool on their own: waking spinning workers costs a few
// microseconds, the scans tens.
constexpr std::size_t kPoolWorkCells = 32768;
constexpr std::size_t kScanCellsPerBin = 3;

// Whether a parent bundle pairs slot by slot with the bundle a build fills:
// one histogram per built histogram, each as wide as the build's and with the
// same slots (a fresh bundle gets its bins only when its unit runs).
bool pairs_with_build(const HistogramBundle& parent, const NodeHistogramBuild& build) noexcept {
  const std::vector<FeatureHistogram>& built = build.bundle().feature_histograms;
  if (parent.feature_histograms.size() != built.size()) return false;
  for (std::size_t j = 0; j < built.size(); ++j) {
    const FeatureHistogram& h = parent.feature_histograms[j];
    if (h.bins.size() != build.histogram_width(j) || h.slot_bins.data() != built[j].slot_bins.data() ||
        h.slot_bins.size() != built[j].slot_bins.size()) {
      return false;
    }
  }
  return true;
}

std::size_t region_threads_for(std::size_t rows, std::size_t features, std::size_t bins, std::size_t searches) {
  if (features < 2 || pool_size() < 2) return 1;
  const std::size_t work = rows * features + searches * features * bins * kScanCellsPerBin;
  return work >= kPoolWorkCells ? region_threads() : 1;
}

bool searchable(const NodeSearchSettings& settings, std::size_t position) noexcept {
  return settings.searchable.empty() || (position < settings.searchable.size() && settings.searchable[position] != 0);
}

std::optional<SplitCandidate> search(const NodeSearchSettings& settings, const FeatureHistogram& histogram,
                                     std::uint32_t node_id, const FactorSplitContext* factor) {
  return best_split_for_histogram(histogram, node_id, *settings.options, settings.categorical_features,
                                  settings.morph, factor);
}

// The bundle search's combine: per-feature winners in bundle order, strictly
// greater weighted gain replacing the best so far.
std::optional<SplitCandidate> combine(std::vector<std::optional<SplitCandidate>>& candidates,
                                      const NodeSearchSettings& settings) {
  std::optional<SplitCandidate> best;
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    std::optional<SplitCandidate>& candidate = candidates[j];
    if (!candidate || !searchable(settings, j)) continue;
    if (!best || split_candidate_beats(*candidate, *best, settings.feature_weights)) best = std::move(candidate);
  }
  return best;
}

// The search half of a fused build: each unit of `build` is built, and its
// feature histograms are searched, subtracted from the derived node's bundle
// (the parent's) and searched again on the thread that built them.
class ChildrenSearch {
 public:
  ChildrenSearch(const NodeSearchSettings& settings, NodeHistogramBuild& build, std::uint32_t built_id,
                 const FactorSplitContext* built_factor, HistogramBundle* derived_histograms,
                 std::uint32_t derived_id, const FactorSplitContext* derived_factor)
      : settings_(settings),
        build_(build),
        built_id_(built_id),
        built_factor_(built_factor),
        derived_(derived_histograms),
        derived_id_(derived_id),
        derived_factor_(derived_factor) {
    HistogramBundle& built_bundle = build.bundle();
    // A parent bundle of another shape cannot be paired with the new one bin
    // by bin; the step-by-step subtraction decides what that means.
    fused_subtraction_ = derived_ != nullptr && pairs_with_build(*derived_, build);
    if (fused_subtraction_) derived_->node_id = derived_id_;
    built_candidates_.resize(built_bundle.feature_histograms.size());
    derived_candidates_.resize(fused_subtraction_ ? built_candidates_.size() : 0);
  }

  void unit(std::size_t u) {
    build_.build_unit(u);
    const auto [first, last] = build_.unit_range(u);
    HistogramBundle& built_bundle = build_.bundle();
    for (std::size_t j = first; j < last; ++j) {
      const bool open = searchable(settings_, j);
      if (open) built_candidates_[j] = search(settings_, built_bundle.feature_histograms[j], built_id_, built_factor_);
      if (!fused_subtraction_) continue;
      FeatureHistogram& sibling = derived_->feature_histograms[j];
      subtract_histogram_bins(sibling.bins.data(), built_bundle.feature_histograms[j].bins.data(),
                              sibling.bins.data(), sibling.bins.size());
      if (open) derived_candidates_[j] = search(settings_, sibling, derived_id_, derived_factor_);
    }
  }

  // After every unit: the combined candidates, the derived node's search when
  // its bundle could not be paired, and the built bundle.
  NodeSearchResult finish() {
    NodeSearchResult result;
    HistogramBundle& built_bundle = build_.bundle();
    result.built_split = combine(built_candidates_, settings_);
    if (derived_ != nullptr && !fused_subtraction_) {
      subtract_histogram_bundle_in_place(*derived_, built_bundle, derived_id_);
      derived_candidates_.resize(derived_->feature_histograms.size());
      for (std::size_t j = 0; j < derived_candidates_.size(); ++j) {
        if (searchable(settings_, j)) {
          derived_candidates_[j] = search(settings_, derived_->feature_histograms[j], derived_id_, derived_factor_);
        }
      }
    }
    if (derived_ != nullptr) result.derived_split = combine(derived_candidates_, settings_);
    result.built = std::move(built_bundle);
    return result;
  }

 private:
  const NodeSearchSettings& settings_;
  NodeHistogramBuild& build_;
  std::uint32_t built_id_;
  const FactorSplitContext* built_factor_;
  HistogramBundle* derived_;
  std::uint32_t derived_id_;
  const FactorSplitContext* derived_factor_;
  bool fused_subtraction_ = false;
  std::vector<std::optional<SplitCandidate>> built_candidates_;
  std::vector<std::optional<SplitCandidate>> derived_candidates_;
};

}  // namespace

NodeSearchResult build_and_search_nodes(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                        std::span<const FeatureTile> tiles, const NodeSearchSettings& settings,
                                        const NodeSearchTarget& built, HistogramBundle* derived_histograms,
                                        const NodeSearchTarget& derived, HistogramBundle spare,
                                        const std::function<void()>* beside, LoopInterrupt* interrupt) {
  const std::size_t features = tile_feature_count(tiles);
  const std::size_t bins = histogram_slots_per_feature(matrix);
  const std::size_t searches = derived_histograms != nullptr ? 2 : 1;
  const std::size_t threads = region_threads_for(built.slice->row_indices.size(), features, bins, searches);
  NodeHistogramBuild build(matrix, gradients, *built.slice, tiles, threads, std::move(spare));
  try {
    if (built.factor != nullptr) validate_factor_split_context(*built.factor);
    if (derived_histograms != nullptr && derived.factor != nullptr) validate_factor_split_context(*derived.factor);
  } catch (...) {
    build.check_rows();  // a bad node row comes first
    throw;
  }

  ChildrenSearch search(settings, build, built.slice->node_id, built.factor, derived_histograms,
                        derived_histograms != nullptr ? derived.slice->node_id : 0, derived.factor);
  // The work beside the build goes first: as one task it is the longest.
  const std::size_t extra = beside != nullptr ? 1 : 0;
  run_interruptible(interrupt, [&](LoopWait wait) {
    parallel_two_loops(
        threads, build.pack_chunk_count(),
        [&](std::size_t c) {
          if (!loop_stopped(interrupt)) build.pack(c);
        },
        extra + build.unit_count(),
        [&](std::size_t u) {
          if (loop_stopped(interrupt)) return;
          if (u < extra) {
            (*beside)();
          } else {
            search.unit(u - extra);
          }
        },
        0, wait);
  });
  return search.finish();
}

SplitNodeResult split_node_and_search_children(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                               const NodeSlice& node, const SplitCandidate& split,
                                               SplitChildrenRequest* children, LoopInterrupt* interrupt) {
  SplitBatchItem item;
  item.node = &node;
  item.split = &split;
  item.children = children;
  std::exception_ptr error;
  if (split_nodes_and_search_children(matrix, gradients, std::span<SplitBatchItem>(&item, 1), error, interrupt) == 0) {
    std::rethrow_exception(error);
  }
  return std::move(item.result);
}

namespace {

enum class BatchStep : std::uint8_t { Copy, PackBuilt, PackDerived, PackBins, Sum, Unit };

struct BatchTask {
  std::uint32_t item;
  std::uint32_t index;  // piece, side or unit
  BatchStep step;
  std::uint64_t cost = 0;  // a rough measure, for the hand-out order only
};

// Orders a job's tasks costliest first, so that the job's last tasks are
// short ones and threads finish together. Ties keep item, index and step
// order, which makes the order a function of the costs alone. Each task
// writes its own outputs, so no result depends on the order.
void costliest_first(std::vector<BatchTask>& tasks) {
  std::sort(tasks.begin(), tasks.end(), [](const BatchTask& a, const BatchTask& b) {
    if (a.cost != b.cost) return a.cost > b.cost;
    if (a.item != b.item) return a.item < b.item;
    if (a.index != b.index) return a.index < b.index;
    return a.step < b.step;
  });
}

// The batch's routing and gathering buffers, kept per calling thread.
struct BatchScratch {
  std::vector<std::uint32_t, FitBlockAllocator<std::uint32_t>> lists;
  std::vector<SplitRouting::Piece> pieces;
  std::vector<PackedGradient, FitBlockAllocator<PackedGradient>> packed;
  std::vector<std::uint64_t, FitBlockAllocator<std::uint64_t>> node_columns;  // words, so that 16-bit bins are aligned
  std::vector<std::exception_ptr> errors;
  std::vector<BatchTask> tasks;   // the routing job's, then the second job's first loop
  std::vector<BatchTask> second;  // the second job's second loop
};

BatchScratch& batch_scratch() { return thread_scratch<BatchScratch>(); }

// What the batch keeps of one item between its stages.
struct BatchNode {
  std::optional<SplitRouting> routing;
  bool children = false;  // children wanted and both sides large enough
  std::optional<FactorSplitContext> built_factor, derived_factor;
  PackedGradient* packed = nullptr;          // the built side's pairs
  PackedGradient* derived_packed = nullptr;  // the other side's, for its sum chain
  // A sparse built child's bins, gathered from the row layout beside its
  // pairs: its units then read a few columns in order instead of every row's
  // cache line once per unit.
  bool gathers_columns = false;
  std::size_t columns_at = 0;  // words into the scratch columns
  void* node_columns = nullptr;
  std::optional<NodeHistogramBuild> build;
  std::optional<ChildrenSearch> search;
};

// One call of split_nodes_and_search_children, one member per stage, run in
// the order the stages are declared. Each stage works on the items before
// `limit_`: the first item (in item order) that fails moves the limit to
// itself and keeps its error, and later items are not worked on. Every task
// of the two jobs looks at the interrupt (may be null) first.
class SplitBatch {
 public:
  SplitBatch(const BinnedMatrix& matrix, std::span<const GradientPair> gradients, std::span<SplitBatchItem> items,
             LoopInterrupt* interrupt)
      : matrix_(matrix),
        gradients_(gradients),
        items_(items),
        interrupt_(interrupt),
        pool_(region_threads()),
        scratch_(batch_scratch()),
        nodes_(items.size()),
        limit_(items.size()) {}

  // Sets up every node's routing over its share of the scratch lists and
  // pieces, and lists the pieces as the routing job's tasks. Returns the
  // rows set up.
  std::size_t set_up_routings() {
    std::size_t list_total = 0;
    std::size_t piece_total = 0;
    for (const SplitBatchItem& item : items_) {
      const std::size_t rows = item.node->row_indices.size();
      list_total += 2 * rows;
      piece_total += SplitRouting::piece_count_for(rows, routing_threads(item));
    }
    if (scratch_.lists.size() < list_total) scratch_.lists.resize(list_total);
    if (scratch_.pieces.size() < piece_total) scratch_.pieces.resize(piece_total);
    std::vector<BatchTask>& tasks = scratch_.tasks;
    tasks.clear();
    std::size_t list_at = 0;
    std::size_t piece_at = 0;
    for (std::size_t i = 0; i < limit_; ++i) {
      const SplitBatchItem& item = items_[i];
      const std::size_t threads = routing_threads(item);
      try {
        nodes_[i].routing.emplace(
            matrix_, gradients_, *item.node, *item.split, threads,
            SplitRouting::Buffers{scratch_.lists.data() + list_at, scratch_.pieces.data() + piece_at});
      } catch (...) {
        fail_at(i, std::current_exception());
        break;
      }
      const std::size_t pieces = nodes_[i].routing->copy_task_count();
      for (std::size_t p = 0; p < pieces; ++p) {
        tasks.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(p), BatchStep::Copy,
                         nodes_[i].routing->piece_length(p)});
      }
      list_at += 2 * item.node->row_indices.size();
      piece_at += pieces;
    }
    return list_at / 2;
  }

  // The routing job: every node's pieces in one job, on the pool when the
  // `routed_rows` reach the shared-routing size. A failing piece fails its
  // item with the error of the item's first failing piece, as routing the
  // items one by one would throw it.
  void route(std::size_t routed_rows) {
    const std::vector<BatchTask>& tasks = scratch_.tasks;
    std::vector<std::exception_ptr>& errors = scratch_.errors;
    errors.assign(tasks.size(), nullptr);
    const std::size_t threads = routed_rows >= kSharedRoutingRows ? pool_ : 1;
    if (threads > 1) costliest_first(scratch_.tasks);
    run_interruptible(interrupt_, [&](LoopWait wait) {
      parallel_for_grained(
          tasks.size(), threads, 1,
          [&](std::size_t t) {
            if (loop_stopped(interrupt_)) return;
            try {
              nodes_[tasks[t].item].routing->route(tasks[t].index);
            } catch (...) {
              errors[t] = std::current_exception();
            }
          },
          wait);
    });
    std::size_t failed = tasks.size();
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      if (errors[t] && (failed == tasks.size() || tasks[t].item < tasks[failed].item ||
                        (tasks[t].item == tasks[failed].item && tasks[t].index < tasks[failed].index))) {
        failed = t;
      }
    }
    if (failed != tasks.size()) fail_at(tasks[failed].item, errors[failed]);
    errors.clear();
  }

  // Counts every routed node and sizes its partition's lists, decides which
  // nodes get their children built (a request, and both sides at least its
  // minimum row count), and sizes the scratch for those sides' pairs.
  void prepare_partitions() {
    std::size_t packed_total = 0;
    for (std::size_t i = 0; i < limit_; ++i) {
      SplitRouting& routing = *nodes_[i].routing;
      routing.count();
      PartitionResult& partition = items_[i].result.partition;
      routing.prepare(partition);
      const SplitChildrenRequest* request = items_[i].children;
      const std::size_t min_rows = request != nullptr ? std::max<std::size_t>(request->min_rows, 1) : 1;
      nodes_[i].children =
          request != nullptr && partition.left_rows.size() >= min_rows && partition.right_rows.size() >= min_rows;
      if (nodes_[i].children) packed_total += partition.left_rows.size() + partition.right_rows.size();
    }
    if (scratch_.packed.size() < packed_total) scratch_.packed.resize(packed_total);
  }

  // Sets up, in item order, the histogram build of each node's smaller child
  // over its share of the packed pairs, and the search of both children
  // (their checks may throw). Returns the scratch words of the node columns
  // that sparse built children gather.
  std::size_t set_up_children_builds() {
    const std::size_t bins = histogram_slots_per_feature(matrix_);
    std::size_t packed_at = 0;
    std::size_t columns_total = 0;
    for (std::size_t i = 0; i < limit_; ++i) {
      BatchNode& node = nodes_[i];
      if (!node.children) continue;
      SplitBatchItem& item = items_[i];
      SplitChildrenRequest& request = *item.children;
      SplitNodeResult& out = item.result;
      const PartitionResult& partition = out.partition;
      out.left_built = partition.left_rows.size() <= partition.right_rows.size();
      const RowIndices& built_rows = out.left_built ? partition.left_rows : partition.right_rows;
      const RowIndices& derived_rows = out.left_built ? partition.right_rows : partition.left_rows;
      const std::uint32_t built_id = out.left_built ? request.left_id : request.right_id;
      const std::uint32_t derived_id = out.left_built ? request.right_id : request.left_id;
      if (request.factor != nullptr) {
        node.built_factor = *request.factor;
        node.built_factor->row_indices = built_rows;
        node.derived_factor = *request.factor;
        node.derived_factor->row_indices = derived_rows;
      }
      const std::size_t features = tile_feature_count(request.tiles);
      node.packed = scratch_.packed.data() + packed_at;
      node.derived_packed = node.packed + built_rows.size();
      packed_at += built_rows.size() + derived_rows.size();
      try {
        node.build.emplace(matrix_, gradients_, built_rows, built_id, request.tiles,
                           region_threads_for(built_rows.size(), features, bins, 2), node.packed,
                           std::move(request.spare));
        node.search.emplace(*request.settings, *node.build, built_id, node.built_factor ? &*node.built_factor : nullptr,
                            request.parent_histograms, derived_id,
                            node.derived_factor ? &*node.derived_factor : nullptr);
      } catch (...) {
        fail_at(i, std::current_exception());
        break;
      }
      work_ += built_rows.size() * features + 2 * features * bins * kScanCellsPerBin;
      if (reads_row_layout(matrix_, built_rows.size())) {
        node.gathers_columns = true;
        node.columns_at = columns_total;
        const std::size_t bytes = built_rows.size() * matrix_.feature_count * (matrix_.row_major.is_u8() ? 1 : 2);
        columns_total += (bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
      }
    }
    return columns_total;
  }

  // Gives each build that gathers its node's columns its share of the
  // `column_words` scratch words.
  void place_node_columns(std::size_t column_words) {
    if (scratch_.node_columns.size() < column_words) scratch_.node_columns.resize(column_words);
    for (std::size_t i = 0; i < limit_; ++i) {
      BatchNode& node = nodes_[i];
      if (!node.children || !node.gathers_columns) continue;
      node.node_columns = scratch_.node_columns.data() + node.columns_at;
      node.build->read_node_columns(node.node_columns);
    }
  }

  // Lists the second job's tasks: in its first loop every node's list
  // copies and gathers (pairs of the built side, pairs of the derived side
  // for its sum chain, node columns), in its second loop every node's two sum
  // chains, which go first whatever their length, and every built child's
  // histogram units. Returns the job's thread count.
  std::size_t list_gather_and_build_tasks() {
    std::vector<BatchTask>& tasks = scratch_.tasks;
    std::vector<BatchTask>& second = scratch_.second;
    second.clear();
    tasks.clear();
    for (std::size_t i = 0; i < limit_; ++i) {
      const BatchNode& node = nodes_[i];
      const auto item = static_cast<std::uint32_t>(i);
      const std::size_t pieces = node.routing->copy_task_count();
      const bool sums = node.routing->sum_task_count() != 0;
      for (std::uint32_t p = 0; p < pieces; ++p) {
        const std::size_t rows = node.routing->piece_length(p);
        tasks.push_back({item, p, BatchStep::Copy, rows});
        if (node.children) tasks.push_back({item, p, BatchStep::PackBuilt, rows});
        if (node.children && sums) tasks.push_back({item, p, BatchStep::PackDerived, rows});
        if (node.node_columns != nullptr) tasks.push_back({item, p, BatchStep::PackBins, 2 * rows});
      }
      if (sums) {
        second.push_back({item, 0, BatchStep::Sum, UINT64_MAX});
        second.push_back({item, 1, BatchStep::Sum, UINT64_MAX});
      }
      work_ += node.routing->copy_task_count() == 0 ? 0 : items_[i].node->row_indices.size();
    }
    for (std::size_t i = 0; i < limit_; ++i) {
      if (!nodes_[i].children) continue;
      const NodeHistogramBuild& build = *nodes_[i].build;
      const SplitNodeResult& out = items_[i].result;
      const std::size_t rows = out.left_built ? out.partition.left_rows.size() : out.partition.right_rows.size();
      for (std::size_t u = 0; u < build.unit_count(); ++u) {
        const auto [first, last] = build.unit_range(u);
        second.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(u), BatchStep::Unit,
                          static_cast<std::uint64_t>(rows) * (last - first)});
      }
    }
    const std::size_t threads = work_ >= kPoolWorkCells ? pool_ : 1;
    if (threads > 1) {
      costliest_first(tasks);
      costliest_first(second);
    }
    return threads;
  }

  // The second job: each node's sums and units wait only for its own copies
  // and gathers.
  void gather_and_build(std::size_t threads) {
    const std::vector<BatchTask>& tasks = scratch_.tasks;
    const std::vector<BatchTask>& second = scratch_.second;
    run_interruptible(interrupt_, [&](LoopWait wait) {
      parallel_two_loops_grouped(
          threads, limit_, tasks.size(), [&](std::size_t t) { return tasks[t].item; },
          [&](std::size_t t) {
            if (!loop_stopped(interrupt_)) copy_or_gather(tasks[t]);
          },
          second.size(), [&](std::size_t t) { return second[t].item; },
          [&](std::size_t t) {
            if (!loop_stopped(interrupt_)) sum_or_build_unit(second[t]);
          },
          wait);
    });
  }

  // Hands each built node's children over to its item; returns how many
  // leading items are done and leaves the first failing item's error in
  // `first_error`.
  std::size_t finish(std::exception_ptr& first_error) {
    for (std::size_t i = 0; i < limit_; ++i) {
      if (!nodes_[i].children) continue;
      items_[i].result.children = nodes_[i].search->finish();
      items_[i].result.children_searched = true;
    }
    first_error = std::move(error_);
    return limit_;
  }

 private:
  void fail_at(std::size_t item, std::exception_ptr e) {
    if (item < limit_) {
      limit_ = item;
      error_ = std::move(e);
    }
  }

  // Nodes below the shared-routing size are routed in one piece, as the
  // serial partition routes them.
  std::size_t routing_threads(const SplitBatchItem& item) const noexcept {
    return item.node->row_indices.size() >= kSharedRoutingRows ? pool_ : 1;
  }

  void copy_or_gather(const BatchTask task) {
    BatchNode& node = nodes_[task.item];
    SplitNodeResult& out = items_[task.item].result;
    if (task.step == BatchStep::Copy) {
      node.routing->copy(task.index, out.partition);
    } else if (task.step == BatchStep::PackBins) {
      const PartitionResult& partition = out.partition;
      const std::size_t stride = out.left_built ? partition.left_rows.size() : partition.right_rows.size();
      node.routing->pack_bins(task.index, out.left_built, node.node_columns, stride);
    } else {
      const bool built_side = task.step == BatchStep::PackBuilt;
      node.routing->pack(task.index, built_side == out.left_built, built_side ? node.packed : node.derived_packed);
    }
  }

  void sum_or_build_unit(const BatchTask task) {
    BatchNode& node = nodes_[task.item];
    SplitNodeResult& out = items_[task.item].result;
    if (task.step == BatchStep::Unit) {
      node.search->unit(task.index);
    } else if (!node.children) {
      node.routing->sum(task.index, out.partition);
    } else {
      const bool left = task.index == 0;
      node.routing->sum_packed(task.index, left == out.left_built ? node.packed : node.derived_packed,
                               out.partition);
    }
  }

  const BinnedMatrix& matrix_;
  std::span<const GradientPair> gradients_;
  std::span<SplitBatchItem> items_;
  LoopInterrupt* interrupt_;
  const std::size_t pool_;
  BatchScratch& scratch_;
  std::vector<BatchNode> nodes_;
  std::size_t limit_;
  std::exception_ptr error_;
  std::size_t work_ = 0;  // histogram cells of the second job, for its thread count
};

}  // namespace

std::size_t split_nodes_and_search_children(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                            std::span<SplitBatchItem> items, std::exception_ptr& first_error,
                                            LoopInterrupt* interrupt) {
  SplitBatch batch(matrix, gradients, items, interrupt);
  batch.route(batch.set_up_routings());
  batch.prepare_partitions();
  batch.place_node_columns(batch.set_up_children_builds());
  batch.gather_and_build(batch.list_gather_and_build_tasks());
  return batch.finish(first_error);
}

}  // namespace quorlane
