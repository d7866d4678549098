/*
 * Tests the metadata JSON codec. The writer emits keys in a fixed order with no whitespace:
 * format_version, feature_names, trained_device, then objective and num_classes, where num_classes
 * is written only when set. It escapes only quote, backslash, newline, carriage return and tab.
 * The reader requires the same key order and the same small set of escapes, and it drops
 * whitespace outside strings, including inside numbers. Structural faults are reported as
 * serialization errors, and a bad device label afterwards as a validation error. The helpers
 * parse_u32, parse_quoted_string, consume_literal and escape_json_string are tested directly; each
 * reader returns its value with the index just past what it read.
 */
#include "core/artifact/metadata_json.h"

#include <gtest/gtest.h>

#include "core/artifact/error_capture.h"

namespace quorlane {
namespace {

using testing_errors::core_error_of;
using testing_errors::serialization_message;
using testing_errors::validation_message;

TEST(MetadataJsonTest, WriterProducesTheFixedCompactForm) {
  ModelMetadata metadata;
  // The second name holds every character the writer escapes. The third holds a control byte, a
  // slash and a non-ASCII letter, which are all copied raw.
  metadata.feature_names = {"f0", "a\"b\\c\nd\re\tf", "\x01/\u00e9"};
  metadata.objective = "multi\"class";
  EXPECT_EQ(serialize_metadata_json(metadata),
            "{\"format_version\":1,\"feature_names\":[\"f0\",\"a\\\"b\\\\c\\nd\\re\\tf\",\"\x01/\u00e9\"],"
            "\"trained_device\":\"cpu\",\"objective\":\"multi\\\"class\"}");

  metadata.feature_names.clear();
  // num_classes is appended only when set, after objective.
  metadata.objective = "multiclass_softmax";
  metadata.num_classes = 3;
  EXPECT_EQ(serialize_metadata_json(metadata),
            R"({"format_version":1,"feature_names":[],"trained_device":"cpu","objective":"multiclass_softmax","num_classes":3})");
}

TEST(MetadataJsonTest, WriterOutputReadsBackToTheSameRecord) {
  // Names with quotes, escapes, Unicode spaces and JSON-like text that the reader must not mistake
  // for structure.
  const std::vector<std::vector<std::string>> name_lists = {
      {},
      {""},
      {"plain", "with space", "\"quoted\"", "back\\slash", "tab\there", "cr\rlf\n", "\\\"", "\\n literal"},
      {"\u00a0nbsp", "\u3000ideographic", "\x7f\x1f", "{\"format_version\":1}", ",", "]"},
  };
  for (const auto& names : name_lists) {
    for (const std::optional<std::uint32_t> classes : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0u},
                                                      std::optional<std::uint32_t>{4294967295u}}) {
      ModelMetadata metadata;
      // A version other than 1 round-trips here, because this reader does not check it.
      metadata.format_version = 7;
      metadata.feature_names = names;
      // An empty list gives an empty objective, which must also survive.
      metadata.objective = names.empty() ? "" : names.back();
      metadata.num_classes = classes;
      EXPECT_EQ(deserialize_metadata_json(serialize_metadata_json(metadata)), metadata);
    }
  }
}

TEST(MetadataJsonTest, WhitespaceOutsideStringsIsDropped) {
  // Unicode spaces (U+00A0, U+2003, U+3000) outside strings are skipped like ASCII ones, while the
  // spaces inside "a b" and " x " are kept.
  const ModelMetadata parsed = deserialize_metadata_json(
      "\n{ \"format_version\"\t: 1 2 ,\r\n \"feature_names\" : [ \"a b\" ,\u00a0\"c\" ] ,"
      "\u2003\"trained_device\" : \"cpu\" , \"objective\" : \" x \" , \"num_classes\" : 0 0 3 }\u3000 \n");
  EXPECT_EQ(parsed.format_version, 12u);  // whitespace goes before numbers are read
  EXPECT_EQ(parsed.feature_names, (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(parsed.objective, " x ");
  // "0 0 3" reads as 003, which is 3.
  EXPECT_EQ(parsed.num_classes, 3u);
}

TEST(MetadataJsonTest, OptionalKeysAndDefaults) {
  // Only the three required keys are present, so the defaults apply.
  const ModelMetadata bare = deserialize_metadata_json(R"({"format_version":1,"feature_names":[],"trained_device":"cpu"})");
  EXPECT_EQ(bare.objective, "squared_error");
  EXPECT_FALSE(bare.num_classes.has_value());
  EXPECT_EQ(bare.trained_device, Device::Cpu);
  EXPECT_TRUE(bare.feature_names.empty());
}

TEST(MetadataJsonTest, StructuralErrors) {
  struct Case {
    const char* text;
    std::string message;
  };
  // Indices count characters from the start of the text. 18 is just past {"format_version":, 19 is
  // after the digit, 36 is after ,"feature_names":, and 61 is after "cpu". Keys must come in the
  // fixed order, num_classes only after objective, and anything else fails the next literal match.
  // A sign, a value above 4294967295, any escape but the five written, and extra text after the
  // closing brace are all rejected.
  const Case cases[] = {
      {"", "expected literal '{\"format_version\":' at index 0"},
      {R"({"format_version":1,"feature_names":["a)", "metadata json has unterminated string"},
      {"{\"format_version\":1,\"feature_names\":[\"a\\", "metadata json has unterminated string"},
      {R"({"format_version":-1,"feature_names":[],"trained_device":"cpu"})", "expected unsigned integer at index 18"},
      {R"({"format_version":+1,"feature_names":[],"trained_device":"cpu"})", "expected unsigned integer at index 18"},
      {R"({"format_version":4294967296,"feature_names":[],"trained_device":"cpu"})",
       "invalid integer: number too large to fit in target type"},
      {R"({"format_version":1,"names":[],"trained_device":"cpu"})", "expected literal ',\"feature_names\":' at index 19"},
      {R"({"format_version":1,"feature_names":"a","trained_device":"cpu"})", "expected literal '[' at index 36"},
      {R"({"format_version":1,"feature_names":["a",],"trained_device":"cpu"})", "expected quoted string at index 41"},
      {R"({"format_version":1,"feature_names":["a";"b"],"trained_device":"cpu"})", "expected ',' or ']' at index 40"},
      {R"({"format_version":1,"feature_names":[a],"trained_device":"cpu"})", "expected quoted string at index 37"},
      {R"({"format_version":1,"feature_names":["\u0041"],"trained_device":"cpu"})", "unsupported escape sequence '\\u'"},
      {"{\"format_version\":1,\"feature_names\":[\"\\\u00e9\"],\"trained_device\":\"cpu\"}",
       "unsupported escape sequence '\\\u00e9'"},
      {R"({"format_version":1,"feature_names":[],"trained_device":"cpu","num_classes":3})",
       "expected literal ',\"objective\":' at index 61"},
      {R"({"format_version":1,"feature_names":[],"trained_device":"cpu","objective":"o","extra":1})",
       "expected literal ',\"num_classes\":' at index 77"},
      {R"({"feature_names":[],"format_version":1,"trained_device":"cpu"})",
       "expected literal '{\"format_version\":' at index 0"},
      {R"({"format_version":1,"feature_names":[],"trained_device":"cpu"}{})",
       "unexpected trailing content in metadata json"},
      {R"({"format_version":1,"feature_names":[],"trained_device":"cpu")", "expected literal '}' at index 61"},
      // A structural fault is reported before the device label is looked at.
      {R"({"format_version":1,"feature_names":[],"trained_device":"gpu"}x)", "unexpected trailing content in metadata json"},
  };
  // The streamed text shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(serialization_message([&] { deserialize_metadata_json(c.text); }), c.message) << c.text;
}

TEST(MetadataJsonTest, UnsupportedDeviceIsAValidationErrorAfterParsing) {
  // The label is matched case-sensitively, the empty label is rejected too, and all three fail as
  // validation errors rather than serialization errors.
  for (const char* label : {"gpu", "CPU", ""}) {
    const std::string text = std::string(R"({"format_version":1,"feature_names":[],"trained_device":")") + label + "\"}";
    EXPECT_EQ(validation_message([&] { deserialize_metadata_json(text); }),
              std::string("unsupported trained_device '") + label + "'");
  }
}

TEST(MetadataJsonTest, Primitives) {
  // Parsing starts at the given index and returns the value with the index after the last digit:
  // from 1 in "x0042y" that is 42 and 5.
  EXPECT_EQ(parse_u32("x0042y", 1), (std::pair<std::uint32_t, std::size_t>{42u, 5u}));
  EXPECT_EQ(parse_u32("4294967295", 0).first, 4294967295u);
  // Leading zeros do not count toward overflow.
  EXPECT_EQ(parse_u32("000000000000000000007", 0).first, 7u);
  EXPECT_EQ(serialization_message([] { parse_u32("99999999999999999999999", 0); }),
            "invalid integer: number too large to fit in target type");
  // Starting at the end of the text finds no digit.
  EXPECT_EQ(serialization_message([] { parse_u32("12", 2); }), "expected unsigned integer at index 2");

  // Returns the unescaped text and the index just past the closing quote, here 7.
  EXPECT_EQ(parse_quoted_string(R"(x"a\"b"y)", 1), (std::pair<std::string, std::size_t>{"a\"b", 7u}));
  EXPECT_EQ(serialization_message([] { parse_quoted_string(R"("abc)", 0); }), "unterminated quoted string");
  EXPECT_EQ(serialization_message([] { parse_quoted_string("\"abc\\", 0); }), "unterminated quoted string");
  // An escaped slash is rejected although the writer never produces it.
  EXPECT_EQ(serialization_message([] { parse_quoted_string("\"\\/\"", 0); }), "unsupported escape sequence '\\/'");
  EXPECT_EQ(serialization_message([] { parse_quoted_string("abc", 3); }), "expected quoted string at index 3");

  // Returns the index just past the literal.
  EXPECT_EQ(consume_literal("ab}", 2, "}"), 3u);
  // A start index past the end reports the usual mismatch.
  EXPECT_EQ(serialization_message([] { consume_literal("ab", 5, "}"); }), "expected literal '}' at index 5");
  // Slash and backspace come through unescaped.
  EXPECT_EQ(escape_json_string("\"\\\n\r\t/\b"), "\\\"\\\\\\n\\r\\t/\b");
}

TEST(MetadataJsonTest, ErrorsCarryTheSerializationPrefix) {
  // what() carries the "serialization error: " prefix, which serialization_message leaves out of
  // the strings compared elsewhere.
  const auto error = core_error_of([] { deserialize_metadata_json("{}"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_STREQ(error->what(), "serialization error: expected literal '{\"format_version\":' at index 0");
}

}  // namespace
}  // namespace quorlane
