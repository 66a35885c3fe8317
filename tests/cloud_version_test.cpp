// The version check against a scripted service on 127.0.0.1, and opening
// links through a stand-in opener found on PATH.

#include "bridge/api.h"
#include "cloud/version.h"
#include "page/page.h"
#include "store/state.h"
#include "support/chat_fixture.h"
#include "support/fake_chat_service.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace tavrin::test {
namespace {

// Fixture for the version tests. The members are built before SetUp runs, so the fake service
// already has its port when the URL is stored, and every check_update call then goes to that
// service. A test pushes one response per call, in the order the calls are made.
class CloudVersionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    state().cloud_server_url.set("http://127.0.0.1:" + std::to_string(svc_.port()));
  }
  FakeChatService svc_;
  Api api_;
};

// The literal is deliberate: a version bump has to change it here, and also in the current_version
// and latest_version values further down, which are chosen relative to 0.1.2.
TEST_F(CloudVersionTest, AppVersion) { EXPECT_EQ(api_.get_app_version(), "0.1.2"); }

// The about tab's built-in version text (shown until get_app_version answers,
// and for an empty answer) is filled in from the same project version.
TEST_F(CloudVersionTest, ThePageCarriesTheSameVersion) {
  const std::string page = HTML;
  // A leftover placeholder would mean that the version was never substituted into the page.
  EXPECT_EQ(page.find("@APP_VERSION@"), std::string::npos);
  // The quotes are part of the search, so the version has to stand as a complete single-quoted
  // string and not as a piece of a longer one.
  EXPECT_NE(page.find("'" + std::string(APP_VERSION) + "'"), std::string::npos);
}

// Versions are ordered character by character, not number by number. "0.1.10" is not newer than
// "0.1.2" because '1' sorts before '2' at the fifth character. When one text is a prefix of the
// other, the longer one is newer, so "0.1.2a" wins and "0.1" and the empty text lose.
TEST_F(CloudVersionTest, HasUpdateComparesPlainTexts) {
  struct Case {
    std::string latest;
    bool newer;
  };
  std::vector<Case> cases = {{"0.1.3", true},  {"0.1.2", false}, {"0.1.10", false},
                             {"0.2", true},    {"0.1.2.1", true}, {"0.1", false},
                             {"", false},      {"1", true},       {"0.1.2a", true}};
  for (const auto& c : cases) EXPECT_EQ(version_is_newer(c.latest, "0.1.2"), c.newer) << c.latest;
}

TEST_F(CloudVersionTest, AnswersAreReadLeniently) {
  // The body holds two defects: the JSON escape of a lone high surrogate, and a raw 0xFF byte,
  // which is never valid UTF-8. Each must become one U+FFFD while the characters around them
  // survive, instead of the whole answer being rejected.
  svc_.push(FakeResponse::text(200, "application/json",
                               "{\"ok\": true, \"latest_version\": \"0.1.3\", "
                               "\"release_notes\": \"\u4fee\\ud83d\u590d\xff\"}"));
  Json answer = api_.check_update();
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["has_update"], true);
  EXPECT_EQ(answer["release_notes"], "修\uFFFD复\uFFFD");
}

TEST_F(CloudVersionTest, CheckUpdateAnswers) {
  svc_.push(FakeResponse::json(200, Json{{"ok", true},
                                          {"latest_version", "0.1.3"},
                                          {"download_url", "https://dl.example/x"},
                                          {"release_notes", "修复"},
                                          {"force_update", true},
                                          {"current_version_hint", "旧"}}));
  Json full = api_.check_update();
  // Comparing dumps pins the full set of keys and the value types, so an extra field or a 1 in
  // place of true fails. Note that current_version_hint from the service comes back as hint.
  EXPECT_EQ(full.dump(),
            Json({{"ok", true},
                  {"latest_version", "0.1.3"},
                  {"current_version", "0.1.2"},
                  {"has_update", true},
                  {"download_url", "https://dl.example/x"},
                  {"release_notes", "修复"},
                  {"force_update", true},
                  {"hint", "旧"}})
                .dump());
  auto reqs = svc_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/version");
  EXPECT_EQ(reqs[0].header("x-auth-token"), "");

  // Optional fields that the service leaves out still appear in the answer, as empty texts or
  // false.
  svc_.push(FakeResponse::json(200, Json{{"ok", true}, {"latest_version", "0.1.10"}}));
  Json sparse = api_.check_update();
  EXPECT_EQ(sparse.dump(), Json({{"ok", true},
                                 {"latest_version", "0.1.10"},
                                 {"current_version", "0.1.2"},
                                 {"has_update", false},
                                 {"download_url", ""},
                                 {"release_notes", ""},
                                 {"force_update", false},
                                 {"hint", ""}})
                               .dump());

  // A nonzero number counts as ok, and a missing latest_version reads as empty, which is never
  // newer.
  svc_.push(FakeResponse::json(200, Json{{"ok", 1}}));
  Json bare = api_.check_update();
  EXPECT_EQ(bare["latest_version"], "");
  EXPECT_EQ(bare["has_update"], false);
}

// Two kinds of failure are told apart. A JSON object whose ok is false, missing, null or empty
// gives the fixed server_error answer, even if it carries a version. A bad status, a body that is
// not a JSON object, or a latest_version that is present but not text gives the prefixed message.
TEST_F(CloudVersionTest, CheckUpdateFailures) {
  const Json server_error = {{"ok", false}, {"error", "服务器返回错误"}};
  struct Case {
    const char* name;
    FakeResponse resp;
    std::optional<std::string> exact;  // else starts with 检查更新失败:
  };
  std::vector<Case> cases = {
      {"ok false", FakeResponse::json(200, Json{{"ok", false}, {"latest_version", "9"}}), "x"},
      {"ok missing", FakeResponse::json(200, Json{{"latest_version", "9"}}), "x"},
      {"ok null", FakeResponse::json(200, Json{{"ok", nullptr}}), "x"},
      {"ok empty", FakeResponse::json(200, Json{{"ok", ""}}), "x"},
      {"status", FakeResponse::text(503, "application/json", "{}"), std::nullopt},
      {"not json", FakeResponse::text(200, "text/plain", "hello"), std::nullopt},
      {"array", FakeResponse::json(200, Json::array()), std::nullopt},
      {"number version", FakeResponse::json(200, Json{{"ok", true}, {"latest_version", 3}}), std::nullopt},
      {"null version", FakeResponse::json(200, Json{{"ok", true}, {"latest_version", nullptr}}), std::nullopt},
  };
  for (auto& c : cases) {
    // One push per call keeps the queue balanced; the status check after the loop relies on it
    // being empty by then.
    svc_.push(c.resp);
    testing::internal::CaptureStderr();
    Json answer = api_.check_update();
    testing::internal::GetCapturedStderr();
    // A set exact only selects the fixed answer; its own text is not compared.
    if (c.exact) {
      EXPECT_EQ(answer.dump(), server_error.dump()) << c.name;
    } else {
      EXPECT_EQ(answer.size(), 2u) << c.name;
      EXPECT_EQ(answer["ok"], false) << c.name;
      EXPECT_EQ(json_str(answer, "error").rfind("检查更新失败: ", 0), 0u) << c.name << answer.dump();
    }
  }
  Json status = api_.check_update();  // queue empty: the fake answers 500
  EXPECT_NE(json_str(status, "error").find("500"), std::string::npos);
}

// PATH belongs to the whole process, so this fixture saves it before each test and puts it back in
// TearDown, which also runs after a fatal assertion in the test body.
class OpenUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // An xdg-open first on PATH that writes the number of its arguments and
  // its first argument to the file answered here.
  fs::path install_recording_opener() {
    fs::path bin = dir_.path() / "bin";
    fs::path out = dir_.path() / "seen";
    // The script writes to a .tmp name and then renames it, so once the output file exists it is
    // complete. The argument is printed without a trailing newline to allow an exact comparison.
    create_file_with_contents(bin / "xdg-open",
                              "#!/bin/sh\n"
                              "{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > \"" + out.string() + ".tmp\"\n"
                              "mv \"" + out.string() + ".tmp\" \"" + out.string() + "\"\n");
    chmod((bin / "xdg-open").c_str(), 0755);
    // The system folders stay on PATH because the script itself needs mv.
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    return out;
  }
  std::string old_path_;
  TempDir dir_;
  Api api_;
};

TEST_F(OpenUrlTest, AddressReachesOpenerAsOneArgument) {
  const fs::path out = install_recording_opener();

  // If a shell ever interpreted the second address, one of its touch commands would create this
  // file.
  const fs::path marker = dir_.path() / "pwned";
  const std::vector<std::string> urls = {
      "https://example.com/a?b=1&c=2",
      "https://x.example/\"quoted\" 'single' $(touch " + marker.string() + ") `touch " +
          marker.string() + "`; touch " + marker.string(),
      "data:image/png;base64,iVBORw0KGgo=",
  };
  for (const auto& url : urls) {
    // Without this, the wait below would be satisfied by the previous address's output. The wait
    // is needed because open_url can return before the script has finished.
    fs::remove(out);
    EXPECT_TRUE(api_.open_url(url)) << url;
    ASSERT_TRUE(wait_for([&] { return fs::exists(out); })) << url;
    EXPECT_EQ(read_file(out), "1\n" + url);
  }
  EXPECT_FALSE(fs::exists(marker));
}

// Linux refuses a single argument of 128 KiB or more with 4 KiB pages, so long image data has to
// reach the opener as a file path instead.
TEST_F(OpenUrlTest, AnImageTooLongForOneArgumentGoesThroughAPrivateFile) {
  const fs::path out = install_recording_opener();
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  const fs::path tmp = dir_.path() / "tmp";
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);

  std::string png = "\x89PNG\r\n\x1a\n";
  // Fills the data with varied bytes, including zeros and values above 127. The product peaks near
  // 1.62 billion, which fits an int; a size beyond about 271,000 bytes would overflow it.
  for (int i = 0; png.size() < 200 * 1024; ++i) png += static_cast<char>(i * 7919 % 251);
  struct Case {
    std::string url;
    std::string bytes;
    std::string ending;
  };
  // The jpeg case reuses the PNG bytes, showing that the ending follows the declared media type
  // and not the content. The svg case is percent-encoded rather than base64, so %3C%2Fsvg%3E must
  // decode to </svg>.
  const std::vector<Case> cases = {
      {data_url("image/png", png), png, ".png"},
      {data_url("image/jpeg", png), png, ".jpg"},
      {"data:image/svg+xml," + std::string(140 * 1024, 'a') + "%3C%2Fsvg%3E", std::string(140 * 1024, 'a') + "</svg>",
       ".svg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    ASSERT_GT(c.url.size(), 128u * 1024);
    fs::remove(out);
    EXPECT_TRUE(api_.open_url(c.url));
    ASSERT_TRUE(wait_for([&] { return fs::exists(out); }));
    const std::string seen = read_file(out);
    ASSERT_EQ(seen.rfind("1\n", 0), 0u) << seen.substr(0, 200);
    const fs::path file = seen.substr(2);
    EXPECT_EQ(file.extension(), c.ending);
    // Each file sits in a folder of its own directly under TMPDIR.
    EXPECT_EQ(file.parent_path().parent_path(), tmp);
    EXPECT_EQ(read_file(file), c.bytes);
    struct stat file_st {}, folder_st {};
    ASSERT_EQ(stat(file.c_str(), &file_st), 0);
    ASSERT_EQ(stat(file.parent_path().c_str(), &folder_st), 0);
    // Only the owner may read the file or enter its folder.
    EXPECT_EQ(file_st.st_mode & 0777, 0600u);
    EXPECT_EQ(folder_st.st_mode & 0777, 0700u);
  }

  // Other long addresses still go as they are; the kernel refuses them.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(api_.open_url("https://example.com/?q=" + std::string(200 * 1024, 'x')));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[open_url] 打开链接失败: "), std::string::npos);

  remove_opened_temp_files();
  // Both the files and their folders must be gone.
  EXPECT_TRUE(fs::is_empty(tmp));
  saved_tmp.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", saved_tmp.c_str(), 1);
}

TEST_F(OpenUrlTest, MissingOpenerAnswersFalseAndPrints) {
  fs::create_directories(dir_.path() / "empty");
  // The folder exists but holds nothing, so the opener lookup fails whatever is installed on the
  // machine.
  setenv("PATH", (dir_.path() / "empty").c_str(), 1);
  testing::internal::CaptureStdout();
  bool ok = api_.open_url("https://example.com/");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ok);
  EXPECT_EQ(out.rfind("[open_url] 打开链接失败: ", 0), 0u) << out;
}

}  // namespace
}  // namespace tavrin::test
