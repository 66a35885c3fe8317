// The built-in file and folder tools on real folders: the table offered to
// the model, containment (text, links, and links swapped in after the
// check), read, write, patch and the tree.

#include "store/state.h"
#include "support/sandbox.h"
#include "workspace/change_tracker.h"
#include "workspace/confined_files.h"
#include "workspace/tools.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <variant>

#include <fcntl.h>

namespace tavrin::test {
namespace {

// Drives the built-in tools through run_builtin_tool on real files and compares the exact reply
// text, the bytes on disk and the change records. SetUp lays out a working folder `ws` with a
// sibling `outside`, so an escaping path has a real place to reach. The helpers only wrap
// arguments in JSON, which keeps dispatch and argument checks in play. Where a race or a link
// matters, tests go beneath the tools to ConfinedFolder and Location. State and change records are
// process-wide, so they are set afresh before a test body runs.
class WorkspaceTools : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state(dir_.path() / "data");
    fs::create_directories(ws());
    fs::create_directories(dir_.path() / "outside");
    state().working_folder.set(ws().string());
    // The tracker is one static object that outlives a fixture, so records of an earlier test
    // would otherwise turn up in changes().
    clear_changes();
  }
  fs::path ws() const { return dir_.path() / "ws"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  std::string call(const std::string& tool, const Json& args) { return run_builtin_tool(tool, args); }
  std::string read(const std::string& path) { return call("wk_read_file", {{"path", path}}); }
  // `content` is Json rather than a string so that a test can also pass a number, null or an array
  // and see how the tool refuses it.
  std::string write(const std::string& path, const Json& content) {
    return call("wk_write_file", {{"path", path}, {"content", content}});
  }
  std::string patch(const std::string& path, const Json& old_str, const Json& new_str) {
    return call("wk_patch_file", {{"path", path}, {"old_str", old_str}, {"new_str", new_str}});
  }
  std::string list(const Json& args) { return call("wk_list_dir", args); }
  FileChanges changes() { return all_changes(); }

  TempDir dir_;
};

TEST_F(WorkspaceTools, TableIsTheFiveDescriptionsInOrderAndEachCopyIsFresh) {
  Json tools = builtin_tools();
  ASSERT_EQ(tools.size(), 5u);
  std::vector<std::string> names;
  for (const Json& t : tools) names.push_back(t["function"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"wk_read_file", "wk_write_file", "wk_list_dir", "wk_run_command",
                                             "wk_patch_file"}));
  // Comparing the compact text pins the order of the keys as well as the wording.
  EXPECT_EQ(json_compact(tools[2]),
            R"({"type":"function","function":{"name":"wk_list_dir","description":"列出工作目录（或子目录）的文件和文件夹树形结构",)"
            R"("parameters":{"type":"object","properties":{"path":{"type":"string","description":"相对路径，留空表示工作目录根目录"},)"
            R"("depth":{"type":"integer","description":"目录递归深度，默认3"}},"required":[]}}})");
  EXPECT_EQ(tools[3]["function"]["description"],
            "在工作目录中执行终端命令（shell），返回 stdout+stderr 输出。可用于运行代码、测试、安装依赖、git 操作等任何命令。");
  EXPECT_EQ(tools[4]["function"]["parameters"]["required"], Json::array({"path", "old_str", "new_str"}));
  // Changing the returned list must not reach the table behind it: the next call still has to give
  // the first tool its real name.
  tools[0]["function"]["name"] = "changed";
  EXPECT_EQ(builtin_tools()[0]["function"]["name"], "wk_read_file");
  EXPECT_EQ(builtin_tool_names(), (std::set<std::string>{"wk_read_file", "wk_write_file", "wk_list_dir",
                                                          "wk_run_command", "wk_patch_file"}));
}

TEST_F(WorkspaceTools, DispatchWithoutFolderUnknownNameAndBadArguments) {
  // With no folder set, the unknown wk_nope gets the same reply as the real tools, so the folder
  // is checked before the name.
  state().working_folder.set("");
  for (const char* name : {"wk_read_file", "wk_list_dir", "wk_nope"})
    EXPECT_EQ(call(name, Json::object()), "[错误] 未设置工作目录，请先在工具栏选择项目文件夹") << name;
  state().working_folder.set(ws().string());
  EXPECT_EQ(call("WK_READ_FILE", Json::object()), "[错误] 未知工具: WK_READ_FILE");
  // Arguments that are not an object, or a depth that is no number, leave as an exception. A path
  // or content of the wrong type comes back as an error reply instead, as later tests show.
  EXPECT_THROW(call("wk_read_file", Json::array()), ToolArgumentError);
  EXPECT_THROW(list({{"depth", "deep"}}), ToolArgumentError);
  EXPECT_THROW(list({{"depth", nullptr}}), ToolArgumentError);
}

TEST(WholeNumber, ConvertsLikeTheToolsDo) {
  // Fractions are cut toward zero (2.9 gives 2, -2.9 gives -2) and a number too large stops at
  // INT64_MAX. Text may carry spaces and a sign but must be a whole number, so "4.5" throws
  // although the number 2.9 is accepted.
  const std::vector<std::pair<Json, int64_t>> ok = {
      {2, 2}, {2.9, 2}, {-2.9, -2}, {true, 1}, {false, 0}, {"4", 4}, {" -3 ", -3}, {"+7", 7}, {1e300, INT64_MAX}};
  for (const auto& [value, expected] : ok) EXPECT_EQ(tool_whole_number(value, "depth"), expected) << value;
  for (const Json& bad : {Json(nullptr), Json("deep"), Json("4.5"), Json(""), Json::array(), Json::object()})
    EXPECT_THROW(tool_whole_number(bad, "depth"), ToolArgumentError) << bad;
}

TEST(Containment, WholeComponentsOnly) {
  EXPECT_TRUE(path_within("/work/a", "/work/a"));
  EXPECT_TRUE(path_within("/work/a", "/work/a/x"));
  // "/work/ab" starts with the text "/work/a" but is a sibling, which a plain prefix comparison
  // would let in.
  EXPECT_FALSE(path_within("/work/a", "/work/ab"));
  EXPECT_FALSE(path_within("/work/a", "/work"));
  EXPECT_TRUE(path_within("/", "/etc/passwd"));
}

TEST_F(WorkspaceTools, PathsAreConfinedToTheWorkingFolderByTextAndByLinks) {
  create_file_with_contents(ws() / "src" / "a.txt", "inside\n");
  create_file_with_contents(ws() / "b.txt", "bee\n");
  create_file_with_contents(outside() / "secret.txt", "secret\n");
  // The name "ws2" begins with "ws", so "../ws2/x" catches a check that compares path text without
  // stopping at a separator.
  fs::create_directories(dir_.path() / "ws2");
  create_file_with_contents(dir_.path() / "ws2" / "x", "sibling\n");
  fs::create_directory_symlink(outside(), ws() / "out");
  // The target does not exist yet, so a write that simply followed this link would create a file
  // outside.
  fs::create_symlink(outside() / "made.txt", ws() / "dangling");
  fs::create_symlink("../../outside/secret.txt", ws() / "src" / "rel");
  fs::create_symlink("a.txt", ws() / "src" / "alias");

  const std::string inside = "```\n   1 | inside\n```";
  // Leading separators are dropped, so "/src/a.txt" is read below the working folder. "a/../b.txt"
  // works though there is no folder "a", because ".." is resolved in the text first. An
  // out-of-bounds reply quotes the path without its leading slash ("/../x" becomes "../x"), while
  // a missing file is quoted as it was given ("///").
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"src/a.txt", inside},
      {"/src/a.txt", inside},
      {"\\/src/a.txt", inside},  // "\\" is a separator only on Windows; leading ones go everywhere
      {"src/alias", inside},  // a link that stays inside is fine
      {"a/../b.txt", "```\n   1 | bee\n```"},
      {"../x", "[错误] 路径越界: ../x"},
      {"a/../../x", "[错误] 路径越界: a/../../x"},
      {"/../x", "[错误] 路径越界: ../x"},
      {"../ws2/x", "[错误] 路径越界: ../ws2/x"},
      {"out/secret.txt", "[错误] 路径越界: out/secret.txt"},
      {"src/rel", "[错误] 路径越界: src/rel"},
      {"", "[错误] 文件不存在: "},
      {"///", "[错误] 文件不存在: ///"},
  };
  for (const auto& [path, reply] : reads) EXPECT_EQ(read(path), reply) << path;
  // The length 18 keeps the NUL inside the string: 9 bytes, the NUL, then 8 more. Passed on as a C
  // string, the path would end at "src/a.txt" and be read as a valid file. rfind with position 0
  // tests for a prefix.
  EXPECT_EQ(read(std::string("src/a.txt\0/../../x", 18)).rfind("[错误] ", 0), 0u);

  // Writes through links that lead outside create and change nothing there.
  EXPECT_EQ(write("dangling", "x"), "[错误] 路径越界: dangling");
  EXPECT_EQ(write("out/secret.txt", "x"), "[错误] 路径越界: out/secret.txt");
  EXPECT_EQ(write("out/new/file.txt", "x"), "[错误] 路径越界: out/new/file.txt");
  EXPECT_EQ(patch("src/rel", "secret", "x"), "[错误] 路径越界: src/rel");
  EXPECT_FALSE(fs::exists(outside() / "made.txt"));
  EXPECT_FALSE(fs::exists(outside() / "new"));
  EXPECT_EQ(read_file(outside() / "secret.txt"), "secret\n");
  EXPECT_EQ(list({{"path", "out"}}), "[错误] 路径越界: out");
  // A refused write must not leave a record either, or the change list would offer to undo
  // something that never happened.
  EXPECT_TRUE(changes().empty());

  // A write through a link inside the folder changes the target and keeps the link.
  EXPECT_EQ(write("src/alias", "new\n"), "✅ 已写入 src/alias（2 行，4 字节）");
  EXPECT_TRUE(fs::is_symlink(ws() / "src" / "alias"));
  EXPECT_EQ(read_file(ws() / "src" / "a.txt"), "new\n");
}

// Runs `work` as an ordinary user, as the program runs on a desktop: in a
// child process that gives up root when the tests run as root (root may
// write any file). Answers what `work` answered.
std::string as_ordinary_user(const std::function<std::string()>& work) {
  if (geteuid() != 0) return work();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    std::string answer;
    // The groups and the group id have to go before the user id, because after setuid the process
    // no longer has the right to change them.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      answer = "could not become an ordinary user";
    } else {
      try {
        // An exception is turned into text here; if it escaped, the child would unwind into its
        // own copy of the test runner.
        answer = work();
      } catch (const std::exception& e) {
        answer = std::string("exception: ") + e.what();
      }
    }
    // write may take fewer bytes than offered, so the loop goes on from where the last call
    // stopped.
    for (size_t done = 0; done < answer.size();) {
      ssize_t n = write(pipe_fds[1], answer.data() + done, answer.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // _exit skips destructors and exit handlers, so the child neither tears down the fixture's
    // folders nor runs the remaining tests.
    _exit(0);
  }
  // The parent must close its own writing end, or the read loop below would never see the end of
  // the data and would wait forever.
  close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child with more to say than the pipe holds would
  // block in write while the parent waited for it to exit.
  waitpid(child, &status, 0);
  return answer;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. If stat fails,
// the zeroed struct makes the answer 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(WorkspaceTools, WritesKeepModeAndOwnerAndRefuseFilesTheUserMayNotWrite) {
  // A replaced file keeps its mode, and its owner where the program may set it.
  create_file_with_contents(ws() / "script.sh", "echo 1\n");
  fs::permissions(ws() / "script.sh", fs::perms(0750));
  if (geteuid() == 0) {
    // An owner other than the running root user shows whether replacing the file carries the
    // ownership over; a new file made by root would belong to root.
    ASSERT_EQ(chown((ws() / "script.sh").c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(write("script.sh", "echo 2\n"), "✅ 已写入 script.sh（2 行，7 字节）");
  EXPECT_EQ(patch("script.sh", "2", "3"), "✅ 已修改 script.sh");
  EXPECT_EQ(read_file(ws() / "script.sh"), "echo 3\n");
  EXPECT_EQ(mode_of(ws() / "script.sh"), 0750u);
  if (geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(stat((ws() / "script.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }

  // A read-only file in a folder the user may write: refused like a direct
  // write, never replaced behind the user's back. Undo goes the same way.
  fs::permissions(dir_.path(), fs::perms(0755));
  // Permission to write in the folder is enough to rename a new file over locked.txt, whatever
  // that file's mode. The refusal expected below therefore has to come from the file's own
  // permissions.
  fs::permissions(ws(), fs::perms(0777));
  create_file_with_contents(ws() / "locked.txt", "locked\n");
  fs::permissions(ws() / "locked.txt", fs::perms(0444));
  // The write and patch of script.sh left two records. Without this the child would inherit them,
  // and its pending counts would be 4 instead of 2.
  clear_changes();
  const std::string seen = as_ordinary_user([this] {
    Json out = Json::array();
    out.push_back(write("locked.txt", "replaced"));
    out.push_back(patch("locked.txt", "locked", "patched"));
    out.push_back(read_file(ws() / "locked.txt"));
    out.push_back(write("mine.txt", "v1"));  // the user may write here at all
    out.push_back(write("mine.txt", "v2"));
    // From here on the file can be read but not written, so restoring "v1" has to fail the way a
    // tool's write does.
    chmod((ws() / "mine.txt").c_str(), 0444);
    const FileChanges pending = *pending_changes();
    out.push_back(pending.size());
    // The last record is the step from "v1" to "v2". A refused undo leaves its status at pending,
    // which is why the file still reads "v2" and the count is still 2 afterwards.
    const UndoOutcome undo = undo_change(pending.back().id);
    out.push_back(undo.ok);
    out.push_back(undo.error);
    out.push_back(read_file(ws() / "mine.txt"));
    out.push_back(pending_changes()->size());
    return json_compact(out);
  });
  const std::string denied = "[错误] 无法写入文件: Permission denied";
  EXPECT_EQ(seen, json_compact(Json::array({denied, denied, "locked\n", "✅ 已写入 mine.txt（1 行，2 字节）",
                                            "✅ 已写入 mine.txt（1 行，2 字节）", 2, false,
                                            "无法写入文件: Permission denied", "v2", 2})));
  EXPECT_EQ(read_file(ws() / "locked.txt"), "locked\n");
  EXPECT_EQ(mode_of(ws() / "locked.txt"), 0444u);
}

TEST_F(WorkspaceTools, AnyLegalNameCanBeWrittenAndPatched) {
  // Names of full length leave no room for a temp name built by adding to the target's own name.
  // Both a one-byte and a three-byte character are used, since the limit counts bytes: 85
  // characters of 3 bytes make 255.
  const std::vector<std::string> names = {
      std::string(251, 'n') + ".txt",  // 255 bytes, the longest a name may be
      [] {
        std::string s;
        for (int i = 0; i < 85; ++i) s += "长";  // 255 bytes in UTF-8
        return s;
      }(),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    EXPECT_EQ(write("deep/" + name, "a\n"), "✅ 已写入 deep/" + name + "（2 行，2 字节）");
    EXPECT_EQ(patch("deep/" + name, "a", "b"), "✅ 已修改 deep/" + name);
    EXPECT_EQ(read_file(ws() / "deep" / name), "b\n");
  }
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(ws() / "deep")) entries += e.is_regular_file();
  EXPECT_EQ(entries, names.size());  // no temp file left behind
  // One byte over the limit has to come back as an error reply and not as an exception.
  EXPECT_EQ(write("deep/" + std::string(256, 'n'), "x").rfind("[错误] ", 0), 0u);
}

TEST_F(WorkspaceTools, PatchesChangeOnlyTheBytesTheyMatch) {
  struct Case {
    const char* name;
    std::string bytes, old_str, new_str, after;  // after empty: refused, bytes stay
  };
  const std::string bom = "\xEF\xBB\xBF";
  // old_str is matched against text whose line breaks read as LF, and the bytes around the match
  // are left as they were. In the third case "one\r\ntwo" has CR LF as its first break, so the new
  // text "2\n3" is stored as "2\r\n3". Files that are not valid UTF-8 are refused whole, even
  // where old_str itself would match.
  const Case cases[] = {
      {"CR LF elsewhere stays", "one\r\ntwo\r\nthree\r\n", "two", "2", "one\r\n2\r\nthree\r\n"},
      {"a match across CR LF takes the file's breaks", "one\r\ntwo\r\nthree\r\n", "one\ntwo", "uno\ndos\nplus",
       "uno\r\ndos\r\nplus\r\nthree\r\n"},
      {"new lines follow the file's first break", "one\r\ntwo", "two", "2\n3", "one\r\n2\r\n3"},
      {"mixed breaks stay mixed", "a\nb\r\nc\rd", "c", "x", "a\nb\r\nx\rd"},
      {"old Mac breaks", "mac\rold\r", "old", "new", "mac\rnew\r"},
      {"no final line break", "last line", "line", "words", "last words"},
      {"a byte-order mark stays", bom + "head\r\nbody", "body", "BODY", bom + "head\r\nBODY"},
      {"an empty file", "", "", "new\n", "new\n"},
      {"Latin-1 is not rewritten", "caf\xE9\nna\xEFve\n", "na", "xx", ""},
      {"binary is not rewritten", std::string("\0\x01\xFF\xFE" "ABC", 7), "ABC", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no records, so that exactly one change is expected and changes()[0] is
    // the one to undo.
    clear_changes();
    create_file_with_contents(ws() / "p.txt", c.bytes);
    const std::string reply = patch("p.txt", c.old_str, c.new_str);
    if (c.after.empty()) {
      EXPECT_EQ(reply, "[错误] 文件不是有效的 UTF-8 文本，为免改动无法识别的字节，未修改: p.txt");
      EXPECT_EQ(read_file(ws() / "p.txt"), c.bytes);
      EXPECT_TRUE(changes().empty());
      continue;
    }
    EXPECT_EQ(reply, "✅ 已修改 p.txt");
    EXPECT_EQ(read_file(ws() / "p.txt"), c.after);
    // Undo gives back the very bytes.
    ASSERT_EQ(changes().size(), 1u);
    // Undo first compares the file's digest with what the patch left, then writes the stored
    // original bytes back. Breaks and a byte-order mark therefore return exactly, which a restore
    // from decoded text could not promise.
    EXPECT_TRUE(undo_change(changes()[0].id));
    EXPECT_EQ(read_file(ws() / "p.txt"), c.bytes);
  }
}

// Device and inode name a folder whatever path led to it, so a place reached through a link can be
// compared with the real one. stat follows links.
std::pair<dev_t, ino_t> id_of(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) throw std::runtime_error("stat " + p.string());
  return {st.st_dev, st.st_ino};
}

// Here the ids come from the directory the Location holds open, so they tell where a file
// operation would really take place.
std::pair<dev_t, ino_t> id_of(const Location& at) {
  struct stat st {};
  if (fstat(at.dir.get(), &st) != 0) throw std::runtime_error("fstat");
  return {st.st_dev, st.st_ino};
}

TEST_F(WorkspaceTools, LookupsFollowLinksOnlyWhileTheyStayInside) {
  // The working folder is reached through a link of its own: absolute links
  // are judged by its real place.
  fs::create_directory_symlink(ws(), dir_.path() / "ws-link");
  create_file_with_contents(ws() / "real" / "in.txt", "in");
  create_file_with_contents(ws() / "file.txt", "f");
  fs::create_directory_symlink("real", ws() / "rel_in");
  fs::create_directory_symlink(ws() / "real", ws() / "abs_in");
  // This absolute target is spelled through ws-link, so its text does not start with the real
  // folder's path although it leads inside. Judging links by text alone would refuse it.
  fs::create_directory_symlink(dir_.path() / "ws-link" / "real", ws() / "abs_in_by_link");
  fs::create_directory_symlink("../outside", ws() / "rel_out");
  fs::create_directory_symlink(outside(), ws() / "abs_out");
  // "up/ws/file.txt" ends inside again, but only after stepping out through the parent; it is
  // expected to be refused.
  fs::create_directory_symlink("..", ws() / "up");
  fs::create_symlink(outside() / "missing.txt", ws() / "dangling_out");
  fs::create_symlink("real/new.txt", ws() / "dangling_in");
  fs::create_symlink("loop", ws() / "loop");

  using Expected = std::variant<std::pair<fs::path, std::string>, bool, std::errc>;  // bool: outside
  // For a bool only the type counts, not its value. A name missing in the last place is no error:
  // "dangling_in" answers the folder "real" and the name "new.txt", which is where a write would
  // create the file. A name missing earlier on the way is an error.
  const std::vector<std::pair<std::string, Expected>> cases = {
      {"", std::pair{ws(), std::string(".")}},
      {"file.txt", std::pair{ws(), std::string("file.txt")}},
      {"real/in.txt", std::pair{ws() / "real", std::string("in.txt")}},
      {"rel_in/in.txt", std::pair{ws() / "real", std::string("in.txt")}},
      {"abs_in/in.txt", std::pair{ws() / "real", std::string("in.txt")}},
      {"abs_in/missing.txt", std::pair{ws() / "real", std::string("missing.txt")}},
      {"abs_in_by_link/in.txt", std::pair{ws() / "real", std::string("in.txt")}},
      {"dangling_in", std::pair{ws() / "real", std::string("new.txt")}},
      {"rel_out/x", true},
      {"abs_out/x", true},
      {"up/ws/file.txt", true},
      {"dangling_out", true},
      {"loop/x", std::errc::too_many_symbolic_link_levels},
      {"missing/x", std::errc::no_such_file_or_directory},
      {"file.txt/x", std::errc::not_a_directory},
  };
  const ConfinedFolder folder(dir_.path() / "ws-link");
  using Lookup = Location (ConfinedFolder::*)(const fs::path&, ConfinedFolder::LastLink) const;
  const auto follow = ConfinedFolder::LastLink::Follow, keep = ConfinedFolder::LastLink::Keep;
  // Both lookups run through the same table, so a change to one that makes it disagree with the
  // other shows up here.
  for (Lookup lookup : {&ConfinedFolder::locate, &ConfinedFolder::locate_by_components}) {
    // A link in the last place, kept: the link itself, wherever it points.
    for (const char* link : {"dangling_out", "abs_out", "rel_in"}) {
      const Location at = (folder.*lookup)(link, keep);
      EXPECT_EQ(id_of(at), id_of(ws()));
      EXPECT_EQ(at.name, link);
    }
    for (const auto& [rel, expected] : cases) {
      SCOPED_TRACE(rel);
      if (const auto* place = std::get_if<std::pair<fs::path, std::string>>(&expected)) {
        const Location at = (folder.*lookup)(rel, follow);
        EXPECT_EQ(id_of(at), id_of(place->first));
        EXPECT_EQ(at.name, place->second);
      } else if (std::holds_alternative<bool>(expected)) {
        EXPECT_THROW((folder.*lookup)(rel, follow), OutsideFolder);
      } else {
        // The error is caught by hand because EXPECT_THROW checks only the type, and the code is
        // what tells a link loop from a missing folder.
        try {
          (folder.*lookup)(rel, follow);
          ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
          EXPECT_EQ(e.code(), std::get<std::errc>(expected));
        }
      }
    }
  }
}

TEST_F(WorkspaceTools, AFolderSwappedForALinkAfterTheCheckLeadsNowhereOutside) {
  fs::create_directories(ws() / "sub");
  const fs::path rel = relative_in_folder(ws().string(), "sub/new/f.txt");  // the text check passes
  const ConfinedFolder folder(ws());

  // Located while "sub" was a folder: the write lands in that folder, even
  // when "sub" is swapped for a link out before the write.
  const Location before_swap = folder.locate("sub/f.txt");
  // The Location holds the directory open, and an open directory stays the same one when its name
  // changes. The write through it therefore ends up under "sub.real".
  fs::rename(ws() / "sub", ws() / "sub.real");
  fs::create_directory_symlink(outside(), ws() / "sub");
  replace_file(before_swap, "x");
  EXPECT_EQ(read_file(ws() / "sub.real" / "f.txt"), "x");

  // Looked up after the swap: refused, whichever way the lookup goes.
  EXPECT_THROW(folder.locate(rel), OutsideFolder);
  EXPECT_THROW(folder.locate_by_components(rel), OutsideFolder);
  // make_parents has to refuse by itself: following the swapped link would already create "new"
  // outside before any file is written.
  EXPECT_THROW(folder.make_parents(rel), OutsideFolder);
  EXPECT_EQ(write("sub/new/f.txt", "x"), "[错误] 路径越界: sub/new/f.txt");
  EXPECT_EQ(read("sub/f.txt"), "[错误] 路径越界: sub/f.txt");
  EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(WorkspaceTools, TreeNeverShowsWhatLiesOutsideWhileAFolderIsSwappedForALink) {
  create_file_with_contents(ws() / "sub" / "inner.txt", "i");
  create_file_with_contents(outside() / "secret.txt", "s");
  fs::create_directory_symlink(outside(), ws() / "swap");
  // "sub" is the folder and the link out in turn, swapped in one step each
  // time, while the tree is listed over and over.
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string a = (ws() / "sub").string(), b = (ws() / "swap").string();
    while (!stop) {
      // RENAME_EXCHANGE trades the two names in one step, so "sub" is never missing. Only
      // successful swaps are counted, and the check for more than zero below shows that the race
      // took place.
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int shown_inside = 0, shown_outside = 0;
  std::string leaked;
  for (int i = 0; i < 1000; ++i) {
    // One listing starts at the swapped name and the other meets it while walking down from the
    // working folder, so both the first lookup and the descent are raced.
    for (const Json& args : {Json{{"path", "sub"}}, Json::object()}) {
      const std::string tree = list(args);
      if (tree.find("inner.txt") != std::string::npos) ++shown_inside;
      if (tree.find("secret.txt") != std::string::npos && ++shown_outside == 1) leaked = tree;
    }
  }
  stop = true;
  // The thread uses local variables by reference, and destroying a std::thread that was not joined
  // ends the program. Nothing between its start and this line may return early, so no ASSERT
  // belongs in the loop.
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  // Without this the test would also pass if the listings were simply refused each time.
  EXPECT_GT(shown_inside, 0);
  EXPECT_EQ(shown_outside, 0) << leaked;
}

TEST_F(WorkspaceTools, ReadNumbersLinesAtEveryBoundaryAndRefusesLargeFiles) {
  // Form feed, U+2028 and U+0085 end a line just as CR, LF and CR LF do. A break at the end of the
  // file starts no further line: "a\r\nb\rc\n" has three. Each undecodable byte here is shown as
  // one U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\r\nb\rc\n", "```\n   1 | a\n   2 | b\n   3 | c\n```"},
      {"a\fb", "```\n   1 | a\n   2 | b\n```"},
      {"a\n\nb\xE2\x80\xA8" "c\xC2\x85" "d", "```\n   1 | a\n   2 | \n   3 | b\n   4 | c\n   5 | d\n```"},
      {"bad\xFF\xFE!", "```\n   1 | bad\xEF\xBF\xBD\xEF\xBF\xBD!\n```"},
      {"", "```\n\n```"},
  };
  for (const auto& [bytes, reply] : cases) {
    create_file_with_contents(ws() / "f.txt", bytes);
    EXPECT_EQ(read("f.txt"), reply) << bytes;
  }

  std::string many;
  for (int i = 1; i <= 10000; ++i) many += "x\r\n";
  create_file_with_contents(ws() / "many.txt", many);
  std::string numbered = read("many.txt");
  EXPECT_NE(numbered.find("\n   7 | x\n"), std::string::npos);
  EXPECT_NE(numbered.find("\n10000 | x\n```"), std::string::npos);
  EXPECT_EQ(numbered.find('\r'), std::string::npos);

  create_file_with_contents(ws() / "limit.txt", std::string(500000, 'a'));
  EXPECT_EQ(read("limit.txt").substr(0, 14), "```\n   1 | aaa");
  // The limit is inclusive: 500000 bytes are read and one more is refused. The size in the reply
  // is rounded down, 500001 / 1024 giving 488.
  create_file_with_contents(ws() / "big.txt", std::string(500001, 'a'));
  EXPECT_EQ(read("big.txt"), "[错误] 文件过大 (488KB)，请缩小范围");
  fs::create_directories(ws() / "folder");
  EXPECT_EQ(read("/folder"), "[错误] 文件不存在: /folder");
}

TEST_F(WorkspaceTools, WriteCountsCreatesFoldersAndRecordsOnlyRealChanges) {
  // The reply counts line breaks plus one, so "a\nb\n" has 3 lines and empty content has 1, unlike
  // the numbering when a file is read. Bytes are counted in UTF-8: two characters of 3 bytes give
  // 6.
  const std::vector<std::tuple<std::string, std::string>> counts = {
      {"a\nb\n", "✅ 已写入 c.txt（3 行，4 字节）"},
      {"中文", "✅ 已写入 c.txt（1 行，6 字节）"},
      {"", "✅ 已写入 c.txt（1 行，0 字节）"},
  };
  for (const auto& [content, reply] : counts) {
    EXPECT_EQ(write("c.txt", content), reply);
    EXPECT_EQ(read_file(ws() / "c.txt"), content);
  }
  FileChanges recorded = changes();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].action, "create");
  EXPECT_TRUE(recorded[0].is_new);
  EXPECT_EQ(recorded[1].action, "modify");
  EXPECT_EQ(recorded[1].original_preview, "a\nb\n");
  clear_changes();

  EXPECT_EQ(write("/sub/new/file.txt", "hello"), "✅ 已写入 /sub/new/file.txt（1 行，5 字节）");
  // Writing the same content again succeeds with the same reply but adds no record, so one is
  // expected after two writes.
  EXPECT_EQ(write("/sub/new/file.txt", "hello"), "✅ 已写入 /sub/new/file.txt（1 行，5 字节）");
  EXPECT_EQ(read_file(ws() / "sub" / "new" / "file.txt"), "hello");
  recorded = changes();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].path, "/sub/new/file.txt");
  EXPECT_TRUE(recorded[0].is_new);

  // An empty new file records nothing; a CR LF file written back as read does not either.
  EXPECT_EQ(write("empty.txt", ""), "✅ 已写入 empty.txt（1 行，0 字节）");
  create_file_with_contents(ws() / "crlf.txt", "x\r\ny\r\n");
  // The comparison that decides about a record ignores the kind of line break, yet the write still
  // happens: the file holds plain LF afterwards.
  write("crlf.txt", "x\ny\n");
  EXPECT_EQ(changes().size(), 1u);
  EXPECT_EQ(read_file(ws() / "crlf.txt"), "x\ny\n");

  for (const Json& bad : {Json(5), Json(nullptr), Json::array({"x"})}) {
    EXPECT_EQ(write("typed.txt", bad).rfind("[错误] ", 0), 0u) << bad;
    EXPECT_FALSE(fs::exists(ws() / "typed.txt"));
  }
  EXPECT_EQ(write("sub", "x").rfind("[错误] ", 0), 0u);  // a folder
  EXPECT_EQ(write("", "x").rfind("[错误] ", 0), 0u);     // the working folder itself
  create_file_with_contents(ws() / "plain", "p");
  EXPECT_EQ(write("plain/under.txt", "x").rfind("[错误] ", 0), 0u);
  // Still the single record of /sub/new/file.txt: none of the refused writes since then has added
  // one.
  EXPECT_EQ(changes().size(), 1u);
  // Nothing but the files themselves is left behind.
  for (const auto& e : fs::recursive_directory_iterator(ws()))
    EXPECT_EQ(e.path().filename().string().find(".tavrin-"), std::string::npos) << e.path();
}

TEST_F(WorkspaceTools, PatchReplacesOneUniqueOccurrence) {
  // An empty `reply` stands for an error whose wording is left open; only its prefix is then
  // checked.
  struct Case {
    std::string text;
    Json old_str, new_str;
    std::string reply, after;
  };
  const std::string missing = "[错误] 未找到要替换的内容，请检查 old_str 是否与文件完全一致（包括缩进/换行）";
  // Matches are counted without overlap: in "aaa" the search for "aa" goes on after the first hit
  // and finds no second, giving "Xa". An empty old_str matches before each character and at the
  // end, so two characters give 3 and an empty file gives exactly 1, which is allowed. A CR LF in
  // old_str finds nothing, because the text it is compared with has LF breaks.
  const std::vector<Case> cases = {
      {"aaa", "aa", "X", "✅ 已修改 /p.txt", "Xa"},
      {"abab", "ab", "X", "[错误] old_str 在文件中出现了 2 次，请提供更具体的上下文以确保唯一", "abab"},
      {"a\r\nb", "a\r\nb", "X", missing, "a\r\nb"},
      {"a\r\nb", "a\nb", "X", "✅ 已修改 /p.txt", "X"},
      {"中文", "", "X", "[错误] old_str 在文件中出现了 3 次，请提供更具体的上下文以确保唯一", "中文"},
      {"", "", "new", "✅ 已修改 /p.txt", "new"},
      {"same", "same", "same", "✅ 已修改 /p.txt", "same"},
      {"keep", "keep", 5, "", "keep"},
      {"keep", nullptr, "x", "", "keep"},
  };
  for (const Case& c : cases) {
    clear_changes();
    create_file_with_contents(ws() / "p.txt", c.text);
    std::string reply = patch("/p.txt", c.old_str, c.new_str);
    if (c.reply.empty())
      EXPECT_EQ(reply.rfind("[错误] ", 0), 0u) << reply;
    else
      EXPECT_EQ(reply, c.reply) << c.text;
    EXPECT_EQ(read_file(ws() / "p.txt"), c.after) << c.text;
    const FileChanges recorded = changes();
    // A successful patch is recorded even when it changes nothing ("same" to "same"), whereas
    // wk_write_file skips the record for equal content.
    if (reply.rfind("✅", 0) == 0) {
      ASSERT_EQ(recorded.size(), 1u);
      EXPECT_EQ(recorded[0].action, "patch");
      EXPECT_EQ(recorded[0].path, "/p.txt");
      EXPECT_FALSE(recorded[0].is_new);
      EXPECT_EQ(recorded[0].new_preview, c.after);
    } else {
      EXPECT_TRUE(recorded.empty()) << c.text;
    }
  }
  EXPECT_EQ(patch("/nope.txt", "a", "b"), "[错误] 文件不存在: /nope.txt");
}

TEST_F(WorkspaceTools, TreeListsFoldersFirstSkipsIgnoredNamesAndHonoursDepth) {
  fs::path app = dir_.path() / "app";
  state().working_folder.set(app.string());
  fs::create_directories(app / ".git" / "objects");
  fs::create_directories(app / "src" / "util");
  // Sizes are whole kilobytes rounded down: 3000 / 1024 shows as 2KB, while the 500 bytes of
  // README.md show no size at all.
  create_file_with_contents(app / "src" / "main.c", std::string(3000, 'c'));
  create_file_with_contents(app / "Makefile", std::string(2048, 'm'));
  create_file_with_contents(app / "README.md", std::string(500, 'r'));
  const std::string tree = "app/\n├── src/\n│   ├── util/\n│   └── main.c (2KB)\n├── Makefile (2KB)\n└── README.md";
  EXPECT_EQ(list(Json::object()), tree);
  // A null path and a depth given as text must act like the defaults, the working folder and 3.
  EXPECT_EQ(list({{"path", nullptr}, {"depth", "3"}}), tree);
  EXPECT_EQ(list({{"depth", 1}}), "app/\n├── src/\n├── Makefile (2KB)\n└── README.md");
  EXPECT_EQ(list({{"depth", 0}}), "app/\n  (空目录)");
  EXPECT_EQ(list({{"depth", -4}}), "app/\n  (空目录)");
  // 1.9 is cut to 1, so only the direct entries of src appear. The first line repeats the path as
  // it was given, leading slash included.
  EXPECT_EQ(list({{"path", "/src"}, {"depth", 1.9}}), "/src/\n├── util/\n└── main.c (2KB)");
  EXPECT_EQ(list({{"path", "README.md"}}), "[错误] 目录不存在: README.md");
  EXPECT_EQ(list({{"path", "nope"}}), "[错误] 目录不存在: nope");
  EXPECT_EQ(list({{"path", 7}}).rfind("[错误] ", 0), 0u);

  fs::create_directories(app / "deep" / "1" / "2" / "3" / "4" / "5" / "6");
  // A depth of 9 is held to 5 levels: folder "5" is the fifth below "deep" and still appears, "6"
  // does not.
  std::string deep = list({{"path", "deep"}, {"depth", 9}});
  EXPECT_NE(deep.find("└── 5/"), std::string::npos) << deep;
  EXPECT_EQ(deep.find("6/"), std::string::npos) << deep;
}

TEST_F(WorkspaceTools, TreeSortingSizesClosingEntryAndLinks) {
  fs::create_directories(ws() / "only" / "src" / "inner");
  // venv is skipped and would have sorted after src. The closing branch must therefore go to the
  // last entry shown, not the last one on disk.
  fs::create_directories(ws() / "only" / "venv" / "lib");
  EXPECT_EQ(list({{"path", "only"}}), "only/\n└── src/\n    └── inner/");

  fs::create_directories(ws() / "ign" / "node_modules");
  create_file_with_contents(ws() / "ign" / ".DS_Store", "x");
  EXPECT_EQ(list({{"path", "ign"}}), "ign/\n  (空目录)");

  fs::path s = ws() / "sizes";
  fs::create_directories(s / "Z folder");
  // A size appears only above 1024 bytes: 1024 shows none, 1025 and 2047 show 1KB, 2048 shows 2KB.
  // "B.txt" before "a.txt" shows that capitals sort first, and the folder leads in spite of its
  // "Z".
  create_file_with_contents(s / "B.txt", std::string(1024, 'b'));
  create_file_with_contents(s / "a.txt", std::string(1025, 'a'));
  create_file_with_contents(s / "c.txt", std::string(2047, 'c'));
  create_file_with_contents(s / "d.txt", std::string(2048, 'd'));
  EXPECT_EQ(list({{"path", "sizes"}}),
            "sizes/\n├── Z folder/\n├── B.txt\n├── a.txt (1KB)\n├── c.txt (1KB)\n└── d.txt (2KB)");

  // A link to a folder outside is shown but not opened; a dangling link has no size.
  fs::path l = ws() / "links";
  fs::create_directories(l / "real");
  create_file_with_contents(outside() / "secret.txt", "s");
  fs::create_directory_symlink(outside(), l / "away");
  fs::create_directory_symlink("real", l / "here");
  create_file_with_contents(l / "real" / "r.txt", "r");
  fs::create_symlink(outside() / "gone", l / "broken");
  // Opening a named pipe for reading can block until someone writes to it, so the listing has to
  // show the entry without waiting on it.
  ASSERT_EQ(mkfifo((l / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(list({{"path", "links"}}),
            "links/\n├── away/\n├── here/\n│   └── r.txt\n├── real/\n│   └── r.txt\n├── broken\n└── pipe");
}

TEST_F(WorkspaceTools, TreeListsAFolderThatMayNotBeReadAsEmpty) {
  fs::create_directories(ws() / "open");
  create_file_with_contents(ws() / "shut" / "hidden.txt", "h");
  create_file_with_contents(ws() / "open" / "seen.txt", "s");
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(ws(), fs::perms(0755));
  // Mode 0 does not stop root, so the listing has to run as an ordinary user for this to mean
  // anything.
  fs::permissions(ws() / "shut", fs::perms(0));
  const std::string seen = as_ordinary_user([this] {
    return json_compact(Json::array({list(Json::object()), list({{"path", "shut"}})}));
  });
  // The mode is given back before the test ends, so that the folder can be entered again when the
  // temp tree is removed.
  fs::permissions(ws() / "shut", fs::perms(0755));
  EXPECT_EQ(seen, json_compact(Json::array({"ws/\n├── open/\n│   └── seen.txt\n└── shut/", "shut/\n  (空目录)"})));
}

}  // namespace
}  // namespace tavrin::test
