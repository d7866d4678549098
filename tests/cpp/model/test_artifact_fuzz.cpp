// Seeded mutation fuzzing of everything that reads artifact bytes: the
// container, the metadata reader, every payload decoder and both model
// loaders. A mutated input may be rejected only with CoreError or
// EngineError; it must never crash, read out of bounds (checked by the
// sanitizer build) or allocate more than a small multiple of its size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/artifact/artifact_bytes.h"
#include "core/artifact/categorical_payloads.h"
#include "core/artifact/config_payloads.h"
#include "core/artifact/container.h"
#include "core/artifact/multi_output_payload.h"
#include "core/artifact/vector_payloads.h"
#include "model/error.h"
#include "model/linear_leaf_payload.h"
#include "model/model_fixtures.h"
#include "model/morph_payload.h"
#include "model/multiclass_model.h"
#include "model/node_debug_stats.h"
#include "model/payload_readers.h"
#include "model/trained_model.h"

namespace {

// Bytes requested from operator new by this thread while tracking is on.
thread_local bool g_tracking = false;
// Sums the sizes of all requests since fuzz last reset it; frees do not subtract, so this is total
// demand, not live memory.
thread_local std::size_t g_requested = 0;

// Leaves the reading-side allocations counted and the rest (re-saving a
// loaded model, whose size follows its declared feature count) out.
struct UntrackedScope {
  // Keeps the flag that was in force and restores it on destruction, so tracking comes back even
  // when a target lambda returns early or throws.
  bool was = g_tracking;
  UntrackedScope() { g_tracking = false; }
  ~UntrackedScope() { g_tracking = was; }
};

}  // namespace

// The sanitizer runtime supplies its own allocator (and its own limit on
// allocation sizes), so the counting allocator only exists without it.
#if !defined(__SANITIZE_ADDRESS__)
namespace {
// A zero-size request still gets one byte from malloc, so operator new returns a usable non-null
// pointer.
void* tracked_allocate(std::size_t size) {
  if (g_tracking) g_requested += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// These replace the global scalar and array forms for the whole test program, so every allocation
// on every thread passes through tracked_allocate, gtest's own included.
void* operator new(std::size_t size) { return tracked_allocate(size); }
void* operator new[](std::size_t size) { return tracked_allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// Gates the budget check in fuzz; in sanitizer builds g_requested is never raised, and the check
// is skipped.
constexpr bool kCountsAllocations = true;
#else
constexpr bool kCountsAllocations = false;
#endif

namespace quorlane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace testing_models;

// Deterministic generator (SplitMix64) so every run mutates the same way.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Adds a fixed increment to the state, then mixes the result, so a given seed always yields
    // the same sequence.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Reduces by modulo, which slightly favours low values; a bound of 0 gives 0 instead of dividing
  // by zero.
  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

// Word values at the edges of small counts and of 8-, 16-, 31- and 32-bit ranges, the values that
// most often trip length and count checks.
constexpr std::uint32_t kInterestingWords[] = {0, 1, 2, 7, 8, 12, 16, 20, 32, 40, 0x7F, 0x80, 0xFF, 0xFFFF,
                                               0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};

// One to four random edits: bit flips, interesting bytes and words,
// truncation, extension, deletion and duplication of a chunk.
Bytes mutate(const Bytes& seed, Rng& rng) {
  Bytes data = seed;
  // Between one and four edits per mutant.
  const std::size_t edits = 1 + rng.below(4);
  for (std::size_t e = 0; e < edits; ++e) {
    switch (rng.below(8)) {
      case 0:
        // Flips one random bit of one random byte.
        if (!data.empty()) data[rng.below(data.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 1:
        if (!data.empty()) data[rng.below(data.size())] = static_cast<std::uint8_t>(rng.next());
        break;
      case 2:
        if (data.size() >= 4) {
          // `at` runs from 0 to size - 4, so all four bytes fit; the word is written
          // little-endian.
          const std::size_t at = rng.below(data.size() - 3);
          const std::uint32_t word = kInterestingWords[rng.below(std::size(kInterestingWords))];
          for (int i = 0; i < 4; ++i) data[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
        }
        break;
      case 3:
        // Truncates to any length from 0 to the full size, the empty input included.
        data.resize(rng.below(data.size() + 1));
        break;
      case 4:
        // Appends 1 to 16 random bytes.
        for (std::size_t n = 1 + rng.below(16); n > 0; --n) data.push_back(static_cast<std::uint8_t>(rng.next()));
        break;
      case 5:
        if (!data.empty()) {
          const std::size_t at = rng.below(data.size());
          // The chunk length is capped at the bytes left after `at`, so the erase stays inside the
          // buffer.
          const std::size_t length = std::min<std::size_t>(1 + rng.below(32), data.size() - at);
          data.erase(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + length));
        }
        break;
      case 6:
        if (!data.empty()) {
          const std::size_t at = rng.below(data.size());
          const std::size_t length = std::min<std::size_t>(1 + rng.below(32), data.size() - at);
          // The chunk is copied out first, because inserting a range of the same vector into
          // itself would use iterators that the insert invalidates.
          const Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(at + length));
          // The insertion point can be any position from the front to the end.
          data.insert(data.begin() + static_cast<std::ptrdiff_t>(rng.below(data.size() + 1)), chunk.begin(), chunk.end());
        }
        break;
      default:
        if (data.size() >= 8) {
          const std::size_t at = rng.below(data.size() - 7);
          // Writes an 8-byte little-endian word that is either within 63 of the largest 64-bit
          // value or below 2^20, to hit 64-bit lengths and offsets.
          const std::uint64_t word = rng.below(2) ? ~0ull - rng.below(64) : rng.below(1u << 20);
          for (int i = 0; i < 8; ++i) data[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
        }
        break;
    }
  }
  return data;
}

struct Outcome {
  std::size_t accepted = 0;
  std::size_t rejected = 0;
};

// Runs `target` on `mutations` mutants of every seed. Only CoreError and
// EngineError may escape; the bytes allocated by one call stay below a fixed
// multiple of the input size.
Outcome fuzz(const char* name, const std::vector<Bytes>& seeds, std::size_t mutations, std::uint64_t seed,
             const std::function<void(std::span<const std::uint8_t>)>& target) {
  Rng rng(seed);
  Outcome outcome;
  for (std::size_t i = 0; i < mutations; ++i) {
    // Seeds are used in turn, so `seeds` must not be empty (i % 0).
    const Bytes input = mutate(seeds[i % seeds.size()], rng);
    // Cleared and switched on only after mutate returns, so only the target's own allocations
    // count toward the budget.
    g_requested = 0;
    g_tracking = true;
    try {
      target(input);
      ++outcome.accepted;
    } catch (const CoreError&) {
      ++outcome.rejected;
    } catch (const EngineError&) {
      ++outcome.rejected;
    } catch (const std::exception& other) {
      // Tracking goes off before the failure message is built so its allocations are not counted;
      // the run stops at the first unexpected exception.
      g_tracking = false;
      ADD_FAILURE() << name << " mutation " << i << " threw " << other.what();
      return outcome;
    }
    g_tracking = false;
    if (kCountsAllocations) {
      // Generous for decoded records (a few dozen bytes per input byte) and
      // the fixed costs of messages, yet far below what trusting a hostile
      // count would request.
      const std::size_t budget = 64 * input.size() + (1u << 16);
      if (g_requested > budget) {
        ADD_FAILURE() << name << " mutation " << i << " allocated " << g_requested << " bytes for " << input.size();
        return outcome;
      }
    }
  }
  return outcome;
}

constexpr std::size_t kMutations = 10000;

// Every payload of the given kind, in section order, used as fuzz seeds.
std::vector<Bytes> payloads_of(const Bytes& artifact, ModelSectionKind kind) {
  std::vector<Bytes> payloads;
  for (const auto& section : deserialize_model_artifact_v1(artifact).sections) {
    if (section.kind == kind) payloads.push_back(section.payload);
  }
  return payloads;
}

// Three classes, with the middle one empty, plus a categorical split, a linear leaf, a reduced
// weight and optional sections, so every multiclass payload shape has a seed.
MultiClassTrainedModel fuzz_multiclass_model() {
  MultiClassTrainedModel model;
  model.num_classes = 3;
  model.feature_count = 4;
  model.class_baselines = {0.1f, 0.2f, 0.3f};
  model.class_stumps = {{make_stump(0, 0, 1, 1, -1), make_stump(0, 1, 2, 2, -2)}, {}, {make_stump(0, 0, 3, 3, -3)}};
  model.class_stumps[0][1].is_categorical = true;
  model.class_stumps[0][1].categorical_bitset = std::vector<std::uint8_t>{0x03};
  model.class_stumps[2][0].right_value = LeafValue::linear(LinearLeaf{{0.5f, 1.5f}, {0, 1}, 0.25f});
  model.class_stumps[2][0].weight = 0.5f;
  model.categorical_state = CategoricalStatePayloadV1{{0, 2}, 1, true};
  model.morph_metadata = sample_morph(3);
  model.dro_metadata = DroMetadata{0.5f, DroMetric::Wasserstein};
  return model;
}

TEST(ArtifactFuzzTest, SingleOutputLoaderInBothModes) {
  const Bytes full = full_model().to_artifact_bytes();
  TrainedModel small;
  small.feature_count = 2;
  small.stumps = {make_stump(0, 0, 1, 1, -1)};
  // Keeping only the first section gives a seed that has no optional sections; the generic lambda
  // takes the section list by reference.
  const Bytes trees_only = rewrite_artifact(small.to_artifact_bytes(), [](ModelMetadata&, auto& sections) {
    sections.resize(1);
  });
  // Each mode gets its own seed, 11 plus the enum's integer value.
  for (const auto mode : {ArtifactCompatibilityMode::Strict, ArtifactCompatibilityMode::LegacyCompatible}) {
    const Outcome outcome = fuzz("single-output loader", {full, trees_only}, kMutations, 11 + static_cast<int>(mode),
                                 [&](std::span<const std::uint8_t> bytes) {
                                   const TrainedModel loaded = TrainedModel::from_artifact_bytes_with_mode(bytes, mode);
                                   // A loaded model saves, and one save later the bytes are a fixed point.
                                   UntrackedScope untracked;
                                   // Saving happens outside tracking, because its cost follows the
                                   // declared feature count and not the input size.
                                   const Bytes saved = loaded.to_artifact_bytes();
                                   EXPECT_EQ(TrainedModel::from_artifact_bytes(saved).to_artifact_bytes(), saved);
                                 });
    // Both counts must be above 0, so the mutants reach the accepting paths as well as the
    // rejecting ones.
    EXPECT_GT(outcome.accepted, 0u);
    EXPECT_GT(outcome.rejected, 0u);
  }
}

TEST(ArtifactFuzzTest, MultiClassLoader) {
  const Bytes full = fuzz_multiclass_model().to_artifact_bytes();
  const Outcome outcome = fuzz("multiclass loader", {full}, kMutations, 23, [](std::span<const std::uint8_t> bytes) {
    const MultiClassTrainedModel loaded = MultiClassTrainedModel::from_artifact_bytes(bytes);
    UntrackedScope untracked;
    // The saver writes one metadata name per declared feature; a mutated
    // count in the billions makes a legitimately huge artifact.
    if (loaded.feature_count > 4096) return;
    const Bytes saved = loaded.to_artifact_bytes();
    EXPECT_EQ(MultiClassTrainedModel::from_artifact_bytes(saved).to_artifact_bytes(), saved);
  });
  EXPECT_GT(outcome.accepted, 0u);
  EXPECT_GT(outcome.rejected, 0u);
}

TEST(ArtifactFuzzTest, ContainerAndMetadataReader) {
  const Bytes full = full_model().to_artifact_bytes();
  const Bytes multiclass = fuzz_multiclass_model().to_artifact_bytes();
  fuzz("container", {full, multiclass}, kMutations, 31, [](std::span<const std::uint8_t> bytes) {
    // Only the parse itself is counted; the round trip below runs untracked.
    const ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(bytes);
    UntrackedScope untracked;
    // Whatever parses writes back (when it has sections) and parses to the same sections.
    if (parsed.sections.empty()) return;
    std::vector<ModelSectionInput> sections;
    // Payloads are copied, since `parsed` is const and is compared again below.
    for (const auto& section : parsed.sections) sections.emplace_back(section.kind, section.payload);
    const ParsedModelArtifactV1 again =
        deserialize_model_artifact_v1(serialize_model_artifact_v1(parsed.contract.metadata, sections));
    ASSERT_EQ(again.sections.size(), parsed.sections.size());
    for (std::size_t i = 0; i < sections.size(); ++i) EXPECT_EQ(again.sections[i].payload, parsed.sections[i].payload);
    EXPECT_EQ(again.contract.metadata, parsed.contract.metadata);
  });

  ModelMetadata metadata;
  // A quote, a tab and an empty name exercise string escaping in the JSON writer and reader.
  metadata.feature_names = {"a", "b \"c\"", "tab\t", ""};
  metadata.objective = "quantile";
  metadata.num_classes = 4;
  const std::string text = serialize_metadata_json(metadata);
  fuzz("metadata", {Bytes(text.begin(), text.end())}, kMutations, 37, [](std::span<const std::uint8_t> bytes) {
    const ModelMetadata parsed = deserialize_metadata_json(std::string(bytes.begin(), bytes.end()));
    UntrackedScope untracked;
    EXPECT_EQ(deserialize_metadata_json(serialize_metadata_json(parsed)), parsed);
  });
}

TEST(ArtifactFuzzTest, EveryPayloadDecoder) {
  const Bytes full = full_model().to_artifact_bytes();
  const Bytes multiclass = fuzz_multiclass_model().to_artifact_bytes();
  using K = ModelSectionKind;
  // Wraps a decoder that looks its section up in a section list: the mutated bytes become the
  // payload of a single section of `kind`, so the lookup decoders can be fuzzed on raw payload
  // bytes.
  const auto in_section = [](K kind, std::function<void(ModelSections)> lookup) {
    return [kind, lookup](std::span<const std::uint8_t> bytes) {
      std::vector<ModelArtifactSection> sections;
      sections.push_back({kind, 0, bytes.size(), Bytes(bytes.begin(), bytes.end())});
      lookup(sections);
    };
  };
  struct Target {
    const char* name;
    std::vector<Bytes> seeds;
    std::function<void(std::span<const std::uint8_t>)> run;
  };
  const Target targets[] = {
      {"categorical state", payloads_of(full, K::CategoricalState),
       in_section(K::CategoricalState, [](ModelSections s) { decode_optional_categorical_state_section_v1(s, 4); })},
      {"native categorical splits", payloads_of(full, K::NativeCategoricalSplits),
       [](auto bytes) { decode_native_categorical_splits_payload(bytes); }},
      {"linear leaves", payloads_of(full, K::LinearLeafCoefficients),
       [](auto bytes) { decode_linear_leaf_coefficients_payload(bytes); }},
      {"multi-output values", payloads_of(full, K::MultiOutputLeafValues),
       [](auto bytes) { decode_multi_output_leaf_values_payload(bytes); }},
      {"feature baseline", payloads_of(full, K::FeatureBaseline), [](auto bytes) { decode_feature_baseline_payload(bytes); }},
      {"dart weights", payloads_of(full, K::DartTreeWeights), [](auto bytes) { decode_dart_tree_weights_payload(bytes); }},
      {"morph", payloads_of(full, K::MorphMetadata), [](auto bytes) { decode_optional_morph_metadata_section(bytes); }},
      {"dro", payloads_of(full, K::DroMetadata), [](auto bytes) { decode_dro_metadata_payload(bytes); }},
      {"neutralization", payloads_of(full, K::NeutralizationMetadata),
       [](auto bytes) { decode_neutralization_metadata_payload(bytes); }},
      {"trees", payloads_of(full, K::Trees), [](auto bytes) { decode_trained_model_payload(bytes); }},
      {"node statistics", payloads_of(full, K::NodeDebugStats),
       in_section(K::NodeDebugStats, [](ModelSections s) { decode_optional_node_debug_stats_section(s); })},
      {"predictor layout", payloads_of(full, K::PredictorLayout),
       in_section(K::PredictorLayout, [](ModelSections s) { resolve_predictor_layout(s, 4, true); })},
      {"multiclass trees", payloads_of(multiclass, K::MultiClassTrees),
       [](auto bytes) {
         // The multiclass payload has no decoder of its own outside the loader.
         MultiClassTrainedModel::from_artifact_bytes(
             testing_bytes::raw_artifact(testing_bytes::kMinimalMetadata, {{6, Bytes(bytes.begin(), bytes.end())}}));
       }},
  };
  // Consecutive seeds from 101, one per target, keep every target's mutants fixed and different
  // from the others'.
  std::uint64_t seed = 101;
  for (const auto& target : targets) {
    // Stops the test if the seed artifacts lack a section a target needs, since fuzz requires at
    // least one seed.
    ASSERT_FALSE(target.seeds.empty()) << target.name;
    const Outcome outcome = fuzz(target.name, target.seeds, kMutations, seed++, target.run);
    // Only rejections are required here; some decoders may never accept a mutant.
    EXPECT_GT(outcome.rejected, 0u) << target.name;
  }
}

}  // namespace
}  // namespace quorlane
