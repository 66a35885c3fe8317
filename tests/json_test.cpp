/*
 * Pins down the contract of the JSON helpers: how text and numbers are written, what the strict
 * and the lenient reader accept, and how streamed text cut inside a character is put back
 * together. Writer output is compared with literals or with the library's own dump. Damaged text
 * goes to both readers, to show that one refuses what the other repairs. Streamed pieces pass
 * through parse_lenient_json with EdgeHalves::Keep into SurrogateJoiner::take, once per piece and
 * in order, and a last finish() gives what is still held.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tavrin {
namespace {

struct EscapeCase {
  std::string input;
  std::string ascii;  // json_text, NonAscii::Escape
  std::string kept;   // json_text, NonAscii::Keep
};

TEST(JsonText, EscapesLikeTheStoredFormat) {
  // U+2028 is escaped even with Keep, while 0x7f is escaped only in the ASCII form. Each byte that
  // fits no character gives a U+FFFD of its own, so the cut \xE4\xB8 gives two. The text with a
  // zero byte needs its length of 5 spelled out, or it would end at "nul".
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
      // Runs of characters beyond ASCII, broken by one that needs a look.
      {"中文\xE2\x80\xA8é中\"", "\"\\u4e2d\\u6587\\u2028\\u00e9\\u4e2d\\\"\"", "\"中文\\u2028é中\\\"\""},
      {"中\xffé\xE4\xB8", "\"\\u4e2d\\ufffd\\u00e9\\ufffd\\ufffd\"", "\"中\xEF\xBF\xBDé\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"中😀文\n", "\"\\u4e2d\\ud83d\\ude00\\u6587\\n\"", "\"中😀文\\n\""},
      // The edges of the two- and three-byte forms, inside and around a run.
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xE1\x80\x80", "\"\\u0080\\u07ff\\u0800\\u1000\"",
       "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xE1\x80\x80\""},
      {"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\"\\ud7ff\\ue000\\uffff\"", "\"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\""},
      // A UTF-8 encoded surrogate and an overlong form are not characters.
      {"中\xED\xA0\x80文", "\"\\u4e2d\\ufffd\\ufffd\\ufffd\\u6587\"", "\"中\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD文\""},
      {"中\xE0\x80\x80", "\"\\u4e2d\\ufffd\\ufffd\\ufffd\"", "\"中\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"中\xC3", "\"\\u4e2d\\ufffd\"", "\"中\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(Json(c.input)), c.ascii) << c.input;
    EXPECT_EQ(json_text(Json(c.input), NonAscii::Keep), c.kept) << c.input;
    // Only readability is checked, not equality with the input: bad bytes were replaced on
    // writing, so "bad\xff\xfe" cannot come back as it was.
    auto back = parse_json(json_text(Json(c.input)));
    ASSERT_TRUE(back.has_value());
  }
}

// Any valid text, escaped, reads exactly as the library's own ASCII-only
// writer has it: long runs of each width of character, mixed with ASCII and
// with the characters that are escaped by name.
TEST(JsonText, EscapedTextMatchesTheLibraryWriterForAnyValidText) {
  // The fixed seed repeats the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(11);
  // The ranges leave out 0xD800 to 0xDFFF, because lone surrogates would make the text invalid.
  // U+2028 and U+2029 have an entry of their own, since a draw from the wide ranges would seldom
  // hit them.
  const char32_t ranges[][2] = {{0x20, 0x7F}, {0x00, 0x1F}, {0x80, 0x7FF}, {0x800, 0xD7FF},
                                {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}, {0x2028, 0x2029}, {0x4E00, 0x9FFF}};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const size_t runs = 1 + rng() % 20;
    for (size_t r = 0; r < runs; ++r) {
      const auto& range = ranges[rng() % std::size(ranges)];
      // A length of 0 is possible, so a run, or even the whole text, may be empty.
      const size_t length = rng() % 40;
      for (size_t k = 0; k < length; ++k)
        append_utf8(text, static_cast<char32_t>(range[0] + rng() % (range[1] - range[0] + 1)));
    }
    // The third argument asks dump for ASCII only. A lone string has no separators, so the
    // different spacing of the two writers cannot matter here.
    const std::string expected = Json(text).dump(-1, ' ', true);
    ASSERT_EQ(json_text(Json(text)), expected) << text;
  }
}

TEST(JsonText, SeparatorsAndKeyOrder) {
  // The keys are set out of alphabetical order on purpose: the output must keep z, a, m as
  // inserted.
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = Json::array({1, "two", nullptr, true, 2.5});
  j["m"] = Json::object({{"k", "v"}});
  EXPECT_EQ(json_text(j), "{\"z\": 1, \"a\": [1, \"two\", null, true, 2.5], \"m\": {\"k\": \"v\"}}");
  EXPECT_EQ(json_compact(j), "{\"z\":1,\"a\":[1,\"two\",null,true,2.5],\"m\":{\"k\":\"v\"}}");
}

TEST(JsonText, NumbersUseTheShortestFormWithTheExponentFrom1e16) {
  // Whole doubles keep ".0", so they read back as floating point, and negative zero keeps its
  // sign. An exponent has at least two digits, as in 1e-05.
  const std::pair<double, const char*> cases[] = {
      {2.5, "2.5"},         {100.0, "100.0"},    {-0.0, "-0.0"},
      {0.0001, "0.0001"},   {1e-05, "1e-05"},    {1e15, "1000000000000000.0"},
      {-1.5e15, "-1500000000000000.0"},          {1234567890123456.5, "1234567890123456.5"},
      {1e16, "1e+16"},      {1.5e300, "1.5e+300"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_text(Json(value)), text) << value;
}

TEST(ParseJson, RefusesNestingDeepEnoughToExhaustTheStack) {
  // Gives depth opening brackets and as many closing ones, which is valid JSON, so a refusal can
  // only come from the depth limit.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(1000)).has_value());
  EXPECT_FALSE(parse_json(nested(1001)).has_value());
  EXPECT_FALSE(parse_json(nested(200000)).has_value());
  // Brackets inside texts do not count.
  auto in_text = parse_json("[\"" + std::string(5000, '[') + "\\\"{\"]");
  ASSERT_TRUE(in_text.has_value());
  // The 5000 brackets, the quote that \" stands for and the { make 5002 characters.
  EXPECT_EQ((*in_text)[0].get<std::string>().size(), 5002u);
}

TEST(ParseLenientJson, LoneHalvesAndBadBytesBecomeReplacementCharacters) {
  const std::string R = "\uFFFD";
  const std::pair<std::string, Json> cases[] = {
      {R"("\ud83d")", Json(R)},
      {R"("\udc4d")", Json(R)},
      {R"("a\ud83db\uDC4Dc")", Json("a" + R + "b" + R + "c")},
      {R"("\ud83d\ud83d\udc4d")", Json(R + "👍")},
      {"\"a\xff" "b\xe4\xb8\"", Json("a" + R + "b" + R + R)},
      {R"({"k\ud800": ["\udfff", 1, "\ufdd0"]})", Json{{"k" + R, Json::array({R, 1, "\uFDD0"})}}},
      {R"({"choices":[{"delta":{"content":"赞\ud83d"}}]})",
       Json{{"choices", Json::array({Json{{"delta", Json{{"content", "赞" + R}}}}})}}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_FALSE(parse_json(text).has_value()) << text;  // the strict reader of stored rows refuses them
    auto got = parse_lenient_json(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // Only halves and bad bytes are repaired. A missing brace or comma, a missing value or an escape
  // with three hex digits still fails.
  for (const char* broken : {R"({"a": "\ud83d")", R"(["\ud83d" 1])", "{\"a\xff\": }", R"("\ud83")"}) {
    EXPECT_FALSE(parse_lenient_json(broken).has_value()) << broken;
  }
  // The half makes the strict reader refuse the text, and the limit of 1000 levels must hold for
  // the repaired text too.
  EXPECT_FALSE(parse_lenient_json(std::string(1001, '[') + "\"\\ud83d\"" + std::string(1001, ']')).has_value());
}

TEST(ParseLenientJson, EdgeHalvesAreKeptForTheNextPiece) {
  const std::string high = "\xED\xA0\xBD";  // the three-byte form of \ud83d
  const std::string low = "\xED\xB1\x8D";   // of \udc4d
  // Only a low half at the very start or a high half at the very end can belong to a neighbouring
  // piece, so just those are kept as three raw bytes. The others become U+FFFD at once.
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud83d")", high},
      {R"("赞\ud83d")", "赞" + high},
      {R"("\udc4d好")", low + "好"},
      {R"("\udc4d\ud83d")", low + high},
      {R"("x\udc4d")", "x\uFFFD"},          // a low half that does not begin the text
      {R"("\ud83dx")", "\uFFFDx"},          // a high half that does not end it
      {R"("\ufdd0\ud83d")", "\uFDD0" + high},  // a real U+FDD0 is not taken for a mark
      {"\"\xEF\xB7\x90\xEF\xB7\x90" R"(\udc4d")", "\uFDD0\uFDD0\uFFFD"},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_lenient_json(text, EdgeHalves::Keep);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->get<std::string>(), want) << text;
  }
  auto keyed = parse_lenient_json(R"({"\ud83d": "\ud83d"})", EdgeHalves::Keep);
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(*keyed, (Json{{"\uFFFD", high}}));  // keys never continue in another piece
}

// Text cut by UTF-16 units, every piece sent as a JSON text of its own, as a
// service that counts UTF-16 units sends it.
std::string utf16_piece_json(const std::u16string& units, size_t from, size_t to) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = from; i < to; ++i) {
    // Units below 0x80 are copied as they are, so the text may hold no quote, backslash or control
    // character.
    const char16_t u = units[i];
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else {
      out += "\\u";
      // Takes four bits at a time from the top: 0xd83d gives d, 8, 3, d.
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
    }
  }
  return out + "\"";
}

TEST(SurrogateJoiner, AnyCutByUtf16UnitsGivesTheWholeTextBack) {
  const std::string text = "a😀中👍🏽b\uFDD0🌍";
  const std::u16string units = u"a😀中👍🏽b\uFDD0🌍";
  // The marker text makes the comparison fail with a readable message where reading an empty
  // optional would be undefined.
  auto read = [](const std::string& json) {
    auto piece = parse_lenient_json(json, EdgeHalves::Keep);
    return piece ? piece->get<std::string>() : std::string("<not JSON>");
  };
  for (size_t i = 0; i <= units.size(); ++i) {
    for (size_t j = i; j <= units.size(); ++j) {
      SurrogateJoiner joiner;
      std::string joined = joiner.take(read(utf16_piece_json(units, 0, i)));
      joined += joiner.take(read(utf16_piece_json(units, i, j)));
      joined += joiner.take(read(utf16_piece_json(units, j, units.size())));
      joined += joiner.finish();
      ASSERT_EQ(joined, text) << "cut at " << i << " and " << j;
    }
  }
}

TEST(SurrogateJoiner, WhatCannotBeJoinedBecomesReplacementCharacters) {
  const std::string high = "\xED\xA0\xBD", low = "\xED\xB1\x8D", R = "\uFFFD";
  // For the pieces high, high, low, the first take holds its half and gives nothing. The second
  // gives U+FFFD for the first half and holds its own, and the third completes the pair.
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> want;  // per piece, then what finish() gives
  } cases[] = {
      {{"赞" + high, low + "好"}, {"赞", "👍好", ""}},
      {{"a" + high, "", "", low}, {"a", "", "", "👍", ""}},  // empty pieces do not break the pair
      {{"a" + high, "b"}, {"a", R + "b", ""}},
      {{high, high, low}, {"", R, "👍", ""}},
      {{low + "x"}, {R + "x", ""}},
      {{"尾" + high}, {"尾", R}},
      {{"bad\xff" + high + "\xc3"}, {"bad" + R, R + R}},
      {{"\xe4", "\xb8", "\xad!"}, {"", "", "中!", ""}},  // UTF-8 bytes of one character in three pieces
      {{"a" + high + "\xED\xB1", "\x8D"}, {"a", "👍", ""}},
      {{"\xe4\xb8", "x"}, {"", R + R + "x", ""}},
  };
  for (const auto& c : cases) {
    SurrogateJoiner joiner;
    std::vector<std::string> got;
    for (const auto& piece : c.pieces) got.push_back(joiner.take(piece));
    // finish() adds one entry, so want is one longer than pieces.
    got.push_back(joiner.finish());
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.pieces);
  }
  // whole() has no later piece to wait for, so both halves are replaced.
  EXPECT_EQ(SurrogateJoiner::whole(high + "x" + low), R + "x" + R);
}

TEST(JsonReaders, MissingNullAndWrongTypesGiveTheFallback) {
  // Null counts as missing. For json_bool a non-empty string is true, and 0 is a real false that
  // beats a fallback of true. A number too large for json_int stops at INT64_MAX.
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
  // Three characters of three bytes and two of one make 11 bytes but a length of 5.
  EXPECT_EQ(utf8_length("新会话ab"), 5u);
  EXPECT_EQ(utf8_prefix("新会话ab", 2), "新会");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(sanitize_utf8("ok\xC3"), "ok\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavrin
