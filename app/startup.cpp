#include "app/startup.h"

#include "cloud/account.h"
#include "mcp/servers.h"
#include "store/db.h"
#include "store/model.h"
#include "base/paths.h"
#include "cloud/http.h"
#include "store/settings.h"
#include "store/state.h"
#include "workspace/offered_tools.h"

#include <exception>
#include <stdexcept>

namespace tavrin {

namespace {

// Runs one fatal step; its error escapes with what failed in front of it.
template <typename Fn>
auto fatal_step(const std::string& what, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw std::runtime_error(what + ": " + e.what());
  }
}

}  // namespace

void initialize() {
  // Cloud settings from the environment; read once, never again.
  const std::string cloud_server_url = parse_cloud_server_url(process_env("CLOUD_SERVER_URL"));
  const bool cloud_skip_ssl_verify = parse_cloud_skip_ssl_verify(process_env("CLOUD_SKIP_SSL_VERIFY"));

  // The data directory exists before anything touches the database.
  const std::filesystem::path dir = fatal_step("无法确定数据目录", [] {
    return app_support_dir_for(system_platform(), process_env, home_folder());
  });
  fatal_step("无法创建数据目录 " + dir.string(), [&] { create_data_dir(dir); });

  // Fresh state: configuration defaults, system_message, db_file, locks and
  // empty containers (the MCP server list and tool cache among them).
  AppState& st = reset_state(dir);
  st.cloud_server_url.set(cloud_server_url);
  st.cloud_skip_ssl_verify.store(cloud_skip_ssl_verify);
  register_builtin_tools();  // the built-in table, its names and provider
  register_mcp_tools();

  fatal_step("无法初始化数据库 " + st.db_file.string(), [] { init_database(); });
  fatal_step("无法创建聊天客户端", [] { load_settings(); });
  load_cloud_token();
  load_api_configs();
  seed_default_api_config();
  load_mcp_servers();
  auto [list, current_id] = fatal_step("无法加载会话列表", [] { return load_history(); });
  st.session_list.with_locked([&](SessionList& session_list) {
    session_list.sessions = std::move(list);
    session_list.current_id = std::move(current_id);
  });
  fatal_step("无法启动 MCP 预加载线程", [] { start_mcp_preload(); });
}

}  // namespace tavrin
