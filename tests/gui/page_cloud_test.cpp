// The cloud backup dialog of the real page: account status, login,
// registration, logout, the cloud information line, and following an upload
// or a restore through the program's progress record.

#include "bridge/api.h"
#include "cloud/account.h"
#include "gui/support/page_fixture.h"
#include "store/state.h"
#include "support/fake_cloud_service.h"
#include "support/sandbox.h"
#include "support/sessions_seed.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

// Markup that sets window.__pwned if it is ever parsed as HTML. The entity and both kinds of quote
// matter too: tests compare the displayed text with the whole string, so "&amp;" must come back as
// five characters and not as "&".
const char* HOSTILE = "<img src=x onerror=\"window.__pwned=1\">&amp;\"'";

// These functions live on window and are gone after a page load, so they are run again after each
// one. The script evaluates to true, which the callers assert. shown() reads only the element's
// own display value, so an element inside a hidden parent can still count as shown. injected()
// also looks for an img element, which catches parsed markup whose onerror has not fired yet; it
// covers the dialog and the chat.
const char* HELPERS = R"JS((() => {
  window.q = (sel) => document.querySelector(sel);
  window.shown = (id) => { const e = document.getElementById(id); return !!e && getComputedStyle(e).display !== 'none'; };
  window.setVal = (id, v) => { document.getElementById(id).value = v; return true; };
  window.txt = (id) => document.getElementById(id).textContent;
  window.views = () => [shown('cloud-logged-in'), shown('cloud-login-form'), shown('cloud-register-form')];
  window.buttonsDisabled = () => ['cloud-upload-btn', 'cloud-download-btn', 'cloud-logout-btn']
    .map(id => document.getElementById(id).disabled);
  window.injected = () => window.__pwned === 1 || !!document.querySelector('#cloud-login-overlay img, #chat img');
  return true;
})())JS";

// Builds a get_state answer with a single session, s1, that is also the current one. An empty
// message gives a session without messages: message_count and total_count are both 0. Otherwise
// both are 1 and the message doubles as the preview.
Json state_with(const std::string& title, const std::string& message) {
  Json sessions = Json::array({Json{{"id", "s1"}, {"title", title}, {"updated_at", "2024-01-01T10:00:00"},
                                    {"message_count", message.empty() ? 0 : 1}, {"preview", message}}});
  Json messages = Json::array();
  if (!message.empty()) {
    messages.push_back(Json{{"role", "user"}, {"content", message}, {"images", Json::array()},
                            {"files", Json::array()}, {"tool_calls", Json::array()},
                            {"timestamp", "2024-01-01T10:00:00"}});
  }
  return Json{{"current_id", "s1"}, {"current_title", title}, {"sessions", sessions},
              {"total_sessions", 1}, {"session_offset", 0}, {"session_limit", 100},
              {"messages", messages}, {"total_count", messages.size()}};
}

Json progress(const std::string& stage, double percent, const std::string& message) {
  return Json{{"stage", stage}, {"percent", percent}, {"message", message}};
}

// What the program's transfer side looks like to the page: until the start
// call has been made the record still holds the previous transfer's end;
// afterwards it shows whatever the test put in `now`.
struct FakeTransfer {
  // Held by set() and by the answer handlers, so a poll reads a whole record. A test that changes
  // stale or start_answer does so before the click that starts the transfer.
  std::mutex mutex;
  // Never goes back to false, so each new transfer needs a fresh record from script_transfer().
  bool started = false;
  // Deliberately a finished transfer: a page that believed its first poll would report success
  // before the new transfer had begun.
  Json stale = progress("done", 100, "上一次的结果");
  Json now = progress("preparing", 0, "准备中...");
  Json start_answer = Json{{"started", true}};

  void set(Json p) {
    std::lock_guard lock(mutex);
    now = std::move(p);
  }
};

// Scripts the bridge's answers, drives the page through JavaScript and checks both what is drawn
// and which calls were made. A test sets its answers first, then loads the page, then clicks.
// Because page and test run asynchronously, each step waits for a visible change or a recorded
// call before it checks anything.
class PageCloudTest : public PageTest {
 protected:
  // The baseline is a logged-out user with one empty session and no cloud data. It has to be in
  // place before load(), because the page asks for its state and the cloud status while starting.
  void SetUp() override {
    PageTest::SetUp();
    bridge().answer("get_state", state_with("新会话", ""));
    bridge().answer("get_session_messages", Json{{"messages", Json::array()}, {"total_count", 0}});
    bridge().answer("get_config", Json{{"THEME_MODE", "light"}});
    bridge().answer("cloud_get_status", Json{{"logged_in", false}, {"username", ""},
                                             {"server_url", "http://127.0.0.1:9"}});
    bridge().answer("cloud_info", Json{{"ok", true}, {"has_data", false}});
  }

  void load() {
    // Calls stay recorded across page loads within a test, so a second load must see the count
    // grow beyond its old value.
    size_t asked = bridge().calls_of("cloud_get_status").size();
    load_page();
    ASSERT_EQ(run_js(HELPERS), true);
    // Returns once the status has been requested, which is not yet proof that the page has applied
    // the answer. Callers wait for the visible effect themselves.
    ASSERT_TRUE(pump_until([&] { return bridge().calls_of("cloud_get_status").size() > asked; }));
  }

  // The status answer is replaced before the load so that the startup request already finds the
  // account. The dot then proves that the page has processed it.
  void load_logged_in(const std::string& name) {
    bridge().answer("cloud_get_status", Json{{"logged_in", true}, {"username", name},
                                             {"server_url", "http://127.0.0.1:9"}});
    load();
    ASSERT_TRUE(wait_until("shown('cloud-login-dot')"));
  }

  // Scripts both transfer directions through one shared fake record.
  std::shared_ptr<FakeTransfer> script_transfer() {
    // Shared ownership: the handlers keep the record alive for as long as they are installed, even
    // after the test's own pointer is gone.
    auto t = std::make_shared<FakeTransfer>();
    for (const char* m : {"cloud_upload", "cloud_download"}) {
      // Answering the start call is what flips the record from stale to now, in the same locked
      // step.
      bridge().answer_with(m, [t](const Json&) {
        std::lock_guard lock(t->mutex);
        t->started = true;
        return t->start_answer;
      });
    }
    bridge().answer_with("get_sync_progress", [t](const Json&) {
      std::lock_guard lock(t->mutex);
      return t->started ? t->now : t->stale;
    });
    return t;
  }

  size_t polls() { return bridge().calls_of("get_sync_progress").size(); }

  // No poll is sent any more.
  bool polling_stopped() {
    // The first pause lets an already scheduled poll go out; only then is the count taken. The
    // second pause has to be longer than the page's poll interval, or an unchanged count would
    // prove nothing.
    pump_for(300ms);
    size_t before = polls();
    pump_for(600ms);
    return polls() == before;
  }

  // Without a call the result is a null value, which equals no parameter array, so the comparison
  // fails cleanly instead of reading the back of an empty list.
  Json last_params(const std::string& method) {
    auto calls = bridge().calls_of(method);
    return calls.empty() ? Json() : calls.back().params;
  }
};

TEST_F(PageCloudTest, StartupStatusSetsTheCloudButton) {
  struct Case {
    bool reject;
    Json status;
    bool dot;
    std::string tooltip;
  };
  // The third case leaves out username altogether and must read the same as an empty one.
  const Case cases[] = {
      {false, Json{{"logged_in", true}, {"username", HOSTILE}}, true,
       std::string("☁️ 已登录 (") + HOSTILE + ") - 点击管理"},
      {false, Json{{"logged_in", false}, {"username", ""}}, false, "云备份 - 点击登录"},
      {false, Json{{"logged_in", false}}, false, "云备份 - 点击登录"},
      // A failed status request changes nothing: the static tooltip stays.
      {true, Json(), false, "云备份"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tooltip);
    if (c.reject) bridge().fail("cloud_get_status", "未知方法: cloud_get_status");
    else bridge().answer("cloud_get_status", c.status);
    load();
    // The logged-out and failed cases change nothing that could be waited for, so the answer gets
    // a fixed time to arrive.
    pump_for(100ms);
    EXPECT_EQ(run_js("[shown('cloud-login-dot'), q('#cloud-login-btn').title]"),
              Json::array({c.dot, c.tooltip}));
    EXPECT_EQ(run_js("injected()"), false);
  }
}

TEST_F(PageCloudTest, LoginShowsEachRefusalInTheFormAndSwitchesToTheAccountOnSuccess) {
  load();
  // Leftover input from before the dialog is opened; the empty fields expected below show that
  // opening clears them.
  run_js("(setVal('cloud-login-username', 'old'), setVal('cloud-login-password', 'old'), true)");
  run_js("(q('#cloud-login-btn').click(), true)");
  EXPECT_EQ(run_js("[shown('cloud-login-overlay'), views(), txt('cloud-login-title')]"),
            Json::array({true, Json::array({false, true, false}), "云备份"}));
  EXPECT_EQ(run_js("[q('#cloud-login-username').value, q('#cloud-login-password').value, "
                   "q('#cloud-login-password').type, shown('cloud-login-error')]"),
            Json::array({"", "", "password", false}));

  struct Case {
    const char* name;
    const char* password;
    // None means the page must refuse by itself without calling the program, Answer means the call
    // returns c.answer, and Reject means the call itself fails.
    enum { None, Answer, Reject } kind;
    Json answer;
    std::string shown;
  };
  // A name of blanks counts as missing. An answer without error text, even a null one, falls back
  // to the general "登录失败", while a failed call puts its reason behind a prefix of its own.
  const Case cases[] = {
      {"   ", "pw", Case::None, Json(), "请输入用户名"},
      {"alice", "", Case::None, Json(), "请输入密码"},
      {"alice", "pw", Case::Answer, Json{{"ok", false}, {"error", HOSTILE}}, HOSTILE},
      {"alice", "pw", Case::Answer, Json{{"ok", false}}, "登录失败"},
      {"alice", "pw", Case::Answer, Json(), "登录失败"},
      {"alice", "pw", Case::Reject, Json(), "连接服务器失败: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    if (c.kind == Case::Answer) bridge().answer("cloud_login", c.answer);
    if (c.kind == Case::Reject) bridge().fail("cloud_login", "Connection refused");
    size_t calls = bridge().calls_of("cloud_login").size();
    // Empties and hides the last refusal, so the wait below can only be satisfied by this case's
    // own. Two neighbouring cases expect the same text, so the text alone could not tell them
    // apart.
    run_js("(q('#cloud-login-error').textContent = '', q('#cloud-login-error').style.display = 'none', true)");
    // dump() gives a quoted and escaped JSON string, which is also a valid JavaScript literal.
    run_js(std::string("(setVal('cloud-login-username', ") + Json(c.name).dump() +
           "), setVal('cloud-login-password', " + Json(c.password).dump() + "), true)");
    run_js("(q('#cloud-login-submit').click(), true)");
    ASSERT_TRUE(wait_until("shown('cloud-login-error')"));
    EXPECT_EQ(run_js("txt('cloud-login-error')"), c.shown);
    // Counted relative to the start of the case: a locally refused input adds no call, the other
    // kinds add exactly one.
    EXPECT_EQ(bridge().calls_of("cloud_login").size(), calls + (c.kind == Case::None ? 0 : 1));
    EXPECT_EQ(run_js("views()"), Json::array({false, true, false}));
    EXPECT_EQ(run_js("shown('cloud-login-dot')"), false);
  }

  // The login answer and any later status request name the same account, so the expected view does
  // not depend on which of them the page reads.
  bridge().answer("cloud_login", Json{{"ok", true}, {"username", HOSTILE}});
  bridge().answer("cloud_get_status", Json{{"logged_in", true}, {"username", HOSTILE}});
  bridge().answer("cloud_info", Json{{"ok", true}, {"has_data", false}});
  run_js("(setVal('cloud-login-username', '  alice  '), setVal('cloud-login-password', ' p w '), "
         "q('#cloud-login-submit').click(), true)");
  ASSERT_TRUE(wait_until("shown('cloud-logged-in')"));
  // The name trimmed, the password as typed.
  EXPECT_EQ(last_params("cloud_login"), Json::array({"alice", " p w "}));
  EXPECT_EQ(run_js("[views(), txt('cloud-logged-username'), shown('cloud-login-dot'), q('#cloud-login-btn').title]"),
            Json::array({Json::array({true, false, false}), std::string("👤 ") + HOSTILE, true,
                         std::string("☁️ 已登录 (") + HOSTILE + ") - 点击管理"}));
  // The information line comes from a separate cloud_info request and may appear after the account
  // view, so it gets its own wait.
  ASSERT_TRUE(wait_until("shown('cloud-last-sync')"));
  EXPECT_EQ(run_js("txt('cloud-last-sync-time')"), "暂无云端数据");
  EXPECT_EQ(run_js("injected()"), false);
}

TEST_F(PageCloudTest, RegistrationChecksItsFieldsThenLogsIn) {
  load();
  // Each form's secondary button leads to the other form: here from login to registration, further
  // down from registration back to login.
  run_js("(openCloudLogin(), q('#cloud-login-form .cloud-secondary').click(), true)");
  EXPECT_EQ(run_js("[views(), txt('cloud-login-title'), q('#cloud-reg-password').type, q('#cloud-reg-password2').type]"),
            Json::array({Json::array({false, false, true}), "☁️ 注册新账号", "password", "password"}));

  struct Case {
    const char* name;
    const char* pw;
    const char* pw2;
    enum { None, Answer, Reject } kind;
    Json answer;
    std::string shown;
  };
  // The first three cases stop in the page: blank name, missing password, and "abcd" against
  // "abce". The others reach the program, and its error text, the fallback or the prefixed failure
  // reason is shown.
  const Case cases[] = {
      {" ", "abcd", "abcd", Case::None, Json(), "请输入用户名(2-20个字符)"},
      {"bob", "", "", Case::None, Json(), "请输入密码(至少4位)"},
      {"bob", "abcd", "abce", Case::None, Json(), "两次密码不一致"},
      // Lengths are the service's to judge.
      {"b", "1", "1", Case::Answer, Json{{"ok", false}, {"error", "用户名长度需为2-20个字符"}},
       "用户名长度需为2-20个字符"},
      {"bob", "abcd", "abcd", Case::Answer, Json{{"ok", false}}, "注册失败"},
      {"bob", "abcd", "abcd", Case::Reject, Json(), "连接服务器失败: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    if (c.kind == Case::Answer) bridge().answer("cloud_register", c.answer);
    if (c.kind == Case::Reject) bridge().fail("cloud_register", "timed out");
    size_t calls = bridge().calls_of("cloud_register").size();
    // Hiding is enough here: the wait needs the error to be displayed again, and the text is
    // compared afterwards.
    run_js("(q('#cloud-reg-error').style.display = 'none', true)");
    run_js(std::string("(setVal('cloud-reg-username', ") + Json(c.name).dump() + "), setVal('cloud-reg-password', " +
           Json(c.pw).dump() + "), setVal('cloud-reg-password2', " + Json(c.pw2).dump() +
           "), q('#cloud-reg-submit').click(), true)");
    ASSERT_TRUE(wait_until("shown('cloud-reg-error')"));
    EXPECT_EQ(run_js("txt('cloud-reg-error')"), c.shown);
    EXPECT_EQ(bridge().calls_of("cloud_register").size(), calls + (c.kind == Case::None ? 0 : 1));
    EXPECT_EQ(run_js("views()"), Json::array({false, false, true}));
  }

  // Back to the login form and again to an emptied registration form.
  run_js("(q('#cloud-register-form .cloud-secondary').click(), true)");
  // Coming back gives the dialog a title that differs from the "云备份" it has when first opened, and
  // the login form starts without an error.
  EXPECT_EQ(run_js("[views(), txt('cloud-login-title'), shown('cloud-login-error')]"),
            Json::array({Json::array({false, true, false}), "☁️ 云端备份", false}));
  // The last case left "bob" and its passwords in the fields and an error on show; showing the
  // form again must clear all of them.
  run_js("(showCloudRegister(), true)");
  EXPECT_EQ(run_js("[q('#cloud-reg-username').value, q('#cloud-reg-password').value, "
                   "q('#cloud-reg-password2').value, shown('cloud-reg-error')]"),
            Json::array({"", "", "", false}));

  bridge().answer("cloud_register", Json{{"ok", true}, {"username", "bob"}});
  bridge().answer("cloud_get_status", Json{{"logged_in", true}, {"username", "bob"}});
  run_js("(setVal('cloud-reg-username', ' bob '), setVal('cloud-reg-password', 'abcd'), "
         "setVal('cloud-reg-password2', 'abcd'), q('#cloud-reg-submit').click(), true)");
  ASSERT_TRUE(wait_until("shown('cloud-logged-in')"));
  // Only the trimmed name and one password are sent; the repeated password serves the page's own
  // comparison.
  EXPECT_EQ(last_params("cloud_register"), Json::array({"bob", "abcd"}));
  EXPECT_EQ(run_js("[views(), txt('cloud-logged-username'), shown('cloud-login-dot')]"),
            Json::array({Json::array({true, false, false}), "👤 bob", true}));
}

TEST_F(PageCloudTest, LogoutSwitchesToTheLoginViewOrReportsItsFailureInTheChat) {
  load_logged_in("alice");
  run_js("(openCloudLogin(), true)");
  ASSERT_EQ(run_js("views()"), Json::array({true, false, false}));

  // The failure comes first, while alice is still logged in: the error belongs in the chat, and
  // the account view and the dot must stay as they are.
  bridge().fail("cloud_logout", "磁盘已满");
  run_js("(q('#cloud-logout-btn').click(), true)");
  ASSERT_TRUE(wait_until("q('#chat .error-line') !== null"));
  EXPECT_EQ(run_js("q('#chat .error-line').textContent"), "⚠ 错误：退出登录失败: 磁盘已满");
  EXPECT_EQ(run_js("[views(), shown('cloud-login-dot')]"), Json::array({Json::array({true, false, false}), true}));

  // The status answer still names alice as logged in, so the switch to the login view has to
  // follow from the logout answer itself.
  bridge().answer("cloud_logout", Json{{"ok", true}});
  run_js("(q('#cloud-logout-btn').click(), true)");
  ASSERT_TRUE(wait_until("shown('cloud-login-form')"));
  EXPECT_EQ(run_js("[views(), shown('cloud-login-dot'), q('#cloud-login-btn').title]"),
            Json::array({Json::array({false, true, false}), false, "云备份 - 点击登录"}));
}

TEST_F(PageCloudTest, CloudInfoLineShowsTimeAndSizeOrNoData) {
  struct Case {
    bool reject;
    Json info;
    std::string shown;
  };
  // Sizes are divided by 1024 and stay in KB: 2048 gives 2.0KB and 1536000 gives 1500.0KB. Size 0
  // drops the brackets. Month and day have no leading zero, hours and minutes do. An empty time or
  // an ok of false reads as no data.
  const Case cases[] = {
      {false, Json{{"ok", true}, {"has_data", true}, {"last_updated", "2024-03-05T14:07:09"}, {"file_size", 2048}},
       "3/5 14:07 (2.0KB)"},
      {false, Json{{"ok", true}, {"has_data", true}, {"last_updated", "2024-11-25T09:05:00"}, {"file_size", 1536000}},
       "11/25 09:05 (1500.0KB)"},
      {false, Json{{"ok", true}, {"has_data", true}, {"last_updated", "2024-11-25T09:05:00"}, {"file_size", 0}},
       "11/25 09:05"},
      {false, Json{{"ok", true}, {"has_data", false}}, "暂无云端数据"},
      {false, Json{{"ok", true}, {"has_data", true}, {"last_updated", ""}}, "暂无云端数据"},
      {false, Json{{"ok", false}, {"error", "获取云端信息失败: timeout"}}, "暂无云端数据"},
  };
  load_logged_in("alice");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    bridge().answer("cloud_info", c.info);
    // The "x" and the hidden line make sure that what is read next was drawn for this case; the
    // last three cases expect identical text.
    run_js("(q('#cloud-last-sync-time').textContent = 'x', q('#cloud-last-sync').style.display = 'none', "
           "openCloudLogin(), true)");
    ASSERT_TRUE(wait_until("shown('cloud-last-sync')"));
    EXPECT_EQ(run_js("txt('cloud-last-sync-time')"), c.shown);
    EXPECT_EQ(run_js("txt('cloud-last-sync')"), "上次同步: " + c.shown);
  }
  // A failed request changes nothing.
  bridge().fail("cloud_info", "boom");
  size_t calls = bridge().calls_of("cloud_info").size();
  run_js("(openCloudLogin(), true)");
  ASSERT_TRUE(pump_until([&] { return bridge().calls_of("cloud_info").size() > calls; }));
  // A failed request leaves no visible event to wait for. The text expected below is the one the
  // last case left behind.
  pump_for(100ms);
  EXPECT_EQ(run_js("txt('cloud-last-sync-time')"), "暂无云端数据");
}

TEST_F(PageCloudTest, UploadIsFollowedToItsEndAcrossClosingTheDialog) {
  load_logged_in("alice");
  auto t = script_transfer();
  // While the start call is on its way, polls still read the previous
  // transfer's end; the page must not take it for the end of this one.
  bridge().hold("cloud_upload");
  run_js("(openCloudLogin(), q('#cloud-upload-btn').click(), true)");
  // At least three polls have been sent while the start call is still unanswered, so the page has
  // had repeated chances to mistake the old "done" for its own.
  ASSERT_TRUE(pump_until([&] { return polls() >= 3 && bridge().held().size() == 1; }));
  pump_for(50ms);
  EXPECT_EQ(bridge().calls_of("get_sync_progress").front().params, Json::array({"upload"}));
  // "开始..." is the page's own starting text. It comes neither from the stale record nor from the
  // fake's first live one, which says "准备中...".
  EXPECT_EQ(run_js("[shown('cloud-progress-wrap'), buttonsDisabled(), txt('cloud-sync-result'), "
                   "txt('cloud-progress-label')]"),
            Json::array({true, Json::array({true, true, true}), "", "开始..."}));
  bridge().unhold("cloud_upload");
  bridge().release_all();
  ASSERT_TRUE(pump_until([&] { return bridge().held().empty(); }));

  // The label rounds while the bar keeps the exact value: 30.6 gives "31%" and a width of 30.6%.
  // The tags in the message must appear as plain text.
  t->set(progress("compressing", 30.6, "压缩中 <b>1</b> & 2"));
  ASSERT_TRUE(wait_until("txt('cloud-progress-label') === '压缩中 <b>1</b> & 2'"));
  EXPECT_EQ(run_js("[txt('cloud-progress-pct'), q('#cloud-progress-bar').style.width, shown('cloud-progress-wrap')]"),
            Json::array({"31%", "30.6%", true}));

  // Closing does not stop the following; reopening shows it still moving.
  run_js("(q('#cloud-login-overlay .cloud-close').click(), true)");
  EXPECT_EQ(run_js("shown('cloud-login-overlay')"), false);
  // The record moves on while the dialog is hidden. textContent can be read from hidden elements,
  // so the wait works without reopening.
  t->set(progress("uploading", 60, "上传中..."));
  ASSERT_TRUE(wait_until("txt('cloud-progress-label') === '上传中...'"));
  run_js("(openCloudLogin(), true)");
  EXPECT_EQ(run_js("[shown('cloud-progress-wrap'), txt('cloud-progress-pct'), buttonsDisabled()]"),
            Json::array({true, "60%", Json::array({true, true, true})}));

  // Opening the dialog asks for cloud_info as well, so the count is taken after the reopening; one
  // more request is then expected from the finished upload.
  size_t infos = bridge().calls_of("cloud_info").size();
  t->set(progress("done", 100, HOSTILE));
  ASSERT_TRUE(wait_until("txt('cloud-sync-result') !== ''"));
  EXPECT_EQ(run_js("[txt('cloud-sync-result'), getComputedStyle(q('#cloud-sync-result')).color, "
                   "shown('cloud-progress-wrap'), buttonsDisabled()]"),
            Json::array({std::string("✅ ") + HOSTILE, "rgb(34, 197, 94)", false, Json::array({false, false, false})}));
  EXPECT_TRUE(pump_until([&] { return bridge().calls_of("cloud_info").size() > infos; }));
  EXPECT_TRUE(polling_stopped());
  // An upload does not reload the page's state or close the dialog.
  pump_for(1200ms);
  EXPECT_EQ(bridge().calls_of("get_state").size(), 1u);
  EXPECT_EQ(run_js("[shown('cloud-login-overlay'), injected()]"), Json::array({true, false}));
}

TEST_F(PageCloudTest, FinishedRestoreClosesTheDialogAndRedrawsThePage) {
  struct Case {
    bool reject;
    std::string expect_in_chat;
  };
  const Case cases[] = {{false, "从云端恢复的消息"}, {true, "⚠ 错误：数据库已锁定"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect_in_chat);
    // The previous round left get_state answering with the restored session, so the plain state is
    // put back before the page is loaded again.
    bridge().answer("get_state", state_with("新会话", ""));
    load_logged_in("alice");
    auto t = script_transfer();
    size_t downloads = bridge().calls_of("cloud_download").size();
    size_t polled = polls();
    run_js("(openCloudLogin(), q('#cloud-download-btn').click(), true)");
    // Both counts are relative because the recorded calls of the first round are still there.
    ASSERT_TRUE(pump_until([&] { return bridge().calls_of("cloud_download").size() == downloads + 1 && polls() > polled; }));
    EXPECT_EQ(last_params("get_sync_progress"), Json::array({"download"}));
    size_t states = bridge().calls_of("get_state").size();
    // Set before the record turns to "done", because the page asks for its state by itself some
    // time after that.
    if (c.reject) bridge().fail("get_state", "数据库已锁定");
    else bridge().answer("get_state", state_with("恢复的会话", "从云端恢复的消息"));
    // The empty message makes the page use its own text, "操作成功".
    t->set(progress("done", 100, ""));
    ASSERT_TRUE(wait_until("txt('cloud-sync-result') !== ''"));
    EXPECT_EQ(run_js("txt('cloud-sync-result')"), "✅ 操作成功");
    // The reload waits a moment so the user sees the result.
    EXPECT_EQ(run_js("shown('cloud-login-overlay')"), true);
    EXPECT_EQ(bridge().calls_of("get_state").size(), states);
    ASSERT_TRUE(wait_until("!shown('cloud-login-overlay')", 5s));
    // Exactly one more request: the restore redraws the page once. In the second case that request
    // fails and its error must reach the chat although the dialog has already closed.
    ASSERT_TRUE(pump_until([&] { return bridge().calls_of("get_state").size() == states + 1; }));
    ASSERT_TRUE(wait_until("q('#chat').textContent.includes(" + Json(c.expect_in_chat).dump() + ")"));
    if (!c.reject) {
      EXPECT_EQ(run_js("q('#session-list .session-title').textContent"), "恢复的会话");
      EXPECT_EQ(run_js("txt('topbar-title')"), "恢复的会话");
    }
    EXPECT_TRUE(polling_stopped());
  }
}

TEST_F(PageCloudTest, TransfersThatFailOrAreRefusedEndInRed) {
  struct Case {
    const char* button;
    enum { Started, Answer, Reject } start;
    Json answer;
    Json final_progress;
    std::string shown;
  };
  // Two transfers start and then fail, three starts are answered with a refusal, and two start
  // calls fail outright. A refusal without error text names the direction, "上传失败" or "下载失败"; a
  // started transfer that ends without a message gives "操作失败". An answer of started false counts
  // as a refusal just like ok false.
  const Case cases[] = {
      {"cloud-upload-btn", Case::Started, Json(), progress("error", 40, ""), "❌ 操作失败"},
      {"cloud-download-btn", Case::Started, Json(), progress("error", 10, "下载失败: <b>网络中断</b>"),
       "❌ 下载失败: <b>网络中断</b>"},
      {"cloud-upload-btn", Case::Answer, Json{{"ok", false}, {"error", "未登录"}}, Json(), "❌ 未登录"},
      {"cloud-upload-btn", Case::Answer, Json{{"ok", false}}, Json(), "❌ 上传失败"},
      {"cloud-download-btn", Case::Answer, Json{{"started", false}}, Json(), "❌ 下载失败"},
      {"cloud-download-btn", Case::Reject, Json(), Json(), "❌ 下载失败: 未知方法: cloud_download"},
      {"cloud-upload-btn", Case::Reject, Json(), Json(), "❌ 上传失败: 未知方法: cloud_upload"},
  };
  load_logged_in("alice");
  run_js("(openCloudLogin(), true)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // All cases share one loaded page, so each one needs a record whose started flag is false
    // again.
    auto t = script_transfer();
    t->stale = progress("idle", 0, "");
    t->set(progress("uploading", 5, "进行中"));
    std::string method = std::string(c.button) == "cloud-upload-btn" ? "cloud_upload" : "cloud_download";
    // Changes to the start call come after script_transfer(), which installs handlers for both
    // directions and would otherwise replace them.
    if (c.start == Case::Answer) t->start_answer = c.answer;
    if (c.start == Case::Reject) bridge().fail(method, "未知方法: " + method);
    // The result of the previous case is emptied first, so that the wait below sees only the new
    // one.
    run_js("(q('#cloud-sync-result').textContent = '', q('#" + std::string(c.button) + "').click(), true)");
    if (c.start == Case::Started) {
      // The page must be seen following the live transfer before it fails; otherwise the final
      // record could arrive before any progress was drawn.
      ASSERT_TRUE(wait_until("txt('cloud-progress-label') === '进行中'"));
      EXPECT_EQ(run_js("txt('cloud-sync-result')"), "");
      t->set(c.final_progress);
    }
    ASSERT_TRUE(wait_until("txt('cloud-sync-result') !== ''"));
    EXPECT_EQ(run_js("[txt('cloud-sync-result'), getComputedStyle(q('#cloud-sync-result')).color, "
                     "shown('cloud-progress-wrap'), buttonsDisabled()]"),
              Json::array({c.shown, "rgb(239, 68, 68)", false, Json::array({false, false, false})}));
    // Holds for refused starts too: polling must not go on for a transfer that never began.
    EXPECT_TRUE(polling_stopped());
    EXPECT_EQ(run_js("injected()"), false);
  }
  EXPECT_EQ(bridge().calls_of("get_state").size(), 1u);
}

// The dialog following an upload, in both themes at the smallest and the
// default window size: it stays inside the window, and the box, the bar's
// filled and empty parts and the disabled buttons have the theme's colours.
// TAVRIN_SCREENSHOT_DIR keeps the pictures.
TEST_F(PageCloudTest, ScreenshotDuringUpload) {
  bridge().answer("cloud_info", Json{{"ok", true}, {"has_data", true}, {"last_updated", "2024-03-05T14:07:09"},
                                     {"file_size", 2048}});
  load_logged_in("alice");
  auto t = script_transfer();
  // The record stays at 45 for the whole test, so every picture shows the same state. The track is
  // sampled at 20 and 70 percent of its width, well to either side of the bar's end.
  t->set(progress("uploading", 45, "正在上传 (1.2 MB)..."));
  run_js("(openCloudLogin(), q('#cloud-upload-btn').click(), true)");
  // Waits for the information line as well, so that the box has its full content before it is
  // measured.
  ASSERT_TRUE(wait_until("txt('cloud-progress-pct') === '45%' && shown('cloud-last-sync')"));
  for (auto [width, height] : {std::pair{640, 420}, {1200, 800}}) {
    resize(width, height);
    for (const ThemeTokens& theme : THEMES) {
      const std::string name = std::string("cloud_upload_") + theme.mode + "_" + std::to_string(width);
      SCOPED_TRACE(name);
      apply_theme(theme);
      Snapshot shot = snapshot();
      keep_picture(shot, name);
      // Measured anew for each size and theme, since the positions depend on the window.
      Rect box = rect_of("q('.cloud-box')");
      EXPECT_TRUE(box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height);
      // Six pixels in from the left edge at half height, where the box's bare background is
      // expected.
      EXPECT_EQ(shot.at(box.x + 6, box.y + box.height / 2), theme.card);
      Rect track = rect_of("q('.cloud-progress-track')");
      const int middle = track.y + track.height / 2;
      EXPECT_EQ(shot.at(track.x + track.width * 20 / 100, middle), theme.blue) << "filled part";
      EXPECT_EQ(shot.at(track.x + track.width * 70 / 100, middle), theme.line) << "empty part";
      Rect upload = rect_of("q('#cloud-upload-btn')");
      // A disabled button is drawn at half opacity, so its colour is an even mix of the theme's
      // blue and the card behind it. The tolerance of 2 allows for rounding.
      EXPECT_TRUE(near(shot.at(upload.x + 4, upload.y + upload.height / 2), blend(theme.blue, 0.5, theme.card), 2))
          << "the disabled upload button";
    }
  }
}

// The program itself behind the dialog: what the user reads when the cloud
// cannot be reached or its backup cannot be used.
class CloudProgramTest : public PageTest {
 protected:
  // The program is started on a fresh temporary directory and given one session, but the page is
  // not loaded yet: tests still have to set the server address or account before calling start().
  void SetUp() override {
    PageTest::SetUp();
    start_program(dir_.path());
    seed_sessions({"本地会话"});
  }
  void start() {
    // Connected before the load, because the page sends its first requests while starting. The
    // session title then shows that the program's state has been drawn.
    connect_program(api_);
    load_page();
    ASSERT_EQ(run_js(HELPERS), true);
    ASSERT_TRUE(wait_until("q('#session-list .session-title') !== null"));
  }
  // Declared before api_, so it is destroyed after it and the directory outlives the object that
  // works on the program's data.
  TempDir dir_;
  Api api_;
};

TEST_F(CloudProgramTest, AFailedLoginNamesItsCauseInPlainWords) {
  // Nothing listens on this port, so the connection is refused at once, and the dialog must give
  // that cause in words.
  state().cloud_server_url.set("http://127.0.0.1:" + std::to_string(closed_loopback_port()));
  start();
  run_js("(openCloudLogin(), setVal('cloud-login-username', 'alice'), setVal('cloud-login-password', 'pw'), "
         "q('#cloud-login-submit').click(), true)");
  ASSERT_TRUE(wait_until("shown('cloud-login-error')"));
  EXPECT_EQ(run_js("txt('cloud-login-error')"), "登录失败: 连接被拒绝");
}

TEST_F(CloudProgramTest, TheDialogShowsTheAccountThatTheProgramHoldsAfterALogin) {
  FakeCloudService cloud;
  state().cloud_server_url.set(cloud.base_url());
  start();
  auto log_in = [&] {
    run_js("(openCloudLogin(), setVal('cloud-login-username', 'alice'), setVal('cloud-login-password', 'pw'), "
           "q('#cloud-login-submit').click(), true)");
  };

  // Answered ok, but without a token nobody is logged in.
  cloud.fail_next("/api/login", 1, 200, Json{{"ok", true}, {"token", ""}, {"username", "alice"}});
  log_in();
  ASSERT_TRUE(wait_until("shown('cloud-login-error')"));
  // Asks the program directly, so the page and the program are both shown to consider nobody
  // logged in.
  EXPECT_EQ(api_.cloud_get_status()["logged_in"], false);
  EXPECT_EQ(run_js("[txt('cloud-login-error'), views(), shown('cloud-login-dot'), q('#cloud-login-btn').title]"),
            Json::array({"登录失败", Json::array({false, true, false}), false, "云备份 - 点击登录"}));

  // The same answer with a token; now the account view has to replace the refusal still standing
  // in the form.
  cloud.fail_next("/api/login", 1, 200, Json{{"ok", true}, {"token", "tok-1"}, {"username", "alice"}});
  log_in();
  ASSERT_TRUE(wait_until("shown('cloud-logged-in')"));
  EXPECT_EQ(run_js("[txt('cloud-logged-username'), shown('cloud-login-dot')]"), Json::array({"👤 alice", true}));
}

TEST_F(CloudProgramTest, ABackupThatIsNoDatabaseIsRefusedAndTheConversationsStay) {
  FakeCloudService cloud;
  // The literal has 15 characters, and the explicit length of 16 includes its terminating zero,
  // which gives the complete SQLite file signature. The 8192 filler bytes behind it are no valid
  // database, so checking the signature alone would not be enough to refuse this backup.
  cloud.set_stored_backup(std::string("SQLite format 3", 16) + std::string(8192, '\x5a'));
  state().cloud_server_url.set(cloud.base_url());
  // Sets the account directly with the token the fake service knows, so the restore can be started
  // without going through the login form.
  set_cloud_account(FakeCloudService::TOKEN, "alice");
  // Taken before the page starts and compared byte by byte at the end: a refused restore must
  // leave the database file exactly as it was.
  const std::string before = read_file(state().db_file);
  start();
  run_js("(openCloudLogin(), q('#cloud-download-btn').click(), true)");
  // The download and the check really run in the program here, hence the longer limit.
  ASSERT_TRUE(wait_until("txt('cloud-sync-result') !== ''", 10s));
  EXPECT_EQ(run_js("txt('cloud-sync-result')"), "❌ 下载失败: 云端备份无法使用: 不是 SQLite 数据库文件");
  EXPECT_EQ(run_js("getComputedStyle(q('#cloud-sync-result')).color"), "rgb(239, 68, 68)");
  pump_for(2000ms);  // a finished restore would close the dialog and redraw by now
  EXPECT_EQ(run_js("[shown('cloud-login-overlay'), q('#session-list .session-title').textContent]"),
            Json::array({true, "本地会话"}));
  EXPECT_EQ(read_file(state().db_file), before);
}

}  // namespace
}  // namespace tavrin::test
