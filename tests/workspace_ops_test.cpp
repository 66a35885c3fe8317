// The working folder: set, clear and read it on real folders; pick it through
// a scripted window chooser and, when that fails, the system's choosers (real
// stand-in commands on a private PATH).

#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "base/window.h"
#include "workspace/working_folder.h"
#include "store/state.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace tavrin::test {
namespace {

// A window whose chooser follows a script: the test changes mode and folder between calls. The
// count goes up before the mode is looked at, so cancelled and failing calls are counted as well.
class ChooserWindow : public Window {
 public:
  enum class Mode { Choose, Cancel, Fail };
  Mode mode = Mode::Choose;
  std::string folder;
  int calls = 0;
  void eval(const std::string&) override {}
  std::optional<std::string> choose_folder() override {
    ++calls;
    if (mode == Mode::Fail) throw std::runtime_error("no display for the dialog");
    if (mode == Mode::Cancel) return std::nullopt;
    return folder;
  }
};

// Sets an environment variable for as long as the object lives, then puts the old value back. had_
// keeps an unset variable apart from an empty one, so the former is unset again.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // Copied before setenv(), which may invalidate the pointer that getenv() returned.
    if (old) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

class WorkspaceOps : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state(dir_.path());
    fs::create_directories(folder());
    create_file_with_contents(dir_.path() / "file.txt", "x");
  }
  // The space and the Chinese characters make sure that paths survive quoting and encoding.
  fs::path folder() const { return dir_.path() / "项目 folder"; }
  // A stand-in system chooser that records its arguments and prints `answer`.
  void chooser(const std::string& name, const std::string& answer) {
    // PATH holds nothing but bin_, so the script names /bin/sh in full and uses only echo and
    // printf, which shells have built in. The answer stands between single quotes and must not
    // contain one itself.
    const fs::path script = bin_.path() / name;
    create_file_with_contents(script, "#!/bin/sh\necho \"$@\" > '" + (bin_.path() / (name + ".args")).string() +
                                          "'\nprintf '%s\\n' '" + answer + "'\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // The redirection creates the file as soon as the script starts. Calling chooser() again does
  // not remove it, so this tells whether the command ran at any time in the test.
  bool ran(const std::string& name) const { return fs::exists(bin_.path() / (name + ".args")); }
  std::string args(const std::string& name) const { return read_file(bin_.path() / (name + ".args")); }

  Json ok(const std::string& path, const std::string& name) {
    Json j = Json::object();
    j["ok"] = true;
    j["path"] = path;
    j["name"] = name;
    return j;
  }
  Json failed(const std::string& error) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = error;
    return j;
  }

  TempDir dir_;
  TempDir bin_;
  // Declared after bin_, because members are built in order and this one reads the path of bin_.
  // It replaces PATH entirely, which keeps choosers installed on the machine out of reach.
  ScopedEnv path_{"PATH", bin_.path().string()};
};

TEST_F(WorkspaceOps, SetStoresTheTrimmedNormalFolderAndClearsOnBlank) {
  Api api;
  const std::string f = folder().string();
  struct Case {
    std::string given;
    Json answer;
  };
  // Trailing slashes, doubled slashes, dots and sub/.. all reduce to the same folder. The root has
  // a path but an empty name, and white space alone clears the setting.
  const Case cases[] = {
      {"  " + f + "/ \n", ok(f, "项目 folder")},
      {f + "//./sub/../", ok(f, "项目 folder")},
      {"/", ok("/", "")},
      {" \u3000 ", ok("", "")},  // ideographic space is white space too
  };
  for (const Case& c : cases) {
    // Creates sub so that the path with sub/.. also exists as it is written.
    if (c.given.find("sub") != std::string::npos) fs::create_directories(folder() / "sub");
    testing::internal::CaptureStdout();
    EXPECT_EQ(api.set_workspace(c.given), c.answer) << c.given;
    std::string out = testing::internal::GetCapturedStdout();
    const std::string path = c.answer["path"];
    // Clearing the folder prints nothing.
    EXPECT_EQ(out, path.empty() ? "" : "[Zured] 工作目录设置为: " + path + "\n");
    Json state = Json::object();
    state["path"] = c.answer["path"];
    state["name"] = c.answer["name"];
    EXPECT_EQ(api.get_workspace(), state);
    // The local Json named state hides the function of that name, hence the qualified call.
    EXPECT_EQ(tavrin::state().working_folder.get(), path);
  }
}

TEST_F(WorkspaceOps, SetRefusesWhatIsNotAFolderAndKeepsThePreviousOne) {
  Api api;
  ASSERT_TRUE(api.set_workspace(folder().string())["ok"]);
  const std::string file = (dir_.path() / "file.txt").string();
  const std::string missing = (dir_.path() / "missing").string();
  // The explicit length 2 keeps the NUL, which a plain literal would end at. The third path is
  // thus missing, NUL, x, and the error must repeat it in full.
  for (const std::string& given : {"  " + file + " ", missing, missing + std::string("\0x", 2)}) {
    testing::internal::CaptureStdout();
    Json answer = api.set_workspace(given);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::string trimmed = given;
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    EXPECT_EQ(answer, failed("目录不存在: " + trimmed));
    EXPECT_EQ(api.get_workspace()["path"], folder().string());
  }
  // Only a text is a path: anything else rejects the page call.
  Json args = Json::array({42});
  // Goes through the dispatcher because set_workspace() itself takes a string; the number has to
  // be turned down before the call.
  EXPECT_THROW(dispatch_page_call(api, "set_workspace", args), PageError);
  EXPECT_EQ(api.get_workspace()["path"], folder().string());
}

TEST_F(WorkspaceOps, RelativePathBecomesAbsolute) {
  Api api;
  const fs::path old = fs::current_path();
  // The current folder belongs to the whole process, so it is put back before the check, ahead of
  // other tests and of the removal of dir_.
  fs::current_path(dir_.path());
  Json answer = api.set_workspace("./项目 folder/");
  fs::current_path(old);
  EXPECT_EQ(answer, ok(folder().string(), "项目 folder"));
}

TEST_F(WorkspaceOps, PickTakesTheWindowChoiceAndNeverTheSystemChooserOnCancel) {
  // A working zenity is on PATH, so a wrong fallback would leave its args file behind and be
  // noticed.
  chooser("zenity", folder().string());
  ChooserWindow win;
  Api api(&win);
  win.folder = folder().string();
  testing::internal::CaptureStdout();
  EXPECT_EQ(api.pick_workspace(), ok(folder().string(), "项目 folder"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Zured] 工作目录设置为: " + folder().string() + "\n");

  win.mode = ChooserWindow::Mode::Cancel;
  EXPECT_EQ(api.pick_workspace(), failed("用户取消"));
  win.mode = ChooserWindow::Mode::Choose;
  win.folder = "";
  // An empty choice counts as a cancel, just like nullopt.
  EXPECT_EQ(api.pick_workspace(), failed("用户取消"));
  win.folder = (dir_.path() / "file.txt").string();
  EXPECT_EQ(api.pick_workspace(), failed("目录不存在: " + win.folder));
  // Chosen, cancelled, empty and not a folder: four calls to the window, none to zenity, and the
  // folder from the first one still set.
  EXPECT_EQ(win.calls, 4);
  EXPECT_FALSE(ran("zenity"));
  EXPECT_EQ(api.get_workspace()["path"], folder().string());
}

// An exception from the window chooser, unlike a cancel, leads on to the system's choosers. Its
// message is printed, and the pick still succeeds.
TEST_F(WorkspaceOps, FailingWindowChooserFallsBackToZenityThenKdialog) {
  ChooserWindow win;
  win.mode = ChooserWindow::Mode::Fail;
  Api api(&win);
  ScopedEnv home("HOME", "/home/someone");

  // Cancelled zenity (no output) opens kdialog, which starts at the home folder.
  chooser("zenity", "");
  // The spaces around the answer have to be trimmed before the folder is checked.
  chooser("kdialog", "  " + folder().string() + "  ");
  testing::internal::CaptureStdout();
  EXPECT_EQ(api.pick_workspace(), ok(folder().string(), "项目 folder"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[pick_workspace] ", 0), 0u);
  EXPECT_NE(out.find("no display for the dialog\n"), std::string::npos);
  EXPECT_EQ(args("zenity"), "--file-selection --directory --title=选择工作目录\n");
  EXPECT_EQ(args("kdialog"), "--getexistingdirectory /home/someone\n");

  // Both cancel: the cancel answer. Neither installed: the cancel answer too.
  chooser("kdialog", "");
  EXPECT_EQ(api.pick_workspace(), failed("用户取消"));
  fs::remove(bin_.path() / "zenity");
  fs::remove(bin_.path() / "kdialog");
  EXPECT_EQ(api.pick_workspace(), failed("用户取消"));

  // Without a window the system chooser is the only one.
  chooser("zenity", folder().string());
  Api no_window;
  EXPECT_EQ(no_window.pick_workspace(), ok(folder().string(), "项目 folder"));
}

// Tries the commands of other systems on any machine: run only records each request and hands back
// answer, which the test changes between calls.
TEST(SystemFolderChoosers, OtherSystemsCommandsAndTheirFailures) {
  std::vector<CommandRequest> seen;
  CommandResult answer;
  auto run = [&](const CommandRequest& r) {
    seen.push_back(r);
    return answer;
  };
  answer.status = CommandResult::Status::Exited;
  answer.exit_code = 0;
  answer.output = " /Users/me/Projects/// \n";
  // White space and trailing slashes are both removed, so " /Users/me/Projects/// \n" becomes
  // /Users/me/Projects.
  EXPECT_EQ(choose_folder_with_system(HostSystem::Darwin, "", run), "/Users/me/Projects");
  EXPECT_EQ(seen.back().argv, (std::vector<std::string>{
                                  "osascript", "-e", "POSIX path of (choose folder with prompt \"选择工作目录\")"}));
  EXPECT_EQ(seen.back().timeout, std::chrono::seconds(60));
  answer.output = "/\n";  // the root folder reads as a cancel there
  EXPECT_EQ(choose_folder_with_system(HostSystem::Darwin, "", run), "");

  answer.output = "C:\\Work\\ \r\n";
  // Only the white space and line end go here; the trailing backslash stays.
  EXPECT_EQ(choose_folder_with_system(HostSystem::Windows, "", run), "C:\\Work\\");
  EXPECT_EQ(seen.back().argv[0], "powershell");
  EXPECT_EQ(seen.back().argv[1], "-Command");
  EXPECT_NE(seen.back().argv[2].find("$d.Description = '选择工作目录'"), std::string::npos);

  answer = {};
  answer.status = CommandResult::Status::NotFound;
  answer.error = "osascript: No such file or directory";
  // A command that can't be started is an error, whereas an empty choice is answered with "".
  EXPECT_THROW(choose_folder_with_system(HostSystem::Darwin, "", run), std::runtime_error);
  answer.status = CommandResult::Status::TimedOut;
  answer.error = "命令超时（60 秒）: zenity";
  // Emptied so that the count at the end covers the Linux call alone.
  seen.clear();
  try {
    choose_folder_with_system(HostSystem::Linux, "/home/x", run);
    FAIL() << "a time-out is a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "命令超时（60 秒）: zenity");
  }
  // After a cancelled zenity kdialog gets its turn, but after a time-out it must not, so a single
  // request is recorded.
  EXPECT_EQ(seen.size(), 1u) << "a failing zenity stops the loop";
}

}  // namespace
}  // namespace tavrin::test
