/*
 * Checks how the program starts and stops, from choosing its data folder to ending its child
 * processes. Rules that depend on the system or environment are called directly with made-up
 * input. Failures that end the program are checked by running the real binary with its own
 * environment and reading its status and error output. The remaining tests fork a child to close
 * standard streams, or call initialize() twice in this process. HOME, XDG_DATA_HOME and the
 * application state are shared by the whole test process, so tests that change the variables put
 * them back or remove them.
 */
#include "app/app.h"
#include "app/startup.h"
#include "store/db.h"
#include "base/json.h"
#include "base/paths.h"
#include "cloud/http.h"
#include "store/state.h"
#include "support/running_program.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::RunningProgram;
using test::RunResult;
using test::TempDir;

// The lookup owns a copy of the map, so it stays valid after the argument is gone. A variable set
// to "" is returned as an empty text, distinct from one that is missing.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The platform is a parameter, so the rules of all systems are tested on whichever one runs the
// suite. Each variable counts only on its own systems, and an empty or relative value falls back
// to the folder under home: "./data" on Linux gives /home/u/.local/share/Tavrin.
TEST(DataDir, RulePerSystem) {
  const fs::path home = "/home/u";
  struct Case {
    std::string platform;
    std::map<std::string, std::string> env;
    fs::path expected;
  } cases[] = {
      {"Windows", {}, home / "AppData" / "Roaming" / "Tavrin"},
      {"Windows", {{"APPDATA", R"(C:\Users\u\AppData\Roaming)"}},
       fs::path(R"(C:\Users\u\AppData\Roaming)") / "Tavrin"},
      {"Windows", {{"APPDATA", ""}}, home / "AppData" / "Roaming" / "Tavrin"},
      {"Windows", {{"APPDATA", "relative"}}, home / "AppData" / "Roaming" / "Tavrin"},
      {"Windows", {{"XDG_DATA_HOME", "/xdg"}}, home / "AppData" / "Roaming" / "Tavrin"},
      {"Darwin", {}, home / "Library" / "Application Support" / "Tavrin"},
      {"Darwin", {{"XDG_DATA_HOME", "/xdg"}}, home / "Library" / "Application Support" / "Tavrin"},
      {"Linux", {}, home / ".local" / "share" / "Tavrin"},
      {"Linux", {{"XDG_DATA_HOME", "/xdg/data"}}, fs::path("/xdg/data/Tavrin")},
      {"Linux", {{"XDG_DATA_HOME", ""}}, home / ".local" / "share" / "Tavrin"},
      {"Linux", {{"XDG_DATA_HOME", "data"}}, home / ".local" / "share" / "Tavrin"},
      {"Linux", {{"XDG_DATA_HOME", "./data"}}, home / ".local" / "share" / "Tavrin"},
      {"FreeBSD", {{"XDG_DATA_HOME", "/x"}}, fs::path("/x/Tavrin")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_support_dir_for(c.platform, env_of(c.env), home), c.expected) << c.platform;
}

TEST(HomeFolder, AnAbsoluteHomeElseThePasswordDatabase) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, because getpwuid returns static storage that a later call may overwrite.
  const fs::path from_database = entry->pw_dir;
  // Kept so that HOME can be restored, or unset again if it was missing, before other tests run.
  const std::optional<std::string> saved = process_env("HOME");
  struct Case {
    std::optional<std::string> home;
    fs::path expected;
  } cases[] = {
      {"/srv/someone", "/srv/someone"},
      {"relative/home", from_database},
      {"", from_database},
      {std::nullopt, from_database},
  };
  for (const auto& c : cases) {
    c.home ? setenv("HOME", c.home->c_str(), 1) : unsetenv("HOME");
    EXPECT_EQ(home_folder(), c.expected) << c.home.value_or("<unset>");
  }
  saved ? setenv("HOME", saved->c_str(), 1) : unsetenv("HOME");
}

// Just "0", "false", "off" and "no" in lower case switch skipping off, after surrounding
// whitespace is removed. Any other set value turns it on, including "FALSE", "Off" and the empty
// text; an unset variable leaves verification active.
TEST(CloudEnvironment, SkipSslVerify) {
  struct Case {
    std::optional<std::string> value;
    bool skip;
  } cases[] = {
      {std::nullopt, false}, {"0", false},    {"false", false}, {"off", false},
      {"no", false},         {"  no \t", false}, {"\nfalse\n", false},
      {"1", true},           {"true", true},  {"yes", true},    {"FALSE", true},
      {"Off", true},         {"", true},      {"   ", true},    {"0 0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_cloud_skip_ssl_verify(c.value), c.skip) << c.value.value_or("<unset>");
}

// Neither the trailing slash nor the spaces are trimmed; the default applies only when there is no
// value at all.
TEST(CloudEnvironment, ServerUrlTakenUnchanged) {
  EXPECT_EQ(parse_cloud_server_url("https://example.test/"), "https://example.test/");
  EXPECT_EQ(parse_cloud_server_url(" http://x:1 "), " http://x:1 ");
  EXPECT_EQ(parse_cloud_server_url(std::nullopt), DEFAULT_CLOUD_SERVER_URL);
}

RunResult run_tavrin(const std::vector<std::string>& env) { return RunningProgram(TAVRIN_BINARY, env).wait(); }

// A plain file stands where a parent folder is needed, so creation fails whatever the user's
// permissions are. The message must name the full folder, including the final "Tavrin".
TEST(StartupProcess, DataDirThatCannotBeCreatedEndsWithStatusOne) {
  TempDir tmp;
  test::create_file_with_contents(tmp.path() / "plain-file", "x");
  fs::path xdg = tmp.path() / "plain-file" / "data";
  RunResult r = run_tavrin({"HOME=" + tmp.path().string(), "XDG_DATA_HOME=" + xdg.string(),
                            "PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("无法创建数据目录"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find((xdg / "Tavrin").string()), std::string::npos) << r.err;
}

TEST(StartupProcess, DatabaseThatCannotBeOpenedEndsWithStatusOne) {
  TempDir tmp;
  fs::path xdg = tmp.path() / "xdg";
  // A directory under the database's name cannot be opened as a file, while the data folder itself
  // is fine, so the failure comes from the database step.
  fs::create_directories(xdg / "Tavrin" / "chat_sessions.db");
  RunResult r = run_tavrin({"HOME=" + tmp.path().string(), "XDG_DATA_HOME=" + xdg.string(),
                            "PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("无法初始化数据库"), std::string::npos) << r.err;
  // The program must not remove or replace what it finds in the way.
  EXPECT_TRUE(fs::is_directory(xdg / "Tavrin" / "chat_sessions.db"));
}

TEST(StartupProcess, WindowThatCannotOpenEndsWithStatusOneAfterAFullStart) {
  TempDir tmp;
  fs::path xdg = tmp.path() / "xdg";
  RunResult r = run_tavrin({"HOME=" + tmp.path().string(), "XDG_DATA_HOME=" + xdg.string(),
                            "PATH=/usr/bin:/bin"});  // no DISPLAY, no WAYLAND_DISPLAY
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("主窗口运行失败"), std::string::npos) << r.err;
  // The database file shows that the start got past the storage steps before the window failed.
  EXPECT_TRUE(fs::is_regular_file(xdg / "Tavrin" / "chat_sessions.db"));
}

// In a child process: closes `closed`, binds, then answers 0 when every closed
// descriptor is now the null device (read-only for 0, write-only for 1 and 2)
// and the others are untouched, else 10 + the first bad descriptor.
int bind_in_child(const std::vector<int>& closed) {
  // Works in a child because closing these descriptors here would cut off the test program's own
  // input and output.
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    struct stat null_st {}, before[3] {};
    if (stat("/dev/null", &null_st) != 0) _exit(2);
    // Recorded before anything is closed, as the reference for descriptors that must stay the
    // same.
    for (int fd = 0; fd <= 2; ++fd) fstat(fd, &before[fd]);
    for (int fd : closed) close(fd);
    bind_missing_standard_streams();
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat st {};
      if (fstat(fd, &st) != 0) _exit(10 + fd);
      bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      const struct stat& want = was_closed ? null_st : before[fd];
      // Device and inode together identify a file, so this recognises the null device without
      // relying on a path. A wrong descriptor 1 ends the child with status 11.
      if (st.st_dev != want.st_dev || st.st_ino != want.st_ino) _exit(10 + fd);
      int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
      if (was_closed && mode != (fd == 0 ? O_RDONLY : O_WRONLY)) _exit(10 + fd);
    }
    // Leaves without exit handlers or flushing, since the child holds copies of the test program's
    // buffers.
    _exit(0);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A child ended by a signal has no exit status and is reported as -1, which no caller expects.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

TEST(StandardStreams, ClosedOnesAreBoundToTheNullDevice) {
  // The set {0, 2} leaves 1 open between two closed ones, and the empty set checks that nothing is
  // touched when all are open.
  std::vector<int> cases[] = {{0, 1, 2}, {2}, {1}, {0, 2}, {}};
  for (const auto& closed : cases) EXPECT_EQ(bind_in_child(closed), 0) << closed.size();
}

std::string file_bytes(const fs::path& p) { return test::read_file(p); }

// A first start must create the folders, the database, one session and one active configuration. A
// second start on the same folder must find them and add nothing.
TEST(Startup, FirstStartThenAnUnchangedSecondStart) {
  TempDir tmp;
  // Neither "missing" nor "share" exists, so the start has to create the parents too.
  fs::path xdg = tmp.path() / "missing" / "share";
  ASSERT_EQ(setenv("XDG_DATA_HOME", xdg.c_str(), 1), 0);
  initialize();
  fs::path dir = xdg / "Tavrin";
  fs::path db = dir / "chat_sessions.db";
  struct stat st_dir {}, st_db {};
  ASSERT_EQ(stat(dir.c_str(), &st_dir), 0);
  ASSERT_EQ(stat(db.c_str(), &st_db), 0);
  // The folder and the database are open to their owner alone.
  EXPECT_EQ(st_dir.st_mode & 0777, 0700u);
  EXPECT_EQ(st_db.st_mode & 0777, 0600u);

  AppState& first = state();
  EXPECT_EQ(first.db_file, db);
  // Copies the list under its lock, so the checks below work on a stable snapshot.
  const SessionList first_list = first.session_list.with_locked([](const SessionList& list) { return list; });
  ASSERT_EQ(first_list.sessions.size(), 1u);
  EXPECT_EQ(first_list.sessions[0]->title, "新会话");
  EXPECT_EQ(first_list.current_id, first_list.sessions[0]->id);
  EXPECT_EQ(count_session_rows(), 1);
  std::vector<Json> configs = first.api_configs.get();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0]["name"], "默认配置");
  EXPECT_TRUE(json_bool(configs[0], "is_active"));
  ASSERT_TRUE(first.client.get());
  // Taken before the second start, which puts a new state object in place of this one.
  const std::string session_id = first_list.sessions[0]->id;
  const std::string before = file_bytes(db);

  initialize();
  AppState& second = state();
  EXPECT_NE(&first, &second);
  const SessionList second_list = second.session_list.with_locked([](const SessionList& list) { return list; });
  ASSERT_EQ(second_list.sessions.size(), 1u);
  EXPECT_EQ(second_list.current_id, session_id);
  EXPECT_EQ(second.api_configs.get().size(), 1u);
  // Comparing raw bytes is stricter than counting rows: a changed value in an existing row would
  // show as well.
  EXPECT_EQ(file_bytes(db), before);
  unsetenv("XDG_DATA_HOME");
}

// An MCP server that never answers, ignores its closed input and TERM, and
// has started a process of its own; it writes both pids, then waits.
constexpr const char* STUBBORN_SERVER = R"JS(
process.on("SIGTERM", () => {});
process.stdin.resume();
process.stdin.on("end", () => {});
const child = require("child_process").spawn("sleep", ["120"], { stdio: "ignore" });
require("fs").writeFileSync(process.argv[2] + ".tmp", process.pid + " " + child.pid);
require("fs").renameSync(process.argv[2] + ".tmp", process.argv[2]);
setInterval(() => {}, 1000);
)JS";

// Registers a stubborn server in a prepared database, starts the program on it, asks the program
// to quit and expects both the server and the server's own child to be gone. Closing the input or
// sending TERM is not enough for this server, so quitting must use a stronger means that also
// reaches the child.
TEST(StartupProcess, QuittingEndsMcpServersThatIgnoreTheirClosedInput) {
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "needs a display: make test runs the suite under Xvfb";
  TempDir tmp;
  const fs::path xdg = tmp.path() / "xdg";
  const fs::path script = tmp.path() / "server.js";
  const fs::path pids = tmp.path() / "pids";
  test::create_file_with_contents(script, STUBBORN_SERVER);
  fs::create_directories(xdg / "Tavrin");
  // This process prepares the database in the folder that the program will derive from
  // XDG_DATA_HOME, so both must use the same "Tavrin" subfolder.
  reset_state(xdg / "Tavrin");
  init_database();
  {
    DbOperation op;
    // The arguments are stored as a JSON array. Node puts the script at argv[1], so the pid file
    // arrives at argv[2], where the script reads it.
    op.exec("INSERT INTO mcp_servers (name, command, args, env, enabled) VALUES (?, ?, ?, '{}', 1)",
            {"stubborn", "node", json_text(Json::array({script.string(), pids.string()}))});
    op.commit();
  }

  // PATH is passed on from this process so that the program can find node.
  std::vector<std::string> env = {"HOME=" + tmp.path().string(), "XDG_DATA_HOME=" + xdg.string(),
                                  "PATH=" + std::string(std::getenv("PATH")), std::string("DISPLAY=") + display,
                                  "GSETTINGS_BACKEND=memory"};
  if (const char* auth = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + auth);
  RunningProgram tavrin(TAVRIN_BINARY, env);
  // The start-up's preload starts the server.
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(pids); }, std::chrono::seconds(30)));
  // The script writes a temporary file and renames it, so once the file exists both pids are
  // complete.
  const std::string text = test::read_file(pids);
  // The text holds two numbers separated by a space: "812 815" gives server 812 and sleeper 815.
  const pid_t server = std::stoi(text.substr(0, text.find(' ')));
  const pid_t sleeper = std::stoi(text.substr(text.find(' ') + 1));
  ASSERT_TRUE(test::process_running(server));

  // The signal goes to the program, not to the server; status 0 below shows that it quit in an
  // orderly way.
  ASSERT_EQ(kill(tavrin.pid(), SIGTERM), 0);
  RunResult r = tavrin.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  // The sleeper would run for 120 seconds by itself, so its end within 2 seconds must come from
  // the quitting program.
  EXPECT_TRUE(test::wait_for([&] { return !test::process_running(server) && !test::process_running(sleeper); },
                             std::chrono::seconds(2)));
  // Cleans up if the expectation above failed, so that no process outlives the test.
  kill(server, SIGKILL);
  kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace tavrin
