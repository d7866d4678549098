// Times the SHAP engine on one model for the Python driver (shap_bench.py).
//
//   shap_bench values|interactions ARTIFACT ROWS_F32 ROW_COUNT FEATURES MINS_F32 MAXS_F32 REPEATS
//     explains the rows (row-major little-endian f32) of the artifact's model
//     under a linear binning context (feature minima and maxima as f32 files,
//     max_data_bin 254), or without a context when both are "-" (rows of bin
//     numbers), and prints one JSON line with the best of REPEATS runs in
//     seconds.
//   shap_bench exact D ROW_COUNT REPEATS
//     builds a model of single-split trees over D distinct features, explains
//     ROW_COUNT rows with the exact method and prints the best time and the
//     growth of the peak resident set in bytes.
//
// The worker pool's size comes from OMP_NUM_THREADS, fixed per process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "model/trained_model.h"
#include "shap/brute_force.h"
#include "shap/explain.h"
#include "shap/interactions.h"
#include "shap/tree_shap.h"

namespace {

using quorlane::BinningContext;
using quorlane::TrainedModel;

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> read_f32(const char* path) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// The peak resident set of this process image (VmHWM): unlike ru_maxrss it
// does not start from the peak of the process that forked this one.
long peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024L;
  }
  return 0;
}

template <typename Fn>
double best_seconds(int repeats, Fn&& fn) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best) best = seconds;
  }
  return best;
}

int run_model(const std::string& mode, char** argv) {
  const TrainedModel model = TrainedModel::from_artifact_bytes(read_file(argv[0]));
  const std::vector<float> values = read_f32(argv[1]);
  const std::size_t row_count = std::stoul(argv[2]);
  const std::size_t features = std::stoul(argv[3]);
  // "-" for the minima: rows hold bin numbers and no context applies.
  const bool linear = std::string(argv[4]) != "-";
  const BinningContext context{
      BinningContext::Linear{linear ? read_f32(argv[4]) : std::vector<float>(), linear ? read_f32(argv[5]) : std::vector<float>(), 254}};
  const BinningContext* binning = linear ? &context : nullptr;
  const int repeats = std::stoi(argv[6]);
  std::vector<std::vector<float>> rows(row_count);
  for (std::size_t r = 0; r < row_count; ++r) {
    rows[r].assign(values.begin() + static_cast<std::ptrdiff_t>(r * features),
                   values.begin() + static_cast<std::ptrdiff_t>((r + 1) * features));
  }
  double checksum = 0.0;
  const double seconds = best_seconds(repeats, [&] {
    if (mode == "values") {
      const quorlane::ShapExplanationBatch batch = quorlane::explain_rows_tree_shap(model, rows, binning);
      checksum = batch.values[0][0];
    } else {
      const quorlane::ShapInteractionBatch batch = quorlane::explain_interactions_from_model(model, rows, binning);
      checksum = batch.values[0][1];
    }
  });
  std::printf("{\"seconds\": %.6f, \"rows\": %zu, \"threads\": %zu, \"checksum\": %.9g}\n", seconds, row_count,
              quorlane::pool_size(), checksum);
  return 0;
}

int run_exact(char** argv) {
  const std::size_t d = std::stoul(argv[0]);
  const std::size_t row_count = std::stoul(argv[1]);
  const int repeats = std::stoi(argv[2]);
  // Twenty trees of depth up to 4 over exactly d features, counts consistent.
  std::mt19937_64 rng(d);
  TrainedModel model;
  model.feature_count = d;
  std::uint32_t next_feature = 0;
  for (std::uint32_t t = 0; t < 20; ++t) {
    for (std::uint32_t local = 0; local < 15; ++local) {
      quorlane::TrainedStump s;
      s.node_id = (t << 20) | local;
      s.feature_index = next_feature < d ? next_feature++ : static_cast<std::uint32_t>(rng() % d);
      s.threshold_bin = static_cast<std::uint16_t>(rng() % 16);
      const std::uint32_t count = 1u << (10 - (local >= 7 ? 3 : local >= 3 ? 2 : local >= 1 ? 1 : 0));
      s.left_stats.count = count / 2 + static_cast<std::uint32_t>(rng() % 8) - 4;
      s.right_stats.count = count - s.left_stats.count;
      s.left_value = quorlane::LeafValue::constant(static_cast<float>(rng() % 1000) / 1000.0f - 0.5f);
      s.right_value = quorlane::LeafValue::constant(static_cast<float>(rng() % 1000) / 1000.0f - 0.5f);
      model.stumps.push_back(s);
    }
  }
  std::vector<std::vector<float>> rows(row_count, std::vector<float>(d));
  for (auto& row : rows) {
    for (float& x : row) x = static_cast<float>(rng() % 16);
  }
  const long rss_before = peak_rss_bytes();
  double checksum = 0.0;
  const double seconds = best_seconds(repeats, [&] {
    checksum = quorlane::explain_rows_brute_force(model, rows, nullptr).values[0][0];
  });
  std::printf("{\"seconds\": %.6f, \"rows\": %zu, \"threads\": %zu, \"peak_rss_growth\": %ld, \"checksum\": %.9g}\n",
              seconds, row_count, quorlane::pool_size(), peak_rss_bytes() - rss_before, checksum);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "values" || mode == "interactions") && argc == 9) return run_model(mode, argv + 2);
  if (mode == "exact" && argc == 5) return run_exact(argv + 2);
  std::fprintf(stderr, "usage: see the comment at the top of shap_bench.cpp\n");
  return 2;
}
