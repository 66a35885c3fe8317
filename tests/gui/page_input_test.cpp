// The input area of the real page: keys, attachments, sending and stopping,
// the context menu and clipboard keys, links, and the bridge-ready start-up.

#include "gui/support/page_fixture.h"
#include "page/page.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

// The state the fake program answers for a session with no history. It has no "messages" key, and
// `title` goes both into current_title and into the single list entry, so a test can recognise
// which answer reached the page by the title it shows.
Json state_without_messages(const std::string& title) {
  return Json{{"current_id", "s1"},
              {"current_title", title},
              {"sessions", Json::array({Json{{"id", "s1"}, {"title", title}, {"updated_at", "2024-01-01T10:00:00"},
                                             {"message_count", 0}, {"preview", ""}}})},
              {"total_sessions", 1},
              {"session_offset", 0},
              {"session_limit", 100}};
}

// Page-side helpers used by several tests.
const char* HELPERS = R"JS((() => {
  window.box = document.getElementById('input');
  window.key = (opts, target) => {
    const e = new KeyboardEvent('keydown', Object.assign({ key: 'Enter', bubbles: true, cancelable: true }, opts));
    if (opts.keyCode) Object.defineProperty(e, 'keyCode', { value: opts.keyCode });
    (target || box).dispatchEvent(e);
    return e.defaultPrevented;
  };
  window.shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
  window.count = (sel) => document.querySelectorAll(sel).length;
  window.rightClick = (target, x, y) => {
    target.dispatchEvent(new MouseEvent('mousedown', { button: 2, bubbles: true, clientX: x, clientY: y }));
    const e = new MouseEvent('contextmenu', { button: 2, bubbles: true, cancelable: true, clientX: x, clientY: y });
    target.dispatchEvent(e);
    return e.defaultPrevented;
  };
  return true;
})())JS";

// Each test drives the page through run_js and reads what reached the program from the fake
// bridge. Both sides run asynchronously, so a test waits for an effect with wait_until or
// pump_until, and uses pump_for where it must show that something did not happen.
class PageInputTest : public PageTest {
 protected:
  void SetUp() override {
    // The answers set after the base set-up are defaults. A test that needs another one calls
    // answer, fail or hold on the bridge again, before the page makes the call in question.
    PageTest::SetUp();
    answer_empty_session();
    bridge().answer("send_message_with_files", state_without_messages("已发送"));
  }

  // The page, once its start-up has shown the first history (the welcome
  // screen of the empty session), so that nothing a test does races it.
  void load() {
    load_page();
    // The helpers live on `window`, so they have to be installed again after each page load. The
    // script ends in `true`, which makes a failed installation visible here and not later as an
    // undefined `key` or `box`.
    ASSERT_EQ(run_js(HELPERS), true);
    ASSERT_TRUE(wait_until("document.getElementById('welcome-screen') !== null && "
                           "document.getElementById('chat').style.opacity !== '0'"));
  }

  // Builds a new list on each call, so a stored result does not grow: conditions that wait for a
  // send must call this again.
  std::vector<FakeBridge::Call> sends() { return bridge().calls_of("send_message_with_files"); }

  // Types `text`, clicks send and answers the arguments the program received.
  Json send_and_capture(const std::string& text) {
    // Counting from the sends already made lets a test use this more than once. EXPECT is used
    // because ASSERT cannot return from a function with a result; if no send was ever recorded,
    // the caller gets a null Json.
    size_t before = sends().size();
    // json_text turns the text into a quoted script literal, so quotes and line breaks in it
    // survive. The final `true` gives run_js a plain value to bring back.
    run_js("(box.value = " + json_text(Json(text)) + ", document.getElementById('send-btn').click(), true)");
    EXPECT_TRUE(pump_until([&] { return sends().size() == before + 1; }));
    return sends().empty() ? Json() : sends().back().params;
  }
};

// Refused keys come first and one accepted key last. The total of one send at the end then covers
// all the refused ones too, including a send that would have arrived late.
TEST_F(PageInputTest, EnterSendsOnlyOutsideCompositionAndWhenThereIsSomethingToSend) {
  load();
  struct Case {
    const char* name;
    const char* setup;  // JS run before the key
    const char* opts;   // KeyboardEvent init
    // Composition keys and Shift+Enter must stay unprevented, because the input method or the box
    // handles them. Enter during a stream is prevented although nothing is sent, so that it adds
    // no line break to the waiting text.
    bool swallowed;     // default prevented (no line break)
  };
  // The order matters: the case with an open composition never closes it, and the compositionend
  // of the following case does. Moving or removing that one would leave the page composing for the
  // later keys.
  const Case cases[] = {
      {"shift+enter inserts a line break", "", "{shiftKey: true}", false},
      {"enter while composing", "", "{isComposing: true}", false},
      {"enter with the IME key code", "", "{keyCode: 229}", false},
      {"enter inside an open composition",
       "box.dispatchEvent(new CompositionEvent('compositionstart'))", "{}", false},
      {"enter right after a candidate was confirmed",
       "box.dispatchEvent(new CompositionEvent('compositionend'))", "{}", false},
      {"enter while a reply streams", "isStreaming = true", "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty setup becomes `0`, since the comma expression needs an operand there: `(box.value =
    // 'typed text', 0, true)`.
    run_js(std::string("(box.value = 'typed text', ") + (*c.setup ? c.setup : "0") + ", true)");
    EXPECT_EQ(run_js(std::string("key(") + c.opts + ")"), c.swallowed);
    // Scripted key events do not make the browser insert anything, so the text stays the same even
    // in the cases where the key is not prevented. A change here would come from the page's own
    // handler.
    EXPECT_EQ(run_js("box.value"), "typed text");
    // Undoes the setup of the streaming case; otherwise the Enter expected to send below would be
    // refused as well.
    run_js("(isStreaming = false, true)");
    pump_for(std::chrono::milliseconds(60));  // past the 30 ms grace after a composition
  }
  // Blank text with nothing attached: swallowed, nothing sent, the box keeps it.
  run_js("(box.value = '  \\n ', true)");
  // Spaces and a line break count as nothing to send, yet the key is still prevented and the box
  // is not cleared.
  EXPECT_EQ(run_js("key({})"), true);
  EXPECT_EQ(run_js("box.value"), "  \n ");

  // The compositions above have ended more than 30 ms ago: Enter sends now.
  run_js("(box.value = '  你好 <b>x</b>\\n', true)");
  EXPECT_EQ(run_js("key({})"), true);
  ASSERT_TRUE(pump_until([&] { return !sends().empty(); }));
  // Leaves time for a second send to arrive before the calls are counted.
  pump_for(std::chrono::milliseconds(50));
  ASSERT_EQ(sends().size(), 1u) << "a refused Enter was sent";
  // The text is trimmed at both ends, dropping two spaces in front and the line break behind,
  // while the markup inside is passed on unchanged. The two empty arrays are the images and the
  // files.
  EXPECT_EQ(sends()[0].params, Json::array({"你好 <b>x</b>", Json::array(), Json::array()}));
  EXPECT_EQ(run_js("box.value"), "");
  // The send was answered, but no finishBot was pushed, so the page still counts as streaming:
  // stop is shown in place of send and a new session cannot be started.
  EXPECT_EQ(run_js("isStreaming"), true);
  EXPECT_EQ(run_js("[shown('send-btn'), shown('stop-btn'), document.getElementById('new-session-btn').disabled]"),
            Json::array({false, true, true}));
  // The user message is shown as text at once.
  EXPECT_TRUE(wait_until("document.querySelector('#chat .user-body') && "
                         "document.querySelector('#chat .user-body').textContent.includes('你好 <b>x</b>')"));
}

// Paste and drop take different things from the same kind of data. A paste attaches one image and
// ignores the text file and the second image; a drop attaches the image and the text file.
TEST_F(PageInputTest, PastedAndDroppedFilesReachTheSendCall) {
  load();
  run_js(R"JS((() => {
    const paste = (dt) => {
      const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
      box.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const textOnly = new DataTransfer();
    textOnly.setData('text/plain', 'just text');
    window.textPastePrevented = paste(textOnly);
    const dt = new DataTransfer();
    dt.items.add(new File(['hello 世界'], 'notes.txt', { type: 'text/plain' }));
    dt.items.add(new File([new Uint8Array([137, 80, 78, 71, 1, 2, 3])], 'one.png', { type: 'image/png' }));
    dt.items.add(new File([new Uint8Array([137, 80, 78, 71, 9, 9])], 'two.png', { type: 'image/png' }));
    window.imagePastePrevented = paste(dt);
    return true;
  })())JS");
  // Attachments are read asynchronously, so the preview appears some time after the event has
  // returned.
  ASSERT_TRUE(wait_until("count('#image-preview-area .image-attachment') === 1"));
  // Neither paste is prevented, so the browser's own insertion of text goes on even when an image
  // was attached.
  EXPECT_EQ(run_js("[textPastePrevented, imagePastePrevented, count('.file-attachment')]"),
            Json::array({false, false, 0}));

  // The drop is dispatched on the chat and not on the box, which shows that files can be dropped
  // outside the input area. The background is stored between dragover and drop because the drop
  // resets it.
  run_js(R"JS((() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['hello 世界'], 'notes.txt', { type: 'text/plain' }));
    dt.items.add(new File([new Uint8Array([137, 80, 78, 71, 9, 9])], 'two.png', { type: 'image/png' }));
    document.body.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    window.bgWhileDragging = document.body.style.backgroundColor;
    const e = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
    document.getElementById('chat').dispatchEvent(e);
    window.dropPrevented = e.defaultPrevented;
    return true;
  })())JS");
  ASSERT_TRUE(wait_until("count('.image-attachment') === 2 && count('.file-attachment') === 1"));
  // The highlight is an inline style, so after the drop it must be the empty string again and not
  // some other colour. Preventing the drop keeps the browser from handling the files itself.
  EXPECT_EQ(run_js("[bgWhileDragging, document.body.style.backgroundColor, dropPrevented]"),
            Json::array({"rgb(232, 244, 248)", "", true}));
  EXPECT_EQ(run_js("document.querySelector('.file-attachment .file-name').textContent"), "notes.txt");

  Json params = send_and_capture("看附件");
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0], "看附件");
  // The order is paste first, then drop. The seven bytes of one.png give twelve characters with
  // padding and the six bytes of two.png give eight, so the first entry also proves that the paste
  // took the first of its two images.
  EXPECT_EQ(params[1], Json::array({"data:image/png;base64,iVBORwECAw==", "data:image/png;base64,iVBORwkJ"}));
  // The size is in bytes, not characters: "hello " is 6 and the two Chinese characters take 3 each
  // in UTF-8, which makes 12.
  EXPECT_EQ(params[2], Json::array({Json{{"name", "notes.txt"},
                                         {"type", "text/plain"},
                                         {"size", 12},
                                         {"data", "data:text/plain;base64,aGVsbG8g5LiW55WM"}}}));
  // Sending empties the previews and the lists.
  EXPECT_EQ(run_js("[count('.image-attachment'), count('.file-attachment'), currentImages.length, currentFiles.length]"),
            Json::array({0, 0, 0, 0}));
}

// The limit is inclusive: 50 * 1024 * 1024 = 52428800 is attached and one byte more is not. The
// image is one byte over and still passes, while the PDF given to handleImageFiles is dropped for
// its type.
TEST_F(PageInputTest, FilesOverFiftyMebibytesAreNotAttachedImagesHaveNoLimit) {
  load();
  // The size is checked before anything is read, so a File reporting a large
  // size stands for a large file without allocating one.
  run_js(R"JS((() => {
    const sized = (name, type, size) => {
      const f = new File(['x'], name, { type });
      Object.defineProperty(f, 'size', { value: size });
      return f;
    };
    handleFiles([sized('over.bin', 'application/octet-stream', 52428801),
                 sized('exact.bin', 'application/octet-stream', 52428800)]);
    handleImageFiles([sized('big.png', 'image/png', 52428801), sized('doc.pdf', 'application/pdf', 10)]);
    return true;
  })())JS");
  ASSERT_TRUE(wait_until("count('.file-attachment') === 1 && count('.image-attachment') === 1"));
  // Empty text is accepted here because something is attached, unlike the blank Enter without
  // attachments.
  Json params = send_and_capture("");
  ASSERT_EQ(params.size(), 3u);
  // The data is the real one-byte content, "x", while the size reported for the file below is the
  // overridden property. Both together show that the page passes on File.size and does not measure
  // what it read.
  EXPECT_EQ(params[1], Json::array({"data:image/png;base64,eA=="}));
  ASSERT_EQ(params[2].size(), 1u);
  EXPECT_EQ(params[2][0]["name"], "exact.bin");
  EXPECT_EQ(params[2][0]["size"], 52428800);
}

TEST_F(PageInputTest, HostileFileNamesAreTextAndRemovalFollowsTheShownPositions) {
  load();
  const std::vector<std::string> names = {
      "<img src=x onerror=\"window.pwned=1\">.txt",
      "a&amp;b \"q\" 'x'.md",
      "<b>bold<b>.pdf",
  };
  std::string files = "[";
  // Each name is quoted by json_text, so its quotes cannot end the script literal. The comma left
  // after the last entry is allowed in a JavaScript array.
  for (const auto& n : names) files += "new File(['z'], " + json_text(Json(n)) + ", {type: 'text/plain'}),";
  run_js("(handleFiles(" + files + "]), true)");
  ASSERT_TRUE(wait_until("count('.file-attachment') === 3"));
  // Reading order may differ from the chosen order: compare as shown.
  Json shown = run_js("Array.from(document.querySelectorAll('.file-attachment')).map((el) => "
                      "[el.querySelector('.file-name').textContent, el.querySelector('.file-icon').textContent])");
  // The order of currentFiles is the reference from here on: the previews must match it position
  // by position, since removal works by position.
  Json recorded = run_js("currentFiles.map((f) => f.name)");
  ASSERT_EQ(shown.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(shown[i][0], recorded[i]);
  // Icons stand at the same index as their names above: .txt, .md, .pdf. Looking the name up first
  // makes the check independent of the reading order.
  const std::vector<std::string> icons = {"📝", "📘", "📕"};
  for (const auto& row : shown) {
    auto it = std::find(names.begin(), names.end(), row[0].get<std::string>());
    ASSERT_NE(it, names.end()) << row[0];
    EXPECT_EQ(row[1], icons[it - names.begin()]);
  }
  // A name put in as markup would have created an img or b element inside the preview area.
  EXPECT_EQ(run_js("count('#file-preview-area img, #file-preview-area b')"), 0);

  // Remove the second preview, then the preview that is second now.
  run_js("(document.querySelectorAll('.remove-file')[1].click(), true)");
  // After the middle one of three is removed, the remaining previews must be numbered 0 and 1
  // again. With the old number 2 still on the last one, the next click would address an entry that
  // the shortened list does not have.
  EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.file-attachment')).map((el) => el.dataset.index)"),
            Json::array({"0", "1"}));
  run_js("(document.querySelectorAll('.remove-file')[1].click(), true)");
  EXPECT_EQ(run_js("count('.file-attachment')"), 1);

  Json params = send_and_capture("");
  ASSERT_EQ(params[2].size(), 1u);
  // Position 1 was removed twice, so what is left, and sent, must be the file that was recorded
  // first.
  EXPECT_EQ(params[2][0]["name"], recorded[0]);
  // The sent message's chip shows the name as text too.
  ASSERT_TRUE(wait_until("count('#chat .user-body') === 1"));
  // Checked after the send as well, because the chat builds its own elements from the name,
  // separately from the preview.
  EXPECT_EQ(run_js("[count('#chat img, #chat b'), typeof window.pwned]"), Json::array({0, "undefined"}));
  EXPECT_EQ(run_js("document.querySelector('#chat .user-body').textContent.includes(" +
                   json_text(recorded[0]) + ")"),
            true);
}

TEST_F(PageInputTest, FileIcons) {
  load();
  // Case does not matter and the last extension decides, so x.tar.7z counts as 7z. A name without
  // a dot is looked up whole, which is why "txt" gets the text icon and "Makefile" the default.
  // "toString" guards against a lookup that finds members every JavaScript object inherits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.TXT", "📝"},       {"README.md", "📘"}, {"x.tar.7z", "📦"}, {"main.cpp", "💻"},
      {"lib.rs", "🦀"},      {"Main.Java", "☕"}, {"s.xlsx", "📙"},   {"txt", "📝"},
      {"Makefile", "📄"},    {"archive.", "📄"},  {"photo.jpeg", "📄"}, {"toString", "📄"},
  };
  for (const auto& [name, icon] : cases)
    EXPECT_EQ(run_js("getFileIcon(" + json_text(Json(name)) + ")"), icon) << name;
}

// A stop can reach the program before the send has been answered, so the page repeats it after the
// answer, unless the reply has ended by then.
TEST_F(PageInputTest, StopPressedWhileTheSendIsUnansweredIsNotLost) {
  load();
  struct Case {
    const char* name;
    bool finish_before_answer;  // the reply ended before the send answered
    // Stop calls expected in total for the case: the click itself, plus the repeat if there is
    // one.
    size_t stops;
  };
  const Case cases[] = {
      {"stop during the send call is repeated once the send answered", false, 2},
      {"no repeat when the reply has already ended", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The title differs per case, so waiting for it below cannot be satisfied by the answer of the
    // previous case.
    const std::string title = std::string("answered-") + (c.finish_before_answer ? "1" : "0");
    bridge().answer("send_message_with_files", state_without_messages(title));
    // Recorded calls pile up over both cases, hence the count relative to this value.
    size_t stops_before = bridge().calls_of("stop_stream").size();
    bridge().hold("send_message_with_files");
    run_js("(box.value = 'long question', document.getElementById('send-btn').click(), true)");
    // The click on stop must come after the send has reached the bridge and is held there;
    // otherwise the test would not cover the time in between.
    ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 1; }));
    EXPECT_EQ(run_js("[shown('send-btn'), shown('stop-btn')]"), Json::array({false, true}));

    run_js("(document.getElementById('stop-btn').click(), true)");
    ASSERT_TRUE(pump_until([&] { return bridge().calls_of("stop_stream").size() == stops_before + 1; }));
    // The controls wait for finishBot.
    EXPECT_EQ(run_js("[isStreaming, shown('stop-btn')]"), Json::array({true, true}));

    // Pushed while the send is still held, so the page learns of the end of the reply before it
    // gets the answer.
    if (c.finish_before_answer) push_from_worker("finishBot()");
    bridge().unhold("send_message_with_files");
    bridge().release_all();
    // The new title shows that the page has processed the answer. Only then can a repeated stop be
    // expected, and the pause after it gives an unwanted one time to show up.
    ASSERT_TRUE(wait_until("document.getElementById('topbar-title').textContent === " + json_text(Json(title))));
    pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(bridge().calls_of("stop_stream").size(), stops_before + c.stops);
    // In the first case the reply is still open and has to be ended here, so that the next case
    // starts from an idle page.
    if (!c.finish_before_answer) push_from_worker("finishBot()");
    ASSERT_TRUE(wait_until("!isStreaming && shown('send-btn') && !shown('stop-btn')"));
  }
}

// The reply's controls come back only once finishBot has shown the whole
// reply; until then Enter is refused like during the stream, keeping the text.
TEST_F(PageInputTest, EnterWaitsForTheEndOfTheReplyAndKeepsTheText) {
  load();
  send_and_capture("first");
  // With rendering held, finishBot cannot complete, which keeps the page in the state between the
  // last token and the finished reply for as long as the test needs.
  bridge().hold("render_markdown");
  push_from_worker("startBotBlock()");
  push_from_worker("appendToken(\"answer\")");
  push_from_worker("finishBot()");
  pump_for(std::chrono::milliseconds(100));
  run_js("(box.value = 'second', true)");
  // The array is evaluated from left to right, so both flags are read before the key is pressed.
  // The last `true` means that the key was prevented, not that it sent.
  EXPECT_EQ(run_js("[isStreaming, shown('stop-btn'), key({})]"), Json::array({true, true, true}));
  pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sends().size(), 1u);
  EXPECT_EQ(run_js("box.value"), "second");

  bridge().unhold("render_markdown");
  bridge().release_all();
  ASSERT_TRUE(wait_until("!isStreaming && shown('send-btn')"));
  // The same text goes out with a second Enter; the refused one is not remembered and sent later.
  EXPECT_EQ(run_js("key({})"), true);
  ASSERT_TRUE(pump_until([&] { return sends().size() == 2; }));
  EXPECT_EQ(sends()[1].params[0], "second");
}

// A failed send gets no finishBot, so the page itself must end the streaming state.
TEST_F(PageInputTest, RejectedSendShowsTheErrorAndReturnsToIdle) {
  load();
  bridge().fail("send_message_with_files", "服务不可用 <i>503</i>");
  run_js("(box.value = 'hi', document.getElementById('send-btn').click(), true)");
  ASSERT_TRUE(wait_until("!isStreaming && shown('send-btn')"));
  // The message appears literally, tags included; the count of `i` elements below confirms that it
  // was not parsed. The box stays empty, so the text is not put back after a failure.
  EXPECT_EQ(run_js("Array.from(document.querySelectorAll('#chat .error-line')).map((e) => e.textContent)"),
            Json::array({"⚠ 错误：服务不可用 <i>503</i>"}));
  EXPECT_EQ(run_js("[shown('stop-btn'), document.getElementById('new-session-btn').disabled, box.value, "
                   "count('#chat i')]"),
            Json::array({false, false, "", 0}));
}

// The history is held back while a send fails, which leaves a user line and an error line in the
// chat before any history is there. Showing the history must put its messages above those lines
// and not replace them.
TEST_F(PageInputTest, ASendBeforeTheHistoryArrivesKeepsItsLinesAfterThatHistory) {
  Json st = state_without_messages("旧会话");
  st["messages"] = Json::array({Json{{"role", "user"}, {"content", "旧问题"}, {"timestamp", "2024-01-01T10:00:00"}},
                                Json{{"role", "assistant"}, {"content", "旧回答"}, {"timestamp", "2024-01-01T10:00:05"}}});
  st["total_count"] = 2;
  bridge().answer("get_state", st);
  bridge().hold("get_state");
  // load() cannot be used: it waits for the welcome screen of an empty session, and here the state
  // is held and has messages.
  load_page();
  ASSERT_EQ(run_js(HELPERS), true);
  bridge().fail("send_message_with_files", "服务不可用");
  run_js("(box.value = 'hi', document.getElementById('send-btn').click(), true)");
  ASSERT_TRUE(wait_until("!isStreaming && document.querySelector('#chat .error-line') !== null"));

  ASSERT_TRUE(pump_until([&] { return !bridge().held().empty(); }));
  bridge().release_all();
  // Three blocks are the two history messages and "hi". The error line is not a msg-block, so the
  // list of children below has four entries.
  ASSERT_TRUE(wait_until("document.querySelectorAll('#chat .msg-block').length === 3 && "
                         "document.getElementById('chat').style.opacity !== '0'"));
  EXPECT_EQ(run_js("Array.from(document.getElementById('chat').children).map((e) => e.classList.contains('error-line') "
                   "? e.textContent : e.querySelector('.msg-body').textContent)"),
            Json::array({"旧问题", "旧回答", "hi", "⚠ 错误：服务不可用"}));
  EXPECT_EQ(run_js("document.getElementById('welcome-screen')"), nullptr);
}

TEST_F(PageInputTest, ContextMenuOffersWhatApplies) {
  load();
  bridge().answer("paste_from_clipboard", "贴<b>入</b>");
  bridge().answer("copy_to_clipboard", true);
  // The order of the four flags is menu, copy, divider, paste. The divider is expected only when
  // both copy and paste are offered.
  const char* items = "[shown('context-menu'), shown('ctx-copy'), shown('ctx-divider'), shown('ctx-paste')]";

  // The message box with nothing selected: paste only; pasting replaces at the caret.
  run_js("(box.value = 'abcd', box.focus(), box.setSelectionRange(2, 2), true)");
  // `true` means that the browser's menu was suppressed and the page's own is used.
  EXPECT_EQ(run_js("rightClick(box, 40, 40)"), true);
  EXPECT_EQ(run_js(items), Json::array({true, false, false, true}));
  run_js("(document.getElementById('ctx-paste').click(), true)");
  ASSERT_TRUE(wait_until("box.value === 'ab贴<b>入</b>cd'"));
  // The caret ends behind the pasted text: it stood at 2 and the text has 9 characters, 1 + 3 + 1
  // + 4, which gives 11.
  EXPECT_TRUE(wait_until("box.selectionStart === 11 && box.selectionEnd === 11"));
  EXPECT_EQ(run_js("shown('context-menu')"), false);

  // A selection in the message box: copy and paste; copy takes the selection.
  run_js("(box.value = 'hello world', box.setSelectionRange(0, 5), true)");
  EXPECT_EQ(run_js("rightClick(box, 40, 40)"), true);
  EXPECT_EQ(run_js(items), Json::array({true, true, true, true}));
  run_js("(document.getElementById('ctx-copy').click(), true)");
  ASSERT_TRUE(pump_until([&] { return !bridge().calls_of("copy_to_clipboard").empty(); }));
  EXPECT_EQ(bridge().calls_of("copy_to_clipboard")[0].params, Json::array({"hello"}));

  // Plain page text without a selection: the browser's own menu.
  run_js("(box.setSelectionRange(0, 0), box.blur(), window.getSelection().removeAllRanges(), true)");
  // The selection in the box, the focus and the page selection were all cleared first, since what
  // is left of them would affect what the menu offers.
  EXPECT_EQ(run_js("rightClick(document.getElementById('chat'), 100, 100)"), false);
  EXPECT_EQ(run_js("shown('context-menu')"), false);

  // Selected page text near the bottom-right corner: copy only, kept 10 px inside.
  run_js(R"JS((() => {
    const p = document.createElement('p');
    p.id = 'sample';
    p.textContent = 'selected words';
    document.getElementById('chat').appendChild(p);
    const r = document.createRange();
    r.selectNodeContents(p);
    window.getSelection().removeAllRanges();
    window.getSelection().addRange(r);
    return true;
  })())JS");
  // Two pixels from the corner a menu opened at the pointer would run out of the window, so it has
  // to be moved back.
  EXPECT_EQ(run_js("rightClick(document.getElementById('sample'), innerWidth - 2, innerHeight - 2)"), true);
  EXPECT_EQ(run_js(items), Json::array({true, true, false, false}));
  // Distances from the menu's right and bottom edges to the window's, compared with a tolerance of
  // one pixel for fractional layout.
  Json rect = run_js("(() => { const r = document.getElementById('context-menu').getBoundingClientRect();"
                     " return [innerWidth - r.right, innerHeight - r.bottom]; })()");
  EXPECT_NEAR(rect[0].get<double>(), 10.0, 1.0);
  EXPECT_NEAR(rect[1].get<double>(), 10.0, 1.0);
  run_js("(document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})), true)");
  EXPECT_EQ(run_js("shown('context-menu')"), false);
}

TEST_F(PageInputTest, ClipboardKeys) {
  load();
  bridge().answer("copy_to_clipboard", true);
  bridge().answer("paste_from_clipboard", "PASTED");

  // Cut takes the box's selection out and copies it.
  run_js("(box.value = 'abcdef', box.focus(), box.setSelectionRange(1, 3), true)");
  // The key is not prevented, but a scripted key makes the browser cut nothing, so the change to
  // "adef" is the page's own work. Positions 1 to 3 of "abcdef" are "bc", and the caret stays
  // where they began.
  EXPECT_EQ(run_js("key({key: 'x', ctrlKey: true})"), false);
  EXPECT_EQ(run_js("[box.value, box.selectionStart, box.selectionEnd]"), Json::array({"adef", 1, 1}));
  ASSERT_TRUE(pump_until([&] { return !bridge().calls_of("copy_to_clipboard").empty(); }));
  EXPECT_EQ(bridge().calls_of("copy_to_clipboard")[0].params, Json::array({"bc"}));

  // Paste key: the bridge is asked only when the box did not change in 300 ms.
  run_js("(box.value = 'x', box.setSelectionRange(1, 1), key({key: 'v', ctrlKey: true}), "
         "box.value = 'x pasted by the browser', true)");
  // Has to last longer than the 300 ms, or the absence of a call would prove nothing. The same
  // holds for the other 450 ms pauses.
  pump_for(std::chrono::milliseconds(450));
  EXPECT_TRUE(bridge().calls_of("paste_from_clipboard").empty());
  run_js("(box.value = 'x', box.setSelectionRange(1, 1), key({key: 'v', ctrlKey: true}), true)");
  ASSERT_TRUE(wait_until("box.value === 'xPASTED'"));
  // Also the baseline for the shifted and capital keys below, after which the count must still be
  // one.
  EXPECT_EQ(bridge().calls_of("paste_from_clipboard").size(), 1u);
  // Shift held, or a capital letter: not the paste key.
  run_js("(box.value = 'y', key({key: 'v', ctrlKey: true, shiftKey: true}), key({key: 'V', ctrlKey: true}), true)");
  pump_for(std::chrono::milliseconds(450));
  EXPECT_EQ(bridge().calls_of("paste_from_clipboard").size(), 1u);

  // Which fields the keys act on: a read-only field is never changed; a
  // password field takes a paste but gives nothing to copy or cut.
  run_js(R"JS((() => {
    window.field = (type, readOnly) => {
      document.querySelectorAll('.key-probe').forEach((el) => el.remove());
      const f = document.createElement('input');
      f.className = 'key-probe';
      f.type = type;
      f.readOnly = readOnly;
      f.value = 'secret';
      document.body.appendChild(f);
      f.focus();
      f.setSelectionRange(0, 3);
      return f;
    };
    return true;
  })())JS");
  // Expected values after a cut and after a paste, each tried on a new field holding "secret" with
  // its first three letters selected. Pasting over "sec" gives "PASTEDret".
  struct FieldCase {
    const char* type;
    bool read_only;
    const char* after_cut;
    const char* after_paste;
  };
  const FieldCase fields[] = {
      {"text", true, "secret", "secret"},
      {"password", false, "secret", "PASTEDret"},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(std::string(f.type) + (f.read_only ? " read-only" : ""));
    size_t copies = bridge().calls_of("copy_to_clipboard").size();
    // Building the field anew before each step restores its value, selection and focus, so the
    // paste does not depend on what the cut did.
    const std::string make = std::string("field('") + f.type + "', " + (f.read_only ? "true" : "false") + ")";
    run_js("(" + make + ", key({key: 'x', ctrlKey: true}, document.activeElement), true)");
    EXPECT_EQ(run_js("document.activeElement.value"), f.after_cut);
    pump_for(std::chrono::milliseconds(50));
    // A cut on the read-only text field still copies the selection, although the field keeps it.
    // The password field copies nothing.
    size_t expected_copies = copies + (std::string(f.type) == "password" ? 0 : 1);
    EXPECT_EQ(bridge().calls_of("copy_to_clipboard").size(), expected_copies);
    run_js("(" + make + ", key({key: 'v', ctrlKey: true}, document.activeElement), true)");
    pump_for(std::chrono::milliseconds(450));
    EXPECT_EQ(run_js("document.querySelector('.key-probe').value"), f.after_paste);
    // Its own context menu offers copy only where the text is not masked.
    run_js("(" + make + ", true)");
    // For the password field the event is left unprevented, so the browser's own menu applies
    // there.
    EXPECT_EQ(run_js("rightClick(document.activeElement, 40, 40)"), std::string(f.type) != "password");
    // Closes the menu opened for the text field, so that the next case starts without one.
    run_js("(hideContextMenu(), true)");
  }
  run_js("(document.querySelectorAll('.key-probe').forEach((el) => el.remove()), box.focus(), true)");

  // Every way failing pastes nothing and answers false.
  bridge().fail("paste_from_clipboard", "未知方法: paste_from_clipboard");
  EXPECT_EQ(run_js("(box.value = 'keep', _pasteText(box))"), false);
  EXPECT_EQ(run_js("box.value"), "keep");
}

// Only links inside a markdown-body are taken over: the outside link keeps its default action, the
// javascript: link is stopped without a call, and the https link is stopped and handed to
// open_url.
TEST_F(PageInputTest, LinksInMessageBodiesOpenThroughTheProgram) {
  load();
  run_js(R"JS((() => {
    const body = document.createElement('div');
    body.className = 'markdown-body';
    body.innerHTML = '<a id="l-http" href="https://example.com/a?b=1">x</a>' +
                     '<a id="l-js" href="javascript:window.pwned=1">y</a>';
    const other = document.createElement('a');
    other.id = 'l-other';
    other.href = '#nowhere';
    document.body.append(body, other);
    window.clickOn = (id) => {
      const e = new MouseEvent('click', { bubbles: true, cancelable: true });
      document.getElementById(id).dispatchEvent(e);
      return e.defaultPrevented;
    };
    return true;
  })())JS");
  // The https link is clicked last, so a call made wrongly for one of the others would already be
  // in the list and break the count of one.
  EXPECT_EQ(run_js("[clickOn('l-other'), clickOn('l-js'), clickOn('l-http'), typeof window.pwned]"),
            Json::array({false, true, true, "undefined"}));
  ASSERT_TRUE(pump_until([&] { return !bridge().calls_of("open_url").empty(); }));
  pump_for(std::chrono::milliseconds(50));
  ASSERT_EQ(bridge().calls_of("open_url").size(), 1u);
  EXPECT_EQ(bridge().calls_of("open_url")[0].params, Json::array({"https://example.com/a?b=1"}));
}

// Records the page's bridge calls in the order it makes them (the program
// serves each on its own thread, so arrival order at the fake is not fixed).
std::string page_with_call_log() {
  std::string html = tavrin::HTML;
  const std::string head = "<head>";
  // Right after the head tag the script runs before any later script of the page, so no call is
  // missed. It wraps postMessage on the prototype, notes the method name and forwards the message
  // unchanged. This needs the exact text <head>, without attributes, in the page.
  html.insert(html.find(head) + head.size(), R"(<script>
window.__posted = [];
(function () {
  const proto = Object.getPrototypeOf(window.webkit.messageHandlers.tavrin);
  const post = proto.postMessage;
  proto.postMessage = function (m) { window.__posted.push(JSON.parse(m).method); return post.call(this, m); };
})();
</script>)");
  return html;
}

TEST_F(PageInputTest, BridgeReadyStartsThePageInOrder) {
  bridge().answer("get_config", Json{{"THEME_MODE", "dark"}});
  bridge().answer("get_state", Json{{"current_id", "s9"}, {"current_title", "起始会话"},
                                    {"sessions", Json::array()}, {"total_sessions", 1},
                                    {"messages", Json::array()}});
  load_page(page_with_call_log());
  // get_config is the last call expected and its answer sets this class, so by now the earlier
  // calls have been posted as well.
  ASSERT_TRUE(wait_until("document.documentElement.classList.contains('dark')"));

  std::vector<std::string> expected = {"get_state"};
  // These two start-up calls are expected only if the page defines the functions, so the test
  // holds for a page with or without them.
  if (run_js("typeof initWorkspace === 'function'") == true) expected.push_back("get_workspace");
  if (run_js("typeof initCloudStatus === 'function'") == true) expected.push_back("cloud_get_status");
  expected.push_back("get_config");
  Json posted = run_js("__posted");
  // The page may have made further calls by now, so only the beginning of the log is compared.
  ASSERT_GE(posted.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(posted[i], expected[i]) << "call " << i;
  for (const auto& m : expected) EXPECT_FALSE(bridge().calls_of(m).empty()) << m;

  EXPECT_EQ(run_js("[document.documentElement.style.userSelect || document.documentElement.style.webkitUserSelect,"
                   " document.body.style.userSelect || document.body.style.webkitUserSelect, currentThemeMode]"),
            Json::array({"text", "text", "dark"}));
  // Waited for separately, because the answer to get_state may be processed after the one to
  // get_config that the test waited for above.
  EXPECT_TRUE(wait_until("document.getElementById('topbar-title').textContent === '起始会话'"));
}

// Both start-up calls fail. The failed state must show as a line in the chat, with its tags as
// plain text, and must not keep the input from being set up.
TEST_F(PageInputTest, StartUpFailuresAreShownOrLogged) {
  bridge().fail("get_state", "数据库损坏 <b>!</b>");
  bridge().fail("get_config", "未知方法: get_config");
  load_page();
  ASSERT_TRUE(wait_until("document.querySelector('#chat .error-line') !== null"));
  EXPECT_EQ(run_js("document.querySelector('#chat .error-line').textContent"), "⚠ 错误：数据库损坏 <b>!</b>");
  // The rest of the start-up still ran: Enter sends.
  ASSERT_EQ(run_js(HELPERS), true);
  run_js("(box.value = 'after failure', key({}), true)");
  ASSERT_TRUE(pump_until([&] { return !sends().empty(); }));
  EXPECT_EQ(sends()[0].params[0], "after failure");
}

}  // namespace
}  // namespace tavrin::test
