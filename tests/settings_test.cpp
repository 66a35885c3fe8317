/*
 * Checks how settings and API configurations travel between two database tables and the shared
 * application state. Each test prepares rows with run_sql, write_app_config or insert_api_rows, or
 * sets state values, then calls the load, save, seed or activate functions. Results are read back
 * from state() and from the tables, because memory and storage may differ on purpose. Failures of
 * loading and saving are expected as printed lines, so many tests capture stdout. Loading has an
 * order: the settings come first, then the configuration list, then seeding, which builds its
 * record from the settings.
 */
#include "store/settings.h"

#include "store/db.h"
#include "store/model.h"
#include "store/state.h"
#include "support/sandbox.h"

#include <map>

namespace tavrin::test {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Collecting into a map makes the comparison independent of row order, but it would also merge
// duplicate keys. The saving test therefore checks the raw row count as well.
std::map<std::string, std::string> config_rows() {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : read_app_config()) out[k] = v;
  return out;
}

// Ordering by id lets callers pair rows with expected values by index.
std::vector<Json> api_rows() {
  DbOperation op;
  return op.query("SELECT * FROM api_configs ORDER BY id");
}

// All statements share one operation and the commit comes last, so a statement that throws keeps
// the commit from being reached.
void run_sql(const std::vector<std::string>& statements) {
  DbOperation op;
  for (const auto& sql : statements) op.exec(sql);
  op.commit();
}

// Runs the start-up loads of this area; answers what they printed.
std::string start_up() {
  testing::internal::CaptureStdout();
  load_settings();
  load_api_configs();
  seed_default_api_config();
  return testing::internal::GetCapturedStdout();
}

// Filled by position both in the case table and in current_values, so the order of the fields must
// stay the same in all three places.
struct Values {
  std::string base_url, api_key, model, prompt, theme;
};

Values current_values() {
  AppState& s = state();
  return {s.base_url.get(), s.api_key.get(), s.model.get(), s.system_prompt.get(), s.theme_mode.get()};
}

using SettingsTest = StoreTest;

// A key without a row must keep its default, while a row with an empty text counts as stored: an
// empty SYSTEM_MESSAGE gives an empty prompt, not the default one. Surrounding spaces and a
// trailing slash in BASE_URL survive loading.
TEST_F(SettingsTest, LoadingTakesOnlyTheStoredKeys) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    Values expected;
  } cases[] = {
      {"empty table", {}, {DEFAULT_BASE_URL, "xx", "xx", DEFAULT_SYSTEM_PROMPT, "system"}},
      {"some keys, account rows ignored",
       {{"MODEL", "m1"}, {"THEME_MODE", "dark"}, {"CLOUD_TOKEN", "tok"}, {"CLOUD_USERNAME", "u"}},
       {DEFAULT_BASE_URL, "xx", "m1", DEFAULT_SYSTEM_PROMPT, "dark"}},
      {"empty prompt", {{"SYSTEM_MESSAGE", ""}}, {DEFAULT_BASE_URL, "xx", "xx", "", "system"}},
      {"all five, taken unchanged",
       {{"BASE_URL", " http://h:1/v1/ "}, {"API_KEY", "sk-secret"}, {"MODEL", "m"}, {"SYSTEM_MESSAGE", "你好"},
        {"THEME_MODE", "light"}},
       {" http://h:1/v1/ ", "sk-secret", "m", "你好", "light"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears memory between cases. Otherwise the model "m1" of the second case would still be
    // there in the third, which stores no MODEL row and expects the default.
    reset_state(data_dir());
    run_sql({"DELETE FROM app_config"});
    write_app_config(c.rows);

    testing::internal::CaptureStdout();
    load_settings();
    // A successful load prints nothing, even when the table is empty.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    Values v = current_values();
    EXPECT_EQ(v.base_url, c.expected.base_url);
    EXPECT_EQ(v.api_key, c.expected.api_key);
    EXPECT_EQ(v.model, c.expected.model);
    EXPECT_EQ(v.prompt, c.expected.prompt);
    EXPECT_EQ(v.theme, c.expected.theme);
    // The system message is derived from the prompt, so loading must renew both together.
    EXPECT_EQ(state().system_message.get(), (Json{{"role", "system"}, {"content", c.expected.prompt}}));
    auto client = state().client.get();
    // Stops the test here, since the next lines dereference the client.
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url, c.expected.base_url);
    EXPECT_EQ(client->api_key, c.expected.api_key);
  }
}

// Without the table the read itself fails. The error is printed instead of thrown, and a usable
// client must still exist afterwards.
TEST_F(SettingsTest, UnreadableSettingsArePrintedAndTheClientIsBuiltFromDefaults) {
  run_sql({"DROP TABLE app_config"});
  testing::internal::CaptureStdout();
  load_settings();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[配置] 从数据库加载失败: no such table: app_config\n");
  auto client = state().client.get();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url, DEFAULT_BASE_URL);
  EXPECT_EQ(client->api_key, DEFAULT_PLACEHOLDER);
}

// The account rows are written first to show that saving the settings leaves foreign keys in the
// same table alone. The second save changes just the model, from "m1" to "m2", and must replace
// the row instead of adding one.
TEST_F(SettingsTest, SavingWritesExactlyTheFiveKeysInOneTransaction) {
  write_app_config({{"CLOUD_TOKEN", "tok"}, {"CLOUD_USERNAME", "me"}});
  AppState& s = state();
  s.base_url.set("http://a/v1");
  s.api_key.set("k1");
  s.model.set("m1");
  s.system_prompt.set("提示");
  s.theme_mode.set("dark");
  save_settings();
  s.model.set("m2");
  save_settings();
  const std::map<std::string, std::string> expected{
      {"API_KEY", "k1"},           {"BASE_URL", "http://a/v1"}, {"CLOUD_TOKEN", "tok"}, {"CLOUD_USERNAME", "me"},
      {"MODEL", "m2"},             {"SYSTEM_MESSAGE", "提示"},  {"THEME_MODE", "dark"},
  };
  EXPECT_EQ(config_rows(), expected);
  // Counts the raw rows, since a duplicate key would vanish in the map compared above.
  EXPECT_EQ(read_app_config().size(), expected.size());

  // A write refused half-way leaves every row as it was.
  run_sql({"CREATE TRIGGER refuse BEFORE INSERT ON app_config WHEN NEW.key = 'MODEL' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END"});
  s.base_url.set("http://changed/v1");
  testing::internal::CaptureStdout();
  save_settings();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[配置] 保存到数据库失败: refused\n");
  EXPECT_EQ(config_rows(), expected);
  // The failed save does not roll back memory: the state keeps the new value while the table holds
  // the old one.
  EXPECT_EQ(s.base_url.get(), "http://changed/v1");
}

struct ApiRow {
  int id;
  const char* name;
  int is_active;
};

void insert_api_rows(const std::vector<ApiRow>& rows) {
  DbOperation op;
  for (const ApiRow& r : rows)
    op.exec(
        "INSERT INTO api_configs (id, name, base_url, api_key, model, is_active, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {r.id, r.name, std::string("http://") + r.name + "/v1", std::string("key-") + r.name,
         std::string("model-") + r.name, r.is_active, "2026-01-01T00:00:00", "2026-01-01T00:00:00"});
  op.commit();
}

// With rows 3, 5 and 9 where 5 and 9 are active, 5 wins as the lowest active id, and the flag of 9
// is not cleared. With 4 and 7 both inactive, 4 is chosen and flagged in memory, while the table
// keeps 0 for both.
TEST_F(SettingsTest, StartUpPicksTheActiveConfiguration) {
  struct Case {
    const char* name;
    std::vector<ApiRow> rows;
    const char* chosen;
    std::string printed;
    std::vector<int> memory_flags, stored_flags;
  } cases[] = {
      {"first active of several",
       {{3, "c3", 0}, {5, "c5", 1}, {9, "c9", 1}},
       "c5",
       "[API Config] 活跃配置: c5 (http://c5/v1 / model-c5)\n",
       {0, 1, 1},
       {0, 1, 1}},
      {"none active: the lowest id, in memory only",
       {{4, "c4", 0}, {7, "c7", 0}},
       "c4",
       "[API Config] 无活跃配置，自动设为第一个: c4\n",
       {1, 0},
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state(data_dir());
    run_sql({"DELETE FROM api_configs"});
    insert_api_rows(c.rows);
    const std::string out = start_up();
    EXPECT_EQ(out, c.printed);
    // Every inserted API key starts with "key-", so this proves that start-up does not print one.
    EXPECT_FALSE(has(out, "key-"));
    EXPECT_EQ(state().base_url.get(), std::string("http://") + c.chosen + "/v1");
    EXPECT_EQ(state().api_key.get(), std::string("key-") + c.chosen);
    EXPECT_EQ(state().model.get(), std::string("model-") + c.chosen);
    // The client must carry the chosen key too; updating the state values alone would leave
    // requests on the old configuration.
    EXPECT_EQ(state().client.get()->api_key, std::string("key-") + c.chosen);

    auto configs = state().api_configs.get();
    std::vector<int> memory_flags, stored_flags;
    for (const Json& r : configs) memory_flags.push_back(r["is_active"].get<int>());
    for (const Json& r : api_rows()) stored_flags.push_back(r["is_active"].get<int>());
    EXPECT_EQ(memory_flags, c.memory_flags);
    EXPECT_EQ(stored_flags, c.stored_flags);
    // Compares the order of iteration, not just the set of keys. A Json type that sorted its keys
    // would put "api_key" first and fail here.
    std::vector<std::string> keys;
    for (auto& [k, v] : configs.at(0).items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "base_url", "api_key", "model", "is_active",
                                              "created_at", "updated_at"}));
  }
}

// The seeded record takes its address, key and model from the settings loaded just before. Record
// and table row must agree in every column, including the id given by the database.
TEST_F(SettingsTest, EmptyTableSeedsTheDefaultConfigurationFromTheSettings) {
  write_app_config({{"BASE_URL", "http://s/v1"}, {"API_KEY", "sk-seed"}, {"MODEL", "m"}});
  testing::internal::CaptureStdout();
  load_settings();
  load_api_configs();
  auto client_before = state().client.get();
  seed_default_api_config();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[API Config] 已创建默认配置: 默认配置\n");
  // Seeding copies values that the client already uses, so the same client must stay in place.
  EXPECT_EQ(state().client.get(), client_before);

  auto configs = state().api_configs.get();
  ASSERT_EQ(configs.size(), 1u);
  auto rows = api_rows();
  ASSERT_EQ(rows.size(), 1u);
  const Json& rec = configs[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  // Here the id comes last, unlike in records loaded from the table, where it comes first.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "base_url", "api_key", "model", "is_active", "created_at",
                                            "updated_at", "id"}));
  EXPECT_EQ(rec["id"], rows[0]["id"]);
  for (const char* key : {"name", "base_url", "api_key", "model", "is_active", "created_at", "updated_at"})
    EXPECT_EQ(rec[key], rows[0][key]) << key;
  EXPECT_EQ(rec["name"], "默认配置");
  EXPECT_EQ(rec["base_url"], "http://s/v1");
  EXPECT_EQ(rec["api_key"], "sk-seed");
  EXPECT_EQ(rec["is_active"], 1);
  EXPECT_EQ(rec["created_at"], rec["updated_at"]);

  // Seeding only happens for an empty list.
  seed_default_api_config();
  EXPECT_EQ(api_rows().size(), 1u);
}

// Covers how loosely typed input is stored. Missing texts become "", missing timestamps become the
// current time, and is_active is reduced to 0 or 1 by truthiness: 0.5, "yes" and even "0" give 1,
// while "", null, false and a missing key give 0.
TEST_F(SettingsTest, SavingConfigurationsReplacesEveryRow) {
  insert_api_rows({{10, "old", 1}});
  // Together with the timestamp taken after the save, this brackets the generated times. They are
  // compared as text, which needs a format whose text order is also time order.
  const std::string before = local_timestamp();
  const Json list = Json::array({
      Json{{"id", 10}, {"name", "kept"}, {"base_url", "u"}, {"api_key", "k"}, {"model", "m"}, {"is_active", 1},
           {"created_at", "2020-01-01T00:00:00"}, {"updated_at", "2021-01-01T00:00:00"}},
      Json{{"name", "t"}, {"is_active", true}},
      Json{{"name", "z"}, {"is_active", 0}},
      Json::object(),
      Json{{"name", "s"}, {"is_active", "yes"}},
      Json{{"name", "e"}, {"is_active", ""}},
      Json{{"name", "f"}, {"is_active", false}},
      Json{{"name", "h"}, {"is_active", 0.5}},
      Json{{"name", "n"}, {"is_active", nullptr}},
      Json{{"name", "o"}, {"is_active", "0"}},
  });
  ASSERT_TRUE(store_api_configs(list));
  const std::string after = local_timestamp();

  auto rows = api_rows();
  struct Expect {
    const char* name;
    int is_active;
  } expected[] = {{"kept", 1}, {"t", 1}, {"z", 0}, {"", 0}, {"s", 1},
                  {"e", 0},    {"f", 0}, {"h", 1}, {"n", 0}, {"o", 1}};
  ASSERT_EQ(rows.size(), std::size(expected));
  // Starts at the id of the replaced row. The strict comparison below shows that ids rise in list
  // order and that the supplied id 10 is not reused, even for the entry that carries it.
  int64_t previous_id = 10;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]["name"], expected[i].name);
    EXPECT_EQ(rows[i]["is_active"], expected[i].is_active);
    EXPECT_GT(rows[i]["id"].get<int64_t>(), previous_id);
    previous_id = rows[i]["id"];
    if (i == 0) {
      EXPECT_EQ(rows[i]["created_at"], "2020-01-01T00:00:00");
      EXPECT_EQ(rows[i]["updated_at"], "2021-01-01T00:00:00");
    } else {
      EXPECT_EQ(rows[i]["base_url"], "");
      EXPECT_EQ(rows[i]["created_at"], rows[i]["updated_at"]);
      EXPECT_LE(before, rows[i]["created_at"].get<std::string>());
      EXPECT_GE(after, rows[i]["created_at"].get<std::string>());
    }
  }

  // Refused saves answer false, print, and leave the table as it was.
  const Json refused[] = {
      Json::array({Json{{"name", "a"}}, Json{{"name", "b"}, {"base_url", nullptr}}}),
      Json::array({Json{{"name", Json::array()}}}),
      Json::array({"not a map"}),
      Json::object(),
  };
  // In the first list a valid entry precedes the bad one, so the refusal must also undo work
  // already done for "a". A null base_url is refused although a missing one is accepted as "".
  for (const Json& bad : refused) {
    SCOPED_TRACE(json_text(bad));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(store_api_configs(bad));
    EXPECT_TRUE(has(testing::internal::GetCapturedStdout(), "[API Config] 保存到数据库失败: "));
    // Compares whole rows including ids, so deleting and inserting the same entries again would be
    // noticed.
    EXPECT_EQ(api_rows(), rows);
  }

  // An empty list deletes everything; the next start seeds the default again.
  EXPECT_TRUE(store_api_configs(Json::array()));
  EXPECT_TRUE(api_rows().empty());
  // Empties the list in memory, as a new process would have it, before the start-up loads run.
  reset_state(data_dir());
  EXPECT_TRUE(has(start_up(), "[API Config] 已创建默认配置: 默认配置"));
  ASSERT_EQ(api_rows().size(), 1u);
  // Ids keep rising even after the table was emptied; a plain SQLite rowid would begin again at 1.
  EXPECT_GT(api_rows()[0]["id"].get<int64_t>(), previous_id);
}

// The values are taken one after another, so a configuration without api_key changes the base URL
// and then throws. The key and model keep their placeholders and the client is not rebuilt.
TEST_F(SettingsTest, ActivationTakesTheThreeValuesInOrder) {
  auto client_before = state().client.get();
  Json missing_key{{"base_url", "http://new/v1"}, {"model", "m"}};
  EXPECT_ANY_THROW(apply_api_config(missing_key));
  EXPECT_EQ(state().base_url.get(), "http://new/v1");
  EXPECT_EQ(state().api_key.get(), DEFAULT_PLACEHOLDER);
  EXPECT_EQ(state().model.get(), DEFAULT_PLACEHOLDER);
  EXPECT_EQ(state().client.get(), client_before);

  // Any base URL text is accepted; the request reports it later.
  apply_api_config(Json{{"base_url", "not a url"}, {"api_key", "k"}, {"model", "m"}});
  auto client = state().client.get();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url, "not a url");
  EXPECT_EQ(client->api_key, "k");
  EXPECT_EQ(state().model.get(), "m");
}

// Loading and seeding both fail on the missing table and each prints its own line. No default
// record may appear in memory when its insert failed.
TEST_F(SettingsTest, LoadFailureLeavesTheListEmptyAndStartUpSeeds) {
  run_sql({"DROP TABLE api_configs"});
  const std::string out = start_up();
  EXPECT_TRUE(has(out, "[API Config] 从数据库加载失败: no such table: api_configs\n")) << out;
  EXPECT_TRUE(has(out, "[API Config] 创建默认配置失败: no such table: api_configs\n")) << out;
  EXPECT_TRUE(state().api_configs.get().empty());
}

}  // namespace
}  // namespace tavrin::test
