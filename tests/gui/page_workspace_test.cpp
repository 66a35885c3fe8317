// The workspace bar and the change panel of the real page: choosing and
// closing a folder, the pending changes with their diffs, undo, and when the
// panel opens, closes and refreshes.

#include "bridge/api.h"
#include "gui/support/page_fixture.h"
#include "store/state.h"
#include "support/sandbox.h"
#include "workspace/change_tracker.h"
#include "workspace/tools.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

// Turns any text into a JavaScript string literal by way of its JSON form, which escapes quotes
// and backslashes. Ids that themselves contain quotes can then be put into a script without ending
// the string early.
std::string lit(const std::string& s) { return json_text(Json(s)); }

// Builds one pending change as the bridge hands it to the page. Both contents are Json rather than
// strings so that a null original can stand for a file that did not exist before. The two
// whole-text fields start as null, and is_new follows from the action alone, so only "create" sets
// it.
Json change(const std::string& id, const std::string& path, const std::string& action, Json original,
            Json updated) {
  return Json{{"id", id},
              {"path", path},
              {"action", action},
              {"original_content", std::move(original)},
              {"new_content", std::move(updated)},
              {"_full_original", nullptr},
              {"_full_new", nullptr},
              {"is_new", action == "create"},
              {"workspace", "/home/u/proj"},
              {"timestamp", "2024-05-01T10:00:00"},
              {"status", "pending"}};
}

// If the page put this into markup unescaped, an img element would appear and its handler would
// set window.pwned. The &amp; catches the opposite mistake too: a path parsed as HTML would read
// back as a bare &, and one escaped twice as &amp;amp;.
const std::string HOSTILE_PATH = "src/<img src=x onerror=\"window.pwned=1\">&amp;'q'.js";
// A script element inserted through innerHTML does not run, so window.pwned alone could not reveal
// this line being treated as markup. That is why the tests also count script elements or compare
// the text of the row.
const std::string HOSTILE_LINE = "<script>window.pwned=2</script> &lt;b&gt; \"x\"";

// create, modify and patch, in the order the program recorded them.
Json three_changes() {
  return Json::array({
      change("a1b2c3d4e5f6", "notes/new.md", "create", nullptr, "# 标题\nsecond"),
      change("0123456789ab", HOSTILE_PATH, "modify", "keep\nold line\ntail", "keep\n" + HOSTILE_LINE + "\ntail"),
      change("ffffeeeedddd", "lib/patch.py", "patch", "x = 1\ny = 2", "x = 1\ny = 3\nz = 4"),
  });
}

// Reads the page's visible state back as plain values that Json can compare. shown() relies on
// getClientRects being empty for an element that is hidden by display: none, either its own or an
// ancestor's. panel() reports the badge as null while it is hidden, whatever text it still holds,
// and rowsOf() gives each diff row as kind, number and text. lines() joins without a final line
// feed, so lines(400, f) is exactly 400 lines. The closing true is what load() checks.
const char* HELPERS = R"JS((() => {
  window.$ = (id) => document.getElementById(id);
  window.shown = (el) => !!el && el.getClientRects().length > 0;
  window.errors = () => [...document.querySelectorAll('#chat .error-line')].map(e => e.textContent);
  window.cards = () => [...document.querySelectorAll('#change-list .change-card')].map(c => ({
    id: c.id,
    path: c.querySelector('.file-path').textContent,
    title: c.querySelector('.file-path').title,
    action: c.querySelector('.change-action').textContent,
    kind: c.querySelector('.change-action').className,
    summary: c.querySelector('.diff-summary') ? c.querySelector('.diff-summary').textContent : null,
  }));
  window.rowsOf = (container) => [...container.children].map(l =>
    [l.className.replace('diff-line ', ''), l.querySelector('.line-num').textContent, l.querySelector('.line-text').textContent]);
  window.diffRows = (a, b) => {
    const d = document.createElement('div');
    d.innerHTML = buildDiffHtml(a, b);
    return rowsOf(d);
  };
  window.lines = (n, f) => Array.from({ length: n }, (_, i) => f(i)).join('\n');
  window.panel = () => ({
    open: $('preview-panel').classList.contains('open'),
    active: $('preview-toggle-btn').classList.contains('active'),
    marker: $('preview-toggle-btn').classList.contains('has-changes'),
    badge: shown($('change-count-badge')) ? $('change-count-badge').textContent : null,
    empty: shown($('preview-empty')),
    footer: shown($('preview-footer')),
    cards: document.querySelectorAll('#change-list .change-card').length,
  });
  return true;
})())JS";

// Runs the page against canned bridge answers. A test replaces the answers it cares about, calls
// load() and then drives the page by script, so an answer meant for the start has to be set before
// load().
class PageWorkspaceTest : public PageTest {
 protected:
  // These defaults describe a start with no folder and no changes. They are in place before any
  // page loads because the page asks for the folder as it starts.
  void SetUp() override {
    PageTest::SetUp();
    answer_empty_session();
    bridge().answer("get_workspace", Json{{"path", ""}, {"name", ""}});
    bridge().answer("get_pending_changes", Json::array());
  }

  // The helpers live on the window object of the loaded page, so they can be installed only after
  // load_page() and would have to be installed again after another load.
  void load() {
    load_page();
    ASSERT_EQ(run_js(HELPERS), true);
  }

  // Counts the calls since the fixture started, not since the last check. Tests that look for a
  // new call therefore compare with a number taken beforehand.
  size_t count(const std::string& method) { return bridge().calls_of(method).size(); }

  // Runs refreshChanges to its end, as the timer and finishBot do.
  void refresh(const Json& pending) {
    // The new list stays the standing answer, so the polling timer of an open panel gets the same
    // one until a test replaces it.
    bridge().answer("get_pending_changes", pending);
    run_js("refreshChanges()");
  }

  // Gives pill visibility, name, button colour and path, in that order. The colour is read from
  // the inline style, so it comes back as the literal var(--green), or as an empty string when
  // none is set, and not as a computed rgb value.
  Json bar() {
    return run_js("[shown($('workspace-pill-wrap')), $('workspace-name').textContent, $('workspace-btn').style.color, "
                  "_currentWorkspace.path]");
  }
};

// Tab, pressed as the keyboard sends it, reaches the panel's buttons only
// while the panel is open; closing it from its own "×" hands the focus to
// the button that opens it.
TEST_F(PageWorkspaceTest, AClosedPanelTakesNoFocus) {
  load();
  // The listener is registered for the capture phase at the document, so a key press is counted
  // even if a handler further down stops the event. The comma expression makes the script yield
  // true.
  run_js("(window.__keys = 0, document.addEventListener('keydown', () => window.__keys++, true), true)");
  // One key press, waiting until the page has handled it.
  const auto press = [&](unsigned keyval) {
    // The count is taken before the key is sent; taken afterwards, it could already include the
    // press and the wait would run out. The result is false when the page has not seen the key
    // within two seconds.
    const int before = run_js("window.__keys").get<int>();
    send_key(window().native_window(), keyval);
    return wait_until("window.__keys > " + std::to_string(before), std::chrono::seconds(2));
  };
  const auto focused = [&] {
    // An empty string means that nothing in the page holds the focus: either there is no active
    // element or it is the body. Otherwise the element is named by its id, else its class, else
    // its tag.
    return run_js("(e => !e || e === document.body ? '' : (e.id || e.className || e.tagName) + "
                  "(e.closest('#preview-panel') ? '@panel' : ''))(document.activeElement)")
        .get<std::string>();
  };
  // Every element Tab stops at, from the sidebar's first button until the
  // focus leaves the page; "@panel" marks those inside the panel.
  const auto tab_stops = [&] {
    // GTK delivers keys to the widget that has the focus, so the web view takes it first, and only
    // then does the script choose the starting element inside the page.
    gtk_widget_grab_focus(GTK_WIDGET(window().web_view()));
    run_js("(document.getElementById('new-session-btn').focus(), true)");
    std::vector<std::string> stops;
    // The walk ends when a key goes unhandled, when the focus leaves the page or when it comes
    // round to the starting button, which is not itself listed. The limit of 40 keeps a focus trap
    // from looping forever.
    for (int i = 0; i < 40 && press(GDK_KEY_Tab); ++i) {
      std::string at = focused();
      if (at.empty() || at == "new-session-btn") break;
      stops.push_back(at);
    }
    return stops;
  };
  const auto count_in_panel = [](const std::vector<std::string>& stops) {
    return std::count_if(stops.begin(), stops.end(),
                         [](const std::string& s) { return s.find("@panel") != std::string::npos; });
  };
  std::vector<std::string> closed = tab_stops();
  // Without this guard a Tab key that did nothing would give an empty list, and the check for no
  // stops inside the panel would pass without having tested anything.
  ASSERT_GT(closed.size(), 5u) << "the Tab key did not move the focus";
  EXPECT_EQ(count_in_panel(closed), 0);

  run_js("(togglePreviewPanel(), true)");
  wait_for_paint();
  std::vector<std::string> open = tab_stops();
  // With no pending changes the open panel offers exactly one more stop, its close button.
  // Comparing the totals also shows that no stop outside the panel was lost.
  EXPECT_EQ(open.size(), closed.size() + 1);
  EXPECT_EQ(std::count(open.begin(), open.end(), "preview-close@panel"), 1);

  // Tab to the panel's "×" and press Enter there.
  gtk_widget_grab_focus(GTK_WIDGET(window().web_view()));
  run_js("(document.getElementById('new-session-btn').focus(), true)");
  for (int i = 0; i < 40 && focused() != "preview-close@panel"; ++i) ASSERT_TRUE(press(GDK_KEY_Tab));
  // The loop above also ends after 40 presses, so this makes sure it stopped because it arrived.
  ASSERT_EQ(focused(), "preview-close@panel");
  ASSERT_TRUE(press(GDK_KEY_Return));
  ASSERT_TRUE(wait_until("!$('preview-panel').classList.contains('open')"));
  EXPECT_EQ(focused(), "preview-toggle-btn");
  wait_for_paint();
  // The whole list is compared, order included, so the round trip of opening and closing must
  // leave the tab order as it was at the start.
  EXPECT_EQ(tab_stops(), closed);
}

TEST_F(PageWorkspaceTest, StartShowsTheProgramsFolderLiterallyFallingBackToThePath) {
  // A drive root has no name; the path stands in, as text.
  const std::string root = "C:\\<b onmouseover=x>\\";
  bridge().answer("get_workspace", Json{{"path", root}, {"name", ""}});
  load();
  ASSERT_TRUE(wait_until("_currentWorkspace.path !== ''"));
  // The name slot shows the path because the name is empty. Markup in it would create a b element,
  // which the next check looks for.
  EXPECT_EQ(bar(), Json::array({true, root, "var(--green)", root}));
  EXPECT_EQ(run_js("document.querySelectorAll('.workspace-pill b').length"), 0);
}

TEST_F(PageWorkspaceTest, AFailedStartLeavesTheBarEmptyAndSilent) {
  bridge().fail("get_workspace", "boom");
  load();
  ASSERT_TRUE(pump_until([&] { return count("get_workspace") == 1; }));
  // A failure that must stay silent gives no condition to wait for. After the call has been seen,
  // this pause gives the rejection time to reach the page, so that a wrong reaction could show.
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(bar(), Json::array({false, "未选择", "", ""}));
  EXPECT_EQ(run_js("errors()"), Json::array());
}

// The cases share one page and run in order, so each starts from the folder the previous one left.
// That is how the three unsuccessful answers prove that they keep the folder chosen in the first
// case.
TEST_F(PageWorkspaceTest, ChoosingAFolderFollowsEachKindOfAnswer) {
  load();
  struct Case {
    const char* name;
    Json answer;        // null: the call is rejected with "chooser broke"
    Json bar_after;     // pill shown, name, button colour, path
    Json errors_after;  // error lines added by this case
  };
  const Json chosen{{"ok", true}, {"path", "/home/u/my <proj>"}, {"name", "my <proj>"}};
  const Json chosen_bar = Json::array({true, "my <proj>", "var(--green)", "/home/u/my <proj>"});
  const Case cases[] = {
      {"a chosen folder", chosen, chosen_bar, Json::array()},
      {"the user cancelled", Json{{"ok", false}, {"error", "用户取消"}}, chosen_bar, Json::array()},
      {"the folder was refused", Json{{"ok", false}, {"error", "目录不存在: /gone"}}, chosen_bar,
       Json::array({"⚠ 错误：设置工作目录失败: 目录不存在: /gone"})},
      {"the chooser failed", nullptr, chosen_bar, Json::array({"⚠ 错误：选择目录失败: chooser broke"})},
      {"another folder", Json{{"ok", true}, {"path", "/srv/other"}, {"name", "other"}},
       Json::array({true, "other", "var(--green)", "/srv/other"}), Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer.is_null()) bridge().fail("pick_workspace", "chooser broke");
    else bridge().answer("pick_workspace", c.answer);
    // Earlier error lines would otherwise stay in the chat and be counted against the next case.
    run_js("document.querySelectorAll('#chat .error-line').forEach(e => e.remove())");
    run_js("pickWorkspace()");
    EXPECT_EQ(bar(), c.bar_after);
    EXPECT_EQ(run_js("errors()"), c.errors_after);
  }
  // The answer to pick_workspace is enough to update the bar; the page must not send the chosen
  // folder back through set_workspace.
  EXPECT_EQ(count("set_workspace"), 0u);
}

// The click on the cross must not also count as a click on the pill. The chooser count, still 1 at
// the end, shows that only the first click opened it.
TEST_F(PageWorkspaceTest, ThePillReopensTheChooserAndItsCrossClosesTheFolderOnly) {
  bridge().answer("get_workspace", Json{{"path", "/home/u/proj"}, {"name", "proj"}});
  bridge().answer("pick_workspace", Json{{"ok", true}, {"path", "/home/u/next"}, {"name", "next"}});
  load();
  ASSERT_TRUE(wait_until("_currentWorkspace.path === '/home/u/proj'"));

  run_js("document.querySelector('.workspace-pill').click()");
  ASSERT_TRUE(wait_until("_currentWorkspace.path === '/home/u/next'"));
  EXPECT_EQ(count("pick_workspace"), 1u);

  // A failing close leaves the bar as it was and says nothing.
  bridge().fail("set_workspace", "denied");
  run_js("document.querySelector('.ws-clear').click()");
  ASSERT_TRUE(pump_until([&] { return count("set_workspace") == 1; }));
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(bar(), Json::array({true, "next", "var(--green)", "/home/u/next"}));

  bridge().answer("set_workspace", Json{{"ok", true}, {"path", ""}, {"name", ""}});
  run_js("document.querySelector('.ws-clear').click()");
  ASSERT_TRUE(wait_until("_currentWorkspace.path === ''"));
  // Closing hides the pill and clears the colour and the path but leaves the old name in the
  // hidden element. Whether a folder is set has to be read from the path or the visibility, not
  // from the name text.
  EXPECT_EQ(bar(), Json::array({false, "next", "", ""}));
  ASSERT_EQ(count("set_workspace"), 2u);
  // Index 1 is the second close, after the one that failed. Closing is expressed as setting an
  // empty path.
  EXPECT_EQ(bridge().calls_of("set_workspace")[1].params, Json::array({""}));
  EXPECT_EQ(count("pick_workspace"), 1u) << "the cross opened the chooser";
  EXPECT_EQ(run_js("errors()"), Json::array());
}

TEST_F(PageWorkspaceTest, PendingChangesOpenThePanelAsCardsWithLiteralPathsAndDiffs) {
  load();
  EXPECT_EQ(run_js("panel()"), (Json{{"open", false}, {"active", false}, {"marker", false}, {"badge", nullptr},
                                     {"empty", true}, {"footer", false}, {"cards", 0}}));
  refresh(three_changes());
  ASSERT_TRUE(wait_until("panel().open"));
  EXPECT_EQ(run_js("panel()"), (Json{{"open", true}, {"active", true}, {"marker", true}, {"badge", "3"},
                                     {"empty", false}, {"footer", true}, {"cards", 3}}));
  EXPECT_EQ(run_js("cards()"),
            Json::array({
                Json{{"id", "change-card-a1b2c3d4e5f6"}, {"path", "notes/new.md"}, {"title", "notes/new.md"},
                     {"action", "新建"}, {"kind", "change-action write"}, {"summary", "+2 −1"}},
                Json{{"id", "change-card-0123456789ab"}, {"path", HOSTILE_PATH}, {"title", HOSTILE_PATH},
                     {"action", "修改"}, {"kind", "change-action write"}, {"summary", "+1 −1"}},
                Json{{"id", "change-card-ffffeeeedddd"}, {"path", "lib/patch.py"}, {"title", "lib/patch.py"},
                     {"action", "补丁"}, {"kind", "change-action patch"}, {"summary", "+2 −1"}},
            }));

  // Closed diffs hide the undo buttons; the header opens one.
  EXPECT_EQ(run_js("shown($('undo-0123456789ab'))"), false);
  // The click goes through the card's header as a user's would, so this covers the header's own
  // handler; further down, the same diff is closed by calling toggleChangeDiff directly.
  run_js("document.querySelector('#change-card-0123456789ab .change-card-header').click()");
  EXPECT_EQ(run_js("[shown($('diff-wrap-0123456789ab')), $('arrow-0123456789ab').classList.contains('open'), "
                   "shown($('undo-0123456789ab'))]"),
            Json::array({true, true, true}));
  EXPECT_EQ(run_js("rowsOf(document.querySelector('#diff-wrap-0123456789ab .change-diff'))"),
            Json::array({Json::array({"context", "1", "keep"}), Json::array({"remove", "2", "old line"}),
                         Json::array({"add", "2", HOSTILE_LINE}), Json::array({"context", "3", "tail"})}));
  // Both kinds of check are needed: pwned shows whether code ran, and the element count shows
  // whether markup was created even though nothing ran.
  EXPECT_EQ(run_js("[window.pwned === undefined, document.querySelectorAll('#preview-panel img, #preview-panel "
                   "script').length]"),
            Json::array({true, 0}));
  // The diff's lines in their colours, once the panel has finished opening.
  wait_for_paint();
  Snapshot shot = snapshot();
  keep_picture(shot, "workspace_panel");
  const Rgb diff_background = rgb("#fafafa");
  // The row tints are translucent, so what appears on the screen is the tint mixed with the diff's
  // background. A context row has no tint and shows the background itself.
  const std::pair<const char*, Rgb> lines[] = {
      {".diff-line.remove", blend(rgb("#ef4444"), 0.12, diff_background)},
      {".diff-line.add", blend(rgb("#22c55e"), 0.13, diff_background)},
      {".diff-line.context", diff_background}};
  for (auto [selector, colour] : lines) {
    Rect line = rect_of(std::string("document.querySelector('#diff-wrap-0123456789ab ") + selector + "')");
    // The sample sits three pixels in from the right edge at half height, away from the start of
    // the line where the number and text are, so that it hits background and not a glyph.
    const Rgb seen = shot.at(line.x + line.width - 3, line.y + line.height / 2);
    EXPECT_TRUE(near(seen, colour, 2)) << selector << ": " << seen << " instead of " << colour;
  }

  run_js("toggleChangeDiff('0123456789ab')");
  EXPECT_EQ(run_js("[shown($('diff-wrap-0123456789ab')), $('arrow-0123456789ab').classList.contains('open')]"),
            Json::array({false, false}));
  run_js("toggleChangeDiff('no-such-card')");  // a card that is gone: nothing happens
}

// The open panel at every window size: where it is, only the panel is
// painted (no top-bar control spills over it), the top bar keeps its
// controls apart inside it, and the chat keeps a usable width; a window too
// narrow for both lets the panel lie over the chat instead of squeezing it.
// TAVRIN_SCREENSHOT_DIR keeps the pictures.
TEST_F(PageWorkspaceTest, TheOpenPanelNeverSqueezesTheChatOrLiesUnderTheTopBar) {
  load();
  // A long title puts the most pressure on the top bar, which must shorten the title rather than
  // push its buttons out.
  run_js("(updateTopbarTitle('一个相当长的会话标题，用来看窄窗口里的省略号'), true)");
  refresh(three_changes());
  ASSERT_TRUE(wait_until("panel().open"));
  for (auto [width, height] : WINDOW_SIZES) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    resize(width, height);
    keep_picture(snapshot(), "workspace_panel_" + std::to_string(width) + "x" + std::to_string(height));
    // Probes the panel on a grid of six pixels and asks the browser which element is on top at
    // each point. Anything outside the panel's own tree is collected by name, once each. Points
    // outside the window yield null and are skipped, so panelInWindow has to check separately that
    // the panel does not stick out. The class is read with getAttribute because className is not a
    // string on SVG elements.
    Json seen = run_js(R"JS((() => {
      const panel = $('preview-panel');
      const box = panel.getBoundingClientRect();
      const foreign = new Set();
      for (let x = box.left + 1; x < box.right - 1; x += 6)
        for (let y = box.top + 1; y < box.bottom - 1; y += 6) {
          const hit = document.elementFromPoint(x, y);
          if (hit && !panel.contains(hit)) foreign.add(hit.id || hit.getAttribute('class') || hit.tagName);
        }
      const bar = document.querySelector('.topbar');
      const main = document.querySelector('.main-panel').getBoundingClientRect();
      return {
        panelWidth: Math.round(box.width),
        panelInWindow: box.left >= 0 && Math.round(box.right) <= innerWidth,
        foreign: [...foreign],
        barFits: bar.scrollWidth <= bar.clientWidth,
        mainWidth: Math.round(main.width),
        inputWidth: Math.round($('input').getBoundingClientRect().width),
      };
    })())JS");
    EXPECT_EQ(seen["panelWidth"], 360);
    EXPECT_EQ(seen["panelInWindow"], true);
    EXPECT_EQ(seen["foreign"], Json::array()) << "painted over the panel";
    // When the contents need more room than the bar has, scrollWidth exceeds clientWidth; equal
    // values mean that everything fits.
    EXPECT_EQ(seen["barFits"], true) << "the top bar's controls spill out of it";
    EXPECT_GE(seen["mainWidth"].get<int>(), 400);
    EXPECT_GE(seen["inputWidth"].get<int>(), 300);
  }
  // Closed again, the chat has the width beside the sidebar back (less the
  // closed panel's border).
  run_js("(togglePreviewPanel(), true)");
  wait_for_paint();
  // The expected width is taken from entry 2 of WINDOW_SIZES, while the window still has the last
  // size the loop set. Adding or reordering sizes means checking this index as well.
  EXPECT_GE(run_js("Math.round(document.querySelector('.main-panel').getBoundingClientRect().right)").get<int>(),
            WINDOW_SIZES[2].first - 1);
}

TEST_F(PageWorkspaceTest, HostileIdsStayInsideTheirAttributesAndStillUndo) {
  load();
  // Put unescaped into a quoted attribute, the first quote would end the id and onclick would
  // become a real attribute of the card. The id must instead survive whole, both in the DOM and in
  // the parameter sent back for the undo.
  const std::string id = "x\" onclick=\"window.pwned=3\" data-x=\"<b>";
  bridge().answer_with("undo_file_change", [](const Json&) {
    return Json{{"ok", true}, {"changes", Json::array()}};
  });
  // An action the page does not know still gets a label, the general 写入.
  refresh(Json::array({change(id, "a.txt", "weird", "a", "b")}));
  ASSERT_TRUE(wait_until("panel().cards === 1"));
  EXPECT_EQ(run_js("[document.querySelector('.change-card').id, cards()[0].action, "
                   "document.querySelector('.change-card').hasAttribute('onclick')]"),
            Json::array({"change-card-" + id, "写入", false}));
  run_js("toggleChangeDiff(" + lit(id) + ")");
  run_js("$('undo-' + " + lit(id) + ").click()");
  ASSERT_TRUE(wait_until("panel().cards === 0"));
  EXPECT_EQ(bridge().calls_of("undo_file_change")[0].params, Json::array({id}));
  EXPECT_EQ(run_js("window.pwned === undefined"), true);
}

// Lines are compared by position, not aligned. Each position that differs gives a removed row
// followed by an added one, numbered in their own texts. With b, c against a, b, c, position 1
// gives b to a, position 2 gives c to b, and position 3 adds c, although only one line was
// inserted.
TEST_F(PageWorkspaceTest, DiffFollowsLinePositions) {
  load();
  struct Case {
    const char* name;
    const char* original;  // JS expressions
    const char* updated;
    const char* expected;  // JS expression of the rows
  };
  const Case cases[] = {
      {"a created file starts with an empty removed line", "null", "'a\\nb'",
       "[['remove','1',''],['add','1','a'],['add','2','b']]"},
      {"lines are text, never markup", "'<i>x</i>'", "'<script>y</script>'",
       "[['remove','1','<i>x</i>'],['add','1','<script>y</script>']]"},
      {"equal short texts are all context", "'a\\nb'", "'a\\nb'", "[['context','1','a'],['context','2','b']]"},
      {"equal long texts", "lines(400, i => 'L' + i)", "lines(400, i => 'L' + i)",
       "[['context','','（文件无实际变化）']]"},
      {"many changes in a long text stop counting at 51", "lines(400, i => 'L' + i)",
       "lines(400, i => i < 80 ? 'M' + i : 'L' + i)",
       "[['context','','⚠ 文件较大（400行），共 51 处变化，请打开文件查看详情']]"},
      {"two changes in a long text show one range",
       "lines(400, i => 'L' + i)", "lines(400, i => i === 10 || i === 350 ? 'M' + i : 'L' + i)",
       "(() => { const r = [['context','','… 以上 8 行无变化 …']];"
       "  for (let i = 8; i <= 352; i++) {"
       "    if (i === 10 || i === 350) { r.push(['remove', String(i + 1), 'L' + i]); r.push(['add', String(i + 1), 'M' + i]); }"
       "    else r.push(['context', String(i + 1), 'L' + i]); }"
       "  r.push(['context','','… 以下 47 行无变化 …']); return r; })()"},
      {"a long full-form diff is cut around its changes", "lines(200, i => 'L' + (i + 1))",
       "lines(200, i => i === 99 ? 'changed' : 'L' + (i + 1))",
       "[['context','','… 以上内容无变化 …'],['context','97','L97'],['context','98','L98'],['context','99','L99'],"
       "['remove','100','L100'],['add','100','changed'],['context','101','L101'],['context','102','L102'],"
       "['context','103','L103'],['context','','… 以下内容无变化 …']]"},
      {"300 lines still use the full form", "lines(300, i => 'L' + i)", "lines(300, i => i ? 'L' + i : 'M')",
       "[['remove','1','L0'],['add','1','M'],['context','2','L1'],['context','3','L2'],['context','4','L3'],"
       "['context','','… 以下内容无变化 …']]"},
      {"301 lines use the scan form", "lines(301, i => 'L' + i)", "lines(301, i => i ? 'L' + i : 'M')",
       "[['remove','1','L0'],['add','1','M'],['context','2','L1'],['context','3','L2'],"
       "['context','','… 以下 298 行无变化 …']]"},
      {"a trailing line feed ends in one more empty line", "'a'", "'a\\n'",
       "[['context','1','a'],['add','2','']]"},
      {"a very long line is compared whole but shown cut", "'a'.repeat(300000) + 'b'", "'a'.repeat(300001)",
       "[['remove','1','a'.repeat(2000) + '…'],['add','1','a'.repeat(2000) + '…']]"},
      {"the cut never splits a surrogate pair", "'a'.repeat(1999) + '😀' + 'x'.repeat(5000)", "''",
       "[['remove','1','a'.repeat(1999) + '…'],['add','1','']]"},
      {"an inserted first line shifts every position", "'b\\nc'", "'a\\nb\\nc'",
       "[['remove','1','b'],['add','1','a'],['remove','2','c'],['add','2','b'],['add','3','c']]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected rows are evaluated in the page too, so they can be built with the same lines()
    // helper and with repeat instead of being spelled out.
    EXPECT_EQ(run_js(std::string("diffRows(") + c.original + ", " + c.updated + ")"), run_js(c.expected));
  }
}

TEST_F(PageWorkspaceTest, UndoRedrawsFromTheAnswerAndReportsFailures) {
  load();
  Json pending = three_changes();
  refresh(pending);
  ASSERT_TRUE(wait_until("panel().cards === 3"));

  // The handler captures its own copy of the list and always filters the full three, so it answers
  // correctly for one undo only; a second one through it would bring the first card back.
  bridge().answer_with("undo_file_change", [pending](const Json& params) {
    Json left = Json::array();
    for (const auto& c : pending)
      if (c["id"] != params[0]) left.push_back(c);
    return Json{{"ok", true}, {"changes", left}};
  });
  run_js("(toggleChangeDiff('0123456789ab'), $('undo-0123456789ab').click())");
  ASSERT_TRUE(wait_until("panel().cards === 2"));
  EXPECT_EQ(bridge().calls_of("undo_file_change").back().params, Json::array({"0123456789ab"}));
  EXPECT_EQ(run_js("cards().map(c => c.id)"), Json::array({"change-card-a1b2c3d4e5f6", "change-card-ffffeeeedddd"}));
  EXPECT_EQ(run_js("panel().badge"), "2");

  // Refused and failed undos leave the list alone and say so, with the
  // program's reason when it gives one.
  bridge().answer("undo_file_change", Json{{"ok", false}, {"changes", Json::array()}});
  run_js("undoChange('a1b2c3d4e5f6')");
  bridge().answer("undo_file_change", Json{{"ok", false}, {"changes", Json::array()}, {"error", "<b>已被修改</b>"}});
  run_js("undoChange('a1b2c3d4e5f6')");
  bridge().fail("undo_file_change", "磁盘已满");
  run_js("undoChange('a1b2c3d4e5f6')");
  bridge().fail("undo_all_changes", "busy");
  run_js("undoAllChanges()");
  // The four lines appear in the order of the calls. The first has no reason because the answer
  // gave none, and the tags in the second stay visible as text.
  EXPECT_EQ(run_js("errors()"), Json::array({"⚠ 错误：撤销失败", "⚠ 错误：撤销失败: <b>已被修改</b>",
                                             "⚠ 错误：撤销失败: 磁盘已满", "⚠ 错误：撤销全部失败: busy"}));
  EXPECT_EQ(run_js("panel().cards"), 2);

  // Undo-all draws what is left and says why some changes stayed.
  bridge().answer("undo_all_changes", Json{{"ok", true}, {"changes", Json::array({pending[2]})},
                                            {"error", "lib/patch.py: 已被修改"}});
  run_js("undoAllChanges()");
  // An answer can be ok and still carry an error: the list is redrawn and the reason is shown as
  // well. pop() picks the newest line, as the four earlier ones are still in the chat.
  EXPECT_EQ(run_js("[panel().cards, errors().pop()]"), Json::array({1, "⚠ 错误：撤销失败: lib/patch.py: 已被修改"}));

  bridge().answer("undo_all_changes", Json{{"ok", true}, {"changes", Json::array()}});
  run_js("document.querySelector('.preview-footer-btn.undo-all').click()");
  ASSERT_TRUE(wait_until("panel().cards === 0"));
  // Emptying the list removes the marker, badge and footer but does not close the panel; the empty
  // notice takes the place of the cards.
  EXPECT_EQ(run_js("panel()"), (Json{{"open", true}, {"active", true}, {"marker", false}, {"badge", nullptr},
                                     {"empty", true}, {"footer", false}, {"cards", 0}}));
  // One call failed, one left a change behind and one cleared the list.
  EXPECT_EQ(count("undo_all_changes"), 3u);
}

// The panel opens by itself when the known count goes from zero to more. Closing it with the cross
// keeps that count, so growing from 1 to 3 does not reopen it, while closePreviewPanel sets the
// count back to zero and so arms the opening again.
TEST_F(PageWorkspaceTest, ThePanelOpensByItselfOnlyAfterTheCountWasReset) {
  load();
  // A reply's end refreshes after 500 ms and opens the closed panel.
  bridge().answer("get_pending_changes", Json::array({three_changes()[0]}));
  run_js("finishBot()");
  ASSERT_TRUE(wait_until("panel().open", std::chrono::seconds(3)));
  EXPECT_EQ(run_js("panel().badge"), "1");

  // Closed with its own cross: more changes later do not reopen it.
  run_js("document.querySelector('.preview-close').click()");
  // After the cross, marker and badge still announce the pending change, but polling has stopped.
  EXPECT_EQ(run_js("[panel().open, panel().active, panel().marker, panel().badge, _previewPollTimer]"),
            Json::array({false, false, true, "1", nullptr}));
  refresh(three_changes());
  EXPECT_EQ(run_js("[panel().open, panel().badge, panel().cards]"), Json::array({false, "3", 3}));

  // A new or switched session closes it and resets the count; an answer
  // asked for before then (the records just cleared) is not drawn.
  bridge().hold("get_pending_changes");
  size_t asked = count("get_pending_changes");
  run_js("togglePreviewPanel()");
  ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 1; }));
  EXPECT_EQ(count("get_pending_changes"), asked + 1);
  run_js("closePreviewPanel()");
  bridge().unhold("get_pending_changes");
  // This list has one card while the panel last drew three, so the card count below tells whether
  // the late answer was drawn.
  bridge().answer("get_pending_changes", Json::array({three_changes()[2]}));
  bridge().release_all();
  pump_for(std::chrono::milliseconds(150));
  // The cards from before stay in the closed panel, and only the marker, badge, count and timer
  // are reset.
  EXPECT_EQ(run_js("[panel().open, panel().active, panel().marker, panel().badge, _prevChangeCount, _previewPollTimer, "
                   "panel().cards]"),
            Json::array({false, false, false, nullptr, 0, nullptr, 3}));
  run_js("closePreviewPanel()");  // already closed: nothing
  EXPECT_EQ(run_js("panel().open"), false);
  // ...so the next pending changes open it again, even the same list.
  refresh(three_changes());
  ASSERT_TRUE(wait_until("panel().open"));
  EXPECT_EQ(run_js("[panel().badge, panel().cards]"), Json::array({"3", 3}));
}

TEST_F(PageWorkspaceTest, OpenPanelPollsAndRedrawsOnlyWhenTheListChangedKeepingWhatWasOpen) {
  load();
  refresh(three_changes());
  ASSERT_TRUE(wait_until("panel().open"));
  // The mark is set on the card element itself. A rebuild creates new elements without it, so
  // finding it again proves that the card was left alone.
  run_js("(toggleChangeDiff('ffffeeeedddd'), document.querySelector('#change-card-ffffeeeedddd').dataset.mark = 'old')");

  // The same list: the timer's refresh does not rebuild the cards.
  size_t before = count("get_pending_changes");
  // No script asks for the list here, so a higher count can only come from the page's own timer.
  ASSERT_TRUE(pump_until([&] { return count("get_pending_changes") > before; }, std::chrono::seconds(4)));
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(run_js("document.querySelector('#change-card-ffffeeeedddd').dataset.mark"), "old");

  // Only the whole texts changed: nothing drawn depends on them.
  Json with_full = three_changes();
  // The whole texts are not part of what decides about a redraw, as the cards and diffs are drawn
  // from the shorter contents.
  with_full[1]["_full_original"] = "whole old text";
  refresh(with_full);
  EXPECT_EQ(run_js("document.querySelector('#change-card-ffffeeeedddd').dataset.mark"), "old");

  // A changed list is redrawn; the open card stays open.
  Json four = three_changes();
  four.push_back(change("999999999999", "b.txt", "modify", "1", "2"));
  refresh(four);
  // The missing mark shows that the cards were rebuilt, so the open diff was restored and did not
  // merely survive. The first card's diff, never opened, must stay closed.
  EXPECT_EQ(run_js("[panel().cards, panel().badge, document.querySelector('#change-card-ffffeeeedddd').dataset.mark "
                   "=== undefined, shown($('diff-wrap-ffffeeeedddd')), shown($('diff-wrap-a1b2c3d4e5f6'))]"),
            Json::array({4, "4", true, true, false}));

  // A failed refresh keeps the list and shows nothing in the chat.
  bridge().fail("get_pending_changes", "gone");
  run_js("refreshChanges()");
  EXPECT_EQ(run_js("[panel().cards, errors()]"), Json::array({4, Json::array()}));

  // Closed: the timer stops.
  bridge().answer("get_pending_changes", four);
  run_js("togglePreviewPanel()");
  // The null timer is checked as well as the call count, because the count alone would also stand
  // still for a while between two polls.
  ASSERT_EQ(run_js("[panel().open, _previewPollTimer]"), Json::array({false, nullptr}));
  before = count("get_pending_changes");
  // This pause has to stay longer than the polling interval, or the unchanged count would prove
  // nothing.
  pump_for(std::chrono::milliseconds(3300));
  EXPECT_EQ(count("get_pending_changes"), before);
}

TEST_F(PageWorkspaceTest, ARedrawKeepsTheScrollOffsetsOfThePanelAndOfOpenDiffs) {
  load();
  // Sixty changed lines make a diff taller than its box; twelve cards make
  // the panel body scroll.
  Json pending = Json::array();
  for (int i = 0; i < 12; ++i) {
    std::string before, after;
    for (int l = 0; l < 60; ++l) {
      before += "old " + std::to_string(l) + "\n";
      after += "new " + std::to_string(l) + "\n";
    }
    char id[13];
    // Twelve digits and the terminator fill the buffer exactly. The first id becomes twelve zeros,
    // which the selectors below depend on.
    std::snprintf(id, sizeof id, "%012d", i);
    pending.push_back(change(id, "f" + std::to_string(i) + ".txt", "modify", before, after));
  }
  refresh(pending);
  ASSERT_TRUE(wait_until("panel().open && panel().cards === 12"));
  // The diff is opened first because a hidden element cannot be scrolled and the offset would stay
  // 0.
  run_js("(toggleChangeDiff('000000000000'), document.querySelector('#change-card-000000000000 .change-diff').scrollTop = 400, "
         "$('preview-body').scrollTop = 150)");
  Json before = run_js("[document.querySelector('#change-card-000000000000 .change-diff').scrollTop, $('preview-body').scrollTop]");
  // The browser clamps offsets to what can be scrolled. This makes sure that both were accepted in
  // full, so the later comparison is about restored values.
  ASSERT_EQ(before, Json::array({400, 150}));

  // A thirteenth card changes the list and so forces the redraw.
  pending.push_back(change("abcabcabcabc", "late.txt", "create", nullptr, "x"));
  refresh(pending);
  ASSERT_EQ(run_js("panel().cards"), 13);
  pump_for(std::chrono::milliseconds(100));  // the diff boxes get theirs on the next frame
  EXPECT_EQ(run_js("[document.querySelector('#change-card-000000000000 .change-diff').scrollTop, "
                   "$('preview-body').scrollTop, shown($('diff-wrap-000000000000'))]"),
            Json::array({400, 150, true}));
}

// The program's own change tracker behind the page, on a real folder.
class PageWorkspaceProgramTest : public PageTest {
 protected:
  // The folder has to exist before it becomes the working folder. The change list is shared by the
  // whole program, so it is cleared here and again in TearDown to keep records from passing
  // between tests. connect_program then puts the real Api behind the page in place of canned
  // answers.
  void SetUp() override {
    PageTest::SetUp();
    start_program(dir_.path());
    fs::create_directories(ws());
    state().working_folder.set(ws().string());
    clear_changes();
    connect_program(api);
  }
  void TearDown() override {
    clear_changes();
    PageTest::TearDown();
  }
  fs::path ws() const { return dir_.path() / "ws"; }

  // The folder belongs to the fixture object, which GoogleTest destroys after TearDown, so the
  // files are still there while the program is being shut down.
  TempDir dir_;
  // Never destroyed: a detached bridge thread may still hold it.
  Api& api = *new Api();
};

TEST_F(PageWorkspaceProgramTest, AnUndoRefusedBecauseTheFileChangedSinceIsShownAndKeepsTheFile) {
  create_file_with_contents(ws() / "notes.md", "draft\n");
  // Writing through the tool is what records the change; the plain file writes in this test bypass
  // the tracker. The text is 13 bytes with its line feed, and the empty rest after that counts as
  // the second line.
  ASSERT_EQ(run_builtin_tool("wk_write_file", Json{{"path", "notes.md"}, {"content", "by the model\n"}}),
            "✅ 已写入 notes.md（2 行，13 字节）");
  create_file_with_contents(ws() / "notes.md", "by the model\nand the user's own line\n");
  load_page();
  run_js("refreshChanges()");
  ASSERT_TRUE(wait_until("document.querySelectorAll('#change-list .change-card').length === 1"));
  // The tracker makes up the id, so it is read back from there rather than assumed.
  const std::string id = all_changes()[0].id;

  run_js("(toggleChangeDiff('" + id + "'), document.getElementById('undo-" + id + "').click())");
  ASSERT_TRUE(wait_until("document.querySelectorAll('#chat .error-line').length === 1"));
  EXPECT_EQ(run_js("document.querySelector('#chat .error-line').textContent"),
            "⚠ 错误：撤销失败: 文件在这次变更之后又被修改过，撤销会丢掉之后的内容，已保留现状");
  EXPECT_EQ(run_js("document.querySelectorAll('#change-list .change-card').length"), 1);
  EXPECT_EQ(read_file(ws() / "notes.md"), "by the model\nand the user's own line\n");

  // The user takes their line out again: now the undo goes through.
  create_file_with_contents(ws() / "notes.md", "by the model\n");
  run_js("document.getElementById('undo-" + id + "').click()");
  ASSERT_TRUE(wait_until("document.querySelectorAll('#change-list .change-card').length === 0"));
  // The file was written anew in between and still the undo went through, so what decides is
  // whether the contents match what the tool wrote, not when the file was last written.
  EXPECT_EQ(read_file(ws() / "notes.md"), "draft\n");
  // The one line is the earlier refusal: a successful undo adds no message and does not remove old
  // ones.
  EXPECT_EQ(run_js("document.querySelectorAll('#chat .error-line').length"), 1);
}

TEST_F(PageWorkspaceProgramTest, AChangeToAHugeOneLineFileShowsACutPreviewWithItsNote) {
  create_file_with_contents(ws() / "min.js", "short\n");
  // One line without a line feed, far above the 65536 bytes the program keeps for a preview.
  const std::string minified(200000, 'x');
  // rfind with position 0 can match only at the start, so this checks that the tool's answer
  // begins with the success sign.
  ASSERT_EQ(run_builtin_tool("wk_write_file", Json{{"path", "min.js"}, {"content", minified}}).rfind("✅", 0), 0u);
  load_page();
  run_js("refreshChanges()");
  ASSERT_TRUE(wait_until("document.querySelectorAll('#change-list .change-card').length === 1"));
  const std::string id = all_changes()[0].id;
  // Two cuts apply one after the other. The program shortens the new content to 65536 bytes and
  // adds a note as a second line; the page then shows 2000 characters of the first line and an
  // ellipsis, 2001 in all. The old text "short\n" has an empty second line, so by position the x
  // line replaces "short" and the note replaces that empty line.
  run_js("toggleChangeDiff('" + id + "')");
  // (The long line's own text is left out of the comparison: its length says enough.)
  EXPECT_EQ(run_js("[...document.querySelectorAll('#diff-wrap-" + id + " .diff-line')].map(l => { "
                   "const t = l.querySelector('.line-text').textContent; "
                   "return [l.className.replace('diff-line ', ''), t.length > 100 ? t.length : t]; })"),
            Json::array({Json::array({"remove", "short"}), Json::array({"add", 2001}), Json::array({"remove", ""}),
                         Json::array({"add", "... [文件过长，仅展示前 65536 字节，共 200000 字节]"})}));
}

}  // namespace
}  // namespace tavrin::test
