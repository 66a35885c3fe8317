/*
 * Carries settings between the database and the shared values in AppState, and builds the chat
 * client from them. General settings and API configurations both assign base_url, api_key and
 * model, so the one applied last decides. The client holds copies, so a new base_url or api_key
 * takes effect only after rebuild_chat_client. The load, save and seed functions print standard
 * exceptions from the store instead of passing them on, while apply_api_config lets them escape to
 * its caller.
 */
#include "store/settings.h"
#include "base/diag.h"

#include "store/db.h"
#include "store/model.h"
#include "store/state.h"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

namespace tavrin {

namespace {

Json system_message(const std::string& prompt) {
  Json msg = Json::object();
  msg["role"] = "system";
  msg["content"] = prompt;
  return msg;
}

// A record's value as text; a missing key is an error, null reads as empty.
std::string required_text(const Json& record, const char* key) {
  if (!record.is_object()) throw std::runtime_error("API configuration is not a map");
  auto it = record.find(key);
  if (it == record.end()) throw std::runtime_error(std::string("missing key '") + key + "'");
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return {};
  return json_text(*it);
}

}  // namespace

// Publishes a new immutable client rather than editing the old one, which a running request may
// still hold. The model is not part of it, so a change of model alone needs no rebuild.
void rebuild_chat_client() {
  AppState& s = state();
  // Any base URL text is accepted here; one the HTTP side cannot use fails
  // the request later with its own error instead of stopping the start.
  s.client.set(std::make_shared<const ChatClient>(ChatClient{s.base_url.get(), s.api_key.get()}));
}

void load_settings() {
  AppState& s = state();
  try {
    std::map<std::string, std::string> config;
    for (auto& [key, value] : read_app_config()) config[key] = value;
    // With no stored rows, the current values and the system message built from them stay in
    // place.
    if (!config.empty()) {
      auto take = [&](const char* key, Shared<std::string>& target) {
        // A key missing from the store leaves its target as it was.
        auto it = config.find(key);
        if (it != config.end()) target.set(it->second);
      };
      take("BASE_URL", s.base_url);
      take("API_KEY", s.api_key);
      take("MODEL", s.model);
      take("SYSTEM_MESSAGE", s.system_prompt);
      // Must follow the take of SYSTEM_MESSAGE, since it wraps the prompt just loaded.
      s.system_message.set(system_message(s.system_prompt.get()));
      take("THEME_MODE", s.theme_mode);
    }
  } catch (const std::exception& e) {
    print_line(std::string("[配置] 从数据库加载失败: ") + e.what());
  }
  // Outside the try, so a client is built from the current values even when the read failed.
  rebuild_chat_client();
}

// Each value is read under its own lock, so the five are not one snapshot; a caller that needs
// them to agree must keep other writers out, as save_settings_values does with its save lock.
void save_settings() {
  AppState& s = state();
  try {
    write_app_config({{"BASE_URL", s.base_url.get()},
                          {"API_KEY", s.api_key.get()},
                          {"MODEL", s.model.get()},
                          {"SYSTEM_MESSAGE", s.system_prompt.get()},
                          {"THEME_MODE", s.theme_mode.get()}});
  } catch (const std::exception& e) {
    print_line(std::string("[配置] 保存到数据库失败: ") + e.what());
  }
}

void apply_api_config(const Json& cfg) {
  AppState& s = state();
  s.base_url.set(required_text(cfg, "base_url"));
  s.api_key.set(required_text(cfg, "api_key"));
  s.model.set(required_text(cfg, "model"));
  rebuild_chat_client();
}

// Applies the first active record in id order: with flags 0, 1, 1 the second is used. If none is
// active, the first record is marked and applied in memory, and the table is not written here. An
// empty table changes none of the connection values.
void load_api_configs() {
  AppState& s = state();
  try {
    std::vector<Json> configs;
    {
      // The block ends the database operation before the shared values are set.
      DbOperation op;
      configs = op.query("SELECT * FROM api_configs ORDER BY id");
    }
    s.api_configs.set(configs);
    const Json* active = nullptr;
    for (const Json& c : configs) {
      if (json_truthy(c.value("is_active", Json(nullptr)))) {
        active = &c;
        break;
      }
    }
    if (active) {
      s.base_url.set(required_text(*active, "base_url"));
      s.api_key.set(required_text(*active, "api_key"));
      s.model.set(required_text(*active, "model"));
      rebuild_chat_client();
      print_line("[API Config] 活跃配置: " + json_str(*active, "name") + " (" + s.base_url.get() + " / " +
                 s.model.get() + ")");
    } else if (!configs.empty()) {
      // The list was already published as a copy, so the changed flag needs a second set.
      configs.front()["is_active"] = 1;
      s.api_configs.set(configs);
      apply_api_config(configs.front());
      print_line("[API Config] 无活跃配置，自动设为第一个: " + json_str(configs.front(), "name"));
    }
  } catch (const std::exception& e) {
    print_line(std::string("[API Config] 从数据库加载失败: ") + e.what());
    s.api_configs.set({});
  }
}

// Expects the stored settings and configurations to be loaded already: it acts only on an empty
// list and copies the current connection values into the new record.
void seed_default_api_config() {
  AppState& s = state();
  if (!s.api_configs.get().empty()) return;
  try {
    const std::string now = local_timestamp();
    Json record = Json::object();
    record["name"] = "默认配置";
    record["base_url"] = s.base_url.get();
    record["api_key"] = s.api_key.get();
    record["model"] = s.model.get();
    record["is_active"] = 1;
    record["created_at"] = now;
    record["updated_at"] = now;
    {
      DbOperation op;
      op.exec(
          "INSERT INTO api_configs (name, base_url, api_key, model, is_active, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {record["name"], record["base_url"], record["api_key"], record["model"], record["is_active"],
           record["created_at"], record["updated_at"]});
      op.commit();
      // Adds the row's id, so the record in memory has the id column that loaded ones have.
      record["id"] = op.last_insert_rowid();
    }
    s.api_configs.set({record});
    print_line("[API Config] 已创建默认配置: " + record["name"].get<std::string>());
  } catch (const std::exception& e) {
    print_line(std::string("[API Config] 创建默认配置失败: ") + e.what());
  }
}

bool store_api_configs(const Json& configs) {
  try {
    if (!configs.is_array()) throw std::runtime_error("API configurations are not a list");
    DbOperation op;
    // The delete and the inserts share one operation, committed only after the last record, so a
    // bad record midway does not cost the old rows. Ids in the records are not passed on.
    op.exec("DELETE FROM api_configs");
    const std::string now = local_timestamp();
    for (const Json& record : configs) {
      if (!record.is_object()) throw std::runtime_error("API configuration is not a map");
      // A key present with null passes null, which the NOT NULL columns refuse.
      auto field = [&](const char* key, const Json& fallback) {
        // Only an absent key gets the fallback: a record with just a name is stored with empty
        // connection fields, inactive, and with the current time in both dates.
        auto it = record.find(key);
        return it == record.end() ? fallback : *it;
      };
      const Json empty("");
      const Json when(now);
      bool active = record.contains("is_active") && json_truthy(record["is_active"]);
      op.exec(
          "INSERT INTO api_configs (name, base_url, api_key, model, is_active, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {field("name", empty), field("base_url", empty), field("api_key", empty), field("model", empty),
           active ? 1 : 0, field("created_at", when), field("updated_at", when)});
    }
    op.commit();
    return true;
  } catch (const std::exception& e) {
    print_line(std::string("[API Config] 保存到数据库失败: ") + e.what());
    return false;
  }
}

}  // namespace tavrin
