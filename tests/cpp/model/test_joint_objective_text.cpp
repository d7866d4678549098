/*
 * Round-trips output counts through joint_objective_text and joint_objective_output_count, from 0
 * up to the largest size_t. It also checks that the reader accepts only the exact written form
 * "joint_multi_output[k]" and returns nullopt for anything else.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/joint_objective_text.h"

namespace quorlane {
namespace {

TEST(JointObjectiveTextTest, TheOutputCountReadsBackOnlyFromTheWrittenForm) {
  // The last value is the largest 64-bit count, so reading must not overflow at the limit.
  for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{12},
                              std::size_t{18446744073709551615u}}) {
    EXPECT_EQ(joint_objective_output_count(joint_objective_text(k)), k) << joint_objective_text(k);
  }
  EXPECT_EQ(joint_objective_text(3), "joint_multi_output[3]");
  // Refused: another objective, an empty count, a leading zero, a sign, an unclosed bracket,
  // spaces before or after, trailing characters, another syntax, and one past the largest 64-bit
  // value.
  const char* refused[] = {
      "squared_error",           "joint_multi_output[]",   "joint_multi_output[03]",
      "joint_multi_output[+3]",  "joint_multi_output[-1]", "joint_multi_output[3",
      "joint_multi_output[3] ",  " joint_multi_output[3]", "joint_multi_output[3x]",
      "joint_multi_output:3|baselines=0", "joint_multi_output[18446744073709551616]",
  };
  for (const char* text : refused) EXPECT_EQ(joint_objective_output_count(text), std::nullopt) << text;
}

}  // namespace
}  // namespace quorlane
