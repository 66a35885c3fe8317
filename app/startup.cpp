#include "app/startup.h"

#include "cloud/account.h"
#include "mcp/servers.h"
#include "store/db.h"
#include "store/model.h"
#include "store/paths.h"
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

  // Fresh state: configuration defaults, SYSTEM_MESSAGE, DB_FILE, locks and
  // empty containers (the MCP server list and tool cache among them).
  AppState& st = reset_state(dir);
  st.CLOUD_SERVER_URL.set(cloud_server_url);
  st.CLOUD_SKIP_SSL_VERIFY.store(cloud_skip_ssl_verify);
  _init_zured_tools();  // ZURED_TOOLS, ZURED_TOOL_NAMES and the built-in provider
  _init_mcp_tools();

  fatal_step("无法初始化数据库 " + st.DB_FILE.string(), [] { _init_db(); });
  fatal_step("无法创建聊天客户端", [] { _load_config(); });
  _load_cloud_token();
  _load_api_configs();
  _init_default_api_config();
  _load_mcp_config();
  auto [list, current_id] = fatal_step("无法加载会话列表", [] { return _load_history(); });
  {
    std::lock_guard lock(st.sessions_lock);
    st.sessions = std::move(list);
    st.current_session_id = std::move(current_id);
  }
  fatal_step("无法启动 MCP 预加载线程", [] { _start_mcp_preload(); });
}

}  // namespace tavrin
