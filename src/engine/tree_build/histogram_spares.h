// Histogram bundles of finished nodes, kept for the next nodes this thread
// histograms within one fit: a leaf-wise tree of 255 leaves otherwise allocates (and the
// kernel zero-fills) some 250 bundles per tree, most of which are freed
// together when the tree is done.
#pragma once

#include <cstddef>
#include <vector>

#include "core/histogram.h"
#include "core/thread_scratch.h"

namespace quorlane {

class HistogramSpares {
 public:
  // At most this many bytes of bins are kept per thread; bundles beyond it are
  // freed at once.
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

  // The calling thread's; throws std::bad_alloc when it cannot be made.
  static HistogramSpares& for_this_thread() { return thread_scratch<HistogramSpares>(); }

  // A kept bundle (most recently given first), or an empty one.
  HistogramBundle take() noexcept {
    if (bundles_.empty()) return {};
    HistogramBundle bundle = std::move(bundles_.back());
    bundles_.pop_back();
    bytes_ -= bytes_of(bundle);
    return bundle;
  }

  // Bytes of bins kept.
  std::size_t bytes() const noexcept { return bytes_; }

  // Frees every kept bundle.
  void release() noexcept {
    std::vector<HistogramBundle>().swap(bundles_);
    bytes_ = 0;
  }

  // Keeps `bundle` when there is room; `bundle` is left empty either way.
  void give(HistogramBundle& bundle) noexcept {
    const std::size_t bytes = bytes_of(bundle);
    if (bytes != 0 && bytes_ + bytes <= kMaxBytes) {
      try {
        bundles_.push_back(std::move(bundle));
        bytes_ += bytes;
      } catch (...) {
        // No room in the list: the bundle is freed below instead.
      }
    }
    bundle = HistogramBundle{};
  }

 private:
  static std::size_t bytes_of(const HistogramBundle& bundle) noexcept {
    std::size_t bytes = 0;
    for (const FeatureHistogram& h : bundle.feature_histograms) bytes += h.bins.capacity() * sizeof(HistogramBin);
    return bytes;
  }

  std::vector<HistogramBundle> bundles_;
  std::size_t bytes_ = 0;
};

// Releases the calling thread's spares when it goes out of scope: a fit
// holds one, so that no histogram storage outlives the fit however it ends.
struct HistogramSparesScope {
  HistogramSparesScope() = default;
  HistogramSparesScope(const HistogramSparesScope&) = delete;
  HistogramSparesScope& operator=(const HistogramSparesScope&) = delete;
  ~HistogramSparesScope() {
    if (HistogramSpares* spares = thread_scratch_if_made<HistogramSpares>()) spares->release();
  }
};

}  // namespace quorlane
