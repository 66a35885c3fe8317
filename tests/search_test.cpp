/*
 * Checks session search through Api::search_sessions and, next to it, the case folding done by
 * unicode_lower. The tests seed rows in the database, call load_sessions to fill the session list
 * in memory, and only then search. Titles are matched against that list while message contents
 * come from the database, so messages added after the load are still found. In the results, title
 * matches stand before content matches.
 */
#include "bridge/api.h"
#include "base/unicode_case.h"
#include "store/db.h"
#include "store/model.h"
#include "support/sandbox.h"
#include "support/sessions_seed.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace tavrin {
namespace {

using namespace test;

// brief and tail cut the same 28 characters off the front of an id, so strings built with tail
// compare equal to brief's output; change both together. substr throws std::out_of_range for an id
// shorter than that, so short hand-made ids do not work here.
class Search : public StoreTest {
 protected:
  // "id/match_type/preview" per result, for compact comparisons.
  static std::vector<std::string> brief(const Json& results) {
    std::vector<std::string> out;
    for (const Json& r : results)
      out.push_back(r["id"].get<std::string>().substr(28) + "/" + r["match_type"].get<std::string>() + "/" +
                    r["preview"].get<std::string>());
    return out;
  }
  static std::string tail(const std::string& id) { return id.substr(28); }
  Api api;
};

TEST_F(Search, BlankKeywordAnswersNothing) {
  seed_sessions({"  ", "任何"});
  load_sessions();
  // Answered without waiting for the session list, which another call holds.
  std::promise<void> held, release;
  // Keeps the list locked until release is set, so a blank search that needed the list would have
  // to wait.
  std::thread holder([&] {
    state().session_list.with_locked([&](SessionList&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  // The search may start only once the lock is really held; started earlier, it could finish first
  // and prove nothing.
  held.get_future().wait();
  auto blank = std::async(std::launch::async, [&] {
    Json all = Json::array();
    // An empty string is contained in any title, so a blank keyword has to be caught before
    // matching. The ideographic space, tab and newline of the last one count as blank too.
    for (const char* k : {"", "   ", "\u3000\t\n"}) all.push_back(api.search_sessions(k));
    return all;
  });
  const bool answered = blank.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released before the assertions: if the search did wait for the lock it can now finish, and
  // blank.get() returns instead of hanging.
  release.set_value();
  holder.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(blank.get(), Json::array({Json::array(), Json::array(), Json::array()}));
}

TEST_F(Search, TitlesMatchWithoutRegardToCase) {
  // Keywords are plain text: "%" is found in "100% 完成" but not in "plain title", which an SQL LIKE
  // pattern of "%" would match. Folding may change the length, as "Straße" and "STRASSE" meet at
  // "strasse". Only the ends are trimmed, so "学 习" keeps its inner space and misses "学习".
  struct Case {
    std::string title, keyword;
    bool match;
  } cases[] = {
      {"learn python basics", "PYTHON", true},
      {"Learn Python", "  python\u3000", true},  // the keyword is trimmed
      {"CAFÉ au lait", "café", true},
      {"Ÿes ÀÉÎÕÜ Ñ", "ÿes àéîõü ñ", true},
      {"ŁÓDŹ ŻÓŁĆ", "łódź żółć", true},
      {"Zhōngguó ǓǙ", "ZHŌNGGUÓ ǔǚ", true},
      {"TIẾNG VIỆT", "tiếng việt", true},
      {"ΑΘΗΝΑ Ω", "αθηνα ω", true},
      {"ПРИВЕТ МИР Ё", "привет мир ё", true},
      {"ƠƯ ĐƯỜNG", "ơư đường", true},
      {"ΟΔΟΣΤΡΩΜΑ", "οδος", true},  // final sigma against sigma
      {"Straße", "STRASSE", true},
      {"STRASSE", "straße", true},
      {"İstanbul", "istanbul", true},
      {"ISTANBUL", "İstanbul", true},
      {"ՀԱՅԵՐԵՆ", "հայերեն", true},
      {"ᏣᎳᎩ", "ꮳꮃꭹ", true},  // Cherokee: small letters fold to capitals
      {"Ⓐ Ⅻ", "ⓐ ⅻ", true},
      {"ＡＢＣ全角", "ａｂｃ", true},
      {"机器学习笔记", "学习", true},
      {"机器学习笔记", "学 习", false},
      {"100% 完成", "%", true},
      {"plain title", "%", false},
      {"plain title", "' OR 1=1 --", false},
      {"under_score", "_", true},
      {"plain title", "_", false},
  };
  seed_sessions({"x"});
  load_sessions();
  for (const auto& c : cases) {
    // Only the title in memory changes while the stored row keeps "x", so a match shows that the
    // title was taken from memory.
    state().session_list.with_locked([&](SessionList& list) { list.sessions[0]->title = c.title; });
    Json r = api.search_sessions(c.keyword);
    ASSERT_EQ(r.size(), c.match ? 1u : 0u) << c.title << " / " << c.keyword;
    if (c.match) {
      // Comparing the serialized text checks the order of the keys too, and that the title comes
      // back in its own letter case.
      EXPECT_EQ(json_compact(r[0]), json_compact(Json{{"id", memory_session(0)->id},
                                                      {"title", c.title},
                                                      {"preview", ""},
                                                      {"match_type", "title"}}));
    }
  }
}

TEST_F(Search, LowerCaseKeepsEveryOtherByte) {
  // Broken UTF-8 passes through byte for byte: 0xFF is no valid byte, 0xC3 lacks its second byte,
  // and 0xE4 0xB8 lacks its third. The whole letters around them, A, B, Ä and Z, are still
  // lowered.
  EXPECT_EQ(unicode_lower(std::string("AB\xff\xc3(Ä中\xe4\xb8Z")), std::string("ab\xff\xc3(ä中\xe4\xb8z"));
  EXPECT_EQ(unicode_lower(std::string("ΟΔΟΣ İ ẞ ƠƯ")), "οδοσ i ss ơư");
  // The explicit length 3 keeps the NUL inside the string; without it the constructor would stop
  // after "A".
  EXPECT_EQ(unicode_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
  // Σ (U+03A3) and ң (U+04A3) take turns at one remembered fold.
  EXPECT_EQ(unicode_lower("ΣңΣңΣ"), "σңσңσ");
}

// The shortcuts for ASCII and for characters without case give what GLib's
// own lower-then-fold gives, for every character there is.
TEST_F(Search, LowerCaseAgreesWithGlibForEveryCharacter) {
  std::vector<std::string> differences;
  // Starts at 1 because g_utf8_casefold with length -1 stops at a NUL. The surrogates are left out
  // since they are not characters that UTF-8 may encode.
  for (gunichar c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    gchar encoded[6];
    // g_unichar_to_utf8 writes no terminating NUL, so its return value gives the length. The bytes
    // are copied here, which lets the next line use the buffer again.
    const std::string text(encoded, static_cast<size_t>(g_unichar_to_utf8(c, encoded)));
    const std::string lowered(encoded, static_cast<size_t>(g_unichar_to_utf8(g_unichar_tolower(c), encoded)));
    std::unique_ptr<gchar, decltype(&g_free)> folded(g_utf8_casefold(lowered.data(), -1), g_free);
    // At most ten differences are kept to hold the failure output short; a single one already
    // fails the test.
    if (unicode_lower(text) != folded.get() && differences.size() < 10) differences.push_back(text);
  }
  EXPECT_EQ(differences, std::vector<std::string>{});
}

TEST_F(Search, ContentMatchesAndTheirPreviews) {
  auto ids = seed_sessions({"标题也有 needle", "a", "b", "c", "d", "e", "f", "g", "h"});
  load_sessions();
  // The keyword starts after 73 characters, so the 60-character preview ends before it: previews
  // show the start of the text, not the surroundings of the match.
  const std::string long_typed = "开头" + std::string(70, 'x') + " needle";
  // 0: title and content: listed once, as a title match.
  add_message_row(ids[0], user_message("needle here too"));
  // 1: the file text holds the keyword; the preview is the typed text.
  add_message_row(ids[1], user_message("请看附件", {"文件内容 NEEDLE 在这里"}));
  // 2: attachments only: the text parts joined, each followed by a space.
  add_message_row(ids[2], user_message("", {"first file", "second needle"}, {"data:image/png;base64,needle"}));
  // 3: a reply's tool trace holds it.
  const std::string trace = R"([{"name": "wk_read_file", "args": "{\"path\": \"needle.txt\"}", "result": "ok"}])";
  add_message_row(ids[3], message("assistant", "没有关键词", trace));
  // 4: a reply whose text is a JSON list gives only its text parts.
  add_message_row(ids[4], message("assistant", R"([{"type": "text", "text": "Needle in parts"}, {"type": "needle"}])"));
  // 5: a reply whose text is a JSON list, keyword only outside the text parts.
  add_message_row(ids[5], message("assistant", R"([{"type": "needle", "text": "nothing"}])"));
  // 6: the preview is cut to 60 characters.
  add_message_row(ids[6], user_message(long_typed));
  // 7: images are not searched.
  add_message_row(ids[7], user_message("", {}, {"data:image/png;base64,needle"}));
  // 8: a stored content that is no JSON is searched as it stands.
  {
    // Written by SQL so that the content column holds exactly this text. The block ends the
    // operation before the search runs.
    DbOperation op;
    op.exec("INSERT INTO messages (session_id, role, content, display_content, images, files, timestamp) "
            "VALUES (?, 'assistant', 'raw needle {', '', '', '', 't')",
            {ids[8]});
    op.commit();
  }

  testing::internal::CaptureStdout();
  Json r = api.search_sessions("needle");
  testing::internal::GetCapturedStdout();
  // Content matches follow the order of the session list. Sessions 5 and 7 are missing because
  // their keyword stands only where the search does not look.
  EXPECT_EQ(brief(r), (std::vector<std::string>{
                          tail(ids[0]) + "/title/",
                          tail(ids[1]) + "/content/请看附件",
                          tail(ids[2]) + "/content/first file second needle ",
                          tail(ids[3]) + "/content/" + utf8_prefix(trace, 60),
                          tail(ids[4]) + "/content/Needle in parts ",
                          tail(ids[6]) + "/content/" + utf8_prefix(long_typed, 60),
                          tail(ids[8]) + "/content/raw needle {",
                      }));
  EXPECT_EQ(json_compact(r[1]), json_compact(Json{{"id", ids[1]},
                                                  {"title", "a"},
                                                  {"preview", "请看附件"},
                                                  {"match_type", "content"}}));
}

TEST_F(Search, OnlyTheNewestHundredMessagesAndTheOldestMatchAmongThem) {
  auto ids = seed_sessions({"a", "b"});
  load_sessions();
  std::vector<Json> first, second;
  // Of messages 0 to 104 the newest hundred are 5 to 104. In the first session m2 falls outside,
  // and of m10 and m50 the older one gives the preview.
  for (int i = 0; i < 105; ++i) {
    std::string text = "m" + std::to_string(i);
    if (i == 2 || i == 10 || i == 50) text += " needle";
    first.push_back(user_message(text));
    // The second session has the keyword only in messages 0 to 4, all outside the hundred, so it
    // must not be listed.
    second.push_back(user_message(i < 5 ? "old needle" : text == "m10 needle" ? "m10" : "m"));
  }
  add_messages(ids[0], first);
  add_messages(ids[1], second);
  EXPECT_EQ(brief(api.search_sessions("needle")), std::vector<std::string>{tail(ids[0]) + "/content/m10 needle"});
}

TEST_F(Search, AtMostTwentyTitleMatchesFirst) {
  std::vector<std::string> titles;
  for (int i = 0; i < 30; ++i) titles.push_back(i % 3 == 0 ? "KEY title " + std::to_string(i) : "other " + std::to_string(i));
  auto ids = seed_sessions(titles);
  load_sessions();
  for (int i = 0; i < 30; ++i)
    if (i % 3 != 0 && i != 29) add_message_row(ids[i], message("assistant", "has key " + std::to_string(i)));
  // 10 title matches, 19 content matches.
  Json r = api.search_sessions("key");
  std::vector<std::string> expected;
  for (int i = 0; i < 30; i += 3) expected.push_back(tail(ids[i]) + "/title/");
  // The ten title matches leave room for ten of the 19 content matches: sessions 1, 2, 4, 5, 7, 8,
  // 10, 11, 13 and 14. Title matches go first even when their session stands later in the list.
  for (int i = 0; i < 30 && expected.size() < 20; ++i)
    if (i % 3 != 0) expected.push_back(tail(ids[i]) + "/content/has key " + std::to_string(i));
  EXPECT_EQ(brief(r), expected);
}

TEST_F(Search, UnreadableSessionsArePrintedAndSkipped) {
  auto ids = seed_sessions({"alpha key", "beta", "gamma"});
  load_sessions();
  {
    DbOperation op;
    // Without the table, reading any session's messages fails, while titles can still be matched
    // from memory.
    op.exec("DROP TABLE messages");
    op.commit();
  }
  testing::internal::CaptureStdout();
  Json r = api.search_sessions("KEY");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(brief(r), std::vector<std::string>{tail(ids[0]) + "/title/"});
  for (int i : {1, 2}) EXPECT_NE(out.find("[search] 搜索会话 " + ids[i] + " 失败: "), std::string::npos) << out;
  // The first session matched by its title, so its messages were not read and no failure line
  // names it.
  EXPECT_EQ(out.find(ids[0]), std::string::npos);
}

}  // namespace
}  // namespace tavrin
