// The change tracker and the page's change operations, on real folders.

#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "store/state.h"
#include "support/sandbox.h"
#include "workspace/change_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

namespace tavrin {
namespace {

using test::create_file_with_contents;
using test::read_file;
namespace fs = std::filesystem;

std::string lines(int n, bool trailing_break) {
  std::string text;
  for (int i = 1; i <= n; ++i) {
    text += "line " + std::to_string(i);
    if (i < n || trailing_break) text += "\n";
  }
  return text;
}

std::string line_count_label(const std::string& text) {
  return std::to_string(std::count(text.begin(), text.end(), '\n')) + " line breaks";
}

class ChangeTracker : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ws_ = fs::canonical(work_.path()) / "ws";
    fs::create_directories(ws_);
    state().zured_workspace.set(ws_.string());
    _clear_file_changes();
  }
  void TearDown() override { _clear_file_changes(); }

  // Records as the write tool does: the file is written first.
  std::string write_and_record(const std::string& rel, const std::string& before, const std::string& after,
                               const char* action = "modify") {
    const bool created = std::string(action) == "create";
    create_file_with_contents(ws_ / rel, after);
    return _record_file_change(rel, action, before, after, created);
  }

  Json page(const std::string& method, Json params = Json::array()) {
    return dispatch_page_call(api_, method, params);
  }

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
  out = output_of([&] { _record_file_change("/a.txt", "patch", "x", "y"); });
  EXPECT_EQ(out.rfind("\n"), out.size() - 1);
  EXPECT_NE(out.find(": patch /a.txt\n"), std::string::npos);
  EXPECT_EQ(out.find("新文件"), std::string::npos);

  Json all = _get_all_changes();
  ASSERT_EQ(all.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : all[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "action", "original_content", "new_content",
                                             "_full_original", "_full_new", "is_new", "workspace", "timestamp",
                                             "status"}));
  EXPECT_EQ(all[0]["id"], id);
  EXPECT_EQ(all[0]["original_content"], "");
  EXPECT_EQ(all[0]["new_content"], "hello");
  EXPECT_TRUE(all[0]["_full_original"].is_null());
  EXPECT_TRUE(all[0]["_full_new"].is_null());
  EXPECT_EQ(all[0]["is_new"], true);
  EXPECT_EQ(all[1]["is_new"], false);
  EXPECT_EQ(all[0]["workspace"], ws_.string());
  EXPECT_TRUE(std::regex_match(all[0]["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_EQ(all[0]["status"], "pending");
}

TEST_F(ChangeTracker, LongTextsKeepPreviewsAndWholeTexts) {
  const std::string note = "\n... [文件过长，仅展示前 500 行，共 501 行]";
  struct Case {
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {lines(500, false), false},  // exactly 500 lines
      {lines(501, false), true},
      {lines(500, true), true},  // 500 line breaks make 501 lines, the last empty
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(line_count_label(c.text));
    _clear_file_changes();
    _record_file_change("f.txt", "modify", "short", c.text);
    Json r = _get_all_changes()[0];
    EXPECT_EQ(r["original_content"], "short");
    EXPECT_TRUE(r["_full_original"].is_null());
    if (c.cut) {
      EXPECT_TRUE(r["new_content"] == lines(500, false) + note);
      EXPECT_TRUE(r["_full_new"] == c.text);
    } else {
      EXPECT_TRUE(r["new_content"] == c.text);
      EXPECT_TRUE(r["_full_new"].is_null());
    }
  }

  // A long original: undo writes the whole text back, not the preview.
  _clear_file_changes();
  const std::string before = lines(1200, true);
  const std::string id = write_and_record("big.txt", before, "replaced");
  Json r = _get_all_changes()[0];
  // (EXPECT_TRUE: a failure would print thousands of lines)
  EXPECT_TRUE(r["original_content"] == lines(500, false) + "\n... [文件过长，仅展示前 500 行，共 1201 行]");
  EXPECT_TRUE(r["_full_original"] == before);
  EXPECT_TRUE(_undo_file_change(id));
  EXPECT_TRUE(read_file(ws_ / "big.txt") == before);
}

TEST_F(ChangeTracker, UndoOfCreatedFileRemovesOnlyItsEmptyParent) {
  std::string id = write_and_record("a/b/c.txt", "", "new", "create");
  std::string out = output_of([&] { EXPECT_TRUE(_undo_file_change(id)); });
  EXPECT_FALSE(fs::exists(ws_ / "a/b/c.txt"));
  EXPECT_FALSE(fs::exists(ws_ / "a/b"));
  EXPECT_TRUE(fs::is_directory(ws_ / "a"));
  EXPECT_EQ(out, "[ChangeTracker] 已删除新增文件: a/b/c.txt\n"
                 "[ChangeTracker] 已删除空父目录: a/b\n"
                 "[ChangeTracker] 已撤销变更 " + id + ": a/b/c.txt\n");

  // A parent that still holds something stays.
  id = write_and_record("a/keep/x.txt", "", "new", "create");
  create_file_with_contents(ws_ / "a/keep/other.txt", "o");
  EXPECT_TRUE(_undo_file_change(id));
  EXPECT_TRUE(fs::exists(ws_ / "a/keep/other.txt"));

  // Directly in the working folder: the folder stays even when left empty.
  fs::remove_all(ws_ / "a");
  id = write_and_record("top.txt", "", "new", "create");
  EXPECT_TRUE(_undo_file_change(id));
  EXPECT_TRUE(fs::is_directory(ws_));
  EXPECT_TRUE(fs::is_empty(ws_));

  // Already gone: the undo still succeeds.
  id = write_and_record("gone.txt", "", "new", "create");
  fs::remove(ws_ / "gone.txt");
  EXPECT_TRUE(_undo_file_change(id));

  // Twice: the second answers false, says nothing and touches nothing.
  create_file_with_contents(ws_ / "gone.txt", "made again by the user");
  out = output_of([&] { EXPECT_FALSE(_undo_file_change(id)); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file(ws_ / "gone.txt"), "made again by the user");
}

TEST_F(ChangeTracker, UndoRestoresTheTextOnTheFileTheToolWrote) {
  // Each path names ws/m.txt, however the model wrote it.
  for (const char* rel : {"m.txt", "/m.txt", "\\m.txt", "//\\m.txt", "sub/../m.txt"}) {
    SCOPED_TRACE(rel);
    create_file_with_contents(ws_ / "m.txt", "after");
    std::string id = _record_file_change(rel, "patch", "before\nline 2\n", "after");
    EXPECT_TRUE(_undo_file_change(id));
    EXPECT_EQ(read_file(ws_ / "m.txt"), "before\nline 2\n");
  }

  // Deleted since: made again with the earlier text.
  std::string id = write_and_record("d/gone.txt", "earlier", "later");
  fs::remove(ws_ / "d/gone.txt");
  EXPECT_TRUE(_undo_file_change(id));
  EXPECT_EQ(read_file(ws_ / "d/gone.txt"), "earlier");

  // Its folder gone too: the undo fails, says why, and the record stays pending.
  id = write_and_record("e/gone.txt", "earlier", "later");
  fs::remove_all(ws_ / "e");
  std::string out = output_of([&] { EXPECT_FALSE(_undo_file_change(id)); });
  EXPECT_EQ(out.rfind("[ChangeTracker] 撤销失败 " + id + ": ", 0), 0u) << out;
  EXPECT_EQ(_get_pending_changes()->size(), 1u);
  EXPECT_TRUE(_keep_file_change(id));  // a failed undo can still be kept
}

TEST_F(ChangeTracker, EachUndoRestoresItsOwnEarlierText) {
  std::string first = write_and_record("f.txt", "v0", "v1");
  std::string second = write_and_record("f.txt", "v1", "v2");
  EXPECT_TRUE(_undo_file_change(first));
  EXPECT_EQ(read_file(ws_ / "f.txt"), "v0");
  EXPECT_TRUE(_undo_file_change(second));
  EXPECT_EQ(read_file(ws_ / "f.txt"), "v1");
}

TEST_F(ChangeTracker, UndoNeverActsOutsideTheFolder) {
  const fs::path outside = work_.path() / "outside";
  create_file_with_contents(outside / "secret.txt", "keep me");
  create_file_with_contents(work_.path() / "ws2/x.txt", "sibling");
  fs::create_directory_symlink(outside, ws_ / "link");
  fs::create_symlink(outside / "secret.txt", ws_ / "alias.txt");
  fs::create_symlink(outside / "missing.txt", ws_ / "dangling.txt");

  struct Case {
    std::string path;
    bool is_new;
  };
  const Case cases[] = {
      {"../outside/secret.txt", false}, {"a/../../outside/secret.txt", false}, {"../ws2/x.txt", false},
      {"/../ws2/x.txt", true},          {"link/secret.txt", false},            {"link/secret.txt", true},
      {"alias.txt", false},             {"dangling.txt", false},               {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string id = _record_file_change(c.path, c.is_new ? "create" : "modify", "HACKED", "x", c.is_new);
    std::string out = output_of([&] { EXPECT_FALSE(_undo_file_change(id)); });
    EXPECT_EQ(out, "[ChangeTracker] 撤销失败 " + id + ": 路径越界 " + c.path + "\n");
  }
  EXPECT_EQ(read_file(outside / "secret.txt"), "keep me");
  EXPECT_EQ(read_file(work_.path() / "ws2/x.txt"), "sibling");
  EXPECT_FALSE(fs::exists(outside / "missing.txt"));
  EXPECT_EQ(_get_pending_changes()->size(), std::size(cases));

  // A link that stays inside the folder is followed.
  create_file_with_contents(ws_ / "real/in.txt", "after");
  fs::create_directory_symlink(ws_ / "real", ws_ / "inner");
  std::string id = _record_file_change("inner/in.txt", "modify", "before", "after");
  EXPECT_TRUE(_undo_file_change(id));
  EXPECT_EQ(read_file(ws_ / "real/in.txt"), "before");
}

TEST_F(ChangeTracker, ContainmentIsByWholeComponents) {
  const std::string folder = "/nonexistent-tavrin/work/app";
  struct Case {
    std::string rel;
    std::optional<std::string> resolved;
  };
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
  EXPECT_EQ(resolve_in_folder("/", "etc/x")->path.string(), "/etc/x");
}

TEST_F(ChangeTracker, UndoWorksInTheFolderOfTheRecord) {
  std::string id = write_and_record("f.txt", "old", "new");
  test::TempDir other;
  state().zured_workspace.set(other.path().string());
  EXPECT_TRUE(_undo_file_change(id));
  EXPECT_EQ(read_file(ws_ / "f.txt"), "old");

  // Recorded without a folder: the current one, and none at all is refused.
  state().zured_workspace.set("");
  id = _record_file_change("g.txt", "modify", "old", "new");
  std::string out = output_of([&] { EXPECT_FALSE(_undo_file_change(id)); });
  EXPECT_EQ(out, "[ChangeTracker] 撤销失败 " + id + ": 工作目录为空\n");
  state().zured_workspace.set(ws_.string());
  EXPECT_TRUE(_undo_file_change(id));
  EXPECT_EQ(read_file(ws_ / "g.txt"), "old");
}

TEST_F(ChangeTracker, PendingListIsCachedUntilTheRecordsChange) {
  std::string a = write_and_record("a.txt", "0", "1");
  auto first = _get_pending_changes();
  EXPECT_EQ(_get_pending_changes(), first);  // the same list, nothing copied
  ASSERT_EQ(first->size(), 1u);

  // Same count as before, different records: rebuilt all the same.
  EXPECT_TRUE(_undo_file_change(a));
  std::string b = write_and_record("b.txt", "0", "1");
  auto second = _get_pending_changes();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0]["id"], b);
  EXPECT_EQ((*first)[0]["status"], "pending");  // earlier copies keep their values

  std::string out = output_of([&] { EXPECT_TRUE(_keep_file_change(b)); });
  EXPECT_EQ(out, "[ChangeTracker] 已保留变更 " + b + ": b.txt\n");
  EXPECT_TRUE(_get_pending_changes()->empty());
  EXPECT_FALSE(_keep_file_change(b));
  EXPECT_FALSE(_undo_file_change(b));
  EXPECT_EQ(read_file(ws_ / "b.txt"), "1");
  EXPECT_FALSE(_keep_file_change("nope"));

  Json all = _get_all_changes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["status"], "undone");
  EXPECT_EQ(all[1]["status"], "kept");

  write_and_record("c.txt", "0", "1");
  ASSERT_EQ(_get_pending_changes()->size(), 1u);
  out = output_of([] { _clear_file_changes(); });
  EXPECT_EQ(out, "[ChangeTracker] 所有文件变更已清空\n");
  EXPECT_TRUE(_get_pending_changes()->empty());
  EXPECT_TRUE(_get_all_changes().empty());
  EXPECT_EQ(read_file(ws_ / "c.txt"), "1");
}

TEST_F(ChangeTracker, PageUndoAllEndsBeforeTheOldestChange) {
  write_and_record("twice.txt", "original", "first");
  write_and_record("twice.txt", "first", "second");
  write_and_record("dir/made.txt", "", "made", "create");
  write_and_record("dir/made.txt", "made", "patched", "patch");
  const std::string outside = _record_file_change("../escape.txt", "modify", "x", "y");

  Json answer = page("undo_all_changes");
  EXPECT_EQ(answer["ok"], true);
  ASSERT_EQ(answer["changes"].size(), 1u);  // the failed one stays pending
  EXPECT_EQ(answer["changes"][0]["id"], outside);
  EXPECT_EQ(read_file(ws_ / "twice.txt"), "original");
  EXPECT_FALSE(fs::exists(ws_ / "dir"));
  Json all = page("get_all_changes");
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i]["status"], "undone") << i;

  // Single operations answer ok and the pending list read afterwards.
  answer = page("undo_file_change", Json::array({all[0]["id"]}));
  EXPECT_EQ(answer, Json({{"ok", false}, {"changes", Json::array({all[4]})}}));
  answer = page("keep_file_change", Json::array({outside}));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_TRUE(answer["changes"].empty());
  EXPECT_THROW(page("undo_file_change", Json::array({42})), PageError);

  answer = page("undo_all_changes");
  EXPECT_EQ(answer, Json({{"ok", true}, {"changes", Json::array()}}));
  EXPECT_EQ(page("clear_file_changes"), Json({{"ok", true}}));
  EXPECT_TRUE(page("get_all_changes").empty());
}

TEST_F(ChangeTracker, PageKeepAllMarksEveryPendingRecord) {
  write_and_record("a.txt", "0", "1");
  std::string b = write_and_record("b.txt", "0", "1");
  EXPECT_TRUE(_undo_file_change(b));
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
  std::thread reader([&] {
    while (!done) {
      auto pending = _get_pending_changes();
      for (const Json& r : *pending) ASSERT_EQ(r["status"], "pending");
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < EACH; ++i)
        _record_file_change("t" + std::to_string(t) + "/" + std::to_string(i), "modify", "a", "b");
    });
  testing::internal::CaptureStdout();
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  testing::internal::GetCapturedStdout();

  auto pending = _get_pending_changes();
  ASSERT_EQ(pending->size(), size_t{THREADS * EACH});
  std::set<std::string> ids;
  std::vector<int> next(THREADS, 0);
  for (const Json& r : *pending) {
    ids.insert(r["id"].get<std::string>());
    // Each thread's records appear in the order it made them.
    const std::string path = r["path"];
    int t = std::stoi(path.substr(1, path.find('/') - 1));
    EXPECT_EQ(std::stoi(path.substr(path.find('/') + 1)), next[t]++);
  }
  EXPECT_EQ(ids.size(), pending->size());
}

}  // namespace
}  // namespace tavrin
