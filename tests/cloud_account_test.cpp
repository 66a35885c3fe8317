// The cloud account against a scripted service on 127.0.0.1, a real database
// file and an in-memory credential store.

#include "bridge/api.h"
#include "cloud/account.h"
#include "cloud/credential_store.h"
#include "store/db.h"
#include "store/state.h"
#include "support/fake_chat_service.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace tavrin::test {
namespace {

// Drives the page's cloud account calls against a scripted HTTP service and checks the three
// places an account lives: the copy in memory, the credential store and the rows of app_config.
// The fixture installs an in-memory store and points the server URL at the service before each
// test; a test queues its answers first, makes the call, then compares all three places. store(),
// read() and remove() lock and can be made to fail, while value() looks past that switch. A last
// test leaves the fixture aside and asks the system's own store with the session bus hidden.
class FakeCredentialStore : public CredentialStore {
 public:
  void store(const std::string& secret) override {
    std::lock_guard lock(m_);
    check();
    value_ = secret;
  }
  std::optional<std::string> read() override {
    std::lock_guard lock(m_);
    check();
    return value_;
  }
  void remove() override {
    std::lock_guard lock(m_);
    check();
    value_.reset();
  }
  std::optional<std::string> value() {
    std::lock_guard lock(m_);
    return value_;
  }
  void set_value(std::optional<std::string> v) {
    std::lock_guard lock(m_);
    value_ = std::move(v);
  }
  // While true, store(), read() and remove() throw before they touch value_, so a secret held
  // earlier stays as it was.
  bool unavailable = false;

 private:
  // Called with m_ already held; locking again here would deadlock, since std::mutex is not
  // recursive.
  void check() {
    if (unavailable) throw CredentialStoreError("no keyring");
  }
  std::mutex m_;
  std::optional<std::string> value_;
};

// Reads the rows straight from the database. A row that does not exist is absent from the map, so
// {"CLOUD_TOKEN", ""} in an expectation means the row is there and blank.
std::map<std::string, std::string> account_rows() {
  std::map<std::string, std::string> out;
  DbOperation op;
  for (const Json& row :
       op.query("SELECT key, value FROM app_config WHERE key IN ('CLOUD_TOKEN', 'CLOUD_USERNAME')"))
    out[json_str(row, "key")] = json_str(row, "value");
  return out;
}

class CloudAccountTest : public StoreTest {
 protected:
  // svc_ is a member and so is already built here, which is why its port can go into the URL.
  void SetUp() override {
    StoreTest::SetUp();
    store_ = std::make_shared<FakeCredentialStore>();
    set_credential_store(store_);
    state().cloud_server_url.set("http://127.0.0.1:" + std::to_string(svc_.port()));
  }
  // Replaces the fake with null so that it is not left installed once the test is over.
  void TearDown() override { set_credential_store(nullptr); }

  // "extra" is a field the account code has no use for. Comparing a whole answer with this map
  // shows that the service's reply reaches the page unchanged.
  Json ok_login(const std::string& token, const std::string& user) {
    return Json{{"ok", true}, {"token", token}, {"username", user}, {"extra", 7}};
  }

  FakeChatService svc_;
  std::shared_ptr<FakeCredentialStore> store_;
  Api api_;
};

TEST_F(CloudAccountTest, FirstStartIsLoggedOut) {
  load_cloud_token();
  EXPECT_EQ(api_.cloud_get_status(),
            Json({{"logged_in", false}, {"username", ""}, {"server_url", state().cloud_server_url.get()}}));
  // The dumped text also pins the order of the keys: logged_in, username, server_url, which is not
  // alphabetical.
  EXPECT_EQ(api_.cloud_get_status().dump(),
            R"({"logged_in":false,"username":"","server_url":")" + state().cloud_server_url.get() + "\"}");
}

TEST_F(CloudAccountTest, LoginStoresTokenInCredentialStoreAndNameInDatabase) {
  svc_.push(FakeResponse::json(200, ok_login("tok-1", "用户")));
  Json answer = api_.cloud_login("用户", "p&\"w😀");
  EXPECT_EQ(answer, ok_login("tok-1", "用户"));

  auto reqs = svc_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/login");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"username": "\u7528\u6237", "password": "p&\"w\ud83d\ude00"})");

  EXPECT_EQ(store_->value(), "tok-1");
  // The secret goes to the credential store alone; its database row exists but stays blank.
  EXPECT_EQ(account_rows(),
            (std::map<std::string, std::string>{{"CLOUD_TOKEN", ""}, {"CLOUD_USERNAME", "用户"}}));
  Json status = api_.cloud_get_status();
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(status["username"], "用户");
  EXPECT_EQ(status.dump().find("tok-1"), std::string::npos);

  // The next start finds the same account.
  set_cloud_account("", "");
  // Only the copy in memory was blanked, so the token found now must come from the store and the
  // name from its row.
  load_cloud_token();
  EXPECT_EQ(cloud_account().token, "tok-1");
  EXPECT_EQ(cloud_account().username, "用户");
}

TEST_F(CloudAccountTest, RegisterUsesItsOwnPathAndPrefix) {
  svc_.push(FakeResponse::json(200, ok_login("tok-r", "neu")));
  EXPECT_EQ(api_.cloud_register("neu", "pw")["ok"], true);
  EXPECT_EQ(svc_.requests().at(0).path, "/api/register");
  EXPECT_EQ(cloud_account().token, "tok-r");

  svc_.push(FakeResponse::error(500, "boom"));
  Json failed = api_.cloud_register("x", "y");
  EXPECT_EQ(failed["ok"], false);
  // rfind with position 0 can match at the very start only, so a result of 0 means "begins with".
  EXPECT_EQ(json_str(failed, "error").rfind("注册失败: ", 0), 0u);
}

TEST_F(CloudAccountTest, FailedLoginsLeaveThePreviousAccount) {
  set_cloud_account("old-token", "old");
  // Puts the old account into the store and the rows as well, so that each case below can show
  // that none of the places changed.
  save_cloud_token();
  struct Case {
    const char* name;
    FakeResponse resp;
    std::string expected_error_part;  // empty: the service's own map comes back
  };
  std::vector<Case> cases = {
      {"refused", FakeResponse::json(200, Json{{"ok", false}, {"error", "密码错误"}}), ""},
      {"401", FakeResponse::text(401, "application/json", R"({"error": "bad"})"), "401"},
      {"no token", FakeResponse::json(200, Json{{"ok", true}, {"username", "x"}}), "'token'"},
      {"no username", FakeResponse::json(200, Json{{"ok", true}, {"token", "t"}}), "'username'"},
      {"not json", FakeResponse::text(200, "text/html", "<html>"), "JSON"},
      {"not an object", FakeResponse::json(200, Json::array({1, 2})), "JSON"},
      // Read leniently: the byte becomes U+FFFD and the answer fails for what it lacks.
      {"not utf-8", FakeResponse::text(200, "application/json", "{\"ok\": \"\xff\"}"), "'token'"},
  };
  for (auto& c : cases) {
    svc_.push(c.resp);
    testing::internal::CaptureStderr();
    Json answer = api_.cloud_login("someone", "secret-password");
    std::string err = testing::internal::GetCapturedStderr();
    if (c.expected_error_part.empty()) {
      EXPECT_EQ(answer, Json({{"ok", false}, {"error", "密码错误"}})) << c.name;
    } else {
      // Exactly "ok" and "error": nothing else from the service's reply is mixed in.
      EXPECT_EQ(answer.size(), 2u) << c.name;
      EXPECT_EQ(answer["ok"], false) << c.name;
      std::string e = json_str(answer, "error");
      EXPECT_EQ(e.rfind("登录失败: ", 0), 0u) << c.name << ": " << e;
      EXPECT_NE(e.find(c.expected_error_part), std::string::npos) << c.name << ": " << e;
      // "bad" is the body of the 401 answer. The page gets the status but not that body.
      EXPECT_EQ(e.find("bad"), std::string::npos) << c.name;
    }
    // The captured diagnostics must not repeat the password that was sent.
    EXPECT_EQ(err.find("secret-password"), std::string::npos);
    EXPECT_EQ(cloud_account().token, "old-token") << c.name;
    EXPECT_EQ(cloud_account().username, "old") << c.name;
    EXPECT_EQ(store_->value(), "old-token") << c.name;
    EXPECT_EQ(account_rows()["CLOUD_USERNAME"], "old") << c.name;
  }
}

TEST_F(CloudAccountTest, LogoutClearsEverythingEvenWhenLoggedOut) {
  set_cloud_account("t", "u");
  save_cloud_token();
  // The second pass starts from an account that is already blank and must give the same answer and
  // the same state.
  for (int i = 0; i < 2; ++i) {
    Json answer = api_.cloud_logout();
    EXPECT_EQ(answer.dump(), R"({"ok":true,"message":"已退出登录"})");
    EXPECT_EQ(cloud_account().token, "");
    EXPECT_EQ(store_->value(), std::nullopt);
    EXPECT_EQ(account_rows(),
              (std::map<std::string, std::string>{{"CLOUD_TOKEN", ""}, {"CLOUD_USERNAME", ""}}));
  }
  // Logging out is a local matter: no request was made in either pass.
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(CloudAccountTest, InfoNeedsTokenAndSendsIt) {
  // Without a token the call is refused before any connection is made, as the empty request list
  // confirms.
  EXPECT_EQ(api_.cloud_info(), Json({{"ok", false}, {"error", "未登录"}}));
  EXPECT_TRUE(svc_.requests().empty());

  set_cloud_account("tok-9", "u");
  // "more" is an unknown field; like the rest of the map it must arrive untouched.
  Json info = {{"ok", true}, {"has_data", true}, {"last_updated", "2026-01-02T03:04:05"}, {"file_size", 1234}, {"more", "x"}};
  svc_.push(FakeResponse::json(200, info));
  EXPECT_EQ(api_.cloud_info(), info);
  auto reqs = svc_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/info");
  EXPECT_EQ(reqs[0].header("x-auth-token"), "tok-9");

  svc_.push(FakeResponse::text(401, "application/json", "{}"));
  testing::internal::CaptureStderr();
  Json failed = api_.cloud_info();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(json_str(failed, "error").rfind("获取云端信息失败: ", 0), 0u);
  EXPECT_NE(json_str(failed, "error").find("401"), std::string::npos);
  // The failed request carried the token in a header, and its diagnostics must not show it.
  EXPECT_EQ(err.find("tok-9"), std::string::npos);
}

TEST_F(CloudAccountTest, LegacyTokenRowMovesToCredentialStore) {
  // Writes the token into the database row itself. Loading must then do three things: use it, copy
  // it to the store and blank the row.
  write_app_config({{"CLOUD_TOKEN", "legacy"}, {"CLOUD_USERNAME", "alt"}});
  load_cloud_token();
  EXPECT_EQ(cloud_account().token, "legacy");
  EXPECT_EQ(cloud_account().username, "alt");
  EXPECT_EQ(store_->value(), "legacy");
  EXPECT_EQ(account_rows()["CLOUD_TOKEN"], "");

  // A token in the store wins over one in a restored database.
  write_app_config({{"CLOUD_TOKEN", "from-backup"}});
  set_cloud_account("", "");
  load_cloud_token();
  EXPECT_EQ(cloud_account().token, "legacy");
  // The row is blanked although its token lost, so a secret from a restored database does not
  // linger there.
  EXPECT_EQ(account_rows()["CLOUD_TOKEN"], "");
}

TEST_F(CloudAccountTest, UnavailableStoreKeepsTokenInMemoryOnly) {
  store_->unavailable = true;
  svc_.push(FakeResponse::json(200, ok_login("tok-m", "mem")));
  testing::internal::CaptureStdout();
  // The login still succeeds: a token that cannot be saved is good for this run, and the failure
  // is a printed line.
  EXPECT_EQ(api_.cloud_login("mem", "pw")["ok"], true);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Cloud] 保存 token 失败: "), std::string::npos) << out;
  EXPECT_EQ(out.find("tok-m"), std::string::npos);
  EXPECT_EQ(cloud_account().token, "tok-m");
  // A failing store does not make the database the fallback for the token. The name is written as
  // usual.
  EXPECT_EQ(account_rows(),
            (std::map<std::string, std::string>{{"CLOUD_TOKEN", ""}, {"CLOUD_USERNAME", "mem"}}));

  // Next start: the name is stored, the token is gone: logged out, and no
  // name without a token.
  set_cloud_account("", "");
  testing::internal::CaptureStdout();
  load_cloud_token();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Cloud] 加载 token 失败: "), std::string::npos) << out;
  EXPECT_EQ(api_.cloud_get_status(),
            Json({{"logged_in", false}, {"username", ""}, {"server_url", state().cloud_server_url.get()}}));
  // The status hides the name, but loading did not erase its row.
  EXPECT_EQ(account_rows()["CLOUD_USERNAME"], "mem");

  // The store answers again but holds no entry: still nobody logged in.
  store_->unavailable = false;
  // store() threw before assigning value_ during the login, so read() now answers with no value
  // instead of an exception.
  load_cloud_token();
  EXPECT_EQ(api_.cloud_get_status()["username"], "");

  // A login answered with an empty token logs nobody in under that name.
  svc_.push(FakeResponse::json(200, ok_login("", "ghost")));
  api_.cloud_login("ghost", "pw");
  EXPECT_EQ(api_.cloud_get_status()["logged_in"], false);
  // Name and token go together: an empty token blanks the name too, even though the answer named
  // "ghost".
  EXPECT_EQ(api_.cloud_get_status()["username"], "");
}

TEST_F(CloudAccountTest, SetServerTrimsBlanksAndTrailingSlashes) {
  const std::string start = state().cloud_server_url.get();
  struct Case {
    std::string input;
    std::string expected;
  };
  // The order matters, because an input with nothing left after trimming keeps the previous
  // address: rows three to five expect what row two set. Blanks go first, then trailing slashes: "
  // / x/ " becomes "/ x/" and then "/ x", with the leading slash and the inner blank kept. "////"
  // shrinks to nothing and counts as blank.
  std::vector<Case> cases = {
      {"  https://a.example/base///  ", "https://a.example/base"},
      {"\thttp://b.example:8080\n", "http://b.example:8080"},
      {"   ", "http://b.example:8080"},
      {"////", "http://b.example:8080"},
      {"", "http://b.example:8080"},
      {"not a url", "not a url"},
      {" / x/ ", "/ x"},
  };
  for (const auto& c : cases) {
    Json answer = api_.cloud_set_server(c.input);
    EXPECT_EQ(answer.dump(), Json({{"ok", true}, {"server_url", c.expected}}).dump()) << c.input;
    EXPECT_EQ(state().cloud_server_url.get(), c.expected);
  }
  EXPECT_NE(start, state().cloud_server_url.get());
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

// Without a session bus the system store fails at once instead of trying to
// start one.
TEST(SystemCredentialStoreTest, NoSessionBusIsAFailureNotAHang) {
  // Copied into strings because the pointer from getenv need not survive unsetenv. Unset and empty
  // both end up as "".
  std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  std::string run = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // D-Bus clients may also look for the bus socket under this directory, so hiding the address
  // alone would not be enough.
  unsetenv("XDG_RUNTIME_DIR");
  auto store = system_credential_store();
  EXPECT_THROW(store->read(), CredentialStoreError);
  EXPECT_THROW(store->store("t"), CredentialStoreError);
  EXPECT_THROW(store->remove(), CredentialStoreError);
  // Put back for whatever runs later in the same process; a variable that was unset or empty
  // beforehand is left unset.
  if (!bus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  if (!run.empty()) setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
}

}  // namespace
}  // namespace tavrin::test
