// Composing a user message: content parts, stored record, title, request.

#include "base/base64.h"
#include "chat/compose.h"
#include "support/chat_fixture.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using test::data_url;

// An empty name leaves the member out, which is how a case gets the "unknown" label. Data and size
// are Json so that a case can pass null or a value of the wrong type.
Json file(const std::string& name, const std::string& type, const Json& data, const Json& size = 10) {
  Json f = Json::object();
  if (!name.empty()) f["name"] = name;
  f["type"] = type;
  f["size"] = size;
  f["data"] = data;
  return f;
}

// The expected text for a file whose content could be read.
std::string fenced(const std::string& name, const std::string& text) {
  return "📎 文件: " + name + "\n\n```\n" + text + "\n```";
}

// The expected text for a file that is only described; the size comes ready formatted, so the
// cases spell out the rounding.
std::string binary_note(const std::string& name, const std::string& size, const std::string& type) {
  return "📎 文件: " + name + " (" + size + ", 类型: " + type + ")\n[此文件类型无法直接读取内容，请描述你的需求]";
}

TEST(Compose, FileParts) {
  // The limit itself must pass uncut. With "yz" added, the first 50000 characters stay and the
  // note gives the full count, 50002.
  const std::string fifty_k(50000, 'x');
  // Not valid UTF-8, so it has to be recognised as GBK. The bytes FF 00 80 in the case before it
  // are expected as Latin-1 instead: FF becomes C3 BF, 00 stays and 80 becomes C2 80, five bytes
  // in all.
  const std::string gbk = "\xd6\xd0\xce\xc4";  // 中文 in GBK
  // A file counts as text by its name ending, in any letter case, or by a text/ type; the rest get
  // the note. Sizes turn to MB at 1048576 bytes: one byte less still prints as 1024.0KB, because
  // it is rounded after the unit is chosen. Data that cannot be decoded gives a part with the
  // reason and does not throw.
  struct Case {
    const char* what;
    Json file;
    std::string want;  // "" for no part
  } cases[] = {
      {"upper-case ending", file("notes.MD", "", data_url("text/markdown", "# 标题")), fenced("notes.MD", "# 标题")},
      {"Makefile is no text ending", file("Makefile", "", data_url("", "all:"), 2048),
       binary_note("Makefile", "2.0KB", "未知")},
      {"text/ type", file("Makefile", "text/plain", data_url("text/plain", "all:")), fenced("Makefile", "all:")},
      {"no name", file("", "application/pdf", "data:application/pdf;base64,JVBE"),
       binary_note("unknown", "0.0KB", "application/pdf")},
      {"exactly 50000", file("a.txt", "", data_url("text/plain", fifty_k)), fenced("a.txt", fifty_k)},
      {"50001 cut", file("a.txt", "", data_url("text/plain", fifty_k + "yz")),
       fenced("a.txt", fifty_k + "\n\n... [文件内容已截断，共 50002 字符]")},
      {"binary under a text ending", file("b.log", "", data_url("", std::string("\xff\x00\x80", 3))),
       fenced("b.log", std::string("\xc3\xbf\x00\xc2\x80", 5))},
      {"gbk", file("g.txt", "", data_url("", gbk)), fenced("g.txt", "中文")},
      {"no data: prefix", file("p.py", "", "print(1)"), fenced("p.py", "print(1)")},
      {"bad base64", file("x.txt", "", "data:text/plain;base64,QUJDR"),
       "📎 文件: x.txt (读取失败: Invalid base64-encoded string: number of data characters (5) cannot be 1 "
       "more than a multiple of 4)"},
      {"bad padding", file("x.txt", "", "data:text/plain;base64,QUJDRA"), "📎 文件: x.txt (读取失败: Incorrect padding)"},
      {"0 bytes", file("z.bin", "x/y", "data:,AA", 0), binary_note("z.bin", "0.0KB", "x/y")},
      {"no size", file("z.bin", "x/y", "data:,AA", nullptr), binary_note("z.bin", "0.0KB", "x/y")},
      {"1048575", file("z.bin", "x/y", "data:,AA", 1048575), binary_note("z.bin", "1024.0KB", "x/y")},
      {"1048576", file("z.bin", "x/y", "data:,AA", 1048576), binary_note("z.bin", "1.00MB", "x/y")},
      {"50 MiB", file("z.bin", "x/y", "data:,AA", 52428800), binary_note("z.bin", "50.00MB", "x/y")},
      {"empty data", file("e.txt", "", ""), ""},
      {"not a map", Json("e.txt"), ""},
  };
  for (const auto& c : cases) {
    Json parts = compose_user_content("", Json::array(), Json::array({c.file}));
    // Empty data and entries that are not maps are dropped without a part, not reported.
    if (c.want.empty()) {
      EXPECT_TRUE(parts.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(parts.size(), 1u) << c.what;
    EXPECT_EQ(parts[0]["type"], "text") << c.what;
    const std::string got = parts[0]["text"];
    // EXPECT_EQ would print both strings in full on a failure, and some hold 50000 characters, so
    // the message shows just the first 200.
    EXPECT_TRUE(got == c.want) << c.what << ": " << got.substr(0, 200);
  }
}

TEST(Compose, OrderIsImagesFilesText) {
  Json parts = compose_user_content("看看", Json::array({"data:image/png;base64,AAAA", "data:image/gif;base64,R0"}),
                                    Json::array({file("a.txt", "", "hi")}));
  ASSERT_EQ(parts.size(), 4u);
  // Comparing the serialised form also pins the order of the members, which comparing single
  // members would not.
  EXPECT_EQ(json_compact(parts[0]), R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})");
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/gif;base64,R0");
  EXPECT_EQ(parts[2]["text"], fenced("a.txt", "hi"));
  EXPECT_EQ(json_compact(parts[3]), R"({"type":"text","text":"看看"})");
  EXPECT_TRUE(compose_user_content("", Json::array(), Json::array()).empty());
  // A missing size counts as 0, as the table above shows, but a size that is not a number is an
  // error for the whole message.
  EXPECT_THROW(compose_user_content("", Json::array(), Json::array({file("z.bin", "", "d", "big")})),
               std::runtime_error);
}

class SendTest : public test::ChatTest {
 protected:
  // Has to be called before a send, because the service answers from a queue; its "ok" becomes the
  // assistant's message in the history.
  void reply_ok() {
    svc.push(test::FakeResponse::sse({test::sse_data(test::text_chunk("ok")), test::SSE_DONE}));
  }
  // Inserts the session and makes it current under one lock, so the current id does not point
  // outside the list in between.
  void fresh_current_session() {
    state().session_list.with_locked([](SessionList& list) {
      SessionPtr s = make_session();
      list.sessions.insert(list.sessions.begin(), s);
      list.current_id = s->id;
    });
  }
  // The id must belong to a session in the list, since the result of the search is used directly.
  // The title is copied out while the lock is held.
  std::string title_of(const std::string& id) {
    return state().session_list.with_locked([&](const SessionList& list) { return find_session(list, id)->title; });
  }
};

TEST_F(SendTest, StoresTheMessageAndSendsTheWholeHistory) {
  const std::string sid = current_id();
  const Json images = Json::array({"data:image/png;base64,iVBO"});
  // The number 7 is no file map: it gives no content part, but the stored record keeps the list
  // just as it was sent.
  const Json files = Json::array({file("a.txt", "text/plain", data_url("text/plain", "内容")), Json(7)});
  reply_ok();
  Json payload = send_and_wait("你好", images, files);

  std::vector<std::string> keys;
  for (auto& [k, v] : payload.items()) keys.push_back(k);
  // The keys are collected into a vector, so their order in the payload is checked as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"current_id", "current_title", "sessions", "total_sessions",
                                            "session_offset", "session_limit"}));
  EXPECT_EQ(payload["current_id"], sid);
  EXPECT_EQ(payload["current_title"], "你好");

  auto rows = stored(sid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[0]["display_content"], "你好");
  EXPECT_EQ(rows[0]["images"], images);
  EXPECT_EQ(rows[0]["files"], files);
  // One image, one readable file and the text make three parts; the stray 7 adds none.
  ASSERT_EQ(rows[0]["content"].size(), 3u);
  EXPECT_EQ(rows[0]["content"][1]["text"], fenced("a.txt", "内容"));
  EXPECT_EQ(rows[1]["content"], "ok");

  reply_ok();
  send_and_wait("再来");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request carries the whole conversation so far: system prompt, first message, its
  // answer and the new message.
  const Json& messages = (*reqs[1].json)["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], (Json{{"role", "system"}, {"content", DEFAULT_SYSTEM_PROMPT}}));
  // Only role and content go to the service; the display text, images and files of the stored row
  // stay behind.
  EXPECT_EQ(messages[1], (Json{{"role", "user"}, {"content", rows[0]["content"]}}));
  EXPECT_EQ(messages[2], (Json{{"role", "assistant"}, {"content", "ok"}}));
  EXPECT_EQ(messages[3], (Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "再来"}}})}}));
  EXPECT_EQ(title_of(sid), "你好");  // the second message keeps the title

  state().session_list.with_locked([&](const SessionList& list) {
    const auto& mem = find_session(list, sid)->messages;
    // The in-memory list includes the system message, which the stored rows do not: after the
    // first turn they numbered two.
    ASSERT_EQ(mem.size(), 5u);  // system, two turns each
    EXPECT_EQ(mem[3].display_content, "再来");
  });
}

// Text wins over attachments, with its ends trimmed and the line break turned into a space.
// Without text, files give one title and everything else the image title, even a message with
// nothing in it.
TEST_F(SendTest, TitleRules) {
  struct Case {
    std::string text;
    Json images, files;
    std::string want;
  } cases[] = {
      {"", Json::array(), Json::array({file("x.bin", "", "")}), "文件消息"},
      {"", Json::array({"data:image/png;base64,AA"}), Json::array(), "图片消息"},
      {"", Json::array(), Json::array(), "图片消息"},
      {"  总结\n这份文件  ", Json::array(), Json::array({file("a.txt", "", "x")}), "总结 这份文件"},
  };
  for (const auto& c : cases) {
    // A new session per case is needed because a title that has been set is kept by later
    // messages.
    fresh_current_session();
    reply_ok();
    send_and_wait(c.text, c.images, c.files);
    EXPECT_EQ(title_of(current_id()), c.want) << c.text;
  }
  // Still titled 新会话 after a user message: the next message retitles it.
  const std::string sid = current_id();
  // Retitling depends on the current title being the default one, not on whether the session
  // already has messages.
  state().session_list.with_locked([&](SessionList& list) { find_session(list, sid)->title = NEW_SESSION_TITLE; });
  reply_ok();
  send_and_wait("新标题");
  EXPECT_EQ(title_of(sid), "新标题");
}

TEST_F(SendTest, FiftyMebibyteTextFile) {
  const std::string sid = current_id();
  std::string bytes(52428800, 'a');
  // As base64 the 52428800 bytes grow by a third, so the data URL is about 70 million characters
  // long.
  const std::string url = data_url("text/plain", bytes);
  bytes.clear();
  reply_ok();
  send_and_wait("", Json::array(), Json::array({file("big.txt", "text/plain", url, 52428800)}));

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string part = (*reqs[0].json)["messages"][1]["content"][0]["text"];
  // The model gets 50000 characters and a note with the full count. A failure prints just the last
  // 100 characters of the part.
  EXPECT_TRUE(part == fenced("big.txt", std::string(50000, 'a') + "\n\n... [文件内容已截断，共 52428800 字符]"))
      << part.substr(part.size() - 100);
  auto rows = stored(sid);
  ASSERT_EQ(rows.size(), 2u);
  // The stored record keeps the upload in full although the request was cut; get_ref reads its
  // length without copying the string.
  EXPECT_EQ(rows[0]["files"][0]["data"].get_ref<const std::string&>().size(), url.size());
  EXPECT_EQ(title_of(sid), "文件消息");
}

// Stray characters are skipped and full padding ends the data, which leaves two ways to fail. Five
// characters leave one over after a group of four, and its six bits cannot make a byte; six
// characters, or "QQ=", lack padding.
TEST(Base64, ForgivingDecodeAndItsTwoErrors) {
  struct Case {
    const char* input;
    const char* bytes;  // nullptr: the error below
    const char* error;
  } cases[] = {
      {"", "", nullptr},
      {"QUJD", "ABC", nullptr},
      {"QUI=", "AB", nullptr},
      {"QQ==", "A", nullptr},
      {"Q U\nJ\tD!", "ABC", nullptr},          // outside the alphabet: skipped
      {"QQ==QUJD", "A", nullptr},             // complete padding ends the data
      {"Q=Q==", "A", nullptr},                // a lone early "=" is skipped
      {"QUJDR", nullptr, "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
      {"QUJDRA", nullptr, "Incorrect padding"},
      {"QQ=", nullptr, "Incorrect padding"},
  };
  for (const auto& c : cases) {
    if (c.bytes) {
      EXPECT_EQ(base64_decode(c.input), c.bytes) << c.input;
      continue;
    }
    try {
      base64_decode(c.input);
      ADD_FAILURE() << "no error for " << c.input;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.input;
    }
  }
  // All 256 byte values, so the round trip covers zero bytes and values above 127 too.
  const std::string all_bytes = [] {
    std::string b;
    for (int i = 0; i < 256; ++i) b += static_cast<char>(i);
    return b;
  }();
  EXPECT_EQ(base64_encode("AB"), "QUI=");
  EXPECT_EQ(base64_decode(base64_encode(all_bytes)), all_bytes);
}

}  // namespace
}  // namespace tavrin
