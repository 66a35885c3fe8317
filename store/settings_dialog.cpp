// The settings dialog: the general settings and the API configurations as
// the page reads and saves them.

#include "store/db.h"
#include "base/diag.h"
#include "store/model.h"
#include "store/settings.h"
#include "store/state.h"

#include <mutex>
#include <stdexcept>

namespace tavrin {

namespace {

// The page saves the settings and the API configurations at the same moment;
// both assign base_url, api_key and model, store them and rebuild the client.
// This lock makes each save's assign-store-rebuild one step, so the values,
// the stored rows and the client always agree. Taken before db_lock, never
// while the session list is held; released before save_config takes it.
std::mutex& settings_save_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// The text form of a setting as the page sent it.
std::string setting_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return json_compact(value);
}

Json system_message(const std::string& prompt) {
  Json msg = Json::object();
  msg["role"] = "system";
  msg["content"] = prompt;
  return msg;
}

}  // namespace

Json settings_values() {
  AppState& s = state();
  Json config = Json::object();
  config["BASE_URL"] = s.base_url.get();
  config["API_KEY"] = s.api_key.get();
  config["MODEL"] = s.model.get();
  config["SYSTEM_MESSAGE"] = s.system_prompt.get();
  config["THEME_MODE"] = s.theme_mode.get();
  return config;
}

bool save_settings_values(const Json& config) {
  AppState& s = state();
  try {
    if (!config.is_object()) throw std::runtime_error("设置应为映射");
    {
      std::lock_guard save(settings_save_lock());
      auto take = [&](const char* key, Shared<std::string>& target) {
        auto it = config.find(key);
        if (it != config.end()) target.set(setting_text(*it));
      };
      take("BASE_URL", s.base_url);
      take("API_KEY", s.api_key);
      take("MODEL", s.model);
      take("SYSTEM_MESSAGE", s.system_prompt);
      take("THEME_MODE", s.theme_mode);
      s.system_message.set(system_message(s.system_prompt.get()));
      save_settings();
      rebuild_chat_client();
    }
    s.session_list.with_locked([](SessionList& list) {
      for (const SessionPtr& session : list.sessions) {
        auto& messages = session->messages;
        if (!messages.empty() && messages.front().role == "system")
          messages.front() = system_message_copy();
        else
          messages.insert(messages.begin(), system_message_copy());
      }
    });
    return true;
  } catch (...) {
    print_line("[配置] 保存失败: " + error_text(std::current_exception()));
    return false;
  }
}

Json api_config_list() {
  Json list = Json::array();
  for (const Json& record : state().api_configs.get()) list.push_back(record);
  return list;
}

bool save_api_config_list(const Json& configs) {
  AppState& s = state();
  std::lock_guard save(settings_save_lock());
  if (!store_api_configs(configs)) return false;
  try {
    std::vector<Json> list(configs.begin(), configs.end());
    s.api_configs.set(list);
    const Json* active = nullptr;
    for (const Json& record : list) {
      if (record.is_object() && record.contains("is_active") && json_truthy(record["is_active"])) {
        active = &record;
        break;
      }
    }
    if (active) {
      apply_api_config(*active);
      write_app_config({{"BASE_URL", s.base_url.get()}, {"API_KEY", s.api_key.get()}, {"MODEL", s.model.get()}});
      if (!active->contains("name")) throw std::runtime_error("API 配置缺少 name");
      print_line("[API Config] 已切换至: " + setting_text((*active)["name"]));
    }
    return true;
  } catch (...) {
    print_line("[API Config] 保存失败: " + error_text(std::current_exception()));
    return false;
  }
}

}  // namespace tavrin
