// The store's JSON columns: the writer's runs and the one-pass reader, which
// must answer exactly what the general parser answers for every text.

#include "base/json.h"
#include "store/stored_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// Equal values of the same types all the way down (5 read as unsigned is
// not 5 read as signed), keys in the same order.
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same(x.value(), y.value())) return false;
    return true;
  }
  return a == b;
}

void expect_like_general_parser(std::string_view text) {
  std::optional<Json> general = parse_json(text);
  std::optional<Json> stored = parse_stored_json(text);
  ASSERT_EQ(general.has_value(), stored.has_value()) << text;
  if (general) {
    EXPECT_TRUE(same(*general, *stored)) << text << " -> " << json_compact(*stored);
  }
}

Json record_with_every_kind() {
  Json tool = Json::object();
  tool["name"] = "wk_read_file";
  tool["args"] = "{\"path\": \"a.txt\"}";
  tool["result"] = "line 1\nline 2\t\"quoted\" \\ back\x01\x7f";
  Json r = Json::object();
  r["text"] = "中文 and English 😀 \u2028\u2029 \xc3\xa9";
  r["empty"] = "";
  r["numbers"] = Json::array({0, 7, -1, -0, 1234567890123456789ull, -123456789012345678ll});
  r["flags"] = Json::array({true, false, nullptr});
  r["nested"] = Json::array({Json::array(), Json::object(), Json::array({Json::array({tool})})});
  return r;
}

TEST(StoredJson, TheStoresOwnTextsTakeTheFastPathAndReadBackEqual) {
  const Json values[] = {"", "abc", "中文", "😀", Json::array(), Json::object(), record_with_every_kind()};
  for (const Json& value : values) {
    const std::string text = json_text(value);
    std::optional<Json> fast = parse_stored_json_fast_only(text);
    ASSERT_TRUE(fast.has_value()) << text;
    EXPECT_TRUE(same(*fast, *parse_json(text))) << text;
    EXPECT_EQ(json_text(*fast), text);
  }
}

TEST(StoredJson, AnswersWhatTheGeneralParserAnswers) {
  const char* cases[] = {
      // Plain values and blanks around them.
      "\"abc\"", " \t\r\n[ 1 , 2 ]\n", "{}", "[]", "true", "false", "null", "0", "-0", "7",
      // Integers at the edges of 64 bits, fractions and exponents.
      "9999999999999999999", "18446744073709551615", "18446744073709551616", "-999999999999999999",
      "-9223372036854775808", "-9223372036854775809", "1.5", "-0.0", "1e3", "1E+2", "2e-1", "1e400",
      // Malformed numbers and literals.
      "01", "-", "-a", "+1", ".5", "1.", "tru", "nul", "truex", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}",
      "{1:2}", "[1 2]", "", " ", "\"open", "[\"a\"", "{\"a\":", "[1]]", "\"a\" \"b\"",
      // Escapes: all of them, hex in both cases, surrogate pairs and lone halves.
      R"("\" \\ \/ \b \f \n \r \t")", R"("\u00e9\u00E9\u4e2d")", R"("\ud83d\ude00")", R"("\uD83D\uDE00")",
      R"("\u0000")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\ud83d\")",
      R"("\u12")", R"("\u12g4")", R"("\x")", R"("\)",
      // Raw control characters, DEL, bytes beyond ASCII (valid and not), a BOM.
      "\"a\x01b\"", "\"a\x7f\"", "\"中文\"", "\"\xff\"", "\"\xc3\"", "\xef\xbb\xbf[1]",
      // Repeated keys keep the first place and the last value.
      R"({"a": 1, "b": 2, "a": 3})", R"({"a": {"x": 1}, "a": [2]})",
      // Nesting at and beyond the limit is the general parser's business.
      "[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]",
  };
  for (const char* text : cases) expect_like_general_parser(text);

  for (int depth : {999, 1000, 1001, 1500}) {
    std::string deep = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    expect_like_general_parser(deep);
  }
}

TEST(StoredJson, EveryCutAndEveryChangedByteOfARecordReadsLikeTheGeneralParser) {
  const std::string text = json_text(record_with_every_kind());
  for (size_t n = 0; n <= text.size(); ++n) expect_like_general_parser(std::string_view(text).substr(0, n));
  const char replacements[] = {'"', '\\', ',', ':', ']', '}', '[', '{', '0', '-', 'e', '.', 'u', ' ', '\x01', '\x80'};
  for (size_t i = 0; i < text.size(); ++i) {
    for (char c : replacements) {
      std::string changed = text;
      changed[i] = c;
      expect_like_general_parser(changed);
    }
  }
}

TEST(StoredJson, WriterCopiesRunsAndEscapesWhatLiesBetween) {
  struct Case {
    std::string in, escaped, kept;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"\"start", R"("\"start")", R"("\"start")"},
      {"end\\", R"("end\\")", R"("end\\")"},
      {"a\"b\\c\nd\re\tf\bg\fh", R"("a\"b\\c\nd\re\tf\bg\fh")", R"("a\"b\\c\nd\re\tf\bg\fh")"},
      {"x\x01y\x1fz", R"("x\u0001y\u001fz")", R"("x\u0001y\u001fz")"},
      {"del\x7f!", R"("del\u007f!")", "\"del\x7f!\""},
      {"中a文", R"("\u4e2da\u6587")", "\"中a文\""},
      {"a😀b", R"("a\ud83d\ude00b")", "\"a😀b\""},
      {"line\u2028sep\u2029", R"("line\u2028sep\u2029")", R"("line\u2028sep\u2029")"},
      {"bad\xff byte\xc3", R"("bad\ufffd byte\ufffd")", "\"bad\xef\xbf\xbd byte\xef\xbf\xbd\""},
      {"\xef\xbf\xbd real", R"("\ufffd real")", "\"\xef\xbf\xbd real\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(Json(c.in)), c.escaped) << c.in;
    EXPECT_EQ(json_text(Json(c.in), NonAscii::Keep), c.kept) << c.in;
    EXPECT_EQ(json_compact(Json(c.in)), c.kept) << c.in;
  }
}

}  // namespace
}  // namespace tavrin
