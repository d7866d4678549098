/*
 * Tests the framing reader for the multiclass trees payload. The layout is a 12-byte header of
 * version, class count and feature_count, then one float baseline and one u32 stump count per
 * class, then fixed 32-byte records. The reader turns the counts into prefix-sum class offsets and
 * the start of the records, and it checks the total length exactly. read_class_records then passes
 * each record's address to a callback that fills one list per class.
 */
#include "model/multiclass_trees_framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "model/engine_error_capture.h"

namespace quorlane {
namespace {

using testing_errors::contract_message;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Writes little-endian, lowest byte first, to match the reader.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_f32(std::vector<std::uint8_t>& out, float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  put_u32(out, bits);
}

// Header, baselines 0.5 * k, the counts, then the records; every byte of
// record i holds i.
std::vector<std::uint8_t> payload_with_counts(const std::vector<std::uint32_t>& counts) {
  std::vector<std::uint8_t> out;
  put_u32(out, 1);
  put_u32(out, static_cast<std::uint32_t>(counts.size()));
  put_u32(out, 7);
  for (std::size_t k = 0; k < counts.size(); ++k) put_f32(out, 0.5f * static_cast<float>(k));
  std::uint32_t total = 0;
  for (const std::uint32_t count : counts) {
    put_u32(out, count);
    total += count;
  }
  // Record i is 32 copies of byte i, so a record read at the wrong offset shows mismatched or
  // wrong values.
  for (std::uint32_t i = 0; i < total; ++i) out.resize(out.size() + 32, static_cast<std::uint8_t>(i));
  return out;
}

TEST(MultiClassTreesFraming, OffsetsRunClassMajorAndEmptyClassesShareTheNextOffset) {
  const std::vector<std::uint8_t> payload = payload_with_counts({2, 0, 1, 0});
  const MultiClassTreesFraming framing = read_multiclass_trees_framing(payload);
  EXPECT_EQ(framing.feature_count, 7u);
  EXPECT_EQ(framing.baselines, (std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f}));
  // Prefix sums of {2, 0, 1, 0}: an empty class repeats the following offset, and the last entry
  // is the total stump count.
  EXPECT_EQ(framing.class_offsets, (std::vector<std::size_t>{0, 2, 2, 3, 3}));
  // The 12-byte header is followed by four baselines and four counts at 4 bytes each.
  EXPECT_EQ(framing.records_start, 12u + 8u * 4u);
  EXPECT_EQ(framing.records_start + 32u * framing.class_offsets.back(), payload.size());

  const auto records = read_class_records<int>(payload, framing, [](std::vector<int>& list, const std::uint8_t* record) {
    // Equal first and last bytes show that the callback saw a whole record at a correct 32-byte
    // boundary.
    list.push_back(record[0] == record[31] ? record[0] : -1);
  });
  EXPECT_EQ(records, (std::vector<std::vector<int>>{{0, 1}, {}, {2}, {}}));
}

TEST(MultiClassTreesFraming, NoClassesIsTheBareHeader) {
  const MultiClassTreesFraming framing = read_multiclass_trees_framing(payload_with_counts({}));
  EXPECT_TRUE(framing.baselines.empty());
  EXPECT_EQ(framing.class_offsets, (std::vector<std::size_t>{0}));
  EXPECT_EQ(framing.records_start, 12u);
}

TEST(MultiClassTreesFraming, RejectsMissingOrExtraRecordBytes) {
  std::vector<std::uint8_t> short_one = payload_with_counts({1, 1});
  short_one.pop_back();
  // Two classes need 12 + 8 + 8 + 2 * 32 = 92 bytes, and one byte has been removed.
  EXPECT_EQ(contract_message([&] { read_multiclass_trees_framing(short_one); }),
            "multiclass trees payload length 91 does not match expected 92");
  std::vector<std::uint8_t> long_one = payload_with_counts({1});
  long_one.push_back(0);
  // One class needs 12 + 4 + 4 + 32 = 52 bytes, and one extra byte is rejected as well.
  EXPECT_EQ(contract_message([&] { read_multiclass_trees_framing(long_one); }),
            "multiclass trees payload length 53 does not match expected 52");
  std::vector<std::uint8_t> version_two = payload_with_counts({});
  // Overwrites the low byte of the little-endian version word.
  version_two[0] = 2;
  EXPECT_EQ(contract_message([&] { read_multiclass_trees_framing(version_two); }),
            "unsupported multiclass trees format version 2");
}

}  // namespace
}  // namespace quorlane
