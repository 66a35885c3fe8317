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

void _init_client() {
  AppState& s = state();
  // Any base URL text is accepted here; one the HTTP side cannot use fails
  // the request later with its own error instead of stopping the start.
  s.client.set(std::make_shared<const ChatClient>(ChatClient{s.BASE_URL.get(), s.API_KEY.get()}));
}

void _load_config() {
  AppState& s = state();
  try {
    std::map<std::string, std::string> config;
    for (auto& [key, value] : _db_read_app_config()) config[key] = value;
    if (!config.empty()) {
      auto take = [&](const char* key, Shared<std::string>& target) {
        auto it = config.find(key);
        if (it != config.end()) target.set(it->second);
      };
      take("BASE_URL", s.BASE_URL);
      take("API_KEY", s.API_KEY);
      take("MODEL", s.MODEL);
      take("SYSTEM_MESSAGE", s.SYSTEM_MESSAGE_CONTENT);
      s.SYSTEM_MESSAGE.set(system_message(s.SYSTEM_MESSAGE_CONTENT.get()));
      take("THEME_MODE", s.THEME_MODE);
    }
  } catch (const std::exception& e) {
    print_line(std::string("[配置] 从数据库加载失败: ") + e.what());
  }
  _init_client();
}

void _save_config() {
  AppState& s = state();
  try {
    _db_write_app_config({{"BASE_URL", s.BASE_URL.get()},
                          {"API_KEY", s.API_KEY.get()},
                          {"MODEL", s.MODEL.get()},
                          {"SYSTEM_MESSAGE", s.SYSTEM_MESSAGE_CONTENT.get()},
                          {"THEME_MODE", s.THEME_MODE.get()}});
  } catch (const std::exception& e) {
    print_line(std::string("[配置] 保存到数据库失败: ") + e.what());
  }
}

void _set_active_api(const Json& cfg) {
  AppState& s = state();
  s.BASE_URL.set(required_text(cfg, "base_url"));
  s.API_KEY.set(required_text(cfg, "api_key"));
  s.MODEL.set(required_text(cfg, "model"));
  _init_client();
}

void _load_api_configs() {
  AppState& s = state();
  try {
    std::vector<Json> configs;
    {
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
      s.BASE_URL.set(required_text(*active, "base_url"));
      s.API_KEY.set(required_text(*active, "api_key"));
      s.MODEL.set(required_text(*active, "model"));
      _init_client();
      print_line("[API Config] 活跃配置: " + json_str(*active, "name") + " (" + s.BASE_URL.get() + " / " +
                 s.MODEL.get() + ")");
    } else if (!configs.empty()) {
      configs.front()["is_active"] = 1;
      s.api_configs.set(configs);
      _set_active_api(configs.front());
      print_line("[API Config] 无活跃配置，自动设为第一个: " + json_str(configs.front(), "name"));
    }
  } catch (const std::exception& e) {
    print_line(std::string("[API Config] 从数据库加载失败: ") + e.what());
    s.api_configs.set({});
  }
}

void _init_default_api_config() {
  AppState& s = state();
  if (!s.api_configs.get().empty()) return;
  try {
    const std::string now = _now();
    Json record = Json::object();
    record["name"] = "默认配置";
    record["base_url"] = s.BASE_URL.get();
    record["api_key"] = s.API_KEY.get();
    record["model"] = s.MODEL.get();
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
      record["id"] = op.last_insert_rowid();
    }
    s.api_configs.set({record});
    print_line("[API Config] 已创建默认配置: " + record["name"].get<std::string>());
  } catch (const std::exception& e) {
    print_line(std::string("[API Config] 创建默认配置失败: ") + e.what());
  }
}

bool _save_api_configs_to_db(const Json& configs) {
  try {
    if (!configs.is_array()) throw std::runtime_error("API configurations are not a list");
    DbOperation op;
    op.exec("DELETE FROM api_configs");
    const std::string now = _now();
    for (const Json& record : configs) {
      if (!record.is_object()) throw std::runtime_error("API configuration is not a map");
      // A key present with null passes null, which the NOT NULL columns refuse.
      auto field = [&](const char* key, const Json& fallback) {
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
