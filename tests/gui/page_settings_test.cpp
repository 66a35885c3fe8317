// The settings dialog of the real page: loading, editing the lists, saving
// (scripted answers, and the program's own Api on a real SQLite file), the
// secrets it must never show, and names that look like markup.

#include "bridge/api.h"
#include "mcp/servers.h"
#include "gui/support/page_fixture.h"
#include "store/db.h"
#include "store/model.h"
#include "store/settings.h"
#include "store/state.h"
#include "support/sandbox.h"

#include <map>
#include <string>

namespace tavrin::test {
namespace {


// Each part trips a different escaping mistake. Inserted as markup, the tag becomes an image whose
// failed load sets `window.__pwned`. The ready-made `&amp;` turns into a bare `&` if the text is
// decoded once too often, and the two quotes end an attribute in either quoting style. Comparing
// `textContent` with this string therefore catches both too little and too much escaping.
const char* HOSTILE = "<img src=x onerror=\"window.__pwned=1\">&amp;\"'";

// Builds a full stored row, with id and timestamps, so tests can tell a row passed through
// untouched from one rebuilt out of the form, which has neither. `is_active` is the number 1 or 0,
// not a boolean. The `&` in the URL checks escaping in every card, and the model follows the id:
// id 2 gives "model-2".
Json api_record(int id, const std::string& name, const std::string& key, int active) {
  return Json{{"id", id},
              {"name", name},
              {"base_url", "http://127.0.0.1:9/v1?a=1&b=2"},
              {"api_key", key},
              {"model", "model-" + std::to_string(id)},
              {"is_active", active},
              {"created_at", "2024-01-01T10:00:00"},
              {"updated_at", "2024-01-01T10:00:00"}};
}

// The helpers live on `window`, so they must be installed again after each page load; the script
// ends in true so that the installation can be asserted. `shown` looks only at the element's own
// computed display, so a button inside a hidden tab still counts as shown. `setVal` assigns the
// value without firing input or change events, so the page has to read its fields when a button is
// pressed. `alertText` gives null when no confirm dialog is up, which differs from an empty
// message.
const char* HELPERS = R"JS((() => {
  window.q = (sel) => document.querySelector(sel);
  window.qa = (sel) => Array.from(document.querySelectorAll(sel));
  window.click = (sel) => { q(sel).click(); return true; };
  window.shown = (id) => { const e = document.getElementById(id); return !!e && getComputedStyle(e).display !== 'none'; };
  window.setVal = (id, v) => { document.getElementById(id).value = v; return true; };
  window.apiCards = () => qa('#api-config-list .api-config-card').map(c => ({
    name: c.querySelector('.config-card-name').textContent,
    active: c.classList.contains('active'),
    badge: !!c.querySelector('.api-active-badge'),
    detail: c.querySelector('.config-card-detail').textContent,
    button: c.querySelector('.api-use-btn').textContent,
  }));
  window.cardButton = (list, i, cls) => qa('#' + list + ' > div')[i].querySelector(cls);
  window.alertText = () => shown('generic-confirm-overlay') ? q('#generic-confirm-desc').textContent : null;
  window.answerDialog = (yes) => {
    if (yes) q('#generic-confirm-btn').click(); else q('#generic-confirm-cancel').click();
    return true;
  };
  return true;
})())JS";

// Drives the real page against scripted bridge answers. SetUp only scripts; a test may replace an
// answer first and then calls `load`, `open`, its edits, `save` and `saved` in that order, and
// finally reads the recorded calls to see what the page sent.
class PageSettingsTest : public PageTest {
 protected:
  // The defaults describe a light theme, two API entries with the first one active, no MCP
  // servers, and saves that all succeed. The page is not loaded here, because whatever it asks for
  // at start must already be scripted by the test.
  void SetUp() override {
    PageTest::SetUp();
    answer_empty_session();  // get_config is scripted again below
    bridge().answer("get_config", Json{{"BASE_URL", "http://127.0.0.1:9/v1"}, {"API_KEY", "sk-secret-A"},
                                       {"MODEL", "model-1"}, {"SYSTEM_MESSAGE", "你是一个助手"},
                                       {"THEME_MODE", "light"}});
    bridge().answer("get_api_configs", Json::array({api_record(1, "OpenAI", "sk-secret-A", 1),
                                                    api_record(2, "DeepSeek", "sk-secret-B", 0)}));
    bridge().answer("get_mcp_servers", Json::array());
    bridge().answer("get_app_version", "0.1.2");
    for (const char* m : {"save_config", "save_api_configs", "save_mcp_servers"}) bridge().answer(m, true);
  }

  // Kept apart from SetUp so that a test can change the scripted answers before the page makes its
  // first calls.
  void load() {
    load_page();
    ASSERT_EQ(run_js(HELPERS), true);
  }

  // Opens the dialog and waits until its loads have answered.
  void open() {
    // The comma expression makes the result a plain true, whatever `openSettings` itself returns.
    run_js("(openSettings(), true)");
    // The save button stays disabled while a list is still loading, so its becoming enabled marks
    // the point where lists and fields can be edited.
    ASSERT_TRUE(wait_until("!q('#settings-save-btn').disabled"));
  }

  // Only presses the button. The saves answer later, so callers follow it with `saved`, or with a
  // wait on `alertText` when a form is expected to refuse.
  void save() { run_js("click('#settings-save-btn')"); }

  // Demands exactly one overlay, so a dialog opened twice would count as not open.
  bool dialog_open() { return json_truthy(run_js("document.querySelectorAll('.settings-overlay#settings-overlay').length === 1")); }

  // A call's params are the list of its arguments, so a call with one list argument compares equal
  // to that list wrapped in another array. Without any call the result is a null Json, which makes
  // the comparison fail instead of reading the back of an empty list.
  Json last_params(const std::string& method) {
    auto calls = bridge().calls_of(method);
    return calls.empty() ? Json() : calls.back().params;
  }

  // All saves answered and the dialog has settled (closed, or an error shown).
  bool saved() {
    // True for success and for failure alike, so tests go on to check `dialog_open` or the error
    // text. The overlay is tested first because, once it is gone, the error element inside it
    // cannot be queried.
    return wait_until("!q('#settings-overlay') || q('#settings-save-error').textContent !== ''");
  }
};

// Follows one dialog from opening to closing without saving, checking what each tab shows once the
// scripted answers are in.
TEST_F(PageSettingsTest, OpensOnceLoadsEveryTabAndClosesOnlyByItsButtons) {
  load();
  // Opening twice in one expression leaves no time for an answer in between, so the second call
  // meets a dialog that is still loading. It must neither add an overlay nor ask for the lists
  // again.
  run_js("(openSettings(), openSettings(), true)");
  ASSERT_TRUE(wait_until("qa('#api-config-list .api-config-card').length === 2"));
  EXPECT_EQ(run_js("qa('.settings-overlay#settings-overlay').length"), 1);
  EXPECT_EQ(bridge().calls_of("get_api_configs").size(), 1u);
  EXPECT_EQ(run_js("q('#settings-overlay .settings-title').textContent"), "⚙️ 设置");
  EXPECT_EQ(run_js("qa('.settings-tab').map(t => t.textContent)"),
            Json::array({"基本设置", "API 配置", "MCP 工具", "关于"}));
  EXPECT_EQ(run_js("q('#setting-system-message').value"), "你是一个助手");
  EXPECT_EQ(run_js("q('#setting-theme').value"), "light");
  EXPECT_EQ(run_js("[shown('tab-general'), shown('tab-api'), shown('tab-mcp'), shown('tab-about')]"),
            Json::array({true, false, false, false}));

  run_js("(switchTab('api'), true)");
  EXPECT_EQ(run_js("[shown('tab-general'), shown('tab-api'), q('.settings-tab.active').textContent]"),
            Json::array({false, true, "API 配置"}));
  Json cards = run_js("apiCards()");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["name"], "OpenAI");
  EXPECT_EQ(cards[0]["badge"], true);
  EXPECT_EQ(cards[0]["button"], "✓ 使用中");
  EXPECT_EQ(cards[1]["badge"], false);
  EXPECT_EQ(cards[1]["button"], "切换使用");
  // Shown as typed, "&" included; the key only as the mask.
  EXPECT_EQ(cards[0]["detail"], "URL: http://127.0.0.1:9/v1?a=1&b=2\nKey: ••••••••\nModel: model-1");
  // The version arrives through its own bridge call, so it is waited for rather than read at once.
  EXPECT_TRUE(wait_until("q('#about-version').textContent === '0.1.2'"));

  // The backdrop and the window's inside do not close it.
  run_js("(q('#settings-overlay').click(), q('#tab-api').click(), true)");
  EXPECT_TRUE(dialog_open());
  run_js("click('.settings-close')");
  EXPECT_FALSE(dialog_open());
  open();
  run_js("click('.settings-footer .settings-btn-secondary')");
  EXPECT_FALSE(dialog_open());
  // Neither the close button nor the secondary footer button may send anything, even though the
  // dialog was fully loaded.
  EXPECT_TRUE(bridge().calls_of("save_config").empty());
}

TEST_F(PageSettingsTest, SaveSendsTheThreeListsAndAppliesTheChosenTheme) {
  const Json servers = Json::array({Json{{"name", "fs"}, {"command", "npx"}, {"args", Json::array({"-y"})},
                                         {"env", ""}, {"enabled", true}}});
  bridge().answer("get_mcp_servers", servers);
  // With a server in the list, the page asks for that server's tools as well, so this call needs
  // an answer too.
  bridge().answer("get_mcp_tools_for_server", Json::array());
  load();
  // Waits until the light theme from the configuration is in force; otherwise a dark class seen
  // later might not come from the save.
  ASSERT_TRUE(wait_until("!document.documentElement.classList.contains('dark')"));
  open();
  // The doubled backslash leaves `\n` for JavaScript to read, so the field holds a real line
  // break. Leading spaces, the trailing space and the break must all reach `save_config`
  // unchanged.
  run_js("(setVal('setting-theme', 'dark'), setVal('setting-system-message', '  你是翻译 \\n'), true)");
  save();
  ASSERT_TRUE(saved());
  EXPECT_FALSE(dialog_open());
  EXPECT_EQ(run_js("[document.documentElement.classList.contains('dark'), currentThemeMode]"),
            Json::array({true, "dark"}));
  // Exactly two keys, the prompt untrimmed.
  EXPECT_EQ(last_params("save_config"),
            Json::array({Json{{"SYSTEM_MESSAGE", "  你是翻译 \n"}, {"THEME_MODE", "dark"}}}));
  // Rows that were not edited go back whole, ids and timestamps included.
  EXPECT_EQ(last_params("save_api_configs"),
            Json::array({Json::array({api_record(1, "OpenAI", "sk-secret-A", 1),
                                      api_record(2, "DeepSeek", "sk-secret-B", 0)})}));
  EXPECT_EQ(last_params("save_mcp_servers"), Json::array({servers}));
}

// Fails one of the three saves at a time, either by a false answer or by a rejection with a
// reason, and checks the message, the theme and that the user can try again.
TEST_F(PageSettingsTest, AFailedSaveKeepsTheDialogOpenAndSaysWhy) {
  struct Case {
    const char* method;
    bool reject;  // else answers false
    const char* shown;
    bool theme_applied;
  };
  // The theme column reveals the order of the steps: the theme is applied once `save_config` has
  // succeeded, before the outcome of the two list saves matters. So with `save_config` failing the
  // page stays light, while with `save_api_configs` failing it is already dark. A rejection shows
  // its reason after "保存失败: ", and a false answer gets a fixed text for the method.
  const Case cases[] = {
      {"save_config", false, "保存设置失败", false},
      {"save_config", true, "保存失败: 数据库已锁定", false},
      {"save_api_configs", true, "保存失败: 数据库已锁定", true},
      {"save_api_configs", false, "保存 API 配置失败", true},
      {"save_mcp_servers", false, "保存 MCP 服务器失败", true},
  };
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.reject ? " rejects" : " answers false"));
    // Puts all three methods back to success, so that only this case's method fails and the
    // failure of the case before does not linger.
    for (const char* m : {"save_config", "save_api_configs", "save_mcp_servers"}) bridge().answer(m, true);
    if (c.reject) bridge().fail(c.method, "数据库已锁定");
    else bridge().answer(c.method, false);
    // Returns to light so that a dark class can only come from this save, and empties the chat
    // because `q` finds the first match, which would otherwise be an earlier case's error line.
    run_js("(setTheme('light'), document.getElementById('chat').textContent = '', true)");
    open();
    run_js("setVal('setting-theme', 'dark')");
    save();
    ASSERT_TRUE(saved());
    EXPECT_TRUE(dialog_open());
    EXPECT_EQ(run_js("q('#settings-save-error').textContent"), c.shown);
    EXPECT_EQ(run_js("q('#chat .error-line').textContent"), std::string("⚠ 错误：") + c.shown);
    EXPECT_EQ(run_js("document.documentElement.classList.contains('dark')"), c.theme_applied);
    // A failed save must enable the button again, or the user could not retry without losing the
    // edits.
    EXPECT_EQ(run_js("q('#settings-save-btn').disabled"), false);
    // The dialog is still open after a failure, and opening it again would not start a new one, so
    // it is closed before the next case.
    run_js("(closeSettings(), true)");
  }
}

// What a form holds when the dialog's own "保存" is pressed goes into the
// save as the form's button would have put it, never dropped.
TEST_F(PageSettingsTest, AnEntryLeftInAFormIsSavedByTheMainSave) {
  const Json server = Json{{"name", "files"}, {"command", "npx"}, {"args", Json::array({"-y"})},
                           {"env", "TOKEN=1"}, {"enabled", false}};
  bridge().answer("get_mcp_servers", Json::array({server}));
  bridge().answer("get_mcp_tools_for_server", Json::array());
  const Json loaded_api = Json::array({api_record(1, "OpenAI", "sk-secret-A", 1),
                                       api_record(2, "DeepSeek", "sk-secret-B", 0)});
  struct Case {
    const char* what;
    const char* fill;
    Json api;  // what save_api_configs receives
    Json mcp;  // what save_mcp_servers receives
  };
  // The new entry has no id or timestamps, its name is trimmed from " 本地 ", and it is inactive
  // because the loaded list already has an active entry.
  Json added_api = loaded_api;
  added_api.push_back(Json{{"name", "本地"}, {"base_url", "http://127.0.0.1:11434/v1"}, {"api_key", "xx"},
                           {"model", "qwen"}, {"is_active", 0}});
  // An edit rebuilds the entry from the form's fields: id and timestamps disappear, the key is
  // carried over, and `is_active` stays 0 as it was.
  Json edited_api = loaded_api;
  edited_api[1] = Json{{"name", "DeepSeek"}, {"base_url", "http://127.0.0.1:9/v1?a=1&b=2"},
                       {"api_key", "sk-secret-B"}, {"model", "deepseek-chat"}, {"is_active", 0}};
  // The line break at the end of the typed arguments must not yield an empty second argument.
  const Json added_mcp = Json::array({server, Json{{"name", "web"}, {"enabled", true}, {"command", "uvx"},
                                                   {"args", Json::array({"mcp-server-fetch"})}, {"env", ""}}});
  // The loaded server is disabled, and going through the form enables it. The two lines "-y" and
  // "/srv" become two arguments.
  const Json edited_mcp = Json::array({Json{{"name", "files"}, {"enabled", true}, {"command", "npx"},
                                            {"args", Json::array({"-y", "/srv"})}, {"env", "TOKEN=1"}}});
  // The first case switches to another tab before saving, so a form counts even when it is out of
  // sight. The last case guards the opposite mistake: an empty add form must raise no refusal, and
  // an edit form opened without changes must not be applied. If it were, the server would be sent
  // with `enabled` true instead of its loaded false.
  const Case cases[] = {
      {"API entry typed in the add form",
       "switchTab('api'), click('#api-add-btn'), setVal('api-new-name', ' 本地 '), "
       "setVal('api-new-base-url', 'http://127.0.0.1:11434/v1'), setVal('api-new-api-key', 'xx'), "
       "setVal('api-new-model', 'qwen'), switchTab('general')",
       added_api, Json::array({server})},
      {"API entry changed in the edit form",
       "switchTab('api'), cardButton('api-config-list', 1, '.config-card-btn').click(), "
       "setVal('api-new-model', 'deepseek-chat')",
       edited_api, Json::array({server})},
      {"MCP server typed in the add form",
       "switchTab('mcp'), click('#mcp-add-btn'), setVal('mcp-new-name', 'web'), setVal('mcp-new-command', 'uvx'), "
       "setVal('mcp-new-args', 'mcp-server-fetch\\n')",
       loaded_api, added_mcp},
      {"MCP server changed in the edit form",
       "switchTab('mcp'), cardButton('mcp-server-list', 0, '.config-card-btn').click(), "
       "setVal('mcp-new-args', '-y\\n/srv')",
       loaded_api, edited_mcp},
      {"forms opened but holding nothing new",
       "switchTab('api'), click('#api-add-btn'), switchTab('mcp'), "
       "cardButton('mcp-server-list', 0, '.config-card-btn').click()",
       loaded_api, Json::array({server})},
  };
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The page is not reloaded between cases, but each opening fetches the scripted lists again.
    // That is why each expected list starts from the loaded entries and not from what the previous
    // case saved.
    open();
    run_js(std::string("(") + c.fill + ", true)");
    save();
    ASSERT_TRUE(saved());
    EXPECT_FALSE(dialog_open());
    EXPECT_EQ(last_params("save_api_configs"), Json::array({c.api}));
    EXPECT_EQ(last_params("save_mcp_servers"), Json::array({c.mcp}));
  }
}

// An incomplete entry must stop the whole save before anything is sent. Otherwise the general
// settings would be stored while the entry the user typed was left behind.
TEST_F(PageSettingsTest, AFormThatRefusesItsEntryKeepsTheDialogOpenAndSendsNothing) {
  struct Case {
    const char* fill;
    const char* notice;
    const char* tab;
    const char* kept;  // a field that still holds what was typed
    const char* finish;
  };
  // The second case leaves for the "about" tab before saving, so the page has to bring back the
  // tab whose form refused. `finish` fills in just the missing fields, showing that the text
  // already typed survives the refusal.
  const Case cases[] = {
      {"switchTab('api'), click('#api-add-btn'), setVal('api-new-name', '本地'), setVal('api-new-api-key', 'xx')",
       "请填写 BASE_URL", "api", "q('#api-new-api-key').value === 'xx'",
       "setVal('api-new-base-url', 'http://h/v1'), setVal('api-new-model', 'm')"},
      {"switchTab('mcp'), click('#mcp-add-btn'), setVal('mcp-new-args', 'server.js'), switchTab('about')",
       "请填写服务器名称", "mcp", "q('#mcp-new-args').value === 'server.js'",
       "setVal('mcp-new-name', 'srv'), setVal('mcp-new-command', 'node')"},
  };
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    // One count serves for all three methods because each completed save calls each of them once:
    // 0 before the first case and 1 before the second.
    const size_t saves_before = bridge().calls_of("save_config").size();
    open();
    run_js(std::string("(") + c.fill + ", true)");
    save();
    ASSERT_TRUE(wait_until("alertText() !== null"));
    EXPECT_EQ(run_js("alertText()"), c.notice);
    run_js("answerDialog(true)");
    EXPECT_TRUE(dialog_open());
    EXPECT_EQ(run_js(std::string("[shown('tab-") + c.tab + "'), " + c.kept + "]"), Json::array({true, true}));
    EXPECT_EQ(run_js("q('#settings-save-btn').disabled"), false);
    // Gives a wrongly sent save time to arrive; checking the counts at once could miss it.
    pump_for(std::chrono::milliseconds(100));
    for (const char* m : {"save_config", "save_api_configs", "save_mcp_servers"})
      EXPECT_EQ(bridge().calls_of(m).size(), saves_before) << m;
    // Completed, the same save goes through with the entry.
    run_js(std::string("(") + c.finish + ", true)");
    save();
    ASSERT_TRUE(saved());
    EXPECT_FALSE(dialog_open());
  }
  // `at(0)` is the list argument and `back()` its last entry, which is where an added server goes.
  EXPECT_EQ(last_params("save_mcp_servers").at(0).back()["name"], "srv");
  // The API entry was added in the first case, so it is in the first call. The second case's call
  // holds only the freshly loaded list.
  EXPECT_EQ(bridge().calls_of("save_api_configs").front().params.at(0).back()["api_key"], "xx");
}

// Works on the page's list through the form and card buttons, and checks after each step that one
// entry is active as long as the list is not empty. Only the save at the end sends anything.
TEST_F(PageSettingsTest, ApiListKeepsExactlyOneActiveEntryThroughEditsSwitchesAndDeletes) {
  load();
  open();
  run_js("(switchTab('api'), true)");
  // Reads the marks from the drawn cards, so the display is checked separately from the
  // `apiConfigs` array behind it.
  auto actives = [&] { return run_js("apiCards().map(c => c.active)"); };

  // Editing the inactive entry keeps it inactive and drops its id.
  run_js("cardButton('api-config-list', 1, '.config-card-btn').click()");
  EXPECT_EQ(run_js("[shown('api-add-form'), shown('api-add-btn'), q('#api-confirm-btn').textContent, "
                   "q('#api-new-name').value, q('#api-new-api-key').type]"),
            Json::array({true, false, "保存修改", "DeepSeek", "password"}));
  run_js("(setVal('api-new-model', ' deepseek-chat '), click('#api-confirm-btn'))");
  // After a confirmed edit the form closes and is emptied, so the next use of the add button does
  // not start with the old entry's values.
  EXPECT_EQ(run_js("[shown('api-add-form'), shown('api-add-btn'), q('#api-new-name').value]"),
            Json::array({false, true, ""}));
  EXPECT_EQ(run_js("apiConfigs[1]"), (Json{{"name", "DeepSeek"}, {"base_url", "http://127.0.0.1:9/v1?a=1&b=2"},
                                          {"api_key", "sk-secret-B"}, {"model", "deepseek-chat"},
                                          {"is_active", 0}}));
  EXPECT_EQ(actives(), Json::array({true, false}));

  // Switching moves the mark; nothing is sent yet.
  run_js("cardButton('api-config-list', 1, '.api-use-btn').click()");
  EXPECT_EQ(actives(), Json::array({false, true}));
  EXPECT_EQ(run_js("apiConfigs.map(c => c.is_active)"), Json::array({0, 1}));
  EXPECT_TRUE(bridge().calls_of("save_api_configs").empty());

  // The form refuses missing values, in order; an empty key is fine.
  run_js("click('#api-add-btn')");
  EXPECT_EQ(run_js("q('#api-confirm-btn').textContent"), "保存");
  // Each setup fills the field the previous refusal asked for, and the values stay in the form
  // between attempts. With nothing typed the name is missed first, then the URL, then the model.
  const std::pair<const char*, const char*> refusals[] = {
      {"", "请填写配置名称"}, {"setVal('api-new-name', ' 本地 ')", "请填写 BASE_URL"},
      {"setVal('api-new-base-url', 'http://localhost:11434/v1')", "请填写模型名称"}};
  for (auto [setup, message] : refusals) {
    if (*setup) run_js(setup);
    run_js("click('#api-confirm-btn')");
    EXPECT_EQ(run_js("alertText()"), message);
    run_js("answerDialog(true)");
  }
  // None of the three refused attempts may have added an entry.
  EXPECT_EQ(run_js("apiConfigs.length"), 2);
  run_js("(setVal('api-new-model', 'qwen'), click('#api-confirm-btn'))");
  EXPECT_EQ(run_js("apiConfigs[2]"), (Json{{"name", "本地"}, {"base_url", "http://localhost:11434/v1"},
                                          {"api_key", ""}, {"model", "qwen"}, {"is_active", 0}}));
  EXPECT_EQ(actives(), Json::array({false, true, false}));
  // An empty key gives an empty line instead of the mask, so the user can see that no key is set.
  EXPECT_EQ(run_js("apiCards()[2].detail"), "URL: http://localhost:11434/v1\nKey: \nModel: qwen");

  // Deleting the active entry: cancelling changes nothing, confirming makes
  // the first remaining entry active.
  run_js("cardButton('api-config-list', 1, '.config-card-del').click()");
  EXPECT_EQ(run_js("q('#generic-confirm-title').textContent"), "删除 API 配置");
  EXPECT_EQ(run_js("alertText()"), "确定删除「DeepSeek」吗？删除后无法恢复此配置。");
  run_js("answerDialog(false)");
  EXPECT_EQ(actives(), Json::array({false, true, false}));
  run_js("cardButton('api-config-list', 1, '.config-card-del').click()");
  run_js("answerDialog(true)");
  // The confirmed deletion is not assumed to be finished when the click returns, so the new card
  // count is waited for.
  EXPECT_TRUE(wait_until("apiCards().length === 2"));
  EXPECT_EQ(run_js("apiCards().map(c => c.name)"), Json::array({"OpenAI", "本地"}));
  EXPECT_EQ(actives(), Json::array({true, false}));

  // Deleting everything, then adding: the first entry becomes active, the second does not.
  for (int i = 0; i < 2; ++i) {
    // Index 0 is right both times because the list shrinks; the expected count goes from 1 to 0.
    run_js("cardButton('api-config-list', 0, '.config-card-del').click()");
    run_js("answerDialog(true)");
    ASSERT_TRUE(wait_until("apiCards().length === " + std::to_string(1 - i)));
  }
  for (const char* name : {"甲", "乙"}) {
    run_js(std::string("(click('#api-add-btn'), setVal('api-new-name', '") + name +
           "'), setVal('api-new-base-url', 'http://h/v1'), setVal('api-new-model', 'm'), click('#api-confirm-btn'))");
  }
  // "甲" was added to an empty list and became active by itself; "乙" found an active entry and
  // stayed inactive.
  EXPECT_EQ(actives(), Json::array({true, false}));
  save();
  ASSERT_TRUE(saved());
  EXPECT_EQ(last_params("save_api_configs")[0].size(), 2u);
  EXPECT_EQ(last_params("save_api_configs")[0][0]["is_active"], 1);
}

TEST_F(PageSettingsTest, TheKeyIsNeverInThePageTextNorInItsMarkup) {
  load();
  open();
  run_js("(switchTab('api'), true)");
  // The three reads cover different ground: `outerHTML` includes attributes, `textContent`
  // includes hidden text, and `innerText` is the text as rendered. A value set as an input's
  // property appears in none of them, while a key written into a `value` attribute would be found.
  const std::string key_absent =
      "!document.documentElement.outerHTML.includes('sk-secret') && !document.body.innerText.includes('sk-secret') "
      "&& !document.body.textContent.includes('sk-secret')";
  EXPECT_EQ(run_js(key_absent), true);
  // The edit form holds it only as the value of a password field.
  run_js("cardButton('api-config-list', 0, '.config-card-btn').click()");
  EXPECT_EQ(run_js("[q('#api-new-api-key').type, q('#api-new-api-key').value]"),
            Json::array({"password", "sk-secret-A"}));
  EXPECT_EQ(run_js(key_absent), true);
  EXPECT_EQ(run_js("apiCards().every(c => c.detail.includes('Key: ••••••••'))"), true);
}

TEST_F(PageSettingsTest, McpCardsShowEnvNamesOnlyAndLoadToolsPerCard) {
  // The first `env` mixes a plain pair, a blank line, a name with spaces around it and a line
  // without "=". The third server has no `enabled` key, to test how the page fills that in.
  bridge().answer("get_mcp_servers",
                  Json::array({Json{{"name", "files"}, {"command", "npx"},
                                    {"args", Json::array({"-y", "@mcp/server-filesystem", "/tmp"})},
                                    {"env", "API_KEY=mcp-secret-value\n\n  BASE_URL = http://x\nnot a pair"},
                                    {"enabled", true}},
                               Json{{"name", "broken"}, {"command", "uvx"}, {"args", Json::array()},
                                    {"env", ""}, {"enabled", false}},
                               Json{{"name", "idle"}, {"command", "python"}, {"args", Json::array({"s.py"})},
                                    {"env", ""}}}));
  // Answers by server name, so one load covers a list of tools, a failure and an empty result. A
  // server added later under another name also gets the empty list.
  bridge().answer_with("get_mcp_tools_for_server", [](const Json& p) -> Json {
    std::string name = p.at(0).get<std::string>();
    if (name == "files") return Json::array({"read_file", "list_directory"});
    if (name == "broken") throw std::runtime_error("启动失败");
    return Json::array();
  });
  load();
  open();
  run_js("(switchTab('mcp'), true)");
  // `every` is also true for an empty list, so this relies on `open` having waited until the cards
  // were there.
  ASSERT_TRUE(wait_until("qa('.mcp-tools').every(t => t.textContent !== '加载中...')"));
  // Only names are taken from `env`: "BASE_URL" is trimmed, and the blank line and the line
  // without "=" are left out. The space after "uvx" is the separator before an empty argument
  // list.
  EXPECT_EQ(run_js("qa('#mcp-server-list .config-card-detail').map(d => d.textContent)"),
            Json::array({"npx -y @mcp/server-filesystem /tmp\nEnv:\nAPI_KEY\nBASE_URL", "uvx ", "python s.py"}));
  EXPECT_EQ(run_js("document.documentElement.outerHTML.includes('mcp-secret-value')"), false);
  // A server without an `enabled` key counts as enabled.
  EXPECT_EQ(run_js("qa('.mcp-enable').map(c => c.checked)"), Json::array({true, false, true}));
  EXPECT_EQ(run_js("qa('#mcp-tools-0 .mcp-tool-tag').map(t => t.textContent)"),
            Json::array({"read_file", "list_directory"}));
  EXPECT_EQ(run_js("q('#mcp-tools-1').textContent"), "加载失败");
  EXPECT_EQ(run_js("getComputedStyle(q('#mcp-tools-1 .mcp-tools-failed')).color"), "rgb(239, 68, 68)");
  EXPECT_EQ(run_js("q('#mcp-tools-2').textContent"), "（无可用工具）");

  // Unchecking disables in the page list; the form enables again.
  run_js("(q('.mcp-enable').click(), true)");
  // The checkbox changes the page's own list at once; nothing is sent until the dialog is saved.
  EXPECT_EQ(run_js("mcpServers[0].enabled"), false);
  run_js("cardButton('mcp-server-list', 0, '.config-card-btn').click()");
  EXPECT_EQ(run_js("[q('#mcp-new-args').value, q('#mcp-new-env').value, q('#mcp-confirm-btn').textContent]"),
            Json::array({"-y\n@mcp/server-filesystem\n/tmp", "API_KEY=mcp-secret-value\n\n  BASE_URL = http://x\nnot a pair",
                         "保存修改"}));
  // Five lines go in and three arguments come out: each line is trimmed, and the blank one and the
  // one of spaces are dropped.
  run_js("(setVal('mcp-new-args', '-y\\n\\n   \\n @mcp/server-filesystem \\n/srv'), click('#mcp-confirm-btn'))");
  // Confirming the form sets `enabled` back to true after the box was unchecked above, and `env`
  // is kept exactly as typed, including the line that is no pair.
  EXPECT_EQ(run_js("mcpServers[0]"),
            (Json{{"name", "files"}, {"enabled", true}, {"command", "npx"},
                  {"args", Json::array({"-y", "@mcp/server-filesystem", "/srv"})},
                  {"env", "API_KEY=mcp-secret-value\n\n  BASE_URL = http://x\nnot a pair"}}));

  // Refusals, then a new server the program does not know yet.
  run_js("(click('#mcp-add-btn'), click('#mcp-confirm-btn'))");
  EXPECT_EQ(run_js("alertText()"), "请填写服务器名称");
  // A command of spaces only is refused like an empty one.
  run_js("(answerDialog(true), setVal('mcp-new-name', 'web'), setVal('mcp-new-command', '  '), click('#mcp-confirm-btn'))");
  EXPECT_EQ(run_js("alertText()"), "请填写命令");
  run_js("(answerDialog(true), setVal('mcp-new-command', 'uvx'), setVal('mcp-new-args', 'mcp-server-fetch'), "
         "click('#mcp-confirm-btn'))");
  // Indexes start at 0, so this is the fourth card. It asks for its tools as soon as it is added,
  // before any save.
  ASSERT_TRUE(wait_until("q('#mcp-tools-3') && q('#mcp-tools-3').textContent === '（无可用工具）'"));
  // Index 1 is "broken", which was loaded unchecked, so this click switches it on.
  run_js("(qa('.mcp-enable')[1].click(), true)");  // "broken" stays disabled

  run_js("cardButton('mcp-server-list', 2, '.config-card-del').click()");
  EXPECT_EQ(run_js("alertText()"), "确定删除「idle」吗？删除后需要重新配置才能使用。");
  run_js("answerDialog(true)");
  ASSERT_TRUE(wait_until("qa('#mcp-server-list .mcp-server-card').length === 3"));
  save();
  ASSERT_TRUE(saved());
  Json sent = last_params("save_mcp_servers").at(0);
  // With "idle" removed, the order sent is "files", "broken", "web".
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["enabled"], true);
  EXPECT_EQ(sent[1]["name"], "broken");
  EXPECT_EQ(sent[1]["enabled"], true);  // its box was checked again above
  EXPECT_EQ(sent[2], (Json{{"name", "web"}, {"enabled", true}, {"command", "uvx"},
                           {"args", Json::array({"mcp-server-fetch"})}, {"env", ""}}));
}

// Puts the hostile string into each name the dialog draws, and checks both that the text comes out
// unchanged and that no element was created from it.
TEST_F(PageSettingsTest, NamesThatLookLikeMarkupAreShownLiterally) {
  Json api = api_record(1, HOSTILE, "sk-secret-A", 1);
  api["model"] = HOSTILE;
  bridge().answer("get_api_configs", Json::array({api}));
  bridge().answer("get_mcp_servers", Json::array({Json{{"name", HOSTILE}, {"command", HOSTILE},
                                                       {"args", Json::array({"<b>x</b>"})},
                                                       {"env", "<i>K</i>=v"}}}));
  bridge().answer("get_mcp_tools_for_server", Json::array({HOSTILE}));
  load();
  open();
  ASSERT_TRUE(wait_until("qa('.mcp-tool-tag').length === 1"));
  EXPECT_EQ(run_js("q('#api-config-list .config-card-name').textContent"), HOSTILE);
  // The detail has one line each for URL, key and model, so index 2 is the model.
  EXPECT_EQ(run_js("q('#api-config-list .config-card-detail').textContent.split('\\n')[2]"),
            std::string("Model: ") + HOSTILE);
  EXPECT_EQ(run_js("q('#mcp-server-list .config-card-name').textContent"), HOSTILE);
  // The env name is everything before the first "=", so `<i>K</i>` is shown as text and the value
  // "v" is left out.
  EXPECT_EQ(run_js("q('#mcp-server-list .config-card-detail').textContent"),
            std::string(HOSTILE) + " <b>x</b>\nEnv:\n<i>K</i>");
  EXPECT_EQ(run_js("q('.mcp-tool-tag').textContent"), HOSTILE);
  EXPECT_EQ(run_js("qa('#settings-overlay img, #settings-overlay b, #settings-overlay i').length"), 0);

  run_js("cardButton('api-config-list', 0, '.config-card-del').click()");
  // The message does contain a real `b` element of its own around the name. Only the name inside
  // it has to stay text.
  EXPECT_EQ(run_js("q('#generic-confirm-desc b').textContent"), HOSTILE);
  EXPECT_EQ(run_js("qa('#generic-confirm-desc img').length"), 0);
  run_js("answerDialog(false)");
  // An image's error handler runs some time after the image is inserted, so the flag is checked
  // only after a pause.
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(run_js("window.__pwned === undefined"), true);
}

// A list that failed to load must not be taken for an empty one and sent as such. The general
// settings, which did load, are still saved.
TEST_F(PageSettingsTest, AListThatNeverLoadedIsNotSavedBack) {
  bridge().hold("get_api_configs");
  bridge().fail("get_mcp_servers", "未知方法: get_mcp_servers");
  load();
  // Does not use `open`, which waits for the save button and could not succeed while an answer is
  // held back.
  run_js("(openSettings(), true)");
  ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 1; }));
  // Nothing can be saved while a list is still on its way.
  EXPECT_EQ(run_js("q('#settings-save-btn').disabled"), true);
  // Scripted while the call is already waiting; the message expected below shows that the held
  // call gets this failure on release.
  bridge().fail("get_api_configs", "读取失败");
  bridge().release_all();
  ASSERT_TRUE(wait_until("!q('#settings-save-btn').disabled"));
  run_js("(switchTab('mcp'), true)");
  // The add buttons are hidden as well, so no entry can be added to a list whose stored content is
  // unknown. `shown` reads the button's own display, so the API button can be checked from the MCP
  // tab.
  EXPECT_EQ(run_js("[q('#api-config-list').textContent, shown('api-add-btn')]"),
            Json::array({"加载失败: 读取失败", false}));
  EXPECT_EQ(run_js("[q('#mcp-server-list').textContent, shown('mcp-add-btn')]"),
            Json::array({"加载失败: 未知方法: get_mcp_servers", false}));
  save();
  ASSERT_TRUE(saved());
  EXPECT_FALSE(dialog_open());
  EXPECT_EQ(bridge().calls_of("save_config").size(), 1u);
  EXPECT_TRUE(bridge().calls_of("save_api_configs").empty());
  EXPECT_TRUE(bridge().calls_of("save_mcp_servers").empty());
}

// Goes through the answers in turn on one open dialog: up to date, a plain failure, a rejection
// with a reason, and a new version. Each click depends on the button having become usable again.
TEST_F(PageSettingsTest, UpdateCheckReportsEachAnswer) {
  load();
  open();
  run_js("(switchTab('about'), true)");
  EXPECT_EQ(run_js("[q('#about-update-status').textContent, q('#about-check-update-btn').textContent]"),
            Json::array({"点击检查新版本", "检查更新"}));

  // Holding the answer keeps the page in its checking state long enough to be read.
  bridge().hold("check_update");
  bridge().answer("check_update", Json{{"ok", true}, {"has_update", false}, {"current_version", "0.1.2"}});
  run_js("click('#about-check-update-btn')");
  EXPECT_EQ(run_js("[q('#about-check-update-btn').textContent, q('#about-check-update-btn').disabled, "
                   "q('#about-update-status').textContent]"),
            Json::array({"⏳ 检查中...", true, "正在连接更新服务器..."}));
  // Later checks must be answered directly, so the hold is lifted as well as the waiting call
  // released.
  bridge().unhold("check_update");
  bridge().release_all();
  ASSERT_TRUE(wait_until("q('#about-check-update-btn').textContent === '✅ 已是最新'"));
  EXPECT_EQ(run_js("[q('#about-update-status').textContent, q('#about-check-update-btn').disabled]"),
            Json::array({"✅ 当前已是最新版本 (v0.1.2)", true}));
  // The "up to date" label and the disabled state go away by themselves after a delay, so this
  // wait has its own longer limit. The next click would do nothing on a disabled button.
  ASSERT_TRUE(wait_until("q('#about-check-update-btn').textContent === '🔄 检查更新'", std::chrono::seconds(5)));
  EXPECT_EQ(run_js("q('#about-check-update-btn').disabled"), false);

  bridge().answer("check_update", Json{{"ok", false}});
  run_js("click('#about-check-update-btn')");
  ASSERT_TRUE(wait_until("q('#about-check-update-btn').textContent === '🔄 重试'"));
  EXPECT_EQ(run_js("q('#about-update-status').textContent"), "❌ 检查失败");

  bridge().fail("check_update", "连接超时");
  run_js("click('#about-check-update-btn')");
  // Waits on the status text, because the button may still read "🔄 重试" from the failure before.
  ASSERT_TRUE(wait_until("q('#about-update-status').textContent === '❌ 检查更新失败: 连接超时'"));

  bridge().answer("check_update", Json{{"ok", true}, {"has_update", true}, {"latest_version", "<b>0.2.0</b>"},
                                       {"release_notes", "修复<script>问题</script>"},
                                       {"download_url", "https://example.invalid/tavrin.zip"}});
  bridge().answer("open_url", true);
  run_js("click('#about-check-update-btn')");
  ASSERT_TRUE(wait_until("q('#about-check-update-btn').textContent === '📥 下载新版本'"));
  EXPECT_EQ(run_js("[q('#about-update-status').textContent, q('#about-update-status').style.color, "
                   "q('#about-update-detail').textContent, shown('about-update-detail')]"),
            Json::array({"🆕 发现新版本 <b>0.2.0</b>", "rgb(245, 158, 11)", "更新内容：修复<script>问题</script>", true}));
  // The same button now downloads instead of checking. The count taken here shows that the click
  // opened the given address without starting another check.
  const size_t checks = bridge().calls_of("check_update").size();
  run_js("click('#about-check-update-btn')");
  ASSERT_TRUE(pump_until([&] { return bridge().calls_of("open_url").size() == 1; }));
  EXPECT_EQ(last_params("open_url"), Json::array({"https://example.invalid/tavrin.zip"}));
  EXPECT_EQ(bridge().calls_of("check_update").size(), checks);
}

// Switching tabs or opening a form must not move the tab strip under the
// pointer, at any window size, and the dialog stays inside the window.
TEST_F(PageSettingsTest, TabStripStaysStillAtEverySize) {
  bridge().answer("get_mcp_servers", Json::array({Json{{"name", "fs"}, {"command", "npx"},
                                                       {"args", Json::array({"-y"})}, {"env", ""}}}));
  bridge().answer("get_mcp_tools_for_server", Json::array({"read_file", "write_file"}));
  load();
  // Each add form is opened right after its own tab, when it makes that tab taller, and the last
  // view returns to the tab the dialog started on.
  const std::string views[] = {"switchTab('api')", "showAddApiForm()", "switchTab('mcp')", "showAddMcpForm()",
                               "switchTab('about')", "switchTab('general')"};
  for (auto [width, height] : WINDOW_SIZES) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    resize(width, height);
    open();
    // Collects the strip's position and width together with the dialog's top and height. A dialog
    // that grew with its content would change the last two even if the strip happened to stay in
    // place.
    const auto place = [&] {
      Rect strip = rect_of("q('.settings-tabs')");
      Rect box = rect_of("q('.settings-dialog')");
      return std::vector<int>{strip.x, strip.y, strip.width, box.y, box.height};
    };
    // Taken on the tab the dialog opens with; each later view must match it exactly, to the pixel.
    const std::vector<int> first = place();
    Rect box = rect_of("q('.settings-dialog')");
    EXPECT_TRUE(box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height);
    for (const std::string& view : views) {
      run_js("(" + view + ", true)");
      EXPECT_EQ(place(), first) << view;
    }
    run_js("(closeSettings(), true)");
  }
}

// The dialog in each theme and size: its colours come from the theme, and the
// theme choice shows its whole label (a fixed height used to cut it in half).
// TAVRIN_SCREENSHOT_DIR keeps the pictures.
TEST_F(PageSettingsTest, DialogPaintsInItsThemeWithTheWholeThemeLabel) {
  load();
  for (auto [width, height] : WINDOW_SIZES) {
    resize(width, height);
    for (const ThemeTokens& theme : THEMES) {
      const std::string name = std::string("settings_") + theme.mode + "_" + std::to_string(width);
      SCOPED_TRACE(name);
      apply_theme(theme);
      open();
      // The snapshot reads pixels, so the dialog must have been painted in the new theme first.
      wait_for_paint();
      Snapshot shot = snapshot();
      keep_picture(shot, name);
      Rect box = rect_of("q('.settings-dialog')");
      Rect header = rect_of("q('.settings-header')");
      Rect tab = rect_of("q('.settings-tab.active')");
      EXPECT_EQ(shot.at(box.x + 6, header.y + header.height / 2), theme.card);
      // This point, near the bottom left corner, lies outside the dialog, where the sidebar shows
      // through the backdrop. A tolerance of 2 allows for rounding in the blend.
      EXPECT_TRUE(near(shot.at(3, height - 3), blend(Rgb{}, 0.35, theme.sidebar_bg), 2))
          << "backdrop over the sidebar: " << shot.at(3, height - 3);
      // Samples the lowest pixel row of the active tab at its middle, where the underline is
      // drawn.
      EXPECT_EQ(shot.at(tab.x + tab.width / 2, tab.y + tab.height - 1), theme.blue) << "active tab's underline";

      Rect select = rect_of("q('#setting-theme')");
      // The label's ink, left of the drop-down arrow and inside the border.
      Rect label_area{select.x + 2, select.y + 2, select.width / 2, select.height - 4};
      // The background is sampled close to the left border at half height, ahead of the label;
      // whatever differs from it inside the area counts as ink.
      auto ink = shot.ink_bounds(label_area, shot.at(select.x + 4, select.y + select.height / 2));
      ASSERT_TRUE(ink.has_value()) << "no label drawn";
      // The gaps between ink and box show a cut label. For a box at y 100 that is 36 high with ink
      // from 111 and 14 high, `above` is 11 and `below` is 136 - 125 = 11. A label cut at the
      // bottom has too little ink or a gap near 0.
      const int above = ink->y - select.y;
      const int below = select.y + select.height - (ink->y + ink->height);
      EXPECT_GE(ink->height, 12) << "label cut: ink " << ink->height << " px high";
      EXPECT_GE(std::min(above, below), 4) << "label touches the edge: " << above << " above, " << below << " below";
      EXPECT_LE(std::abs(above - below), 4) << above << " above, " << below << " below";
      run_js("(closeSettings(), true)");
    }
  }
}

// The program's own calls behind the page, on a real SQLite file.
class SettingsE2ETest : public PageTest {
 protected:
  // The order matters: the store must exist before the configurations are loaded and the default
  // one is seeded, and the program must be connected before the page loads, since the page makes
  // its first calls then. The helpers come last because they need the loaded page.
  void SetUp() override {
    PageTest::SetUp();
    start_program(dir_.path());
    load_api_configs();
    seed_default_api_config();
    // The server list lives beside the state that start_program resets: read
    // it from this test's fresh store, as start-up does, so that no earlier
    // test's servers come back.
    load_mcp_servers();
    connect_program(api);
    load_page();
    ASSERT_EQ(run_js(HELPERS), true);
  }

  // Collects the rows into a map, where `[]` on a missing key gives an empty string, so an absent
  // setting shows up as a failed comparison.
  static std::map<std::string, std::string> config_rows() {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : read_app_config()) out[k] = v;
    return out;
  }

  TempDir dir_;
  Api& api = *new Api();  // never destroyed: bridge threads may still hold it
};

TEST_F(SettingsE2ETest, SavedSettingsAndApiConfigurationsAreStoredAndReadBack) {
  run_js("(openSettings(), true)");
  // The one card is the default configuration seeded in SetUp.
  ASSERT_TRUE(wait_until("!q('#settings-save-btn').disabled && apiCards().length === 1"));
  EXPECT_EQ(run_js("shown('mcp-add-btn')"), true);

  run_js("(switchTab('mcp'), click('#mcp-add-btn'), setVal('mcp-new-name', 'files'), "
         "setVal('mcp-new-command', 'node'), setVal('mcp-new-args', 'server.js\\n/tmp'), "
         "setVal('mcp-new-env', 'TOKEN=abc'), click('#mcp-confirm-btn'), true)");
  // The new entry is the second card, so index 1 is the one made active. The angle brackets in its
  // name also test that it passes through storage and display unchanged.
  run_js("(setVal('setting-theme', 'dark'), setVal('setting-system-message', '你是翻译助手'), switchTab('api'), "
         "click('#api-add-btn'), setVal('api-new-name', '本地 <Ollama>'), "
         "setVal('api-new-base-url', 'http://127.0.0.1:11434/v1'), setVal('api-new-api-key', 'sk-live-123'), "
         "setVal('api-new-model', 'qwen2'), click('#api-confirm-btn'), "
         "cardButton('api-config-list', 1, '.api-use-btn').click(), true)");
  EXPECT_EQ(run_js("apiCards().map(c => c.active)"), Json::array({false, true}));
  run_js("click('#settings-save-btn')");
  ASSERT_TRUE(wait_until("!q('#settings-overlay')"));
  EXPECT_EQ(run_js("document.documentElement.classList.contains('dark')"), true);

  auto rows = config_rows();
  EXPECT_EQ(rows["THEME_MODE"], "dark");
  EXPECT_EQ(rows["SYSTEM_MESSAGE"], "你是翻译助手");
  // `BASE_URL`, `API_KEY` and `MODEL` follow the entry that was made active, although the general
  // tab has no field for them.
  EXPECT_EQ(rows["BASE_URL"], "http://127.0.0.1:11434/v1");
  EXPECT_EQ(rows["API_KEY"], "sk-live-123");
  EXPECT_EQ(rows["MODEL"], "qwen2");
  DbOperation op;
  auto stored = op.query("SELECT name, api_key, is_active FROM api_configs ORDER BY id");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["is_active"], 0);
  EXPECT_EQ(stored[1]["name"], "本地 <Ollama>");
  EXPECT_EQ(stored[1]["api_key"], "sk-live-123");
  EXPECT_EQ(stored[1]["is_active"], 1);
  auto servers = op.query("SELECT name, command, args, env, enabled FROM mcp_servers ORDER BY id");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["name"], "files");
  // The typed lines are stored as JSON text: the arguments as an array, and the "TOKEN=abc" line
  // as an object. The comparison is on the exact text, spaces after comma and colon included.
  EXPECT_EQ(servers[0]["args"], "[\"server.js\", \"/tmp\"]");
  EXPECT_EQ(servers[0]["env"], "{\"TOKEN\": \"abc\"}");

  // Reopened: the program's lists, the key still only masked.
  run_js("(openSettings(), true)");
  // Two cards can only come from the program's stored list, as the earlier dialog and its edits
  // are gone.
  ASSERT_TRUE(wait_until("!q('#settings-save-btn').disabled && apiCards().length === 2"));
  EXPECT_EQ(run_js("[q('#setting-theme').value, q('#setting-system-message').value]"),
            Json::array({"dark", "你是翻译助手"}));
  EXPECT_EQ(run_js("apiCards()[1]"), (Json{{"name", "本地 <Ollama>"}, {"active", true}, {"badge", true},
                                          {"detail", "URL: http://127.0.0.1:11434/v1\nKey: ••••••••\nModel: qwen2"},
                                          {"button", "✓ 使用中"}}));
  EXPECT_EQ(run_js("document.documentElement.outerHTML.includes('sk-live-123')"), false);
}

// Fills both add forms without pressing their own confirm buttons and leaves the MCP one on a
// hidden tab; the main save has to store both. The API key is left empty, which the form accepts.
TEST_F(SettingsE2ETest, EntriesLeftInTheFormsAreStoredByTheMainSave) {
  run_js("(openSettings(), true)");
  ASSERT_TRUE(wait_until("!q('#settings-save-btn').disabled && apiCards().length === 1"));
  run_js("(switchTab('mcp'), click('#mcp-add-btn'), setVal('mcp-new-name', 'files'), "
         "setVal('mcp-new-command', 'node'), setVal('mcp-new-args', 'server.js'), "
         "switchTab('api'), click('#api-add-btn'), setVal('api-new-name', '本地'), "
         "setVal('api-new-base-url', 'http://127.0.0.1:11434/v1'), setVal('api-new-model', 'qwen2'), true)");
  run_js("click('#settings-save-btn')");
  ASSERT_TRUE(wait_until("!q('#settings-overlay')"));
  DbOperation op;
  auto apis = op.query("SELECT name, base_url, model FROM api_configs ORDER BY id");
  ASSERT_EQ(apis.size(), 2u);
  EXPECT_EQ(apis[1]["name"], "本地");
  EXPECT_EQ(apis[1]["model"], "qwen2");
  auto servers = op.query("SELECT name, command, args FROM mcp_servers ORDER BY id");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["name"], "files");
  EXPECT_EQ(servers[0]["args"], "[\"server.js\"]");
}

}  // namespace
}  // namespace tavrin::test
