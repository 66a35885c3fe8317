// The settings dialog's calls on a real SQLite file: what is answered, what
// is stored, what the sessions in memory and the chat client become.

#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "store/db.h"
#include "store/model.h"
#include "store/settings.h"
#include "store/state.h"
#include "support/sandbox.h"

#include <map>
#include <thread>

namespace tavrin::test {
namespace {

// As a map, the rows can be looked up by key. Note that operator[] turns a missing key into an
// empty string, so use count() to test that a row is absent.
std::map<std::string, std::string> config_rows() {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : read_app_config()) out[k] = v;
  return out;
}

// Ordered by id, so that the rows can be compared by position with the list that was saved.
std::vector<Json> api_rows() {
  DbOperation op;
  return op.query("SELECT name, base_url, api_key, model, is_active FROM api_configs ORDER BY id");
}

// URL and model are built from the name, so a test can tell which record was applied: "b" gives
// "model-b". The fields are set in a fixed order.
Json record(const std::string& name, const std::string& key, int active) {
  Json r = Json::object();
  r["name"] = name;
  r["base_url"] = "http://127.0.0.1:9/" + name;
  r["api_key"] = key;
  r["model"] = "model-" + name;
  r["is_active"] = active;
  return r;
}

class SettingsOps : public StoreTest {
 protected:
  void SetUp() override {
    // The base class goes first because the loads below need the database it prepares.
    StoreTest::SetUp();
    load_settings();
    load_api_configs();
    seed_default_api_config();
  }
  // Three sessions in memory: opened, never opened but emptied, and one
  // whose first message is no system message.
  void add_sessions() {
    state().session_list.with_locked([](SessionList& list) {
      auto& sessions = list.sessions;
      // These sessions are put straight into memory, with no rows in the store. A session from
      // make_session already starts with a system message.
      for (int i = 0; i < 3; ++i) sessions.push_back(make_session());
      Json record = Json::object();
      record["role"] = "user";
      record["content"] = "你好";
      const StoredMessage user = StoredMessage::from_record(sessions[0]->id, record);
      // The three shapes cover the ways a new prompt can arrive: the first session has its system
      // message replaced, the empty one gets one, and the last gets one in front of "你好". After a
      // save they hold 2, 1 and 2 messages.
      sessions[0]->messages.push_back(user);
      sessions[1]->messages.clear();
      sessions[2]->messages = {user};
      list.current_id = sessions[0]->id;
    });
  }
  Api api;
};

TEST_F(SettingsOps, GetConfigAnswersTheFiveValuesInOrder) {
  state().theme_mode.set("dark");
  // Compared as text, so the order of the fields counts. Only the theme is set by this test; the
  // other values are those present after SetUp.
  EXPECT_EQ(json_compact(api.get_config()),
            std::string(R"({"BASE_URL":")") + DEFAULT_BASE_URL +
                R"(","API_KEY":"xx","MODEL":"xx","SYSTEM_MESSAGE":"你是一个智能助手","THEME_MODE":"dark"})");
}

TEST_F(SettingsOps, SaveConfigTakesPresentKeysStoresAllAndRefreshesEverySession) {
  add_sessions();
  auto client_before = state().client.get();
  // Only two known keys are sent. The other three settings must keep their values and still be
  // written to the store.
  Json config = Json::object();
  config["THEME_MODE"] = "light";
  config["SYSTEM_MESSAGE"] = "新的提示";
  config["UNKNOWN"] = "ignored";
  EXPECT_TRUE(api.save_config(config));

  Json expected = api.get_config();
  EXPECT_EQ(expected["THEME_MODE"], "light");
  EXPECT_EQ(expected["SYSTEM_MESSAGE"], "新的提示");
  EXPECT_EQ(expected["MODEL"], "xx");
  auto rows = config_rows();
  for (const char* key : {"BASE_URL", "API_KEY", "MODEL", "SYSTEM_MESSAGE", "THEME_MODE"})
    EXPECT_EQ(rows[key], expected[key].get<std::string>()) << key;
  EXPECT_EQ(rows.count("UNKNOWN"), 0u);
  // The client is replaced even though the URL, key and model were not among the keys sent.
  EXPECT_NE(state().client.get(), client_before);

  auto is_new_system_message = [](const StoredMessage& m) {
    return m.role == "system" && m.content_value() == "新的提示";
  };
  state().session_list.with_locked([&](const SessionList& list) {
    const auto& sessions = list.sessions;
    // The size is asserted before indexing. A failed ASSERT leaves only this lambda, not the whole
    // test.
    ASSERT_EQ(sessions[0]->messages.size(), 2u);
    EXPECT_TRUE(is_new_system_message(sessions[0]->messages[0]));
    EXPECT_EQ(sessions[0]->messages[1].content_value(), "你好");
    ASSERT_EQ(sessions[1]->messages.size(), 1u);
    EXPECT_TRUE(is_new_system_message(sessions[1]->messages[0]));
    ASSERT_EQ(sessions[2]->messages.size(), 2u);
    EXPECT_TRUE(is_new_system_message(sessions[2]->messages[0]));
    EXPECT_EQ(sessions[2]->messages[1].content_value(), "你好");
  });
}

TEST_F(SettingsOps, BlankPromptStaysBlankInSettingsButSessionsGetASpace) {
  add_sessions();
  Json config = Json::object();
  config["SYSTEM_MESSAGE"] = "  ";
  EXPECT_TRUE(api.save_config(config));
  EXPECT_EQ(api.get_config()["SYSTEM_MESSAGE"], "  ");
  EXPECT_EQ(config_rows()["SYSTEM_MESSAGE"], "  ");
  state().session_list.with_locked([](const SessionList& list) {
    // The two spaces are kept as a setting, but the system message becomes a single space. front()
    // needs a message in every session, which the save provides even for the emptied one.
    for (const auto& session : list.sessions) EXPECT_EQ(session->messages.front().content_value(), " ");
  });
}

TEST_F(SettingsOps, SaveConfigOfANonMapAnswersFalseAndChangesNothing) {
  Json before = api.get_config();
  // Null, a string and a list are each passed as the one argument. The call answers false for them
  // instead of raising PageError.
  for (const Json& bad : {Json(), Json("THEME_MODE"), Json::array({1})}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(dispatch_page_call(api, "save_config", Json::array({bad})), Json(false));
    // rfind with position 0 tests for a prefix, so the reason after the colon may vary.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("[配置] 保存失败: ", 0), 0u);
  }
  EXPECT_EQ(api.get_config(), before);
}

TEST_F(SettingsOps, SaveApiConfigsAppliesTheFirstActiveRecord) {
  // Both b and c are active. The first one decides the settings, yet c keeps its flag in the
  // table.
  Json list = Json::array({record("a", "sk-secret-a", 0), record("b", "sk-secret-b", 1), record("c", "sk-c", 1)});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(api.save_api_configs(list));
  std::string out = testing::internal::GetCapturedStdout();
  // The whole output is compared, so the key cannot appear in it.
  EXPECT_EQ(out, "[API Config] 已切换至: b\n");

  EXPECT_EQ(api.get_api_configs(), list) << "kept as the page sent them, no ids";
  auto rows = api_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["api_key"], "sk-secret-b");
  EXPECT_EQ(rows[1]["is_active"], 1);
  EXPECT_EQ(rows[2]["is_active"], 1);
  EXPECT_EQ(state().base_url.get(), "http://127.0.0.1:9/b");
  // Applying a record reaches three places: the values in memory, the client built from them and
  // the stored configuration rows.
  EXPECT_EQ(state().client.get()->api_key, "sk-secret-b");
  auto config = config_rows();
  EXPECT_EQ(config["BASE_URL"], "http://127.0.0.1:9/b");
  EXPECT_EQ(config["API_KEY"], "sk-secret-b");
  EXPECT_EQ(config["MODEL"], "model-b");
}

TEST_F(SettingsOps, SaveApiConfigsWithoutActiveRecordOrEmptyKeepsTheSettings) {
  Json before = api.get_config();
  auto client = state().client.get();
  // With no active record there is nothing to apply, but the table is still replaced: one row for
  // the first list, none for the empty one. The client stays the very same object.
  for (const Json& list : {Json::array({record("a", "k", 0)}), Json::array()}) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(api.save_api_configs(list));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(api_rows().size(), list.size());
    EXPECT_EQ(api.get_api_configs(), list);
    EXPECT_EQ(api.get_config(), before);
    EXPECT_EQ(state().client.get(), client);
  }
}

TEST_F(SettingsOps, SaveApiConfigsFailuresAnswerFalseAndNeverPrintTheKey) {
  // Stores a known record first, so that a failed replacement can be told from a successful one.
  ASSERT_TRUE(api.save_api_configs(Json::array({record("keep", "sk-keep", 1)})));
  Json configs_before = api.get_api_configs();

  // The table replacement fails: nothing changes.
  for (const Json& bad : {Json("x"), Json::array({record("a", "sk-a", 1), Json(3)})}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(dispatch_page_call(api, "save_api_configs", Json::array({bad})), Json(false));
    testing::internal::GetCapturedStdout();
    // The second bad list starts with a valid record, so finding only "keep" shows that the
    // replacement is done as a whole or not at all.
    ASSERT_EQ(api_rows().size(), 1u);
    EXPECT_EQ(api_rows()[0]["name"], "keep");
    EXPECT_EQ(api.get_api_configs(), configs_before);
  }

  // An active record without a model: stored, then the failure line.
  Json broken = record("broken", "sk-very-secret", 1);
  // The missing model is noticed only when the record is applied, after the table has been
  // replaced. The answer is therefore false although "broken" is stored.
  broken.erase("model");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(api.save_api_configs(Json::array({broken})));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[API Config] 保存失败: ", 0), 0u) << out;
  EXPECT_EQ(out.find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(api_rows()[0]["name"], "broken");
}

// The page starts both saves at the same moment; afterwards the values in
// memory, the stored rows and the client agree.
TEST_F(SettingsOps, ConcurrentSavesLeaveValuesRowsAndClientInAgreement) {
  // Repeated because the outcome depends on how the two threads happen to interleave.
  for (int round = 0; round < 20; ++round) {
    // Both saves write BASE_URL and API_KEY, with different values, so either may win. The test
    // does not ask which one did.
    Json config = Json::object();
    config["BASE_URL"] = "http://127.0.0.1:9/settings-" + std::to_string(round);
    config["API_KEY"] = "settings-key";
    config["THEME_MODE"] = "dark";
    Json list = Json::array({record("r" + std::to_string(round), "list-key", 1)});
    // Each flag is written by one thread and read only after both joins, so the flags need no
    // lock.
    bool a = false, b = false;
    std::thread t1([&] { a = api.save_config(config); });
    std::thread t2([&] { b = api.save_api_configs(list); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a && b);
    AppState& s = state();
    auto rows = config_rows();
    // Compares the stored rows with memory and then the client with memory. If the two saves could
    // mix their steps, one of these places might keep a value that the other save had already
    // replaced elsewhere.
    ASSERT_EQ(rows["BASE_URL"], s.base_url.get());
    ASSERT_EQ(rows["API_KEY"], s.api_key.get());
    ASSERT_EQ(rows["MODEL"], s.model.get());
    ASSERT_EQ(s.client.get()->base_url, s.base_url.get());
    ASSERT_EQ(s.client.get()->api_key, s.api_key.get());
  }
}

}  // namespace
}  // namespace tavrin::test
