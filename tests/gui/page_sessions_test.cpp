// The sidebar, the title bar, the search dialog and the welcome screen, with
// the program's own Api and a real store behind the page.

#include "bridge/api.h"
#include "gui/support/page_fixture.h"
#include "store/db.h"
#include "store/model.h"
#include "store/settings.h"
#include "store/state.h"
#include "support/fake_chat_service.h"
#include "support/sandbox.h"
#include "support/sessions_seed.h"

#include <gtk/gtk.h>


namespace tavrin::test {
namespace {

// A JSON string is also a valid JavaScript string literal, so ids, titles and selectors can be
// spliced into scripts with their quotes and backslashes already escaped. The result includes the
// surrounding quotes.
std::string lit(const std::string& s) { return json_text(Json(s)); }

// Each part shows a different slip if the page parses it as HTML: the image's error handler sets
// window.__pwned, the entity collapses to a bare ampersand, and the bold tags vanish from
// textContent. Comparing textContent with this exact string therefore proves that it was inserted
// as text.
const std::string HOSTILE = "<img src=x onerror=\"window.__pwned=1\">&amp;<b>粗</b>";

// Runs the page against the program's Api, a store in a temporary directory and a fake chat
// service. A test seeds its sessions first and then calls start(), because the page shows what is
// stored at that moment. Page calls are recorded by bridge(), which can also hold them, fail them
// or answer them in the program's place.
class SessionsPageTest : public PageTest {
 protected:
  // The settings go in after start_program(), which sets the program up on the test's own
  // directory, and the chat client is rebuilt last, once the address, key and model are all in
  // place.
  void SetUp() override {
    PageTest::SetUp();
    start_program(dir_.path());
    state().base_url.set(svc.base_url());
    state().api_key.set("sk-sessions");
    state().model.set("m");
    rebuild_chat_client();
  }

  // Loads the stored sessions as start-up does and opens the page on them.
  void start() {
    // The program is connected before the page loads, so that the page's first calls find it. The
    // page counts as ready once the sidebar has a row and the chat area shows either messages or
    // the welcome screen, so at least one session must have been seeded.
    connect_program(api);
    load_page();
    ASSERT_TRUE(wait_until("document.querySelectorAll('#session-list .session-row').length > 0 && "
                           "(document.getElementById('welcome-screen') || document.querySelector('#chat .msg-block'))"));
    // Spy on the change panel's close, which the workspace page defines.
    run_js("(window.__closes = 0, window.closePreviewPanel = (orig => function () { window.__closes++; "
           "if (orig) return orig.apply(this, arguments); })(window.closePreviewPanel), true)");
  }

  // The program's own idea of the current session, as opposed to the page's currentSessionId.
  // Tests check both, since a switch is complete only when the two agree.
  std::string current_in_memory() { return memory_current_id(); }

  // Returns the titles in the order of the rows on screen, so one comparison checks content and
  // order together. Rows that have not been paged in yet are missing from it.
  Json row_titles() {
    return run_js("Array.from(document.querySelectorAll('#session-list .session-title')).map(e => e.textContent)");
  }

  // Typed keys need focus on two levels: the web view must be the focused GTK widget of the
  // window, and the element must be focused inside the page. The trailing true gives the script a
  // plain value to return, as in the other scripts that are run only for their effect.
  void focus(const std::string& selector) {
    gtk_widget_grab_focus(GTK_WIDGET(window().web_view()));
    run_js("(document.querySelector(" + lit(selector) + ").focus(), true)");
  }

  // Sends one key per byte, so the text must be ASCII; a character such as 粗 takes three bytes in
  // UTF-8 and would arrive as three unrelated keys.
  void type(const std::string& ascii) {
    for (unsigned char c : ascii) send_key(window().native_window(), gdk_unicode_to_keyval(c));
  }

  // Counts from the beginning of the test, so the totals in a long test add up from step to step.
  // A call that is still held is counted as well.
  size_t count(const std::string& method) { return bridge().calls_of(method).size(); }

  TempDir dir_;
  FakeChatService svc;
  // Never destroyed: a detached bridge thread may still hold it.
  Api& api = *new Api();
};

// One scenario on one page, so each step builds on the state the last one left. The number of
// clear_file_changes calls goes 1 after the first switch, 2 after the switch back and 3 after the
// new session, and stays at 3 through the rename and the delete.
TEST_F(SessionsPageTest, CreateSwitchRenameAndDeleteGoThroughTheProgram) {
  auto ids = seed_sessions({"第一", "第二", "第三"});
  // Only the first session gets messages. The second stays empty, so the switch to it must bring
  // up the welcome screen and the switch back must bring up two message blocks.
  add_messages(ids[0], {user_message("问题一"), message("assistant", "答案一")});
  start();
  EXPECT_EQ(row_titles(), Json::array({"第一", "第二", "第三"}));
  EXPECT_EQ(run_js("document.querySelector('.session-row.active .session-title').textContent"), "第一");
  ASSERT_TRUE(wait_until("document.querySelectorAll('#chat .msg-block').length === 2"));

  // Switch from the sidebar: changes are cleared first, then the session opens.
  run_js("(document.querySelectorAll('#session-list .session-row')[1].click(), true)");
  ASSERT_TRUE(wait_until("currentSessionId === " + lit(ids[1]) + " && document.getElementById('welcome-screen') !== null"));
  EXPECT_EQ(current_in_memory(), ids[1]);
  EXPECT_EQ(run_js("document.getElementById('topbar-title').textContent"), "第二");
  EXPECT_EQ(run_js("document.querySelector('.session-row.active .session-title').textContent"), "第二");
  EXPECT_EQ(run_js("document.querySelectorAll('#chat .msg-block').length"), 0);
  EXPECT_EQ(run_js("window.__closes"), 1);
  auto clears = bridge().calls_of("clear_file_changes");
  auto switches = bridge().calls_of("switch_session");
  ASSERT_EQ(clears.size(), 1u);
  ASSERT_EQ(switches.size(), 1u);
  // The sequence numbers are compared across two different methods, which proves the order of the
  // calls and not just that both were made.
  EXPECT_LT(clears[0].seq, switches[0].seq);

  // Back to the first: its whole history is shown again.
  run_js("(document.querySelectorAll('#session-list .session-row')[0].click(), true)");
  ASSERT_TRUE(wait_until("currentSessionId === " + lit(ids[0]) + " && document.querySelectorAll('#chat .msg-block').length === 2"));
  EXPECT_EQ(run_js("document.querySelector('#chat .user-text').textContent"), "问题一");
  // Clicking the current session does nothing.
  run_js("(document.querySelector('.session-row.active').click(), true)");
  // There is no event to wait for when nothing should happen, so the main loop runs for a while to
  // let a stray call show up. The expected 2 are the switches to the second session and back.
  pump_for(200ms);
  EXPECT_EQ(count("switch_session"), 2u);

  // New session: changes cleared, the empty conversation shows the welcome screen.
  run_js("(document.getElementById('new-session-btn').click(), true)");
  ASSERT_TRUE(wait_until("document.querySelectorAll('#session-list .session-row').length === 4"));
  ASSERT_TRUE(wait_until("document.getElementById('welcome-screen') !== null"));
  EXPECT_EQ(stored_ids().size(), 4u);
  // The id is taken from the program, then compared with the page's, and kept for checking the
  // rename and the state after the delete.
  const std::string created = current_in_memory();
  EXPECT_EQ(run_js("currentSessionId"), created);
  EXPECT_EQ(run_js("document.getElementById('topbar-title').textContent"), "新会话");
  EXPECT_EQ(count("clear_file_changes"), 3u);
  EXPECT_EQ(run_js("window.__closes"), 3);

  // Rename with typed keys: the input holds nothing for "新会话", Enter ends.
  run_js("(document.getElementById('topbar-title').click(), true)");
  ASSERT_TRUE(wait_until("document.querySelector('.topbar-title-input') !== null"));
  // The null shows that the input takes the place of the title element. A later wait for
  // #topbar-title to exist is therefore a wait for the editing to end.
  EXPECT_EQ(run_js("[document.querySelector('.topbar-title-input').value, document.querySelector('.topbar-title-input').maxLength,"
                   " document.getElementById('topbar-title')]"),
            Json::array({"", 30, nullptr}));
  focus(".topbar-title-input");
  // The spaces around the words must be trimmed: the page shows "Trip plan", and the recorded call
  // below carries it already trimmed.
  type("  Trip plan ");
  send_key(window().native_window(), GDK_KEY_Return);
  ASSERT_TRUE(wait_until("document.querySelector('.session-row.active .session-title').textContent === 'Trip plan'"));
  EXPECT_EQ(run_js("document.getElementById('topbar-title').textContent"), "Trip plan");
  // New sessions go to the front, so row 0 of the store is the one just created and renamed.
  EXPECT_EQ(read_session_rows()[0].title, "Trip plan");
  auto renames = bridge().calls_of("rename_session");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0].params, Json::array({created, "Trip plan"}));

  // Delete another session through the dialog; cancel first keeps it.
  run_js("(document.querySelectorAll('#session-list .delete-session-btn')[3].click(), true)");
  // The rows are now Trip plan, 第一, 第二, 第三, so delete button 3 belongs to 第三, which is not the
  // current session. Its name in the dialog shows that the click did not also pick another row.
  EXPECT_EQ(run_js("[document.getElementById('confirm-overlay').style.display, "
                   "document.getElementById('confirm-session-name').textContent]"),
            Json::array({"flex", "第三"}));
  run_js("(document.querySelector('#confirm-overlay .confirm-box').click(), true)");  // inside the box: stays
  EXPECT_EQ(run_js("document.getElementById('confirm-overlay').style.display"), "flex");
  run_js("(document.querySelector('#confirm-overlay .btn-cancel').click(), true)");
  EXPECT_EQ(run_js("document.getElementById('confirm-overlay').style.display"), "none");
  run_js("(document.querySelectorAll('#session-list .delete-session-btn')[3].click(), true)");
  run_js("(document.getElementById('confirm-delete-btn').click(), true)");
  ASSERT_TRUE(wait_until("document.querySelectorAll('#session-list .session-row').length === 3"));
  EXPECT_EQ(row_titles(), Json::array({"Trip plan", "第一", "第二"}));
  EXPECT_EQ(stored_ids().size(), 3u);
  // The dialog was opened twice but cancelled the first time, so only the confirmed round may
  // reach the program.
  EXPECT_EQ(count("delete_session"), 1u);
  EXPECT_EQ(count("clear_file_changes"), 3u);  // deleting clears nothing
  // Deleting a session other than the current one must leave the current one open.
  EXPECT_EQ(run_js("currentSessionId"), created);
}

// Covers three ways to leave the title box without a new title: only blanks, Escape after typing,
// and Enter with the text untouched. In each the old title must come back and the program must not
// be called.
TEST_F(SessionsPageTest, TitleEditsThatChangeNothingCallNothing) {
  seed_sessions({"原标题"});
  start();
  struct Case {
    const char* name;
    std::string typed;
    guint key;
  } cases[] = {
      {"blank", "   ", GDK_KEY_Return},
      {"escape", "changed", GDK_KEY_Escape},
      {"same", "", GDK_KEY_Return},  // the old title stays in the box
  };
  for (const auto& c : cases) {
    run_js("(startEditTitle(), true)");
    ASSERT_TRUE(wait_until("document.querySelector('.topbar-title-input') !== null")) << c.name;
    focus(".topbar-title-input");
    // The box opens with the old title in it, so it has to be emptied before the spaces are typed;
    // otherwise the case would test an edited title and not a blank one.
    if (c.typed == "   ") run_js("(document.querySelector('.topbar-title-input').value = '', true)");
    type(c.typed);
    send_key(window().native_window(), c.key);
    ASSERT_TRUE(wait_until("document.getElementById('topbar-title') !== null")) << c.name;
    EXPECT_EQ(run_js("document.getElementById('topbar-title').textContent"), "原标题") << c.name;
  }
  // Checked once after the loop, so a late rename call from whichever case is caught here.
  pump_for(200ms);
  EXPECT_EQ(count("rename_session"), 0u);
  EXPECT_EQ(read_session_rows()[0].title, "原标题");
}

// Sets the page's streaming flag by hand, so no real reply is needed. The actions aim at the
// second session because it is not the current one; clicking the current row does nothing even
// when no reply is running.
TEST_F(SessionsPageTest, NothingChangesSessionsWhileAReplyStreams) {
  auto ids = seed_sessions({"甲", "乙"});
  start();
  run_js("(isStreaming = true, true)");
  const std::string actions[] = {
      "document.querySelectorAll('#session-list .session-row')[1].click()",
      "newSession()",
      "document.querySelectorAll('#session-list .delete-session-btn')[1].click()",
      "startEditTitle()",
      "selectSearchResult(" + lit(ids[1]) + ")",
  };
  for (const auto& a : actions) run_js("(" + a + ", true)");
  pump_for(300ms);
  for (const char* m : {"switch_session", "create_session", "delete_session", "rename_session", "clear_file_changes"})
    EXPECT_EQ(count(m), 0u) << m;
  // Besides making no calls, the page must not open the delete dialog or the title box, and must
  // stay on the first session.
  EXPECT_EQ(run_js("[document.getElementById('confirm-overlay').style.display, "
                   "document.querySelector('.topbar-title-input') === null, currentSessionId]"),
            Json::array({"none", true, ids[0]}));
}

// Switches that overlap: the program ends on the session the page shows.
TEST_F(SessionsPageTest, OnlyTheLatestOfQuickSwitchesIsShownAndTakesEffect) {
  auto ids = seed_sessions({"s0", "s1", "s2", "s3"});
  start();
  // With the answer held back, the first switch stays unfinished for as long as the test needs, so
  // the overlap does not depend on timing.
  bridge().hold("switch_session");
  run_js("(selectSession(" + lit(ids[1]) + "), true)");
  ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 1; }));
  // Two more choices arrive while s1 is pending, one by way of the sidebar's function and one by
  // way of the search's. Both must go through the same queue, in which s3 replaces s2.
  run_js("(selectSession(" + lit(ids[2]) + "), selectSearchResult(" + lit(ids[3]) + "), true)");
  pump_for(300ms);
  EXPECT_EQ(count("switch_session"), 1u);  // the others wait for the first answer
  bridge().release_all();
  // The first answer lets the page send its latest choice. The hold is still in force, so this
  // second call is stopped too and needs a release of its own.
  ASSERT_TRUE(pump_until([&] { return count("switch_session") == 2; }));
  bridge().release_all();
  ASSERT_TRUE(wait_until("currentSessionId === " + lit(ids[3])));
  pump_for(200ms);
  auto calls = bridge().calls_of("switch_session");
  ASSERT_EQ(calls.size(), 2u);
  // The program sees s1 and then s3. The choice of s2 was overtaken while it waited and is never
  // sent.
  EXPECT_EQ(calls[0].params[0], ids[1]);
  EXPECT_EQ(calls[1].params[0], ids[3]);
  EXPECT_EQ(current_in_memory(), ids[3]);
  EXPECT_EQ(run_js("[document.getElementById('topbar-title').textContent, "
                   "document.querySelector('.session-row.active .session-title').textContent]"),
            Json::array({"s3", "s3"}));
}

TEST_F(SessionsPageTest, AnUnknownSessionShowsTheProgramsError) {
  seed_sessions({"a"});
  start();
  run_js("(selectSession('no-such-id'), true)");
  ASSERT_TRUE(wait_until("document.querySelector('#chat .error-line') !== null"));
  EXPECT_EQ(run_js("document.querySelector('#chat .error-line').textContent"), "⚠ 错误：会话不存在");
}

// With 250 sessions and pages of 100, opening session 150 moves the list to rows 100 to 199.
// Scrolling up then adds rows 0 to 99, and scrolling down adds the last 50, which gives 100, 200
// and 250 rows.
TEST_F(SessionsPageTest, SessionListPagesBothWaysWhileScrolling) {
  auto ids = seed_sessions(250);
  start();
  EXPECT_EQ(run_js("document.querySelectorAll('#session-list .session-row').length"), 100);
  run_js("(selectSession(" + lit(ids[150]) + "), true)");
  ASSERT_TRUE(wait_until("currentSessionId === " + lit(ids[150])));
  // The two offsets bound the loaded range, start included and end excluded: 100 and 200 out of
  // 250, hence 100 rows.
  EXPECT_EQ(run_js("[_sessionStartOffset, _sessionOffset, _totalSessions, "
                   "document.querySelectorAll('#session-list .session-row').length]"),
            Json::array({100, 200, 250, 100}));
  // The active row was brought into view.
  EXPECT_EQ(run_js("(l => { const r = l.querySelector('.session-row.active').getBoundingClientRect(), b = l.getBoundingClientRect();"
                   " return r.top >= b.top && r.bottom <= b.bottom; })(document.getElementById('session-list'))"),
            true);

  run_js("(document.getElementById('session-list').scrollTop = 0, true)");
  // The row count alone is not enough to wait for: the loading flag must be down as well before
  // the next scroll, so that the next load is not mistaken for part of this one.
  ASSERT_TRUE(wait_until("document.querySelectorAll('#session-list .session-row').length === 200 && !_isLoadingSessions"));
  EXPECT_EQ(run_js("[_sessionStartOffset, _sessionOffset, document.getElementById('session-list').scrollTop, "
                   "document.querySelector('#session-list .session-loading-hint') === null]"),
            Json::array({0, 200, 0, true}));

  const std::string to_bottom = "(l => (l.scrollTop = l.scrollHeight, true))(document.getElementById('session-list'))";
  run_js(to_bottom);
  ASSERT_TRUE(wait_until("document.querySelectorAll('#session-list .session-row').length === 250 && !_isLoadingSessions"));
  // Taken once the list is complete at both ends. Only the difference matters, so the pages loaded
  // on the way here need not be counted.
  const size_t pages = count("get_sessions_page");
  run_js("(document.getElementById('session-list').scrollTop = 0, true)");
  pump_for(100ms);
  run_js(to_bottom);
  pump_for(400ms);
  EXPECT_EQ(count("get_sessions_page"), pages);  // nothing more to load either way

  Json titles = row_titles();
  ASSERT_EQ(titles.size(), 250u);
  // Title i at index i for the whole list proves that pages added above and below left no gap, no
  // duplicate and no wrong order.
  for (int i = 0; i < 250; ++i) ASSERT_EQ(titles[i], "会话 " + std::to_string(i)) << i;
  // The list was extended on both sides of the active row, which must still be marked exactly
  // once.
  EXPECT_EQ(run_js("document.querySelectorAll('#session-list .session-row.active').length"), 1);
}

TEST_F(SessionsPageTest, APageLoadOvertakenByAFailedSwitchLeavesNoLoadingRow) {
  seed_sessions(250);
  start();
  // Set after start(), so that it catches the load started by the scroll and not the loading of
  // the page itself.
  bridge().hold("get_sessions_page");
  run_js("(l => (l.scrollTop = l.scrollHeight, true))(document.getElementById('session-list'))");
  ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 1; }));
  EXPECT_EQ(run_js("document.querySelectorAll('#session-list .session-loading-hint').length"), 1);
  // The switch fails while the page load is still held, so the list is not rebuilt for another
  // session and the loading row could be left behind.
  run_js("(selectSession('no-such-id'), true)");
  ASSERT_TRUE(wait_until("document.querySelector('#chat .error-line') !== null"));
  bridge().release_all();
  ASSERT_TRUE(wait_until("document.querySelector('#session-list .session-loading-hint') === null"));
  // The flag must be down again, or later scrolling would load nothing. The count stays at 100
  // because the rows of the overtaken load are not added.
  EXPECT_EQ(run_js("[_isLoadingSessions, document.querySelectorAll('#session-list .session-row').length]"),
            Json::array({false, 100}));
}

// "alpha" occurs in the title of one session and in a message of another, in different case, so
// both kinds of match and the case-insensitive comparison are covered at once.
TEST_F(SessionsPageTest, SearchFindsTitlesAndContentAndOpensTheChoice) {
  auto ids = seed_sessions({"闲聊", "Alpha 计划", "笔记", "other"});
  add_messages(ids[2], {user_message("we ship the ALPHA build (v1.2) soon"), message("assistant", "ok")});
  start();
  run_js("(document.querySelector('.search-sidebar-btn').click(), true)");
  EXPECT_EQ(run_js("[document.getElementById('search-overlay').style.display, "
                   "document.getElementById('search-body').textContent, document.activeElement.id]"),
            Json::array({"flex", "输入关键词开始搜索", "search-input"}));
  focus("#search-input");
  type("alpha");  // keys faster than 300 ms apart: one search
  ASSERT_TRUE(wait_until("document.querySelectorAll('#search-body .search-result-item').length === 2"));
  // Waits longer than the typing delay, so that a second search started by one of the later keys
  // would have been recorded by now.
  pump_for(400ms);
  auto searches = bridge().calls_of("search_sessions");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].params[0], "alpha");
  // A match in the title has an empty preview, while a match in a message shows the message. The
  // highlights keep the case of the stored text, not that of the query.
  EXPECT_EQ(run_js("Array.from(document.querySelectorAll('#search-body .search-result-item')).map(i => "
                   "[i.querySelector('.search-result-title').textContent, i.querySelector('.search-result-preview').textContent, "
                   "Array.from(i.querySelectorAll('.search-result-highlight')).map(h => h.textContent)])"),
            Json::parse(R"([["Alpha 计划", "", ["Alpha"]],
                            ["笔记", "we ship the ALPHA build (v1.2) soon", ["ALPHA"]]])"));

  // Enter searches at once; pattern characters are taken literally.
  run_js("(document.getElementById('search-input').value = '', true)");
  type("(v1.2)");
  send_key(window().native_window(), GDK_KEY_Return);
  ASSERT_TRUE(wait_until("document.querySelectorAll('#search-body .search-result-highlight').length === 1 && "
                         "document.querySelector('#search-body .search-result-highlight').textContent === '(v1.2)'"));
  EXPECT_EQ(bridge().calls_of("search_sessions").back().params[0], "(v1.2)");
  // The keys are added to the text already in the box, so the query becomes "(v1.2)zz", which no
  // title or message contains.
  type("zz");
  send_key(window().native_window(), GDK_KEY_Return);
  ASSERT_TRUE(wait_until("document.getElementById('search-body').textContent === '暂无相关结果'"));

  // Choosing a result opens it without clearing the change records.
  run_js("(document.getElementById('search-input').value = '', true)");
  type("alpha");
  send_key(window().native_window(), GDK_KEY_Return);
  ASSERT_TRUE(wait_until("document.querySelectorAll('#search-body .search-result-item').length === 2"));
  // Result 1 is 笔记, the session found by its message, so its two message blocks must appear once
  // it opens.
  run_js("(document.querySelectorAll('#search-body .search-result-item')[1].click(), true)");
  ASSERT_TRUE(wait_until("currentSessionId === " + lit(ids[2]) + " && document.querySelectorAll('#chat .msg-block').length === 2"));
  EXPECT_EQ(run_js("document.getElementById('search-overlay').style.display"), "none");
  EXPECT_EQ(current_in_memory(), ids[2]);
  // This differs from a click in the sidebar, which clears the change records and closes the
  // change panel before it switches.
  EXPECT_EQ(count("clear_file_changes"), 0u);
  EXPECT_EQ(run_js("window.__closes"), 0);
}

TEST_F(SessionsPageTest, ClosingTheSearchBeforeTheDelayStartsNoSearch) {
  seed_sessions({"a"});
  start();
  run_js("(openSearch(), true)");
  focus("#search-input");
  type("abc");
  // The keys must have reached the box before it is closed, otherwise there would be no pending
  // search to cancel and the test would prove nothing.
  ASSERT_TRUE(wait_until("document.getElementById('search-input').value === 'abc'"));
  run_js("(closeSearch(), true)");
  // Twice the typing delay of 300 ms, so a timer that survived the closing would have fired.
  pump_for(600ms);
  EXPECT_EQ(count("search_sessions"), 0u);
  // Escape closes too; a click inside the box does not.
  run_js("(openSearch(), document.querySelector('.search-box').click(), true)");
  EXPECT_EQ(run_js("document.getElementById('search-overlay').style.display"), "flex");
  focus("#search-input");
  send_key(window().native_window(), GDK_KEY_Escape);
  ASSERT_TRUE(wait_until("document.getElementById('search-overlay').style.display === 'none'"));
}

TEST_F(SessionsPageTest, ARejectedSearchIsShownInsideTheDialogAsText) {
  seed_sessions({"a"});
  start();
  bridge().fail("search_sessions", "<i>坏了</i>");
  run_js("(openSearch(), doSearch('x'), true)");
  ASSERT_TRUE(wait_until("document.getElementById('search-body').textContent.startsWith('搜索失败')"));
  // The text shows the tags literally, and the null confirms that no element was created from
  // them.
  EXPECT_EQ(run_js("[document.getElementById('search-body').textContent, document.querySelector('#search-body i')]"),
            Json::array({"搜索失败: <i>坏了</i>", nullptr}));
}

// Markup in titles, previews, search results and suggestions stays text.
TEST_F(SessionsPageTest, HostileTextsStayText) {
  auto ids = seed_sessions({HOSTILE, "plain"});
  add_messages(ids[1], {user_message("see " + HOSTILE + " amp"), message("assistant", "ok")});
  start();
  EXPECT_EQ(run_js("document.querySelector('#session-list .session-title').textContent"), HOSTILE);
  EXPECT_EQ(run_js("document.getElementById('topbar-title').textContent"), HOSTILE);
  run_js("(document.querySelector('#session-list .delete-session-btn').click(), true)");
  EXPECT_EQ(run_js("document.getElementById('confirm-session-name').textContent"), HOSTILE);
  run_js("(closeDeleteConfirm(), true)");

  run_js("(openSearch(), doSearch('amp'), true)");
  // The query "amp" finds the first session by its title, through the letters inside the entity,
  // and the second by its message. That gives one highlight in the title and two in the preview,
  // three in all.
  ASSERT_TRUE(wait_until("document.querySelectorAll('#search-body .search-result-item').length === 2"));
  EXPECT_EQ(run_js("Array.from(document.querySelectorAll('#search-body .search-result-item')).map(i => "
                   "[i.querySelector('.search-result-title').textContent, i.querySelector('.search-result-preview').textContent])"),
            Json::array({Json::array({HOSTILE, ""}), Json::array({"plain", "see " + HOSTILE + " amp"})}));
  // Every "amp" is marked, also the one inside "&amp;"; no markup got through.
  EXPECT_EQ(run_js("document.querySelectorAll('#search-body .search-result-highlight').length"), 3);
  EXPECT_EQ(run_js("document.querySelectorAll('#search-body img, #search-body b, #session-list img, .topbar img').length"), 0);

  // Six suggestions are enough for the page to use the list; with five it falls back to its
  // defaults, as the next test shows. The send is answered here too, so that clicking a suggestion
  // starts no real reply.
  bridge().answer("get_welcome_chips", Json::array({HOSTILE, "b", "c", "d", "e", "f"}));
  bridge().answer("send_message_with_files", Json());
  // Dropping the cached suggestions and drawing an empty conversation makes the page ask for them
  // again, which is how the scripted answer gets in.
  run_js("(_welcomeChips = null, renderMessages([]), true)");
  ASSERT_TRUE(wait_until("document.querySelectorAll('#welcome-chips .welcome-chip').length === 6"));
  EXPECT_EQ(run_js("(c => [c.textContent, c.getAttribute('data-text')])(document.querySelector('.welcome-chip'))"),
            Json::array({HOSTILE, HOSTILE}));
  run_js("(document.querySelector('.welcome-chip').click(), true)");
  ASSERT_TRUE(pump_until([&] { return count("send_message_with_files") == 1; }));
  EXPECT_EQ(bridge().calls_of("send_message_with_files")[0].params[0], HOSTILE);
  // An image's error handler runs some time after the element is created, so the page gets time to
  // run it before the flag is checked.
  pump_for(200ms);
  EXPECT_EQ(run_js("window.__pwned === undefined && document.querySelectorAll('#chat img, #welcome-chips img').length === 0"), true);
}

TEST_F(SessionsPageTest, WelcomeSuggestionsComeFromTheProgramOrTheDefaults) {
  auto ids = seed_sessions({"旅行", "空的"});
  add_messages(ids[0], {user_message("去哪里玩"), message("assistant", "海边")});
  // The service offers twelve suggestions and the page shows nine, so the expected list is the
  // first nine in their order.
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("建议" + std::to_string(i));
  // Queued before the page opens, so that the answer is ready whenever the request comes. The list
  // travels as JSON text inside the reply's message.
  svc.push(FakeResponse::json(200, completion_object(json_text(Json(twelve)))));
  start();
  // The first session has messages; the second is empty and shows the suggestions.
  run_js("(selectSession(" + lit(ids[1]) + "), true)");
  ASSERT_TRUE(wait_until("document.querySelectorAll('#welcome-chips .welcome-chip').length === 9", 10s));
  EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.welcome-chip')).map(c => c.textContent)"),
            Json(std::vector<std::string>(twelve.begin(), twelve.begin() + 9)));
  EXPECT_EQ(run_js("document.querySelector('#welcome-screen h2').textContent"), "你好，有什么可以帮你的？");
  EXPECT_EQ(svc.requests().size(), 1u);
  // Kept for the page's life: a new empty session asks nothing more.
  run_js("(newSession(), true)");
  ASSERT_TRUE(wait_until("document.querySelectorAll('#session-list .session-row').length === 3 && "
                         "document.querySelectorAll('#welcome-chips .welcome-chip').length === 9"));
  EXPECT_EQ(count("get_welcome_chips"), 1u);

  // Read from the page itself, so the cases below compare with the real list and only its length
  // and first entry are fixed here.
  const Json defaults = run_js("DEFAULT_CHIPS");
  ASSERT_EQ(defaults.size(), 9u);
  EXPECT_EQ(defaults[0], "帮我写一封商务邮件");
  // Too few entries, a value of the wrong type and a rejected call must all end in the same nine
  // defaults.
  struct Case {
    const char* name;
    bool reject;
    Json answer;
  } cases[] = {
      {"five", false, Json::array({"1", "2", "3", "4", "5"})},
      {"not a list", false, Json{{"a", 1}}},
      {"rejected", true, Json()},
  };
  for (const auto& c : cases) {
    if (c.reject) bridge().fail("get_welcome_chips", "boom");
    else bridge().answer("get_welcome_chips", c.answer);
    // While loading: nine placeholders with the fixed widths.
    bridge().hold("get_welcome_chips");
    run_js("(_welcomeChips = null, renderMessages([]), true)");
    ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 1; })) << c.name;
    EXPECT_EQ(run_js("Array.from(document.querySelectorAll('#welcome-chips .chip-skeleton')).map(s => s.style.width)"),
              Json::array({"120px", "160px", "140px", "180px", "130px", "150px", "170px", "125px", "145px"}))
        << c.name;
    // The hold is lifted before the waiting call is released, so that it ends with this case and
    // is set afresh for the next one.
    bridge().unhold("get_welcome_chips");
    bridge().release_all();
    ASSERT_TRUE(wait_until("document.querySelectorAll('#welcome-chips .welcome-chip').length === 9")) << c.name;
    EXPECT_EQ(run_js("Array.from(document.querySelectorAll('.welcome-chip')).map(c => c.textContent)"), defaults) << c.name;
  }
}

// Times are measured against the real clock, so the cases use dates relative to now or far in the
// past. A time in the future, as from a clock that is ahead, reads as "just now".
TEST_F(SessionsPageTest, RelativeTimes) {
  seed_sessions({"a"});
  start();
  // Each case: a JS expression for the date, and the expected text.
  struct Case {
    const char* date;
    const char* expected;
  } cases[] = {
      {"new Date(Date.now() - 30000)", "'刚刚'"},
      {"new Date(Date.now() + 3600000)", "'刚刚'"},
      {"new Date(Date.now() - 5 * 60000 - 1000)", "'5分钟前'"},
      {"(n => new Date(n.getFullYear(), n.getMonth(), n.getDate() - 1, 0, 5))(new Date())", "'昨天 00:05'"},
      {"new Date(2020, 4, 6, 7, 8, 9)", "'2020年5月6日'"},
  };
  // Builds local time without a zone, the form formatRelativeTime() takes here. JavaScript counts
  // months from 0, so new Date(2020, 4, 6, 7, 8, 9) becomes 2020-05-06T07:08:09. For yesterday, a
  // day of 0 on the first of a month rolls back to the last day of the month before.
  for (const auto& c : cases) {
    std::string iso = "(d => d.getFullYear() + '-' + _pad2(d.getMonth() + 1) + '-' + _pad2(d.getDate()) + 'T' + "
                      "_pad2(d.getHours()) + ':' + _pad2(d.getMinutes()) + ':' + _pad2(d.getSeconds()))(" +
                      std::string(c.date) + ")";
    // On a mismatch the script returns the formatted text in place of true, so the failure message
    // shows what the page produced.
    EXPECT_EQ(run_js("formatRelativeTime(" + iso + ") === " + c.expected + " || formatRelativeTime(" + iso + ")"), true)
        << c.date;
  }
  // Same year, not today or yesterday: month, day and time.
  EXPECT_EQ(run_js("(n => { const d = new Date(n.getFullYear(), 0, 1, 8, 5); if (n - d < 3 * 86400000) return true;"
                   " return formatRelativeTime(d.getFullYear() + '-01-01T08:05:00') === '1月1日 08:05'; })(new Date())"),
            true);
  EXPECT_EQ(run_js("[formatRelativeTime(''), formatRelativeTime('garbage')]"), Json::array({"", ""}));
}

// Each dialog's promise pushes its result into __r, which must end as false for the backdrop, true
// for the confirm button and true for the closed alert.
TEST_F(SessionsPageTest, GenericDialogsResolveAsChosen) {
  seed_sessions({"a"});
  start();
  const std::string shown = "document.getElementById('generic-confirm-overlay').style.display";
  run_js("(window.__r = [], showConfirm('标题', '<b>x</b>', '清空').then(v => __r.push(v)), true)");
  EXPECT_EQ(run_js("[" + shown + ", document.getElementById('generic-confirm-title').textContent, "
                   "document.getElementById('generic-confirm-btn').textContent]"),
            Json::array({"flex", "标题", "清空"}));
  run_js("(document.querySelector('#generic-confirm-overlay .confirm-box').click(), true)");  // inside: stays
  EXPECT_EQ(run_js(shown), "flex");
  run_js("(document.getElementById('generic-confirm-overlay').click(), true)");  // backdrop: false
  ASSERT_TRUE(wait_until("__r.length === 1"));
  run_js("(showConfirm('t', 'm').then(v => __r.push(v)), document.getElementById('generic-confirm-btn').click(), true)");
  ASSERT_TRUE(wait_until("__r.length === 2"));
  run_js("(showAlert('提示', 'done').then(v => __r.push(v)), true)");
  EXPECT_EQ(run_js("[document.getElementById('generic-confirm-cancel').style.display, "
                   "document.getElementById('generic-confirm-btn').textContent]"),
            Json::array({"none", "确定"}));
  run_js("(closeGenericConfirm(), true)");
  ASSERT_TRUE(wait_until("__r.length === 3"));
  // The alert hides the cancel button. The empty display value shows that it is restored on
  // closing, so the next confirmation has both buttons again.
  EXPECT_EQ(run_js("[__r, " + shown + ", document.getElementById('generic-confirm-cancel').style.display]"),
            Json::array({Json::array({false, true, true}), "none", ""}));
}

// The title stays in the top bar's flow: centred while there is room, cut
// with an ellipsis when there is not, and never lying over the brand or the
// buttons, at the smallest window size as at the largest, also while edited.
TEST_F(SessionsPageTest, TopBarKeepsTitleAndButtonsApartAtEverySize) {
  seed_sessions({"短标题"});
  start();
  const std::string long_title = "一个相当长的会话标题，用来看窄窗口里的省略号是否出现";
  const char* parts[] = {"#sidebar-toggle-btn", ".brand", "#topbar-title", ".title-edit-btn",
                         "#preview-toggle-btn", "#cloud-login-btn", ".settings-btn"};
  // The comparisons are strict, so boxes that only touch do not overlap: one from 0 to 10 and one
  // starting at 10 fail the test 10 < 10.
  const auto overlap = [](const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  };
  // Checks that each element is visible and inside the bar, then compares every pair once; the
  // seven parts of the normal view give 21 pairs. The width check matters because a hidden element
  // has an empty box, which would otherwise pass as overlapping nothing.
  const auto check_apart = [&](const std::vector<std::string>& selectors) {
    Rect bar = rect_of("document.querySelector('.topbar')");
    std::vector<Rect> rects;
    for (const std::string& sel : selectors) {
      rects.push_back(rect_of("document.querySelector(" + lit(sel) + ")"));
      const Rect& r = rects.back();
      EXPECT_TRUE(r.width > 0 && r.x >= bar.x && r.x + r.width <= bar.x + bar.width &&
                  r.y >= bar.y && r.y + r.height <= bar.y + bar.height)
          << sel << " is outside the top bar";
    }
    for (size_t i = 0; i < rects.size(); ++i)
      for (size_t j = i + 1; j < rects.size(); ++j)
        EXPECT_FALSE(overlap(rects[i], rects[j])) << selectors[i] << " lies over " << selectors[j];
  };
  for (auto [width, height] : WINDOW_SIZES) {
    resize(width, height);
    for (const std::string& title : {std::string("短标题"), long_title}) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " " + title);
      run_js("(updateTopbarTitle(" + lit(title) + "), true)");
      check_apart({std::begin(parts), std::end(parts)});
      // scrollWidth is the width the text needs and clientWidth the width it gets, so the first
      // value tells whether the title is being cut.
      Json fit = run_js("(e => [e.scrollWidth > e.clientWidth, getComputedStyle(e).textOverflow])"
                        "(document.getElementById('topbar-title'))");
      EXPECT_EQ(fit[1], "ellipsis");
      if (title == long_title) {
        // At most 240 px wide, so it is cut at every size.
        EXPECT_EQ(fit[0], true);
      } else {
        EXPECT_EQ(fit[0], false);
        Rect bar = rect_of("document.querySelector('.topbar')");
        Rect text = rect_of("document.getElementById('topbar-title')");
        Rect pencil = rect_of("document.querySelector('.title-edit-btn')");
        // The title and its pencil are centred as one group. With the title starting at 400 and a
        // pencil 20 wide at 460, the group runs from 400 to 480 and its middle is 440.
        const double middle = (text.x + pencil.x + pencil.width) / 2.0;
        EXPECT_NEAR(middle, bar.x + bar.width / 2.0, 2.0) << "the title is not centred";
      }
    }
    run_js("(startEditTitle(), true)");
    check_apart({"#sidebar-toggle-btn", ".brand", ".topbar-title-input", "#preview-toggle-btn",
                 "#cloud-login-btn", ".settings-btn"});
    run_js("(document.querySelector('.topbar-title-input').dispatchEvent("
           "new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})), true)");
    // The title element must be back before the next size is tried, since updateTopbarTitle() and
    // the checks there rely on it.
    ASSERT_TRUE(wait_until("document.getElementById('topbar-title') !== null"));
  }
}

// The search dialog in both themes: the page's colours where the dialog,
// its backdrop and a highlighted match are. TAVRIN_SCREENSHOT_DIR keeps the
// pictures.
TEST_F(SessionsPageTest, SearchDialogPaintsInItsTheme) {
  std::vector<std::string> titles = {"旅行计划：京都五日游", "Python 爬虫脚本", "周报草稿", "Alpha 发布清单",
                                     "读书笔记《三体》", "家庭预算表", "新会话"};
  // "alpha" matches the title of the fourth session and the message added to the third, so the
  // dialog shows two results while the pictures are taken.
  auto ids = seed_sessions(titles);
  add_messages(ids[2], {user_message("alpha 版本的周报怎么写？"), message("assistant", "先列出完成项。")});
  start();
  run_js("(openSearch(), document.getElementById('search-input').value = 'alpha', doSearch('alpha'), true)");
  ASSERT_TRUE(wait_until("document.querySelectorAll('#search-body .search-result-item').length === 2"));
  for (const ThemeTokens& theme : THEMES) {
    SCOPED_TRACE(theme.mode);
    apply_theme(theme);
    Snapshot shot = snapshot();
    keep_picture(shot, std::string("sessions_search_") + theme.mode);
    Rect box = rect_of("document.querySelector('.search-box')");
    Rect head = rect_of("document.querySelector('.search-head')");
    // The sample lies 4 px inside the dialog's left edge at half the header's height, where the
    // plain card colour is expected.
    EXPECT_EQ(shot.at(box.x + 4, head.y + head.height / 2), theme.card);
    // The bottom left corner lies over the sidebar, well away from the dialog, so it shows the
    // backdrop alone. The tolerance of 2 leaves room for rounding in the blend.
    const Rgb corner = shot.at(3, shot.height() - 3);
    EXPECT_TRUE(near(corner, blend(Rgb{}, 0.35, theme.sidebar_bg), 2)) << "backdrop over the sidebar: " << corner;
    Rect match = rect_of("document.querySelector('#search-body .search-result-highlight')");
    // The dark theme lightens the accent for text.
    const Rgb highlight = theme.mode == std::string("dark") ? rgb("#60a5fa") : theme.blue;
    // Smoothed letter edges mix the accent with the background, so only some pixels have the exact
    // colour, and a handful is enough to show that the text is drawn in it.
    EXPECT_GE(shot.count_near(match, highlight), 5) << "the match is not drawn in the accent colour";
  }
}

}  // namespace
}  // namespace tavrin::test
