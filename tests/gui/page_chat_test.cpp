// The chat view of the real page in the real web view: texts from outside
// stay text, the streaming reply, paging back, the theme.

#include "gui/support/page_fixture.h"
#include "chat/markdown.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

namespace tavrin::test {
namespace {

// Feeds the chat view session states, pushed reply pieces and converted Markdown, then reads back
// the document, the calls it made and pictures of it. PageChatTest scripts default answers, and
// start_with adds the state before it loads the page. A reply runs through startBotBlock,
// appendToken and finishBot, in that order. Holding render_markdown lets a test choose when
// conversions answer. fake_markdown is the default converter, and tests of real syntax replace it.
// escape_html, which it uses, handles one character at a time, so the ampersands it writes are not
// escaped again.
std::string escape_html(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Stands in for the program's converter: fences become code blocks, other
// lines paragraphs, everything escaped.
std::string fake_markdown(const std::string& text) {
  std::istringstream in(text);
  std::string line, out, para;
  bool in_code = false;
  // Ends the paragraph being collected, if there is one. It runs at a blank line, before a code
  // block opens and at the end of the text, so a paragraph is neither lost nor left open around a
  // block.
  auto flush = [&] {
    if (!para.empty()) out += "<p>" + para + "</p>\n";
    para.clear();
  };
  while (std::getline(in, line)) {
    // A line that starts with three backticks switches between text and code, whatever follows
    // them. What follows an opening fence becomes the language class; on a closing fence it is
    // dropped.
    if (line.rfind("```", 0) == 0) {
      if (!in_code) {
        flush();
        std::string lang = line.substr(3);
        out += lang.empty() ? "<pre><code>" : "<pre><code class=\"language-" + escape_html(lang) + "\">";
      } else {
        out += "</code></pre>\n";
      }
      in_code = !in_code;
    } else if (in_code) {
      out += escape_html(line) + "\n";
    } else if (line.empty()) {
      flush();
    } else {
      para += (para.empty() ? "" : "<br />\n") + escape_html(line);
    }
  }
  // A fence that is still open when the text ends is closed here, so that unfinished text gives
  // balanced markup as well.
  if (in_code) out += "</code></pre>\n";
  flush();
  return out;
}

Json session(const std::string& id, const std::string& title) {
  return Json{{"id", id}, {"title", title}, {"updated_at", "2024-03-03T08:05:00"},
              {"message_count", 0}, {"preview", ""}};
}

Json state(const Json& sessions, const std::string& current_id, const std::string& title,
           const Json& messages) {
  Json s{{"current_id", current_id}, {"current_title", title}, {"sessions", sessions},
         {"total_sessions", sessions.size()}, {"session_offset", 0}, {"session_limit", 100}};
  // Null and an empty array mean different things. Null leaves out both messages and total_count,
  // and the page then asks for the newest messages itself; an empty array is a session known to
  // hold none.
  if (!messages.is_null()) {
    s["messages"] = messages;
    s["total_count"] = messages.size();
  }
  return s;
}

Json user_msg(const std::string& text) {
  return Json{{"role", "user"}, {"content", text}, {"images", Json::array()},
              {"files", Json::array()}, {"tool_calls", Json::array()},
              {"timestamp", "2024-03-03T08:05:09"}};
}

// Without tools the field is an empty string, not an empty array. Callers with tools pass an array
// of objects with name, args and result.
Json bot_msg(const std::string& text, const Json& tool_calls = "") {
  return Json{{"role", "assistant"}, {"content", text}, {"images", Json::array()},
              {"files", Json::array()}, {"tool_calls", tool_calls},
              {"timestamp", "2024-03-03T08:05:30"}};
}

// A JSON string is also a JavaScript literal, so quotes, backslashes and line breaks in the text
// cannot end it early.
std::string lit(const std::string& s) { return json_text(Json(s)); }

// A long reply of every kind of block, loose and nested lists among them.
std::string long_markdown() {
  std::string text = "# 标题\n\n";
  // The remainders differ, so the kinds of block meet in changing combinations. Section 3 gets a
  // loose list and a table with a rule; section 9 gets a loose list, a quote and a table. The
  // pattern repeats after 60 sections, so the loop covers one full period.
  for (int i = 0; i < 60; i++) {
    const std::string n = std::to_string(i);
    text += "## 第 " + n + " 节\n\n段落 " + n + "，带 **粗体** 和 `code`。\n\n";
    text += "- 紧凑 " + n + "\n- 列表\n\n";
    if (i % 3 == 0) text += "1. 宽松\n\n2. 列表 " + n + "\n\n   - 嵌套\n   - 列表\n\n";
    if (i % 4 == 1) text += "> 引用 " + n + "\n>\n> 第二段\n\n";
    if (i % 5 == 2) text += "```cpp\nint x = " + n + ";\n```\n\n";
    if (i % 6 == 3) text += "| a | b |\n|---|---|\n| " + n + " | y |\n\n---\n\n";
  }
  return text + "结尾。";
}

class PageChatTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    // Defaults, set before a page is loaded. A test that scripts the same name again replaces the
    // answer, as the tests of real Markdown do. get_state is left to start_with, because it
    // differs from test to test.
    bridge().answer_with("render_markdown",
                         [](const Json& p) { return Json(fake_markdown(p.at(0).get<std::string>())); });
    bridge().answer("get_config", Json{{"THEME_MODE", "light"}});
    bridge().answer("get_workspace", Json{{"path", ""}, {"name", ""}});
    bridge().answer("get_session_messages", Json{{"messages", Json::array()}, {"total_count", 0}});
    bridge().answer("cloud_get_status", Json{{"logged_in", false}, {"username", ""}, {"server_url", ""}});
  }

  void start_with(const Json& st) {
    bridge().answer("get_state", st);
    load_page();
    // Tests push into the chat as soon as this returns, so it waits for the title and then for the
    // first content. A state without a title is expected to show the default one.
    ASSERT_TRUE(wait_until("document.getElementById('topbar-title').textContent === " +
                           lit(json_str(st, "current_title", "新会话"))));
    // The first list (or the newest page) has been shown.
    ASSERT_TRUE(wait_until("document.getElementById('welcome-screen') || document.querySelector('#chat .msg-block')"));
  }

  // `text` as one reply from the worker, in pieces of about 300 bytes, to
  // its end.
  void stream_reply(const std::string& text) {
    // Set by hand because no message was sent from the input. finishBot must lead to its being
    // cleared, which is what the wait at the end looks for.
    run_js("isStreaming = true");
    push_from_worker("startBotBlock()");
    for (size_t at = 0; at < text.size();) {
      // A cut at 300 bytes may fall inside a character, so the next line moves it past
      // continuation bytes, those whose top two bits are 10. A three-byte character that starts at
      // byte 299 of a piece makes that piece 302 bytes long. Half a character would not be valid
      // UTF-8 in the literal.
      size_t len = std::min<size_t>(300, text.size() - at);
      while (at + len < text.size() && (static_cast<unsigned char>(text[at + len]) & 0xC0) == 0x80) ++len;
      push_from_worker("appendToken(" + lit(text.substr(at, len)) + ")");
      at += len;
    }
    push_from_worker("finishBot()");
    ASSERT_TRUE(wait_until("!isStreaming", std::chrono::seconds(20)));
  }
  // Every text of the reply body, tool cards excluded.
  // The text a reader sees. Read after the next frame: a reply's runs of
  // blocks are laid out (and so have an inner text) only once a frame has
  // found them near the view.
  std::string reply_text() {
    // Frame callbacks run before the layout of their own frame, so the inner callback is the first
    // that can see what the outer frame laid out.
    return run_js(
               "new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done("
               "Array.from(document.querySelectorAll('#chat .msg-block.bot')).pop().querySelector('.msg-body')"
               ".innerText.trim()))))")
        .get<std::string>();
  }
};

// The first three set window.__pwned if they are taken for markup or script. The fourth could end
// a script element, and the fifth carries a line separator inside the text. The test that uses
// them finally checks that the variable was not defined.
const std::vector<std::string> HOSTILE = {
    "<img src=x onerror=window.__pwned=1>",
    "\"><script>window.__pwned=1</script>",
    "');window.__pwned=1;//",
    "</script>",
    "line\xE2\x80\xA8separator",
};

TEST_F(PageChatTest, TextsFromOutsideShowLiterallyEverywhere) {
  start_with(state(Json::array({session("s1", "plain")}), "s1", "plain", Json::array()));
  for (const auto& text : HOSTILE) {
    SCOPED_TRACE(text);
    const std::string t = lit(text);
    // Session titles and the title bar (the payload carries non-ASCII unchanged).
    push_from_worker("syncSessions(" +
                     json_text(state(Json::array({session("s1", text), session("s2", "b")}), "s1", text, Json()),
                               NonAscii::Keep) +
                     ")");
    // textContent equals the given text only if the page built no elements from it, so one
    // comparison covers both loss of text and live markup.
    EXPECT_EQ(run_js("document.querySelector('.session-row.active .session-title').textContent"), text);
    EXPECT_EQ(run_js("document.getElementById('topbar-title').textContent"), text);

    // A user message with a file chip, as sendMessage shows it.
    run_js("appendUserMessage(" + t + ", [], [{name: " + t + "}], '')");
    EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.user-text')).pop().textContent"), text);
    EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.file-chip-name')).pop().textContent"), text);

    // A streamed reply with a tool card, then an error line.
    push_from_worker("startBotBlock()");
    // The same text serves as the tool's name and as its arguments. It is not JSON, and the
    // preview must then show it unchanged.
    push_from_worker("appendToolCallStart(" + t + "," + t + ",\"tc1\")");
    push_from_worker("appendToolCallResult(\"tc1\"," + t + ",1,1)");
    push_from_worker("appendToken(" + t + ")");
    push_from_worker("finishBot()");
    ASSERT_TRUE(wait_until("!isStreaming && document.getElementById('stop-btn').style.display === 'none'"));
    // Trimmed because the converter ends a paragraph with a line break, which textContent would
    // include.
    EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.bot .markdown-body')).pop().textContent.trim()"),
              text);
    EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.tool-name')).pop().textContent"), text);
    EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.tool-result')).pop().textContent"), text);
    EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.tool-args-preview')).pop().textContent"), text);
    push_from_worker("showError(" + t + ")");
    EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.error-line')).pop().textContent"),
              "⚠ 错误：" + text);
  }

  // The same texts read back from history, with tool traces that do not decode.
  Json history = Json::array();
  for (const auto& text : HOSTILE) {
    history.push_back(user_msg(text));
    history.push_back(bot_msg(text, Json::array({Json{{"name", text}, {"args", text}, {"result", text}}})));
  }
  // Four traces that give no card: an empty string, JSON cut short, an object where an array
  // belongs, and an array of things that are not objects. Their message texts must still show.
  history.push_back(bot_msg("trace empty", ""));
  history.push_back(bot_msg("trace not json", "[{\"name\":"));
  history.push_back(bot_msg("trace an object", Json{{"name", "x"}}));
  history.push_back(bot_msg("trace of junk", Json::array({1, nullptr, "x"})));
  run_js("renderMessages(" + json_text(history) + ")");
  // 14 blocks: a question and an answer for each of the 5 texts, then the 4 messages with unusable
  // traces.
  ASSERT_TRUE(wait_until("document.querySelectorAll('#chat .msg-block').length === " +
                         std::to_string(history.size())));
  for (size_t i = 0; i < HOSTILE.size(); i++) {
    const std::string idx = std::to_string(i);
    EXPECT_EQ(run_js("document.querySelectorAll('.user-text')[" + idx + "].textContent"), HOSTILE[i]);
    EXPECT_EQ(run_js("document.querySelectorAll('.bot .markdown-body')[" + idx + "].textContent.trim()"),
              HOSTILE[i]);
    EXPECT_EQ(run_js("document.querySelectorAll('.tool-result')[" + idx + "].textContent"), HOSTILE[i]);
  }
  // One card for each of the 5 texts, so the four unusable traces added none.
  EXPECT_EQ(run_js("document.querySelectorAll('.tool-call-block').length"), HOSTILE.size());
  EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.bot .markdown-body')).slice(-4)"
                   ".map(e => e.textContent.trim())"),
            Json::array({"trace empty", "trace not json", "trace an object", "trace of junk"}));

  pump_for(std::chrono::milliseconds(300));  // image errors fire later
  EXPECT_EQ(run_js("typeof window.__pwned"), "undefined");
}

TEST_F(PageChatTest, ConvertedMarkupCannotRunScriptOrOpenForeignLinks) {
  // A converter that let markup through must still not reach live script.
  bridge().answer_with("render_markdown", [](const Json&) {
    return Json(
        "<p><img src=x onerror=\"window.__pwned=1\"><a id=js href=\"javascript:window.__pwned=1\">j</a>"
        "<a id=file href=\"file:///etc/passwd\">f</a><a id=web href=\"https://example.org/x\">w</a>"
        "<a id=mail href=\"mailto:a@b.c\">m</a><script>window.__pwned=1</script></p>");
  });
  bridge().answer("open_url", true);
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  push_from_worker("startBotBlock()");
  push_from_worker("appendToken(\"links\")");
  push_from_worker("finishBot()");
  ASSERT_TRUE(wait_until("document.getElementById('web') !== null && !isStreaming"));
  for (const char* id : {"js", "file", "web", "mail"}) run_js(std::string("document.getElementById('") + id + "').click()");
  // Waiting for two calls and then a little longer gives a third one time to arrive. The script
  // link and the file link must not reach open_url, so exactly two are accepted.
  ASSERT_TRUE(pump_until([&] { return bridge().calls_of("open_url").size() >= 2; }));
  pump_for(std::chrono::milliseconds(300));
  auto opened = bridge().calls_of("open_url");
  ASSERT_EQ(opened.size(), 2u);
  // Each call is served on its own thread, so they may arrive in either order.
  std::set<std::string> urls;
  for (const auto& c : opened) urls.insert(c.params.dump());
  EXPECT_EQ(urls, (std::set<std::string>{Json::array({"https://example.org/x"}).dump(),
                                          Json::array({"mailto:a@b.c"}).dump()}));
  EXPECT_EQ(run_js("location.href"), "tavrin://app/");
  EXPECT_EQ(run_js("typeof window.__pwned"), "undefined");
}

// The program's own converter behind the page: definition lists,
// abbreviations and attribute lists come through the page's sanitiser, and
// a reply's ids and classes stay clear of the page's own.
TEST_F(PageChatTest, ExtraMarkdownSyntaxFromTheRealConverter) {
  bridge().answer_with("render_markdown",
                       [](const Json& p) { return Json(render_markdown(p.at(0).get<std::string>())); });
  bridge().answer("open_url", true);
  // The ids and classes are chosen to meet the page's own: input is its message box and
  // confirm-overlay one of its styles. The page is expected to put md- before each, so that terms
  // becomes md-terms and wide becomes md-wide.
  std::string reply =
      "## 术语 {: #terms .wide}\n\n"
      "*[HTML]: Hyper Text Markup Language\n\n"
      "HTML\n: 网页的标记语言。\n\n"
      "每个 HTML 页面都有头部。\n{: #input .confirm-overlay}\n\n";
  // The filler lines push the heading out of view when the chat is at its end. Without them the
  // link could appear to work with no scrolling at all.
  for (int i = 0; i < 60; ++i) reply += "第 " + std::to_string(i) + " 行\n\n";
  reply += "[回到术语](#terms)";
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array({user_msg("术语？"), bot_msg(reply)})));
  ASSERT_TRUE(wait_until("document.querySelector('#chat .bot .markdown-body dl') !== null"));
  const std::string body = "document.querySelector('#chat .bot .markdown-body')";
  EXPECT_EQ(run_js(body + ".querySelector('dl > dt').textContent"), "HTML");
  EXPECT_EQ(run_js(body + ".querySelector('dl > dd').textContent"), "网页的标记语言。");
  // Two marked places: the term of the definition list and the word in the paragraph below it.
  EXPECT_EQ(run_js("Array.from(" + body + ".querySelectorAll('abbr')).map(a => a.title + ':' + a.textContent)"),
            Json::array({"Hyper Text Markup Language:HTML", "Hyper Text Markup Language:HTML"}));
  EXPECT_EQ(run_js(body + ".querySelector('h2').id + ' ' + " + body + ".querySelector('h2').className"),
            "md-terms md-wide");
  // The page's message box is still the one getElementById finds, and the
  // reply's paragraph wears none of the page's overlay style.
  EXPECT_EQ(run_js("document.getElementById('input').tagName"), "TEXTAREA");
  EXPECT_EQ(run_js(body + ".querySelectorAll('#input, .confirm-overlay').length"), 0);
  EXPECT_EQ(run_js("getComputedStyle(document.getElementById('md-input')).position"), "static");

  // The link to the heading scrolls to it inside the chat and opens nothing.
  run_js("(forceScrollToBottom(), true)");
  const std::string heading_in_view =
      "(() => { const c = document.getElementById('chat').getBoundingClientRect();"
      " const h = document.getElementById('md-terms').getBoundingClientRect();"
      " return h.top >= c.top && h.bottom <= c.bottom; })()";
  ASSERT_EQ(run_js(heading_in_view), false);
  // The link was written as #terms. Its target has to get the same prefix as the heading's id, or
  // it would lead nowhere.
  run_js(body + ".querySelector('a[href=\"#md-terms\"]').click()");
  EXPECT_TRUE(wait_until(heading_in_view));
  EXPECT_EQ(run_js("location.href"), "tavrin://app/");
  EXPECT_TRUE(bridge().calls_of("open_url").empty());

  run_js("(document.getElementById('chat').scrollTop = 0, true)");
  pump_for(std::chrono::milliseconds(300));
  keep_picture(snapshot(), "chat_extra_markdown");
}

TEST_F(PageChatTest, StreamedReplyEndsWithTheWholeTextWhateverOrderConversionsAnswerIn) {
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  // The stop button is shown by hand, so that finding it hidden at the end proves that the end of
  // the reply hid it.
  run_js("isStreaming = true, document.getElementById('stop-btn').style.display = ''");
  push_from_worker("startBotBlock()");
  EXPECT_EQ(run_js("!!document.querySelector('.bot .thinking-indicator')"), true);

  // Live thinking needs no conversion.
  push_from_worker("appendToken(\"<think>plan\")");
  ASSERT_TRUE(wait_until("document.querySelector('.bot .think-block.live .think-content')?.textContent === 'plan'"));
  EXPECT_EQ(run_js("document.querySelector('.bot .think-block.live > summary').textContent"), "思考中...");

  bridge().hold("render_markdown");
  push_from_worker("appendToken(\"</think>Intro\\n```js\\nlet a\")");
  ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 1; }));
  const int first = bridge().held()[0];
  // The fence opened in this piece is not closed, so just the text before it goes to the
  // converter. Closed thinking is left out as well.
  EXPECT_EQ(bridge().calls_of("render_markdown").back().params, Json::array({"Intro\n"}));

  push_from_worker("appendToolCallStart(\"wk_read_file\",\"{\\\"path\\\": \\\"a.txt\\\", \\\"x\\\": 1, \\\"y\\\": 2}\",\"c1\")");
  push_from_worker("appendToolCallStart(\"search\",\"{\\\"q\\\"\",\"c2\")");
  push_from_worker("appendToolCallResult(\"c1\"," + lit(std::string(1000, 'r')) + ",1,2)");
  // Of three arguments the first two are shown, and the ellipsis stands for the rest. The other
  // card's arguments are cut-off JSON and appear as they came.
  EXPECT_EQ(run_js("document.querySelector('.tool-args-preview').textContent"), "path=a.txt, x=1…");
  EXPECT_EQ(run_js("document.querySelectorAll('.tool-args-preview')[1].textContent"), "{\"q\"");
  // The note names the full length of the result, 1000, not the length that was kept.
  EXPECT_EQ(run_js("document.querySelector('.tool-result').textContent.endsWith('…（结果已截断，共 1000 字符）…')"),
            true);

  // A stalled conversion lets one more start; pieces that arrive while both
  // are out coalesce into one follow-up of the latest text.
  push_from_worker("appendToken(\" = 1;\\n\")");
  ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 2; }));
  const int second = bridge().held()[1];
  // The fence is still open: only the text before it is converted.
  EXPECT_EQ(bridge().calls_of("render_markdown").back().params, Json::array({"Intro\n"}));
  for (const char* piece : {"```\\n", "Done", "."}) push_from_worker(std::string("appendToken(\"") + piece + "\")");
  pump_for(std::chrono::milliseconds(100));
  // Three more pieces came while two conversions were out, and the count stays at 2: a third has
  // to wait until one of them answers.
  EXPECT_EQ(bridge().calls_of("render_markdown").size(), 2u);

  bridge().release(second);
  // Releasing the second makes room for one new call. The first is still held, so the list has two
  // entries again, the new one last.
  ASSERT_TRUE(pump_until([&] {
    auto h = bridge().held();
    return h.size() == 2 && h[0] == first && h[1] != second;
  }));
  auto calls = bridge().calls_of("render_markdown");
  ASSERT_EQ(calls.size(), 3u);
  // The fence is closed by now, so the code block is part of the text. One call covers the three
  // pieces that had been waiting.
  EXPECT_EQ(calls[2].params, Json::array({"Intro\n```js\nlet a = 1;\n```\nDone."}));
  bridge().release(bridge().held()[1]);
  ASSERT_TRUE(wait_until("document.querySelector('.bot .markdown-body')?.innerText.includes('Done.')"));
  bridge().release(first);  // the oldest answer arrives last and must not show
  pump_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(json_truthy(run_js("document.querySelector('.bot .markdown-body').innerText.includes('Done.')")));
  bridge().unhold("render_markdown");

  push_from_worker("appendToolCallResult(\"c2\",\"found\",2,2)");
  push_from_worker("finishBot()");
  ASSERT_TRUE(wait_until("!isStreaming"));
  EXPECT_EQ(run_js("document.getElementById('stop-btn').style.display"), "none");
  EXPECT_EQ(run_js("document.getElementById('send-btn').style.display"), "");
  // Tool cards first, then the closed think block, then the answer.
  EXPECT_EQ(run_js("Array.from(document.querySelector('.bot .msg-body').children).map(e => e.className)"),
            Json::array({"tool-call-block", "tool-call-block", "think-block", "markdown-body"}));
  EXPECT_EQ(run_js("document.querySelector('.bot .think-content').textContent"), "plan");
  EXPECT_EQ(run_js("document.querySelector('.bot pre code').textContent"), "let a = 1;\n");
  EXPECT_EQ(run_js("document.querySelectorAll('.bot pre .code-copy-btn').length"), 1);
  EXPECT_EQ(run_js("document.querySelectorAll('.tc-dot.done').length"), 2);
  bridge().answer("copy_to_clipboard", true);
  run_js("document.querySelector('.bot pre .code-copy-btn').click()");
  ASSERT_TRUE(wait_until("document.querySelector('.bot pre .code-copy-btn').textContent === ' 已复制'"));
  // The copied text is the code alone, with its final line break and without the button's label.
  EXPECT_EQ(bridge().calls_of("copy_to_clipboard").back().params, Json::array({"let a = 1;\n"}));

  // A reply whose conversions are all still held when finishBot comes: the
  // controls wait for the whole text.
  bridge().hold("render_markdown");
  run_js("isStreaming = true");
  push_from_worker("startBotBlock()");
  for (int i = 0; i < 30; i++) push_from_worker("appendToken(\"w" + std::to_string(i) + " \")");
  push_from_worker("finishBot()");
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(run_js("isStreaming"), true);
  // Released twice on purpose: an answer may set off another conversion that is held before unhold
  // takes effect, and the second release_all lets that one go.
  bridge().release_all();
  bridge().unhold("render_markdown");
  bridge().release_all();
  ASSERT_TRUE(wait_until("!isStreaming"));
  EXPECT_EQ(reply_text(), "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20 w21 w22 "
                          "w23 w24 w25 w26 w27 w28 w29");
}

TEST_F(PageChatTest, TheWholeReplyIsConvertedAtOnceWhenItEndsAndOlderTextNeverShowsAfter) {
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  run_js("isStreaming = true");
  bridge().hold("render_markdown");
  push_from_worker("startBotBlock()");
  push_from_worker("appendToken(\"older\")");
  ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 1; }));
  // The numbers are noted while it is known which call is which: the list has a single entry here
  // and gains the whole text's call after finishBot.
  const int older = bridge().held()[0];
  push_from_worker("appendToken(\" and the rest\")");
  push_from_worker("finishBot()");
  // The whole text goes to the converter while the older one is still out.
  ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 2; }));
  EXPECT_EQ(bridge().calls_of("render_markdown").back().params, Json::array({"older and the rest"}));
  const int whole = bridge().held()[1];
  // The shorter text answers first, after the reply has ended. It must not be shown, so there is
  // no body yet, and isStreaming stays true until the whole text has been placed.
  bridge().release(older);
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(run_js("document.querySelector('.bot .markdown-body') === null"), true);
  EXPECT_EQ(run_js("isStreaming"), true);
  bridge().release(whole);
  bridge().unhold("render_markdown");
  ASSERT_TRUE(wait_until("!isStreaming"));
  EXPECT_EQ(reply_text(), "older and the rest");
  // One call for the first piece and one for the whole text. The older answer must not cause a
  // third.
  EXPECT_EQ(bridge().calls_of("render_markdown").size(), 2u);
}

// The last text asked for again when the reply ended (the one already out
// answers first): the second answer changes nothing, not even by placing the
// same markup anew.
TEST_F(PageChatTest, TheLastTextAnsweredTwiceIsPlacedOnce) {
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  run_js("isStreaming = true");
  bridge().hold("render_markdown");
  push_from_worker("startBotBlock()");
  push_from_worker("appendToken(\"whole reply\")");
  ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 1; }));
  push_from_worker("finishBot()");
  ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 2; }));
  // A copy made before the first release, since a released call leaves the list and would shift
  // the positions.
  const auto held = bridge().held();
  bridge().release(held[0]);
  ASSERT_TRUE(wait_until("!isStreaming"));
  // The mark sits on the element itself. Replacing the element would lose it even if the new
  // markup were identical, which a comparison of HTML could not show.
  run_js("document.querySelector('.bot .markdown-body').dataset.first = 'yes'");
  bridge().release(held[1]);
  bridge().unhold("render_markdown");
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(bridge().calls_of("render_markdown").size(), 2u);
  EXPECT_EQ(run_js("document.querySelectorAll('.bot .markdown-body').length"), 1);
  EXPECT_EQ(run_js("document.querySelector('.bot .markdown-body').dataset.first"), "yes");
  EXPECT_EQ(reply_text(), "whole reply");
}

// A long reply streams into runs of blocks that are laid out only near the
// view; once it ends it holds exactly the markup of the same reply built at
// once from history, and every block stands where it stands there.
TEST_F(PageChatTest, ALongStreamedReplyInRunsEndsAsTheSameReplyBuiltAtOnce) {
  bridge().answer_with("render_markdown",
                       [](const Json& p) { return Json(render_markdown(p.at(0).get<std::string>())); });
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  const std::string text = long_markdown();
  // A failed ASSERT inside a helper returns from the helper alone. This macro carries the failure
  // up and stops the test here.
  ASSERT_NO_FATAL_FAILURE(stream_reply(text));

  const std::string streamed = "document.querySelector('.bot .markdown-body')";
  // The test says something about runs only if there are several, so at least three are required.
  // The next check makes sure that no block stands outside them.
  EXPECT_GE(run_js(streamed + ".querySelectorAll(':scope > .reply-chunk').length").get<int>(), 3);
  EXPECT_EQ(run_js(streamed + ".querySelectorAll(':scope > :not(.reply-chunk)').length"), 0);
  // The same reply from history, beside it in the chat, every run laid out.
  run_js("(async () => { const m = await _assistantMessageElement(" + lit(text) +
         ", '2024-03-03T08:05:30', ''); m.id = 'at-once'; document.getElementById('chat').appendChild(m); })()");
  ASSERT_TRUE(wait_until("document.getElementById('at-once') !== null"));
  const std::string at_once = "document.querySelector('#at-once .markdown-body')";
  // The streamed body has wrappers that the other lacks, so the contents of its runs are joined
  // before the comparison.
  EXPECT_EQ(run_js("Array.from(" + streamed + ".children).map(c => c.innerHTML).join('') === " + at_once +
                   ".innerHTML"),
            true);
  // Laid out as a run near the view is: contained, not skipped.
  run_js(streamed + ".querySelectorAll('.reply-chunk').forEach(c => { c.style.contentVisibility = 'visible';"
                    " c.style.contain = 'layout style paint'; })");
  // Gives the body's width and height, then the top of each block measured from the top of the
  // body. Run wrappers are skipped, since one side has them and the other does not. Tops are
  // rounded, so fractions of a pixel do not count.
  const std::string places =
      "(md => { const top = md.getBoundingClientRect().top;"
      " return [md.getBoundingClientRect().width, md.getBoundingClientRect().height].concat("
      " Array.from(md.querySelectorAll(':scope > *, :scope > .reply-chunk > *')).filter(e => !e.classList.contains('reply-chunk'))"
      " .map(e => Math.round(e.getBoundingClientRect().top - top))); })";
  const Json of_streamed = run_js(places + "(" + streamed + ")");
  // Guards against comparing two nearly empty lists. Each of the 60 sections gives at least a
  // heading, a paragraph and a list, so there are 180 blocks before the extra ones are counted.
  EXPECT_GT(of_streamed.size(), 200u);
  EXPECT_EQ(of_streamed, run_js(places + "(" + at_once + ")"));
}

// A reader inside a long reply: a run above the view that changes height
// (laid out for the first time) moves what is above the view, not the view.
TEST_F(PageChatTest, RunsAboveTheViewChangingHeightKeepTheViewInPlace) {
  bridge().answer_with("render_markdown",
                       [](const Json& p) { return Json(render_markdown(p.at(0).get<std::string>())); });
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  ASSERT_NO_FATAL_FAILURE(stream_reply(long_markdown()));
  // The sixth block of the fourth run: three whole runs stand above it, and changing one of them
  // must not move it on the screen.
  const std::string block = "document.querySelectorAll('.bot .reply-chunk')[3].children[5]";
  const std::string block_top =
      "Math.round(" + block + ".getBoundingClientRect().top - document.getElementById('chat').getBoundingClientRect().top)";
  // Scrolls so that the block stands 100 pixels below the chat's top edge: a block found at 700
  // moves the scroll position by 600. Automatic scrolling has to be off by then, or the view would
  // follow the end of the reply.
  run_js("(() => { const c = document.getElementById('chat'); c.scrollTop += " + block_top + " - 100; })()");
  ASSERT_TRUE(wait_until("!autoScrollEnabled && " + block_top + " === 100"));
  pump_for(std::chrono::milliseconds(100));
  const Json before = run_js("document.getElementById('chat').scrollTop");
  // Padding stands in for a run that turns out taller than expected once it is laid out.
  run_js("document.querySelector('.bot .reply-chunk').style.paddingTop = '3000px'");
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(run_js(block_top), 100);
  // The block stays at 100 while the scroll position grows by the same 3000 pixels that were added
  // above it. The tolerance of 1 allows for rounding.
  EXPECT_NEAR(run_js("document.getElementById('chat').scrollTop").get<double>(), before.get<double>() + 3000, 1);
}

// Pieces run back to back (a reply the service had already sent) are not
// interrupted by re-renders until they stop; pieces at a model's pace still
// re-render as they come. Either way the whole text shows at the end.
TEST_F(PageChatTest, ABurstOfPiecesHoldsRerendersBackWhileAPacedStreamKeepsShowing) {
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  struct Case {
    int pieces;
    std::chrono::milliseconds gap;
    bool held;
  };
  // The burst sends 1500 pieces with no pause, the paced stream 60 pieces 10 ms apart. The flag
  // held chooses both how the pieces are grouped and which limit applies.
  for (const Case c : {Case{1500, std::chrono::milliseconds(0), true}, Case{60, std::chrono::milliseconds(10), false}}) {
    SCOPED_TRACE(c.pieces);
    run_js("isStreaming = true");
    push_from_worker("startBotBlock()");
    // Calls add up over both rounds, so each round counts from its own starting point.
    const size_t before = bridge().calls_of("render_markdown").size();
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::string expected;
    for (int i = 0; i < c.pieces; ++i) expected += "w" + std::to_string(i) + " ";
    const auto started = std::chrono::steady_clock::now();
    std::thread worker([&] {
      try {
        // Held pieces go ten to a script, so that they stay back to back
        // however busy the machine is; paced ones one to a script.
        const int per_script = c.held ? 10 : 1;
        for (int i = 0; i < c.pieces; i += per_script) {
          std::string script;
          for (int k = i; k < i + per_script && k < c.pieces; ++k)
            script += "appendToken(\"w" + std::to_string(k) + " \");";
          window().eval(script);
          std::this_thread::sleep_for(c.gap);
        }
      } catch (...) {
        // An exception cannot leave the thread function without ending the program. It is kept
        // here and thrown again on the test's thread after the join.
        failure = std::current_exception();
      }
      done = true;
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); }, std::chrono::seconds(60)));
    worker.join();
    if (failure) std::rethrow_exception(failure);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const size_t renders = bridge().calls_of("render_markdown").size() - before;
    // At the usual frame rate (one every 50 ms) a burst re-renders many
    // times; held, it renders while the run begins and then once every
    // STREAM_DENSE_HOLD_MS.
    const auto hold_ms = run_js("STREAM_DENSE_HOLD_MS").get<long>();
    // The limit grows with the time the burst took, so a slow machine does not fail it. With a
    // hold of 400 ms, a burst of 900 ms would be allowed 3 + 2 = 5 conversions. The paced stream
    // has a lower bound instead, because it must keep showing.
    if (c.held) EXPECT_LE(renders, 3u + static_cast<size_t>(took.count() / hold_ms)) << took.count() << " ms";
    else EXPECT_GE(renders, 5u) << took.count() << " ms";
    push_from_worker("finishBot()");
    ASSERT_TRUE(wait_until("!isStreaming"));
    // Each piece ends in a space. reply_text trims its result, so the last space is dropped from
    // the expected text too.
    EXPECT_EQ(reply_text(), expected.substr(0, expected.size() - 1));
  }
}

// A growing reply converted in parts (the kept HTML of its beginning plus the
// HTML of what follows a cut) is, at every length it passes through, exactly
// the HTML of the whole text converted at once. Texts whose syntax reaches
// across blocks, or whose fences cannot be placed from a line alone, are
// converted whole.
TEST_F(PageChatTest, AReplyConvertedInPartsIsTheWholeTextsHtmlAtEveryLength) {
  bridge().answer_with("render_markdown",
                       [](const Json& p) { return Json(render_markdown(p.at(0).get<std::string>())); });
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  struct Case {
    std::string text;
    bool in_parts;  // whether a cut is expected to be used
  };
  // The true cases probe where a cut may go: a tilde fence is not closed by backticks, nor a fence
  // of four backticks by three. The false ones include syntax by which later text changes earlier
  // HTML. Once the last definition arrives, "See [x][r]." becomes a link, so HTML kept from before
  // would be wrong.
  const std::vector<Case> cases = {
      {"# 标题\n\n段落，带 **粗体** 和 `code`。\n第二行\n\n## 小节\n\n- 紧凑\n- 列表\n\n中文段落\n\n---\n\nEnd", true},
      {"- a\n\n- b\n\nText\n\n1. x\n\n2. y\n\n   - nested\n   - list\n\nEnd\n\n* z\n\n+ w\n\nLast", true},
      {"- a\n\n  continued\n\n      indented\n\nText\n\n3) c\n\nEnd", true},
      {"```\ncode\n\nText inside\n\n```\n\nAfter\n\n~~~ tilde\n```\n\nStill code\n~~~\n\nOut\n\n````\n```\n\nX\n````\n\nY", true},
      {"```\ncode\n```\t\n\nText\n\n```\nx\n\nY\n```\n\nZ\n\n```\nx\n   ```\n\nText\n\n```\ny\n\nIn\n```\n\nEnd", true},
      {"```a`b\n\nText\n\n```\nc\n\nD\n```\n\nE", true},
      {"- ```\n  a\n\nText\n\n```\nb\n\nZ\n```\n\nEnd\n\n> ```\n> q\n\nOut\n\n```\nr\n\nIn\n```\n\nEnd", true},
      {"> a\n\n> b\n\nText\n>\n\nEnd\n\n> lazy\ncontinued\n\nAfter", true},
      {"    code\n\n    more\n\nText\n\n    code2\n\nEnd", true},
      {"Title\n=====\n\nText\n\n***\n\nMore\n---\n\nEnd\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nAfter", true},
      {"| a |\n|---|\n| b |\n```\ncode\n\nText\n```\n\nAfter\n\n| c |\n|---|\nrow\n\nEnd", true},
      {"See www.example.com and ~~old~~ text\n\nhttps://example.com/x\n\n# H #\n\nEnd", true},
      {"1. a\n\n   ```\n   x\n\nNext\n\n```\ny\n\nZ\n```\n\nW", false},
      {"See [x][r].\n\nMore text\n\n[r]: http://example.com\n\nEnd", false},
      {"A[^1].\n\nB\n\n[^1]: note\n\nC", false},
      {"HTML is here\n\nText\n\n*[HTML]: Hyper Text\n\nEnd", false},
      {"Term\n: def\n\nText\n\nTerm2\n: d2\n\nEnd", false},
      {"## H {#x}\n\nText [a](#x)\n\nEnd", false},
      {"<!--\n\nText\n\n-->\n\nEnd", false},
      {"<div>\n```\n\nText\n\n```\ncode\n\nX\n```\n\nEnd", false},
      {"a\r\n\r\nb\r\n\r\nc", false},
      {std::string(300, '|') + "\n\nText\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nEnd", false},
  };
  // Every length a line at a time and, for the end of each text, a
  // character at a time; then the whole text at once into fresh parts.
  const std::string check = R"JS((async text => {
      const parts = _newMarkdownParts();
      const ends = [];
      for (let i = 0; i <= text.length; i++) if (text[i - 1] === '\n' || i > text.length - 12) ends.push(i);
      const wrong = [];
      for (const end of ends) {
        const t = text.slice(0, end);
        const joined = await _markdownHtmlInParts(t, parts);
        const whole = await _markdownHtml(t);
        if (joined !== whole) wrong.push({ at: end, joined: joined, whole: whole });
      }
      const freshParts = _newMarkdownParts();
      const fresh = await _markdownHtmlInParts(text, freshParts);
      if (fresh !== await _markdownHtml(text)) wrong.push({ at: 'fresh', joined: fresh });
      return { wrong: wrong, used: freshParts.done > 0 };
    }))JS";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json r = run_js(check + "(" + lit(c.text) + ")", std::chrono::seconds(30));
    EXPECT_EQ(r["wrong"], Json::array());
    // Equal HTML alone would also come from code that makes no cuts. A done value above zero in
    // the fresh parts shows that a beginning was really kept, and the false cases must not keep
    // one.
    EXPECT_EQ(r["used"], c.in_parts);
  }
  // A text that changes before what was kept starts the parts again.
  const Json changed = run_js(R"JS((async () => {
      const parts = _newMarkdownParts();
      await _markdownHtmlInParts('First\n\nSecond\n\nThird\n\nFourth', parts);
      const t = '- First\n\nSecond\n\nThird\n\nFourth, more';
      return (await _markdownHtmlInParts(t, parts)) === (await _markdownHtml(t));
    })())JS");
  // The second text begins with "- First" where the first had "First", so the beginning that was
  // kept no longer matches. The result must still equal a conversion of the whole.
  EXPECT_EQ(changed, true);
}

TEST_F(PageChatTest, CardsWithoutAResultStopSpinningWhenTheReplyEnds) {
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  run_js("isStreaming = true");
  push_from_worker("startBotBlock()");
  push_from_worker("appendToolCallStart(\"wk_run_command\",\"{}\",\"c1\")");
  push_from_worker("appendToolCallStart(\"wk_read_file\",\"{}\",\"c2\")");
  // Announced before its id arrived: the result under the full id finds no card.
  push_from_worker("appendToolCallStart(\"fetch\",\"{}\",\"\")");
  push_from_worker("appendToolCallResult(\"c1\",\"ok\",1,2)");
  push_from_worker("appendToolCallResult(\"call_late\",\"ok\",1,1)");
  // Of the two results just one finds its card. The one for call_late matches no id and must not
  // be attached to the card that was announced without one.
  EXPECT_EQ(run_js("document.querySelectorAll('.tool-result').length"), 1);
  push_from_worker("finishBot()");  // stopped while c2 ran
  ASSERT_TRUE(wait_until("!isStreaming"));
  EXPECT_EQ(run_js("document.querySelectorAll('.tc-dot.running, .tool-call-status.running').length"), 0);
  // Three cards were started and one got a result. The other two must go from running to stopped,
  // so none is left spinning.
  EXPECT_EQ(run_js("document.querySelectorAll('.tc-dot.done').length"), 1);
  EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.tool-call-status.stopped')).map(e => e.textContent)"),
            Json::array({"⏹ 未完成", "⏹ 未完成"}));
}

TEST_F(PageChatTest, AHistoryArrivingDuringAReplyKeepsTheLiveReply) {
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  run_js("isStreaming = true");
  push_from_worker("startBotBlock()");
  push_from_worker("appendToken(\"live answer\")");
  ASSERT_TRUE(wait_until("document.querySelector('.bot .markdown-body')?.innerText.includes('live answer')"));
  // The first load's page of messages answers only now.
  run_js("(renderMessages(" + json_text(Json::array({user_msg("older question"), bot_msg("older answer", "")})) +
         "), true)");
  ASSERT_TRUE(wait_until("document.querySelectorAll('#chat > .bot').length === 2"));
  // A further piece after the history was placed shows that pushes still reach the live block.
  // That block must also stay below the older messages.
  push_from_worker("appendToken(\" continues\")");
  push_from_worker("finishBot()");
  ASSERT_TRUE(wait_until("!isStreaming"));
  EXPECT_EQ(run_js("Array.from(document.querySelectorAll('#chat > .bot .msg-body')).map(b => b.innerText.trim())"),
            Json::array({"older answer", "live answer continues"}));
}

TEST_F(PageChatTest, ThinkMarkersWhileStreaming) {
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  struct Case {
    std::string text;
    Json parts;  // class names of the body's children
    std::string shown;
  };
  // A closing marker with nothing open is ordinary text, as in the first case. In the last case
  // the open code fence gets a body of its own after the text before it, and its text starts with
  // the language name.
  const std::vector<Case> cases = {
      {"</think>x", Json::array({"markdown-body"}), "</think>x"},
      {"<think>x<think>y</think>z", Json::array({"think-block"}), ""},
      {"A<think>x</think>B<think>y", Json::array({"think-block", "think-block live", "markdown-body"}), "B"},
      {"Intro\n```js\nconsole.log(1)", Json::array({"markdown-body", "markdown-body"}), "js\nconsole.log(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    push_from_worker("startBotBlock()");
    push_from_worker("appendToken(" + lit(c.text) + ")");
    // shownText equal to the whole input means that this piece has been drawn. Reading the
    // children earlier could catch the block half built.
    ASSERT_TRUE(wait_until("Array.from(document.querySelectorAll('.msg-block.bot')).pop()._render.shownText === " + lit(c.text)));
    EXPECT_EQ(run_js("Array.from(Array.from(document.querySelectorAll('.msg-block.bot')).pop().querySelector('.msg-body')"
                     ".children).map(e => e.className)"),
              c.parts);
    if (!c.shown.empty()) {
      // The copy button's label and a final line break belong to the code block's frame, not to
      // the reply, so both are removed before the comparison.
      EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.msg-block.bot')).pop().querySelector('.markdown-body:last-child')"
                       ".textContent.replace(/ ?复制$/, '').replace(/\\n$/, '')"),
                c.shown);
    }
    // Each reply is ended, and its end awaited, before the next case starts, so that the next
    // case's tokens go to a new block.
    push_from_worker("finishBot()");
    ASSERT_TRUE(wait_until("currentBotBlock === null"));
  }

  // Markers by the ten thousand, unclosed or paired.
  const std::string many_open = [] {
    std::string t;
    for (int i = 0; i < 40000; i++) t += "<think>";
    return t + "tail";
  }();
  const std::string many_pairs = [] {
    std::string t;
    for (int i = 0; i < 20000; i++) t += "<think>t</think>";
    return t + "<think>";
  }();
  // An opening marker is 7 characters long. Of 40000 unclosed ones the last starts the live text
  // "tail", and the 39999 before it count as answer text: 7 * 39999 = 279993 characters, with no
  // closed block.
  EXPECT_EQ(run_js("(t => [t.live, t.answer.length, t.closed.length])(_splitThinking(" + lit(many_open) + "))"),
            Json::array({"tail", 7 * 39999, 0}));
  // The text ends in one more opening marker without a partner, which must not be counted as
  // closed.
  EXPECT_EQ(run_js("_splitThinking(" + lit(many_pairs) + ").closed.length"), 20000);
  EXPECT_EQ(run_js("_thinkPairs(" + lit(many_open) + ").length"), 0);
}

TEST_F(PageChatTest, PagingBackThroughOlderMessagesKeepsTheViewInPlace) {
  const int total = 250;
  bridge().answer_with("get_session_messages", [total](const Json& p) {
    int64_t offset = p.at(1).get<int64_t>(), limit = p.at(2).get<int64_t>();
    // The offset counts back from the newest message. Offset 100 with limit 100 gives end 150 and
    // begin 50, so m50 to m149. Offset 200 gives end 50, and begin would be -50 but is held at 0,
    // so the last page has 50 messages.
    int64_t end = std::max<int64_t>(0, total - offset), begin = std::max<int64_t>(0, end - limit);
    Json msgs = Json::array();
    for (int64_t i = begin; i < end; i++) {
      std::string text = "m" + std::to_string(i);
      // Odd numbers are replies and even ones are questions, so the two kinds alternate in each
      // page.
      msgs.push_back(i % 2 ? bot_msg(text) : user_msg(text));
    }
    return Json{{"session_id", p.at(0)}, {"messages", msgs}, {"total_count", total},
                {"offset", offset}, {"limit", limit}};
  });
  start_with(state(Json::array({session("s1", "long")}), "s1", "long", Json()));
  auto blocks = [&] { return run_js("document.querySelectorAll('#chat .msg-block').length").get<int>(); };
  auto first_text = [&] {
    return run_js("document.querySelector('#chat .msg-block .msg-body').textContent").get<std::string>();
  };
  ASSERT_TRUE(wait_until("document.querySelectorAll('#chat .msg-block').length === 100"));
  // Offset 0 of 250 messages with a limit of 100 gives m150 to m249, so m150 is the first one on
  // the page.
  EXPECT_EQ(first_text(), "m150");
  EXPECT_EQ(run_js("document.getElementById('chat').scrollTop + document.getElementById('chat').clientHeight >= "
                   "document.getElementById('chat').scrollHeight - 2"),
            true);
  EXPECT_EQ(bridge().calls_of("get_session_messages")[0].params, Json::array({"s1", 0, 100}));

  for (auto [expected_blocks, expected_first, offset] :
       {std::tuple{200, "m50", 100}, std::tuple{250, "m0", 200}}) {
    // With offset 100 this is m150 and with offset 200 it is m50. Its position on the screen is
    // measured before and after older messages are put above it.
    const std::string anchor = "m" + std::to_string(total - offset);  // the oldest shown before the load
    run_js("document.getElementById('chat').scrollTop = 0, true");
    const double before =
        run_js("Array.from(document.querySelectorAll('.msg-body')).find(e => e.textContent === " + lit(anchor) +
               ").getBoundingClientRect().top")
            .get<double>();
    ASSERT_TRUE(wait_until("document.querySelectorAll('#chat .msg-block').length === " +
                           std::to_string(expected_blocks) + " && !isLoadingMore"));
    EXPECT_EQ(first_text(), expected_first);
    EXPECT_EQ(bridge().calls_of("get_session_messages").back().params, Json::array({"s1", offset, 100}));
    const double after =
        run_js("Array.from(document.querySelectorAll('.msg-body')).find(e => e.textContent === " + lit(anchor) +
               ").getBoundingClientRect().top")
            .get<double>();
    EXPECT_NEAR(after, before, 40.0);  // the loading row stood above it meanwhile
    EXPECT_EQ(run_js("document.querySelectorAll('#chat .loading-icon').length"), 0);
  }
  // Moving to 10 and back to 0 reaches the top once more. All 250 messages are shown by now, so
  // the request count has to stay at three.
  run_js("document.getElementById('chat').scrollTop = 10");
  run_js("document.getElementById('chat').scrollTop = 0, true");
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bridge().calls_of("get_session_messages").size(), 3u);
  EXPECT_EQ(blocks(), 250);
}

TEST_F(PageChatTest, HugeRepliesShowWholeAndStayInsideTheColumn) {
  const int columns = 20000;
  bridge().answer_with("render_markdown", [columns](const Json& p) {
    const std::string text = p.at(0).get<std::string>();
    // fake_markdown does not build tables, so the wide one gets its HTML here. Other texts still
    // go to it, because the second half of the test streams plain text.
    if (text.rfind("| c0 ", 0) != 0) return Json(fake_markdown(text));
    std::string html = "<table><thead><tr>";
    for (int i = 0; i < columns; i++) html += "<th>c" + std::to_string(i) + "</th>";
    html += "</tr></thead><tbody><tr>";
    for (int i = 0; i < columns; i++) html += "<td>" + std::to_string(i) + "</td>";
    return Json(html + "</tr></tbody></table>");
  });
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));

  std::string table = "|", rule = "|", row = "|";
  for (int i = 0; i < columns; i++) {
    table += " c" + std::to_string(i) + " |";
    rule += "---|";
    row += " " + std::to_string(i) + " |";
  }
  push_from_worker("startBotBlock()");
  push_from_worker("appendToken(" + lit(table + "\n" + rule + "\n" + row) + ")");
  push_from_worker("finishBot()");
  ASSERT_TRUE(wait_until("!isStreaming && document.querySelectorAll('.bot table td').length === " +
                         std::to_string(columns), std::chrono::seconds(20)));
  // The table may be wider than the column, but the chat itself must not become scrollable
  // sideways because of it.
  EXPECT_EQ(run_js("(() => { const c = document.getElementById('chat'); return c.scrollWidth <= c.clientWidth; })()"),
            true);
  EXPECT_EQ(run_js("document.querySelector('.bot .msg-body').getBoundingClientRect().width <= 720"), true);

  // About 1 MB of reply text in 16 pieces.
  const std::string piece = std::string(65535, 'x') + "\n";
  push_from_worker("startBotBlock()");
  run_js("isStreaming = true");
  for (int i = 0; i < 16; i++) push_from_worker("appendToken(" + lit(piece) + ")");
  push_from_worker("finishBot()");
  ASSERT_TRUE(wait_until("!isStreaming", std::chrono::seconds(20)));
  // Each piece ends in a line break, which the pattern removes along with other white space. What
  // is left is 16 * 65535 = 1048560 characters, so not one was lost.
  EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.bot .markdown-body')).pop().textContent.replace(/\\s/g, '')"
                   ".length"),
            16 * 65535);
  // A last trivial script shows that the page still answers after both large replies.
  EXPECT_EQ(run_js("1 + 1"), 2);
}

TEST_F(PageChatTest, OnlyTheNewestListRenderShows) {
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  EXPECT_EQ(run_js("document.querySelector('#welcome-screen h2').textContent"), "你好，有什么可以帮你的？");
  bridge().hold("render_markdown");
  // The reply in this list needs a conversion, which is held, so the list is left half built while
  // a newer one is started.
  run_js("renderMessages(" + json_text(Json::array({user_msg("old"), bot_msg("old reply")})) + "), true");
  ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 1; }));
  // Lifted so that the newer list's conversions go straight through. The old list's conversion
  // stays out until release_all, and so finishes last.
  bridge().unhold("render_markdown");
  run_js("applyState(" + json_text(state(Json::array({session("s2", "new")}), "s2", "new",
                                         Json::array({user_msg("new"), bot_msg("new reply")}))) + ")");
  bridge().release_all();
  pump_for(std::chrono::milliseconds(200));
  // The old list has had its answer by now. Its messages must neither replace the new ones nor
  // appear beside them.
  EXPECT_EQ(run_js("Array.from(document.querySelectorAll('#chat .msg-body')).map(e => e.textContent.trim())"),
            Json::array({"new", "new reply"}));
  EXPECT_EQ(run_js("document.querySelector('.session-row.active .session-title').textContent"), "new");
  EXPECT_EQ(run_js("getComputedStyle(document.getElementById('chat')).opacity"), "1");
}

TEST_F(PageChatTest, RelativeTimesOfSessionRows) {
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  // Local times built in the page, written as stored (no zone).
  const std::string iso =
      "(d => d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + "
      "String(d.getDate()).padStart(2, '0') + 'T' + String(d.getHours()).padStart(2, '0') + ':' + "
      "String(d.getMinutes()).padStart(2, '0') + ':' + String(d.getSeconds()).padStart(2, '0'))";
  struct Case {
    std::string date;  // a JS expression of a Date
    std::string expected;
  };
  // A time in the future counts as just now. The third case is 301 seconds ago, which is rounded
  // down to 5 minutes.
  const std::vector<Case> cases = {
      {"new Date(Date.now() - 30000)", "'刚刚'"},
      {"new Date(Date.now() + 3600000)", "'刚刚'"},
      {"new Date(Date.now() - 5 * 60000 - 1000)", "'5分钟前'"},
      {"(() => { const n = new Date(); return new Date(n.getFullYear(), n.getMonth(), n.getDate() - 1, 23, 10); })()",
       "'昨天 23:10'"},
      {"new Date(2001, 2, 3, 8, 5)", "'2001年3月3日'"},
      {"new Date(new Date().getFullYear(), 2, 3, 8, 5)",
       "(new Date().getMonth() > 2 || new Date().getDate() > 4 ? '3月3日 08:05' : formatRelativeTime(" + iso +
           "(new Date(new Date().getFullYear(), 2, 3, 8, 5))))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(run_js("formatRelativeTime(" + iso + "(" + c.date + "))"), run_js(c.expected));
  }
  // The two functions treat unreadable input differently. formatRelativeTime gives an empty
  // string, while formatTime still returns something shaped like hours, minutes and seconds.
  EXPECT_EQ(run_js("formatRelativeTime('not a time') + formatRelativeTime('')"), "");
  EXPECT_EQ(run_js("formatTime('2024-03-03T08:05:09')"), "08:05:09");
  EXPECT_EQ(run_js("/^\\d\\d:\\d\\d:\\d\\d$/.test(formatTime('garbage'))"), true);
}

TEST_F(PageChatTest, SidebarCollapseLastsForTheRunOnly) {
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  run_js("toggleSidebar()");
  EXPECT_EQ(run_js("localStorage.getItem('sidebar_collapsed')"), "1");
  EXPECT_EQ(run_js("document.getElementById('sidebar-toggle-btn').title"), "展开侧边栏");
  // The same web view loads the page again: the stored state comes back.
  load_page();
  ASSERT_TRUE(wait_until("document.querySelector('.sidebar').classList.contains('collapsed')"));
  EXPECT_EQ(run_js("getComputedStyle(document.getElementById('expand-icon')).display !== 'none' && "
                   "getComputedStyle(document.getElementById('collapse-icon')).display === 'none'"),
            true);
  // Expanding again checks the way back, and also leaves the sidebar open for the width check
  // below.
  run_js("toggleSidebar()");
  EXPECT_EQ(run_js("localStorage.getItem('sidebar_collapsed')"), "0");
  EXPECT_EQ(run_js("document.querySelector('.sidebar').classList.contains('collapsed')"), false);

  // A window 700 wide brings innerWidth to 720 or less, where the sidebar is expected to be 196
  // pixels wide. Both checks wait, since the page follows the resize later.
  gtk_window_resize(GTK_WINDOW(window().native_window()), 700, 600);
  ASSERT_TRUE(wait_until("innerWidth <= 720"));
  EXPECT_TRUE(wait_until("document.querySelector('.sidebar').getBoundingClientRect().width === 196"));
}

void set_system_dark(bool dark) {
  // This setting belongs to GTK's default settings object and not to one window. It outlives a
  // test, so a test that turns it on has to turn it off before it ends.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

TEST_F(PageChatTest, ThemeFollowsTheSettingAndTheSystem) {
  const std::string is_dark = "document.documentElement.classList.contains('dark')";
  set_system_dark(true);
  // With the configuration held back, the page has to paint before it knows its theme. That makes
  // the first check below depend on the system setting alone.
  bridge().hold("get_config");
  bridge().answer("get_config", Json{{"THEME_MODE", "light"}});
  start_with(state(Json::array({session("s1", "t")}), "s1", "t", Json::array()));
  EXPECT_EQ(run_js(is_dark), true) << "first paint follows the dark system";
  bridge().release_all();
  bridge().unhold("get_config");
  ASSERT_TRUE(wait_until("!" + is_dark));
  // Set to false and then true so that the system setting really changes. Setting true again would
  // change nothing and would leave the page nothing to react to.
  set_system_dark(false);
  set_system_dark(true);
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(run_js(is_dark), false) << "light stays light";

  run_js("setTheme('dark')");
  EXPECT_EQ(run_js(is_dark), true);
  // An unknown theme name must not count as following the system: the system is dark at this
  // point, and the page still turns light.
  run_js("setTheme('sepia')");
  EXPECT_EQ(run_js(is_dark), false);
  run_js("setTheme('system')");
  EXPECT_EQ(run_js(is_dark), true);
  set_system_dark(false);
  EXPECT_TRUE(wait_until("!" + is_dark));
  set_system_dark(true);
  EXPECT_TRUE(wait_until(is_dark));
  EXPECT_EQ(run_js("getComputedStyle(document.body).backgroundColor"), "rgb(15, 15, 15)");
  // Leaves the system setting light for the tests that run after this one in the same process.
  set_system_dark(false);
}

// A conversation with a live tool call in both themes and at the smallest and
// the default window size: the theme's colours where the page, the sidebar,
// the bubbles and the tool card are, and the live card's name shown whole
// while its row has room (its arguments are not known yet, so the row is
// mostly empty). TAVRIN_SCREENSHOT_DIR keeps the pictures.
TEST_F(PageChatTest, ScreenshotsOfAConversation) {
  Json history = Json::array({
      user_msg("用 Python 读一个文件，并告诉我 a.txt 里写了什么"),
      bot_msg("<think>先读文件</think>文件 **a.txt** 的内容如下：\n\n```python\nwith open('a.txt') as f:\n    print(f.read())\n```\n\n"
              "共 2 行。",
              Json::array({Json{{"name", "wk_read_file"}, {"args", "{\"path\": \"a.txt\"}"},
                                {"result", "hello\nworld"}}})),
      user_msg("谢谢！"),
  });
  Json sessions = Json::array({session("s1", "读取文件"), session("s2", "另一个会话")});
  start_with(state(sessions, "s1", "读取文件", history));
  ASSERT_TRUE(wait_until("document.querySelectorAll('#chat .msg-block').length === 3"));
  push_from_worker("startBotBlock()");
  // Empty arguments stand for a call whose arguments have not arrived yet. No result follows, so
  // the card stays live through all the pictures.
  push_from_worker("appendToolCallStart(\"wk_run_command\",\"\",\"c9\")");
  ASSERT_TRUE(wait_until("document.querySelector('.msg-block.bot:last-child .tool-call-block') !== null"));

  const std::string live_card = "document.querySelector('.msg-block.bot:last-child .tool-call-block')";
  for (auto [width, height] : {std::pair{640, 420}, {1200, 800}}) {
    resize(width, height);
    for (const ThemeTokens& theme : THEMES) {
      const std::string name = std::string("chat_") + theme.mode + "_" + std::to_string(width);
      SCOPED_TRACE(name);
      // A new window size changes the height of the messages, so the view is sent back to the end.
      // The live card has to be in the picture before its colours are read.
      run_js("(forceScrollToBottom(), true)");
      apply_theme(theme);
      EXPECT_EQ(run_js("(e => e.scrollWidth <= e.clientWidth)(" + live_card + ".querySelector('.tool-name'))"), true)
          << "the live card's name is cut";
      Snapshot shot = snapshot();
      keep_picture(shot, name);
      // Takes the colour 6 pixels in from the left edge and halfway down, which is meant to hit
      // the element's background rather than its text.
      const auto inside = [&](const std::string& element_js) {
        Rect r = rect_of(element_js);
        return shot.at(r.x + 6, r.y + r.height / 2);
      };
      Rect chat = rect_of("document.getElementById('chat')");
      EXPECT_EQ(shot.at(chat.x + 4, chat.y + 4), theme.bg);
      EXPECT_EQ(shot.at(4, shot.height() - 4), theme.sidebar_bg);
      EXPECT_EQ(inside("Array.from(document.querySelectorAll('.msg-body.user-body')).pop()"), theme.user_bg);
      EXPECT_EQ(inside(live_card + ".closest('.msg-body')"), theme.bot_bg);
      Rect card = rect_of(live_card);
      // Tool cards stand a shade off the dark page.
      const Rgb card_bg = theme.mode == std::string("dark") ? rgb("#1f1f1f") : theme.bg;
      EXPECT_EQ(shot.at(card.x + 3, card.y + card.height / 2), card_bg);
    }
  }
}

TEST_F(PageChatTest, ALongHistoryScrollsBackToItsFirstMessageRenderedAsAnyOther) {
  bridge().answer_with("render_markdown",
                       [](const Json& p) { return Json(render_markdown(p.at(0).get<std::string>())); });
  const int pairs = 400;
  // The number appears in the bold text and in the code, so a reply that was built late can be
  // matched to its own message.
  auto answer_text = [](int i) {
    return "回答 **" + std::to_string(i) + "**\n\n```cpp\nint x = " + std::to_string(i) + ";\n```\n";
  };
  Json history = Json::array();
  for (int i = 0; i < pairs; i++) {
    history.push_back(user_msg("问题 " + std::to_string(i)));
    history.push_back(bot_msg(answer_text(i),
                              Json::array({Json{{"name", "wk_read_file"}, {"args", "{\"path\":\"a.txt\"}"},
                                                {"result", "内容 " + std::to_string(i)}}})));
  }
  // All 800 messages come with the state, so scrolling back here builds blocks from what the page
  // already has instead of asking for older pages.
  start_with(state(Json::array({session("s1", "long")}), "s1", "long", history));
  const std::string chat = "document.getElementById('chat')";
  const std::string newest = "问题 " + std::to_string(pairs - 1);
  ASSERT_TRUE(wait_until("Array.from(document.querySelectorAll('#chat .user-body')).some(e => e.textContent === " +
                         lit(newest) + ")"));
  // The older messages wait above, in room of their own, and the view rests
  // on the newest ones.
  ASSERT_TRUE(wait_until("document.querySelector('#chat > .msg-group.pending') !== null"));
  pump_for(std::chrono::milliseconds(100));
  // The view must have somewhere to scroll and stand at the end. The 2 pixels allow for fractional
  // heights.
  EXPECT_EQ(run_js("(c => c.scrollTop > 0 && c.scrollTop + c.clientHeight >= c.scrollHeight - 2)(" + chat + ")"), true);

  // Up, a screen at a time as a reader pages back, until the first message
  // stands at the top.
  const std::string first_at_top =
      "(() => { const c = " + chat + "; const b = c.querySelector('.msg-block');"
      " return c.scrollTop === 0 && b !== null && b.querySelector('.msg-body').textContent === '问题 0' &&"
      " b.getBoundingClientRect().top >= c.getBoundingClientRect().top - 1; })()";
  bool reached = false;
  // Heights change as older messages are built, so the number of screens is not known beforehand.
  // Pumping after each step gives the page time to build them, and the limit of 1000 ends the loop
  // if the top is not reached.
  for (int step = 0; step < 1000 && !reached; step++) {
    run_js("(" + chat + ".scrollTop = Math.max(0, " + chat + ".scrollTop - " + chat + ".clientHeight), true)");
    pump_for(std::chrono::milliseconds(20));
    reached = run_js(first_at_top).get<bool>();
  }
  ASSERT_TRUE(reached) << "the first message never came into view at the top";
  EXPECT_EQ(run_js("document.querySelectorAll('#chat .msg-block').length"), 2 * pairs);
  // Lists the questions that are not at their own position, so an empty list proves that none is
  // missing, doubled or out of order. The slice keeps the output short when many are wrong.
  EXPECT_EQ(run_js("Array.from(document.querySelectorAll('#chat .user-body')).map(e => e.textContent)"
                   ".filter((t, i) => t !== '问题 ' + i).slice(0, 10)"),
            Json::array());

  // The oldest reply, built late, is what the same message looks like when
  // built at once: converted Markdown, highlighted code with its copy
  // button, its tool card.
  const std::string oldest = "document.querySelectorAll('#chat .msg-block.bot')[0]";
  EXPECT_EQ(run_js("[" + oldest + ".querySelector('.markdown-body strong').textContent, " + oldest +
                   ".querySelectorAll('pre code.hljs').length, " + oldest + ".querySelectorAll('.code-copy-btn').length, " +
                   oldest + ".querySelector('.tool-call-block .tool-result').textContent]"),
            Json::array({"0", 1, 1, "内容 0"}));
  // Builds the same message directly and compares the full markup. The time has to be the one
  // bot_msg uses, or the two would differ in their time label.
  EXPECT_EQ(run_js("(async () => (await _assistantMessageElement(" + lit(answer_text(0)) + ", '2024-03-03T08:05:30', " +
                   json_text(history[1]["tool_calls"]) + ")).outerHTML === " + oldest + ".outerHTML)()"),
            true);
  // Compares computed colours because equal markup does not prove equal styling: the oldest and
  // the newest reply reached the page by different routes.
  EXPECT_EQ(run_js("getComputedStyle(" + oldest + ".querySelector('.msg-body')).backgroundColor === "
                   "getComputedStyle(Array.from(document.querySelectorAll('#chat .msg-block.bot')).pop()"
                   ".querySelector('.msg-body')).backgroundColor"),
            true);
}

}  // namespace
}  // namespace tavrin::test
