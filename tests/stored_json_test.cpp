// The store's JSON columns: the writer's runs, the one-pass reader and the
// one-pass compact rewriter, which must answer exactly what the general
// parser (and json_compact of its value) answers for every text.

#include "base/json.h"
#include "store/stored_json.h"

#include <gtest/gtest.h>

#include <random>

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
  std::optional<std::string> compact = compact_stored_json(text);
  ASSERT_EQ(general.has_value(), compact.has_value()) << text;
  if (general) {
    EXPECT_EQ(*compact, json_compact(*general)) << text;
  }
  // The rewriter alone either agrees or leaves what it was given untouched.
  std::string out = "before|";
  if (append_compact_json_fast_only(out, text)) {
    ASSERT_TRUE(general.has_value()) << text;
    EXPECT_EQ(out, "before|" + json_compact(*general)) << text;
  } else {
    EXPECT_EQ(out, "before|") << text;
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
    std::string compact;
    ASSERT_TRUE(append_compact_json_fast_only(compact, text)) << text;
    EXPECT_EQ(compact, json_compact(value));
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
      R"("\u12")", R"("\u12g4")", R"("\x")",
      // Runs of escapes broken by one the run does not take, and cut short.
      R"("\u4e2d\u6587\u2028\u4e2d\ud83d\ude00\u4E2D\u0041\u4e2d\u00e9\u6587")", R"("\u4e2d\u6587\u4e2")",
      R"("\u4e2d\u6587\ud83d")", R"("\u4e2d\u6587\")", R"("\u4e2d\u6587\u")", R"("\u4e2d\u6587\n\u4e2d")", R"("\)", R"(["\u", "abcd"])", R"(["\u00", "1"])", R"("\\u0041")",
      // Raw control characters, DEL, bytes beyond ASCII (valid and not), a BOM.
      "\"a\x01b\"", "\"a\x7f\"", "\"中文\"", "\"\xff\"", "\"\xc3\"", "\xef\xbb\xbf[1]",
      // Repeated keys keep the first place and the last value, also when
      // they are written differently.
      R"({"a": 1, "b": 2, "a": 3})", R"({"a": {"x": 1}, "a": [2]})", R"({"a": 1, "\u0061": 2})",
      R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16})",
      R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17})",
      // Characters a compact text writes escaped, or as they are.
      R"("\u2028\u2029")", "\"\xe2\x80\xa8\"", R"("\u007f\u001f\u0022\u005c\u002f")", "[-0, -0.0, 0, -1]",
      // Nesting at and beyond the limit is the general parser's business.
      "[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]",
  };
  for (const char* text : cases) expect_like_general_parser(text);

  for (int depth : {999, 1000, 1001, 1500}) {
    std::string deep = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    expect_like_general_parser(deep);
  }
}

// The digits of an escape are read four at a time: every byte in every
// place of one, alone, inside a run of Chinese escapes and as the low half
// of a pair.
TEST(StoredJson, EveryByteInEveryDigitOfAnEscapeReadsLikeTheGeneralParser) {
  const std::string_view escapes[] = {R"("\u4e2d")", R"("\u4e2d\u6587\u4E2D")", R"("\ud83d\ude00")"};
  int read = 0;
  for (std::string_view escape : escapes) {
    for (size_t at = 0; at + 4 < escape.size(); ++at) {
      if (escape.substr(at, 2) != "\\u") continue;
      for (size_t digit = 0; digit < 4; ++digit) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string changed(escape);
          changed[at + 2 + digit] = static_cast<char>(byte);
          expect_like_general_parser(changed);
          read += parse_stored_json_fast_only(changed).has_value();
        }
      }
    }
  }
  // The one-pass reader took the hex digits itself, and refused the rest.
  EXPECT_GT(read, 100);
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

// Random documents of every kind of token the readers handle, written with
// random blanks and random escaping, many of them slightly broken.
class RandomDocument {
 public:
  explicit RandomDocument(uint32_t seed) : rng_(seed) {}

  std::string next() {
    std::string out;
    value(out, 0);
    if (pick(20) == 0 && !out.empty()) out[pick(static_cast<uint32_t>(out.size()))] = "\"\\,:]}x\x01"[pick(8)];
    return out;
  }

 private:
  std::mt19937 rng_;

  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  void blank(std::string& out) {
    static const char* blanks[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    out += blanks[pick(7)];
  }

  void text(std::string& out) {
    static const char* pieces[] = {"a", "Z", " ", "~", "\\n", "\\\"", "\\\\", "\\/", "\\b", "\\t", "\\u0041",
                                   "\\u00e9", "\\u4E2D", "\\u0000", "\\u001f", "\\u007f", "\\u2028", "\\u2029",
                                   "\\ud83d\\ude00", "\\ud83d", "\\ude00", "中", "😀", "\xe2\x80\xa8", "\x7f",
                                   "\xc3\xa9", "\xff", "\x01"};
    out += '"';
    for (uint32_t n = pick(6); n > 0; --n) out += pieces[pick(sizeof pieces / sizeof *pieces)];
    out += '"';
  }

  void value(std::string& out, int depth) {
    blank(out);
    static const char* atoms[] = {"0", "-0", "7", "-12", "1234567890123456789", "9999999999999999999",
                                  "18446744073709551616", "-999999999999999999", "-9223372036854775809",
                                  "1.5", "-0.0", "1e3", "true", "false", "null"};
    switch (depth > 3 ? pick(2) : pick(4)) {
      case 0: text(out); break;
      case 1: out += atoms[pick(sizeof atoms / sizeof *atoms)]; break;
      case 2:
        out += '[';
        for (uint32_t n = pick(4), i = 0; i < n; ++i) {
          if (i) out += ',';
          value(out, depth + 1);
        }
        blank(out);
        out += ']';
        break;
      default: {
        static const char* keys[] = {"\"a\"", "\"b\"", "\"\\u0061\"", "\"type\"", "\"text\"", "\"\\u4e2d\"", "\"中\""};
        out += '{';
        for (uint32_t n = pick(4), i = 0; i < n; ++i) {
          if (i) out += ',';
          blank(out);
          out += keys[pick(7)];
          blank(out);
          out += ':';
          value(out, depth + 1);
        }
        blank(out);
        out += '}';
      }
    }
    blank(out);
  }
};

TEST(StoredJson, RandomDocumentsReadAndRewriteLikeTheGeneralParser) {
  RandomDocument documents(20261218);
  int valid = 0, rewritten_in_one_pass = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = documents.next();
    expect_like_general_parser(text);
    valid += parse_json(text).has_value();
    std::string out;
    rewritten_in_one_pass += append_compact_json_fast_only(out, text);
  }
  // Both ways are taken often: the one-pass rewriter and the general parser.
  EXPECT_GT(rewritten_in_one_pass, 5000);
  EXPECT_GT(valid - rewritten_in_one_pass, 2000);
}

TEST(StoredJson, PlainRunStopsAtTheFirstByteThatNeedsALook) {
  // Every place in and around the sixteen- and eight-byte steps, each kind
  // of byte that ends a run, and the printable bytes next to them that do not.
  const std::string plain = " !#[]~09azAZ{}/:" "0123456789abcdefghijklmnopqrstuvwxyz{}";
  for (const char stop : {'\x00', '\x1f', '"', '\\', '\x7f', '\x80', '\xe4', '\xff'}) {
    for (size_t length = 0; length <= plain.size(); ++length) {
      const std::string_view whole(plain.data(), length);
      EXPECT_EQ(plain_json_run(whole), length);
      for (size_t at = 0; at < length; ++at) {
        std::string text(whole);
        text[at] = stop;
        EXPECT_EQ(plain_json_run(text), at) << static_cast<int>(static_cast<unsigned char>(stop)) << " at " << at;
      }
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
      // Two- and three-byte characters next to a surrogate, an overlong
      // form and a cut one, which become U+FFFD byte by byte.
      {"\xc3\xa9\xe4\xb8\xad\xed\xa0\x80|\xe0\x80\x80|\xc0\xaf|\xe4\xb8",
       R"("\u00e9\u4e2d\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd")",
       "\"\xc3\xa9\xe4\xb8\xad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(Json(c.in)), c.escaped) << c.in;
    EXPECT_EQ(json_text(Json(c.in), NonAscii::Keep), c.kept) << c.in;
    EXPECT_EQ(json_compact(Json(c.in)), c.kept) << c.in;
  }
}

}  // namespace
}  // namespace tavrin
