#include "store/json.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

struct EscapeCase {
  std::string input;
  std::string ascii;  // json_text, NonAscii::Escape
  std::string kept;   // json_text, NonAscii::Keep
};

TEST(JsonText, EscapesLikeTheStoredFormat) {
  const EscapeCase cases[] = {
      {"abc", "\"abc\"", "\"abc\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\"", "\"a\\\\b\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\"", "\"l1\\nl2\\r\\t\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\"", "\"nul\\u0000x\""},
      {"\x1f", "\"\\u001f\"", "\"\\u001f\""},
      {"\x7f", "\"\\u007f\"", "\"\x7f\""},
      {"新会话", "\"\\u65b0\\u4f1a\\u8bdd\"", "\"新会话\""},
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\\u2028\"", "\"\\u2028\""},
      {"</script>", "\"</script>\"", "\"</script>\""},
      {"x');alert(1);//", "\"x');alert(1);//\"", "\"x');alert(1);//\""},
      {"bad\xff\xfe", "\"bad\\ufffd\\ufffd\"", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE4\xB8", "\"\\ufffd\\ufffd\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(Json(c.input)), c.ascii) << c.input;
    EXPECT_EQ(json_text(Json(c.input), NonAscii::Keep), c.kept) << c.input;
    auto back = parse_json(json_text(Json(c.input)));
    ASSERT_TRUE(back.has_value());
  }
}

TEST(JsonText, SeparatorsAndKeyOrder) {
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = Json::array({1, "two", nullptr, true, 2.5});
  j["m"] = Json::object({{"k", "v"}});
  EXPECT_EQ(json_text(j), "{\"z\": 1, \"a\": [1, \"two\", null, true, 2.5], \"m\": {\"k\": \"v\"}}");
  EXPECT_EQ(json_compact(j), "{\"z\":1,\"a\":[1,\"two\",null,true,2.5],\"m\":{\"k\":\"v\"}}");
}

TEST(JsonText, NumbersUseTheShortestFormWithTheExponentFrom1e16) {
  const std::pair<double, const char*> cases[] = {
      {2.5, "2.5"},         {100.0, "100.0"},    {-0.0, "-0.0"},
      {0.0001, "0.0001"},   {1e-05, "1e-05"},    {1e15, "1000000000000000.0"},
      {-1.5e15, "-1500000000000000.0"},          {1234567890123456.5, "1234567890123456.5"},
      {1e16, "1e+16"},      {1.5e300, "1.5e+300"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_text(Json(value)), text) << value;
}

TEST(ParseJson, RefusesNestingDeepEnoughToExhaustTheStack) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(1000)).has_value());
  EXPECT_FALSE(parse_json(nested(1001)).has_value());
  EXPECT_FALSE(parse_json(nested(200000)).has_value());
  // Brackets inside texts do not count.
  auto in_text = parse_json("[\"" + std::string(5000, '[') + "\\\"{\"]");
  ASSERT_TRUE(in_text.has_value());
  EXPECT_EQ((*in_text)[0].get<std::string>().size(), 5002u);
}

TEST(JsonReaders, MissingNullAndWrongTypesGiveTheFallback) {
  Json j = Json::parse(R"({"s": "x", "n": null, "i": 7, "f": 1e300, "b": "yes", "z": 0})");
  EXPECT_EQ(json_str(j, "s"), "x");
  EXPECT_EQ(json_str(j, "n", "d"), "d");
  EXPECT_EQ(json_str(j, "missing", "d"), "d");
  EXPECT_EQ(json_str(j, "i", "d"), "d");
  EXPECT_EQ(json_int(j, "i"), 7);
  EXPECT_EQ(json_int(j, "f"), INT64_MAX);
  EXPECT_EQ(json_int(j, "s", -1), -1);
  EXPECT_TRUE(json_bool(j, "b"));
  EXPECT_FALSE(json_bool(j, "z", true));
  EXPECT_TRUE(json_bool(j, "n", true));
  EXPECT_EQ(json_str(Json::array(), "s", "d"), "d");
  EXPECT_FALSE(parse_json("{not json").has_value());
}

TEST(Utf8, LengthAndPrefixCountCharacters) {
  EXPECT_EQ(utf8_length("新会话ab"), 5u);
  EXPECT_EQ(utf8_prefix("新会话ab", 2), "新会");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(sanitize_utf8("ok\xC3"), "ok\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavrin
