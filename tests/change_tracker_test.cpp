// The change tracker and the page's change operations, on real folders.

#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "store/state.h"
#include "support/sandbox.h"
#include "workspace/change_tracker.h"
#include "workspace/tools.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

namespace tavrin {
namespace {

using test::create_file_with_contents;
using test::read_file;
namespace fs = std::filesystem;

// Lines numbered from 1 to n, joined by line feeds. With trailing_break the last line ends in a
// break too, so lines(500, true) counts as 501 lines in the previews below, the last of them
// empty.
std::string lines(int n, bool trailing_break) {
  std::string text;
  for (int i = 1; i <= n; ++i) {
    text += "line " + std::to_string(i);
    if (i < n || trailing_break) text += "\n";
  }
  return text;
}

// The working folder is `ws` inside a temporary folder, so a test can put files beside it and
// check that an undo leaves them alone. The change records are reached through free functions and
// do not belong to the fixture, hence the clearing before and after each test.
class ChangeTracker : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Made canonical because paths are compared as strings below, such as a record's workspace
    // with ws_. A symbolic link in the temporary path could make one folder appear under two
    // names.
    ws_ = fs::canonical(work_.path()) / "ws";
    fs::create_directories(ws_);
    state().working_folder.set(ws_.string());
    clear_changes();
  }
  void TearDown() override { clear_changes(); }

  // Records as the write tool does: the file is written first.
  std::string write_and_record(const std::string& rel, const std::string& before, const std::string& after,
                               const char* action = "modify") {
    // is_new follows from the action here: "create" records a new file, any other action a change
    // to an existing one.
    const bool created = std::string(action) == "create";
    // The file has to hold `after`, since an undo is refused when the file differs from what the
    // change wrote.
    create_file_with_contents(ws_ / rel, after);
    return record_file_change(rel, action, before, after, created);
  }

  // Goes through the page's dispatcher, so the tests see the JSON a page call gets rather than the
  // tracker's own structs.
  Json page(const std::string& method, Json params = Json::array()) {
    return dispatch_page_call(api_, method, params);
  }

  // Runs a built-in tool as the model does; expects it to succeed.
  void tool(const std::string& name, const Json& args) {
    // output_of hands back the printed text, so the reply leaves the lambda through this variable.
    // A failed ASSERT_EQ returns from this helper alone: the test is marked as failed but runs on.
    std::string reply;
    output_of([&] { reply = run_builtin_tool(name, args); });
    ASSERT_EQ(reply.rfind("✅", 0), 0u) << reply;
  }

  // Google Test allows one capture of standard output at a time, so fn must not call output_of or
  // tool() itself. An exception leaving fn would keep the capture open.
  std::string output_of(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
  }

  test::TempDir work_;
  fs::path ws_;
  Api api_;
};

TEST_F(ChangeTracker, RecordHoldsElevenKeysInOrder) {
  std::string id;
  std::string out = output_of([&] { id = write_and_record("src/new.txt", "", "hello", "create"); });
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}")));
  EXPECT_EQ(out, "[ChangeTracker] 已记录变更 " + id + ": create src/new.txt (新文件)\n");
  // is_new is left to its default here: the log line must lack the new-file mark, and the flag
  // must read false further down.
  out = output_of([&] { record_file_change("/a.txt", "patch", "x", "y"); });
  // On empty output this would pass, as size() - 1 wraps round to npos, which is also what rfind
  // answers. The next check catches that case.
  EXPECT_EQ(out.rfind("\n"), out.size() - 1);
  EXPECT_NE(out.find(": patch /a.txt\n"), std::string::npos);
  EXPECT_EQ(out.find("新文件"), std::string::npos);

  Json all = page("get_all_changes");
  ASSERT_EQ(all.size(), 2u);
  std::vector<std::string> keys;
  // items() walks the keys in the order the value holds them. The expected list is not
  // alphabetical, so the comparison checks the order as well as the names.
  for (auto& [k, v] : all[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "action", "original_content", "new_content",
                                             "_full_original", "_full_new", "is_new", "workspace", "timestamp",
                                             "status"}));
  EXPECT_EQ(all[0]["id"], id);
  EXPECT_EQ(all[0]["original_content"], "");
  EXPECT_EQ(all[0]["new_content"], "hello");
  // Both keys are present but null: the page learns that the fields exist without being sent the
  // whole texts.
  EXPECT_TRUE(all[0]["_full_original"].is_null());
  EXPECT_TRUE(all[0]["_full_new"].is_null());
  EXPECT_EQ(all[0]["is_new"], true);
  EXPECT_EQ(all[1]["is_new"], false);
  EXPECT_EQ(all[0]["workspace"], ws_.string());
  EXPECT_TRUE(std::regex_match(all[0]["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_EQ(all[0]["status"], "pending");
}

// Compares each page record with the tracker's own, field by field, for texts that are awkward to
// escape: quotes, backslashes, a tab, a NUL byte and a character of four UTF-8 bytes.
TEST_F(ChangeTracker, PageFormCarriesEachRecordAsItIs) {
  struct Case {
    std::string path, action, original, now;
    bool is_new;
  };
  // The explicit length of 8 keeps the NUL byte inside the text; built from the bare literal, the
  // string would end after its first three characters.
  const Case cases[] = {
      {"新建/文件 ✓.txt", "create", "", "第一行\n", true},
      {"", "modify", "", "", false},
      {"quote\"back\\slash", "patch", "tab\there", std::string("nul\0byte", 8), false},
      {"/lead/slash.txt", "modify", "a\r\nb", "\xF0\x9F\x98\x80", false},
  };
  for (const Case& c : cases) record_file_change(c.path, c.action, c.original, c.now, c.is_new);
  // Settling the second record makes the two listings differ: four records in one, three in the
  // other.
  ASSERT_TRUE(keep_change(all_changes()[1].id));

  const FileChanges all = all_changes();
  for (const char* method : {"get_all_changes", "get_pending_changes"}) {
    SCOPED_TRACE(method);
    const Json form = page(method);
    const bool pending_only = std::string(method) == "get_pending_changes";
    ASSERT_EQ(form.size(), pending_only ? all.size() - 1 : all.size());
    // Moves on only for records the listing should hold, so it stays in step with the page's list
    // while the loop passes over the kept one.
    size_t at = 0;
    for (const FileChange& change : all) {
      if (pending_only && change.status != "pending") continue;
      const Json& r = form[at++];
      EXPECT_EQ(r["id"], change.id);
      EXPECT_EQ(r["path"], change.path);
      EXPECT_EQ(r["action"], change.action);
      EXPECT_EQ(r["original_content"], change.original_preview);
      EXPECT_EQ(r["new_content"], change.new_preview);
      EXPECT_TRUE(r["is_new"].is_boolean());
      EXPECT_EQ(r["is_new"].get<bool>(), change.is_new);
      EXPECT_EQ(r["workspace"], change.workspace);
      EXPECT_EQ(r["timestamp"], change.timestamp);
      EXPECT_EQ(r["status"], change.status);
    }
  }
  // The loop shows that the page agrees with the tracker, not that either is right, so a few
  // fields are also compared with literals. The CR LF of the last case has become a plain line
  // feed in its preview.
  EXPECT_EQ(all[0].path, "新建/文件 ✓.txt");
  EXPECT_EQ(all[2].new_preview, std::string("nul\0byte", 8));
  EXPECT_EQ(all[3].original_preview, "a\nb");
  EXPECT_EQ(all[1].status, "kept");
}

TEST_F(ChangeTracker, PreviewsAreCutByLinesAndByBytesAndWholeTextsStayInTheProgram) {
  const std::string line_note = "\n... [文件过长，仅展示前 500 行，共 501 行]";
  // 1 << 20 is 1048576, the total that the notes on cut texts must name.
  const std::string one_line(1 << 20, 'x');
  const std::string control(1 << 20, '\x01');  // six bytes each once JSON-escaped
  struct Case {
    std::string name, text, preview;
  };
  // A text is cut at 500 lines or at MAX_PREVIEW_BYTES, counted as JSON-escaped bytes. A control
  // character escapes to six bytes, so 65536 / 6 = 10922 of them fit, and the note names these
  // 10922 unescaped bytes. The stray byte of the last case comes out as U+FFFD, which is EF BF BD
  // in UTF-8.
  const Case cases[] = {
      {"exactly 500 lines", lines(500, false), lines(500, false)},
      {"501 lines", lines(501, false), lines(500, false) + line_note},
      {"500 line breaks make 501 lines", lines(500, true), lines(500, false) + line_note},
      {"empty", "", ""},
      {"CR LF read as line breaks", "a\r\nb\rc", "a\nb\nc"},
      {"one long line", one_line,
       std::string(MAX_PREVIEW_BYTES, 'x') + "\n... [文件过长，仅展示前 65536 字节，共 1048576 字节]"},
      {"control characters", control,
       std::string(MAX_PREVIEW_BYTES / 6, '\x01') + "\n... [文件过长，仅展示前 10922 字节，共 1048576 字节]"},
      {"bytes that are not UTF-8", "caf\xE9", "caf\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_changes();
    record_file_change("f.txt", "modify", "short", c.text);
    Json r = page("get_all_changes")[0];
    EXPECT_EQ(r["original_content"], "short");
    // (EXPECT_TRUE: a failure would print a megabyte)
    EXPECT_TRUE(r["new_content"] == c.preview);
    EXPECT_TRUE(r["_full_original"].is_null());
    EXPECT_TRUE(r["_full_new"].is_null());
    // Measured on the escaped JSON, where the control characters alone take 10922 * 6 = 65532
    // bytes. The extra 1024 leave room for the note and the record's other fields.
    EXPECT_LT(json_compact(page("get_pending_changes")).size(), MAX_PREVIEW_BYTES + 1024);
  }

  // A long original: undo writes the whole text back, not the preview.
  clear_changes();
  // 1200 lines with a final break count as 1201, which is the total the note below names.
  const std::string before = lines(1200, true);
  const std::string id = write_and_record("big.txt", before, "replaced");
  Json r = page("get_all_changes")[0];
  EXPECT_TRUE(r["original_content"] == lines(500, false) + "\n... [文件过长，仅展示前 500 行，共 1201 行]");
  EXPECT_TRUE(r["_full_original"].is_null());
  EXPECT_TRUE(undo_change(id));
  EXPECT_TRUE(read_file(ws_ / "big.txt") == before);
}

TEST_F(ChangeTracker, ListingsOfChangesToLargeFilesStaySmall) {
  // Three changes to a 5 MB file of short lines and to one of a single line,
  // through the tools, as the page then asks for them.
  const std::string lined = [] {
    std::string t;
    // Whole lines are added until the text reaches 5 << 20 = 5242880 bytes, so it may end slightly
    // above that.
    for (int i = 0; t.size() < (5u << 20); ++i) t += "line " + std::to_string(i) + "\n";
    return t;
  }();
  const std::string single(5u << 20, 'y');
  for (const auto& [name, text] : {std::pair{"lined.txt", &lined}, std::pair{"single.txt", &single}}) {
    create_file_with_contents(ws_ / name, *text);
    // The original texts hold no capital letters, so the "A" that the patch looks for can only be
    // the one put in front here.
    tool("wk_write_file", {{"path", name}, {"content", "A" + *text}});
    tool("wk_patch_file", {{"path", name}, {"old_str", "A"}, {"new_str", "B"}});
    tool("wk_write_file", {{"path", name}, {"content", "C" + *text}});
  }
  // Two files with three changes each.
  ASSERT_EQ(page("get_pending_changes").size(), 6u);
  // Six records with two previews each: 12 * (65536 + 1024) = 798720 bytes at most, well below a
  // single one of the whole texts.
  for (const char* method : {"get_pending_changes", "get_all_changes"})
    EXPECT_LT(json_compact(page(method)).size(), 6 * 2 * (MAX_PREVIEW_BYTES + 1024)) << method;
  // The whole answer is compared, so an "error" key would fail the test too. The checks after it
  // show that three undos in a row bring each large file back in full.
  EXPECT_EQ(page("undo_all_changes"), Json({{"ok", true}, {"changes", Json::array()}}));
  EXPECT_TRUE(read_file(ws_ / "lined.txt") == lined);
  EXPECT_TRUE(read_file(ws_ / "single.txt") == single);
}

TEST_F(ChangeTracker, UndoOfACreateRemovesTheFileAndOnlyEmptyFoldersItsWriteMade) {
  // "mine" is the user's own (empty) folder; the write makes "new" and "deep".
  fs::create_directories(ws_ / "mine");
  tool("wk_write_file", {{"path", "mine/new/deep/c.txt"}, {"content", "new"}});
  std::string id = all_changes().back().id;
  std::string out = output_of([&] { EXPECT_TRUE(undo_change(id)); });
  // The folders go from the deepest upwards, and `mine` gets no line because it was there before
  // the write. The line that confirms the undo comes last.
  EXPECT_EQ(out, "[ChangeTracker] 已删除新增文件: mine/new/deep/c.txt\n"
                 "[ChangeTracker] 已删除空父目录: mine/new/deep\n"
                 "[ChangeTracker] 已删除空父目录: mine/new\n"
                 "[ChangeTracker] 已撤销变更 " + id + ": mine/new/deep/c.txt\n");
  EXPECT_TRUE(fs::is_directory(ws_ / "mine"));
  EXPECT_TRUE(fs::is_empty(ws_ / "mine"));

  // A folder the write made that holds something else now stays; so does
  // an empty one the user made again in its place.
  tool("wk_write_file", {{"path", "made/x.txt"}, {"content", "x"}});
  tool("wk_write_file", {{"path", "again/y.txt"}, {"content", "y"}});
  create_file_with_contents(ws_ / "made/other.txt", "o");
  // The new folder has the same path and is empty, just like one the undo would remove. Neither
  // its name nor its emptiness is therefore enough to recognise a folder the write made.
  fs::remove_all(ws_ / "again");
  fs::create_directory(ws_ / "again");
  const FileChanges all = all_changes();
  // The last two records are those of made/x.txt and again/y.txt. The second file went with its
  // folder, yet its undo must still answer true.
  for (size_t i = all.size() - 2; i < all.size(); ++i) EXPECT_TRUE(undo_change(all[i].id));
  EXPECT_FALSE(fs::exists(ws_ / "made/x.txt"));
  EXPECT_TRUE(fs::exists(ws_ / "made/other.txt"));
  EXPECT_TRUE(fs::is_directory(ws_ / "again"));

  // Directly in the working folder: the folder stays even when left empty.
  fs::remove_all(ws_ / "mine");
  fs::remove_all(ws_ / "made");
  fs::remove_all(ws_ / "again");
  tool("wk_write_file", {{"path", "top.txt"}, {"content", "new"}});
  EXPECT_TRUE(undo_change(all_changes().back().id));
  EXPECT_TRUE(fs::is_directory(ws_));
  EXPECT_TRUE(fs::is_empty(ws_));

  // Already gone: the undo still succeeds.
  id = write_and_record("gone.txt", "", "new", "create");
  fs::remove(ws_ / "gone.txt");
  EXPECT_TRUE(undo_change(id));

  // Twice: the second answers false, says nothing and touches nothing.
  create_file_with_contents(ws_ / "gone.txt", "made again by the user");
  out = output_of([&] { EXPECT_FALSE(undo_change(id)); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file(ws_ / "gone.txt"), "made again by the user");
}

TEST_F(ChangeTracker, UndoGivesBackTheExactBytes) {
  std::string binary;
  // 7 and 256 share no factor, so the first 256 steps give every byte value once and the last 16
  // repeat the start. That covers NUL, CR, LF and sequences that are not valid UTF-8.
  for (int i = 0; i < 272; ++i) binary += static_cast<char>(i * 7 % 256);
  const std::pair<const char*, std::string> files[] = {
      {"binary", binary},
      {"Latin-1", "caf\xE9 na\xEFve\n"},
      {"CR LF", "one\r\ntwo\r\n"},
      {"no final line break", "one\ntwo"},
      {"byte-order mark and lone CR", "\xEF\xBB\xBFone\rtwo\r"},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    create_file_with_contents(ws_ / "f.dat", bytes);
    // Written through the tool, whose arguments do not mention the earlier bytes: what the undo
    // gives back must have been read from the disk.
    tool("wk_write_file", {{"path", "f.dat"}, {"content", "replaced\n"}});
    EXPECT_TRUE(undo_change(all_changes().back().id));
    EXPECT_EQ(read_file(ws_ / "f.dat"), bytes);
  }
}

TEST_F(ChangeTracker, UndoNeverThrowsAwayLaterWork) {
  const std::string changed_since = "文件在这次变更之后又被修改过，撤销会丢掉之后的内容，已保留现状";
  // The newest record is the last one, as all_changes lists records in the order they were made.
  auto last_id = [] { return all_changes().back().id; };

  // Edited since the tool wrote it: refused, said, and nothing changes.
  create_file_with_contents(ws_ / "m.txt", "v0\n");
  tool("wk_write_file", {{"path", "m.txt"}, {"content", "v1\n"}});
  const std::string modified = last_id();
  create_file_with_contents(ws_ / "m.txt", "v1\nthe user's line\n");
  std::string out = output_of([&] {
    // The two sides may be evaluated in either order. That does no harm here, because a refused
    // undo leaves its record pending and the list comes out the same before and after.
    EXPECT_EQ(page("undo_file_change", Json::array({modified})),
              Json({{"ok", false}, {"changes", page("get_pending_changes")}, {"error", changed_since}}));
  });
  EXPECT_EQ(out, "[ChangeTracker] 撤销失败 " + modified + ": " + changed_since + "\n");
  EXPECT_EQ(read_file(ws_ / "m.txt"), "v1\nthe user's line\n");

  // A created file, edited, replaced by a link, or by a folder: the same.
  tool("wk_write_file", {{"path", "n.txt"}, {"content", "made"}});
  const std::string created = last_id();
  create_file_with_contents(ws_ / "n.txt", "made, then edited");
  EXPECT_EQ(undo_change(created).error, changed_since);
  EXPECT_EQ(read_file(ws_ / "n.txt"), "made, then edited");
  // This file holds exactly what the tool wrote to n.txt. Comparing contents through the link
  // would find nothing changed, so the undo has to notice the link itself.
  create_file_with_contents(ws_ / "same.txt", "made");
  fs::remove(ws_ / "n.txt");
  fs::create_symlink("same.txt", ws_ / "n.txt");
  EXPECT_FALSE(undo_change(created));
  EXPECT_TRUE(fs::is_symlink(ws_ / "n.txt"));
  EXPECT_EQ(read_file(ws_ / "same.txt"), "made");
  fs::remove(ws_ / "n.txt");
  fs::create_directory(ws_ / "n.txt");
  EXPECT_FALSE(undo_change(created));
  EXPECT_TRUE(fs::is_directory(ws_ / "n.txt"));
  // Refused undos settle nothing: the records of m.txt and n.txt are both still pending.
  EXPECT_EQ(pending_changes()->size(), 2u);

  // Once the file holds again what the tool wrote, the undo goes ahead.
  create_file_with_contents(ws_ / "m.txt", "v1\n");
  EXPECT_TRUE(undo_change(modified));
  EXPECT_EQ(read_file(ws_ / "m.txt"), "v0\n");

  // Two pending changes of one file: the older one waits for the newer.
  tool("wk_write_file", {{"path", "m.txt"}, {"content", "v1\n"}});
  const std::string first = last_id();
  tool("wk_patch_file", {{"path", "m.txt"}, {"old_str", "v1"}, {"new_str", "v2"}});
  const std::string second = last_id();
  // The file holds v2 while the first change wrote v1, so going back to v0 now would throw the
  // second change away. Undoing the second brings v1 back and clears the way for the first.
  EXPECT_FALSE(undo_change(first));
  EXPECT_EQ(read_file(ws_ / "m.txt"), "v2\n");
  EXPECT_TRUE(undo_change(second));
  EXPECT_EQ(read_file(ws_ / "m.txt"), "v1\n");
  EXPECT_TRUE(undo_change(first));
  EXPECT_EQ(read_file(ws_ / "m.txt"), "v0\n");
}

TEST_F(ChangeTracker, AFailedUndoLeavesTheFileWhole) {
  // The earlier text is longer than the file may grow: the write fails
  // part-way, and the file must still be the one the user has now.
  const std::string earlier(64 * 1024, 'e');
  create_file_with_contents(ws_ / "f.txt", earlier);
  tool("wk_write_file", {{"path", "f.txt"}, {"content", "short"}});
  const std::string id = all_changes().back().id;

  // A limit on file size makes the write fail part-way, as 65536 bytes have to go back and 4096
  // are allowed. Unlike file permissions, it also holds when the tests run as root.
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit drops. With the hard limit untouched, a process without privileges may
  // raise it again afterwards.
  small.rlim_cur = 4096;
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with EFBIG instead, the "File too large" expected below.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  UndoOutcome outcome;
  output_of([&] { outcome = undo_change(id); });
  // Put back before the first check, since the limit applies to the whole process and would also
  // stop the second undo and any other long write.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(outcome);
  EXPECT_EQ(outcome.error, "写入文件失败: File too large");
  EXPECT_EQ(read_file(ws_ / "f.txt"), "short");
  // Nothing half-written may be left beside the file.
  for (const auto& e : fs::directory_iterator(ws_)) EXPECT_EQ(e.path().filename(), "f.txt");
  EXPECT_TRUE(undo_change(id));  // and once it can be written, it is
  EXPECT_TRUE(read_file(ws_ / "f.txt") == earlier);
}

TEST_F(ChangeTracker, UndoRestoresTheTextOnTheFileTheToolWrote) {
  // Each path names ws/m.txt, however the model wrote it.
  for (const char* rel : {"m.txt", "/m.txt", "\\m.txt", "//\\m.txt", "sub/../m.txt"}) {
    SCOPED_TRACE(rel);
    create_file_with_contents(ws_ / "m.txt", "after");
    // The record is made by hand, so the path reaches the tracker exactly as spelled in the list.
    // The undo must resolve it to the file in the working folder, leading slashes and backslashes
    // included.
    std::string id = record_file_change(rel, "patch", "before\nline 2\n", "after");
    EXPECT_TRUE(undo_change(id));
    EXPECT_EQ(read_file(ws_ / "m.txt"), "before\nline 2\n");
  }

  // Deleted since: made again with the earlier text.
  std::string id = write_and_record("d/gone.txt", "earlier", "later");
  fs::remove(ws_ / "d/gone.txt");
  EXPECT_TRUE(undo_change(id));
  EXPECT_EQ(read_file(ws_ / "d/gone.txt"), "earlier");

  // Its folder gone too: the undo fails, says why, and the record stays pending.
  id = write_and_record("e/gone.txt", "earlier", "later");
  fs::remove_all(ws_ / "e");
  std::string out = output_of([&] { EXPECT_FALSE(undo_change(id)); });
  // Only the start of the line is fixed; the reason after the id is left open and printed if the
  // check fails.
  EXPECT_EQ(out.rfind("[ChangeTracker] 撤销失败 " + id + ": ", 0), 0u) << out;
  EXPECT_EQ(pending_changes()->size(), 1u);
  EXPECT_TRUE(keep_change(id));  // a failed undo can still be kept
}

TEST_F(ChangeTracker, UndoNeverActsOutsideTheFolder) {
  const fs::path outside = work_.path() / "outside";
  create_file_with_contents(outside / "secret.txt", "keep me");
  // `ws2` begins with the name of the working folder, so comparing paths as plain text would take
  // it for a part of `ws`.
  create_file_with_contents(work_.path() / "ws2/x.txt", "sibling");
  // Three ways out by link: through a linked folder, through a linked file, and through a link
  // whose target does not exist yet.
  fs::create_directory_symlink(outside, ws_ / "link");
  fs::create_symlink(outside / "secret.txt", ws_ / "alias.txt");
  fs::create_symlink(outside / "missing.txt", ws_ / "dangling.txt");

  struct Case {
    std::string path;
    bool is_new;
  };
  // link/secret.txt stands here twice because undoing a modify would write the file and undoing a
  // create would delete it. The last path has a NUL byte inside, where a C call would stop reading
  // and see just `a`.
  const Case cases[] = {
      {"../outside/secret.txt", false}, {"a/../../outside/secret.txt", false}, {"../ws2/x.txt", false},
      {"/../ws2/x.txt", true},          {"link/secret.txt", false},            {"link/secret.txt", true},
      {"alias.txt", false},             {"dangling.txt", false},               {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Recording accepts all of these paths; the refusal comes with the undo.
    std::string id = record_file_change(c.path, c.is_new ? "create" : "modify", "HACKED", "x", c.is_new);
    std::string out = output_of([&] { EXPECT_FALSE(undo_change(id)); });
    EXPECT_EQ(out, "[ChangeTracker] 撤销失败 " + id + ": 路径越界 " + c.path + "\n");
  }
  EXPECT_EQ(read_file(outside / "secret.txt"), "keep me");
  EXPECT_EQ(read_file(work_.path() / "ws2/x.txt"), "sibling");
  // A write through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(outside / "missing.txt"));
  // All nine records are still pending, as a refused undo does not settle its record.
  EXPECT_EQ(pending_changes()->size(), std::size(cases));

  // A link that stays inside the folder is followed.
  create_file_with_contents(ws_ / "real/in.txt", "after");
  fs::create_directory_symlink(ws_ / "real", ws_ / "inner");
  std::string id = record_file_change("inner/in.txt", "modify", "before", "after");
  EXPECT_TRUE(undo_change(id));
  EXPECT_EQ(read_file(ws_ / "real/in.txt"), "before");
}

TEST_F(ChangeTracker, ContainmentIsByWholeComponents) {
  // The folder does not exist, so no link on the disk plays a part and the cases test the handling
  // of the path alone.
  const std::string folder = "/nonexistent-tavrin/work/app";
  struct Case {
    std::string rel;
    std::optional<std::string> resolved;
  };
  // Leading slashes are read as the top of the folder, so /src/a.txt lies inside it, and an empty
  // path or bare slashes mean the folder itself. ../app2/x resolves to a path that starts with the
  // same characters as the folder but has a different last component, so it is refused.
  const Case cases[] = {
      {"src/a.txt", folder + "/src/a.txt"}, {"/src/a.txt", folder + "/src/a.txt"},
      {"a/../b.txt", folder + "/b.txt"},    {"", folder},
      {"///", folder},                      {"src/", folder + "/src"},
      {"../app2/x", std::nullopt},          {"../x", std::nullopt},
      {"a/../../x", std::nullopt},          {"/../x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = resolve_in_folder(folder, c.rel);
    ASSERT_EQ(r.has_value(), c.resolved.has_value());
    if (r) {
      EXPECT_EQ(r->path.string(), *c.resolved);
    }
  }
  // The root already ends in a slash: a check that appends another one to the folder would look
  // for `//` and refuse each path below it.
  EXPECT_EQ(resolve_in_folder("/", "etc/x")->path.string(), "/etc/x");
}

TEST_F(ChangeTracker, UndoWorksInTheFolderOfTheRecord) {
  std::string id = write_and_record("f.txt", "old", "new");
  test::TempDir other;
  // The record keeps the workspace it was made in, so changing the working folder afterwards must
  // not send the undo elsewhere.
  state().working_folder.set(other.path().string());
  EXPECT_TRUE(undo_change(id));
  EXPECT_EQ(read_file(ws_ / "f.txt"), "old");

  // Recorded without a folder: the current one, and none at all is refused.
  state().working_folder.set("");
  id = record_file_change("g.txt", "modify", "old", "new");
  std::string out = output_of([&] { EXPECT_FALSE(undo_change(id)); });
  EXPECT_EQ(out, "[ChangeTracker] 撤销失败 " + id + ": 工作目录为空\n");
  state().working_folder.set(ws_.string());
  // The failed undo left the record pending, so it can be tried again once there is a folder. The
  // test did not write g.txt, so the undo makes the file from the earlier text.
  EXPECT_TRUE(undo_change(id));
  EXPECT_EQ(read_file(ws_ / "g.txt"), "old");
}

TEST_F(ChangeTracker, PendingListIsCachedUntilTheRecordsChange) {
  std::string a = write_and_record("a.txt", "0", "1");
  auto first = pending_changes();
  EXPECT_EQ(pending_changes(), first);  // the same list, nothing copied
  ASSERT_EQ(first->size(), 1u);

  // Same count as before, different records: rebuilt all the same.
  EXPECT_TRUE(undo_change(a));
  std::string b = write_and_record("b.txt", "0", "1");
  auto second = pending_changes();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].id, b);
  // `first` is still held while the records change. A new list must therefore take the place of
  // the cached one instead of the old list being edited under its holders.
  EXPECT_EQ((*first)[0].status, "pending");  // earlier copies keep their values

  std::string out = output_of([&] { EXPECT_TRUE(keep_change(b)); });
  EXPECT_EQ(out, "[ChangeTracker] 已保留变更 " + b + ": b.txt\n");
  EXPECT_TRUE(pending_changes()->empty());
  // A record is settled once: after being kept it can be neither kept again nor undone, and the
  // file stays as it is.
  EXPECT_FALSE(keep_change(b));
  EXPECT_FALSE(undo_change(b));
  EXPECT_EQ(read_file(ws_ / "b.txt"), "1");
  EXPECT_FALSE(keep_change("nope"));

  const FileChanges all = all_changes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].status, "undone");
  EXPECT_EQ(all[1].status, "kept");

  write_and_record("c.txt", "0", "1");
  ASSERT_EQ(pending_changes()->size(), 1u);
  out = output_of([] { clear_changes(); });
  EXPECT_EQ(out, "[ChangeTracker] 所有文件变更已清空\n");
  EXPECT_TRUE(pending_changes()->empty());
  EXPECT_TRUE(all_changes().empty());
  // Clearing forgets the records and does not touch the files.
  EXPECT_EQ(read_file(ws_ / "c.txt"), "1");
}

TEST_F(ChangeTracker, PageUndoAllEndsBeforeTheOldestChange) {
  // The undo has to run from the newest change to the oldest: while the file holds "second", the
  // change that wrote "first" would be refused.
  write_and_record("twice.txt", "original", "first");
  write_and_record("twice.txt", "first", "second");
  tool("wk_write_file", {{"path", "dir/made.txt"}, {"content", "made"}});
  tool("wk_patch_file", {{"path", "dir/made.txt"}, {"old_str", "made"}, {"new_str", "patched"}});
  // This path leaves the working folder, so its undo fails. As the newest record it is also the
  // first one tried, and its failure must not stop the others.
  const std::string outside = record_file_change("../escape.txt", "modify", "x", "y");

  Json answer;
  output_of([&] { answer = page("undo_all_changes"); });
  EXPECT_EQ(answer["ok"], true);
  ASSERT_EQ(answer["changes"].size(), 1u);  // the failed one stays pending, and says why
  EXPECT_EQ(answer["changes"][0]["id"], outside);
  // The path appears twice, once to say which change failed and once inside the reason itself.
  EXPECT_EQ(answer["error"], "../escape.txt: 路径越界 ../escape.txt");
  EXPECT_EQ(read_file(ws_ / "twice.txt"), "original");
  // The patch is taken back first, then the create, which removes the file and the folder its
  // write had made.
  EXPECT_FALSE(fs::exists(ws_ / "dir"));
  Json all = page("get_all_changes");
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i]["status"], "undone") << i;

  // Single operations answer ok and the pending list read afterwards.
  answer = page("undo_file_change", Json::array({all[0]["id"]}));
  // all[0] was undone above, so the answer is false, with no "error" key. all[4], the change
  // outside the folder, is the one record still pending.
  EXPECT_EQ(answer, Json({{"ok", false}, {"changes", Json::array({all[4]})}}));
  answer = page("keep_file_change", Json::array({outside}));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_TRUE(answer["changes"].empty());
  // An id that is not a text counts as a malformed call: it throws instead of answering ok false.
  EXPECT_THROW(page("undo_file_change", Json::array({42})), PageError);

  answer = page("undo_all_changes");
  // With nothing left to undo, the answer is still ok.
  EXPECT_EQ(answer, Json({{"ok", true}, {"changes", Json::array()}}));
  EXPECT_EQ(page("clear_file_changes"), Json({{"ok", true}}));
  EXPECT_TRUE(page("get_all_changes").empty());
}

TEST_F(ChangeTracker, PageKeepAllMarksEveryPendingRecord) {
  write_and_record("a.txt", "0", "1");
  std::string b = write_and_record("b.txt", "0", "1");
  // Settled before the call, so keeping everything must leave its status at "undone".
  EXPECT_TRUE(undo_change(b));
  write_and_record("c.txt", "", "1", "create");

  Json answer = page("keep_all_changes");
  EXPECT_EQ(answer, Json({{"ok", true}, {"changes", Json::array()}}));
  std::vector<std::string> statuses;
  for (const Json& r : page("get_all_changes")) statuses.push_back(r["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"kept", "undone", "kept"}));
  EXPECT_EQ(read_file(ws_ / "c.txt"), "1");
  EXPECT_TRUE(page("get_pending_changes").empty());
}

TEST_F(ChangeTracker, RecordsFromManyThreads) {
  constexpr int THREADS = 8, EACH = 50;
  std::atomic<bool> done{false};
  // Reads the list while the writers add to it, so the cached list is rebuilt and handed out as
  // the records change. Each list it gets must hold pending records alone.
  std::thread reader([&] {
    while (!done) {
      auto pending = pending_changes();
      for (const FileChange& r : *pending) ASSERT_EQ(r.status, "pending");
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < EACH; ++i)
        record_file_change("t" + std::to_string(t) + "/" + std::to_string(i), "modify", "a", "b");
    });
  testing::internal::CaptureStdout();
  for (auto& w : writers) w.join();
  // Set once the writers have finished, so the reader goes on for as long as records are being
  // added.
  done = true;
  reader.join();
  // The captured log is dropped. The capture redirects the output of the whole process, so it ends
  // after every thread has been joined.
  testing::internal::GetCapturedStdout();

  auto pending = pending_changes();
  ASSERT_EQ(pending->size(), size_t{THREADS * EACH});
  std::set<std::string> ids;
  std::vector<int> next(THREADS, 0);
  for (const FileChange& r : *pending) {
    ids.insert(r.id);
    // Each thread's records appear in the order it made them.
    const std::string& path = r.path;
    // For "t3/17" the slash is at index 2, so substr(1, 1) gives thread 3 and the rest gives 17.
    // next[3] must be 17 at that point and then becomes 18, so a lost, repeated or swapped record
    // shows up.
    int t = std::stoi(path.substr(1, path.find('/') - 1));
    EXPECT_EQ(std::stoi(path.substr(path.find('/') + 1)), next[t]++);
  }
  // The set drops duplicates, so equal sizes mean that all 400 ids differ.
  EXPECT_EQ(ids.size(), pending->size());
}

}  // namespace
}  // namespace tavrin
