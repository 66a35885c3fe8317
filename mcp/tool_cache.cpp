/*
 * Answers which tools an MCP server offers, contacting the server only when the cache has no entry
 * under its name. The preload workers and the name lookup share one path: look in the cache, else
 * run the listing exchange, convert the tools and store them. The cache lock covers just the
 * lookup or the insert, so two threads that miss together may both ask the server, and the later
 * insert stays.
 */
#include "mcp/servers.h"

#include "mcp/exchange.h"
#include "base/background.h"
#include "base/diag.h"

#include <thread>

namespace tavrin {

namespace {

std::string tool_name_of(const Json& description) {
  // A null description, as made from a null tool, yields an empty name here.
  if (!description.is_object()) return {};
  auto it = description.find("function");
  if (it == description.end()) return {};
  return json_str(*it, "name");
}

// Written as the user reads lists: ['a', 'b'].
std::string names_list(const Json& tools) {
  std::string out = "[";
  bool first = true;
  for (const Json& tool : tools) {
    if (!first) out += ", ";
    first = false;
    out += "'" + tool_name_of(tool) + "'";
  }
  return out + "]";
}

std::shared_ptr<const Json> cached_tools(const std::string& name) {
  // The pointer is copied under the lock, so the list stays alive for the caller even if the cache
  // is emptied right after.
  return mcp_state().tools_cache.with_locked([&](const McpState::ToolsCache& cache) {
    auto it = cache.find(name);
    return it == cache.end() ? nullptr : it->second;
  });
}

}  // namespace

Json cached_server_tools(const Json& server) {
  const std::string name = json_str(server, "name");
  // Tests for an entry, not for its size: a server that listed no tools is a hit as well.
  if (auto hit = cached_tools(name)) {
    print_line("[MCP] " + name + ": 命中缓存 " + std::to_string(hit->size()) + " 个工具");
    return *hit;
  }
  McpState& st = mcp_state();
  try {
    Json raw = list_tools_blocking(server, st.connect_timeout.load());
    Json tools = Json::array();
    if (raw.is_array()) {
      for (const Json& tool : raw) {
        Json description = mcp_tool_to_function(tool);
        // A nameless tool could never be called.
        if (!tool_name_of(description).empty()) tools.push_back(std::move(description));
      }
    }
    auto stored = std::make_shared<const Json>(tools);
    // Only a finished listing gets here. Failures return an empty list without storing it, so the
    // next call asks the server again.
    st.tools_cache.with_locked([&](McpState::ToolsCache& cache) { cache[name] = stored; });
    print_line("[MCP] " + name + ": 加载成功，" + std::to_string(tools.size()) +
               " 个工具: " + names_list(tools));
    return tools;
  } catch (const McpTimeout&) {
    print_line("[MCP] 连接超时 (" + name + ")，本次跳过，下次重试");
  } catch (const McpError& e) {
    print_line("[MCP] 获取工具失败 (" + name + "): " + e.type_name + ": " + e.what());
  } catch (const std::exception& e) {
    // McpTimeout and McpError derive from std::exception, so their handlers must stay above this
    // one.
    print_line("[MCP] 获取工具失败 (" + name + "): InternalError: " + e.what());
  } catch (...) {
    print_line("[MCP] 获取工具失败 (" + name + "): InternalError: 未知错误");
  }
  return Json::array();
}

void preload_mcp_tools() {
  try {
    McpServerList servers = current_mcp_servers();
    std::vector<Json> enabled;
    for (const Json& s : *servers) {
      if (mcp_server_enabled(s)) enabled.push_back(s);
    }
    if (enabled.empty()) {
      print_line("[MCP] 没有启用的服务器，跳过预加载");
      return;
    }
    print_line("[MCP] 开始预加载 " + std::to_string(enabled.size()) + " 个服务器...");
    std::vector<BackgroundWork<bool>> workers;
    for (const Json& server : enabled) {
      // The record is captured by value, so the worker does not depend on the loop variable or the
      // vector.
      workers.emplace_back([server] {
        cached_server_tools(server);
        return true;
      });
    }
    // The 5 s margin lets a listing reach its own time-out first: a connect time-out of 30 s would
    // give a wait of 35 s.
    const auto wait = mcp_state().connect_timeout.load() + std::chrono::seconds(5);
    for (auto& worker : workers) worker.wait_for(wait);

    // Sums the whole cache, including entries that other callers stored meanwhile.
    const size_t total = mcp_state().tools_cache.with_locked([](const McpState::ToolsCache& cache) {
      size_t sum = 0;
      for (const auto& [name, tools] : cache) sum += tools->size();
      return sum;
    });
    print_line("[MCP] 预加载完成，共 " + std::to_string(total) + " 个工具");
  } catch (...) {
    print_line("[MCP] 预加载失败: " + error_text(std::current_exception()));
  }
}

void start_mcp_preload() {
  McpState& st = mcp_state();
  bool expected = false;
  // Only the caller that flips the flag from false to true goes on; later ones return at once.
  if (!st.preload_started.compare_exchange_strong(expected, true)) return;
  try {
    std::thread([] { preload_mcp_tools(); }).detach();
  } catch (...) {
    // No thread was started, so the flag is released to let a later call try again.
    st.preload_started.store(false);
    throw;
  }
  print_line("[MCP] 后台预加载线程已启动");
}

Json mcp_tool_names(const std::string& server_name) {
  auto names_of = [](const Json& tools) {
    Json names = Json::array();
    for (const Json& tool : tools) names.push_back(tool_name_of(tool));
    return names;
  };
  // A hit needs neither the server list nor the server.
  if (auto hit = cached_tools(server_name)) return names_of(*hit);
  McpServerList servers = current_mcp_servers();
  for (const Json& s : *servers) {
    // The first enabled record of that name decides; a disabled one with the same name is passed
    // over.
    if (json_str(s, "name") == server_name && mcp_server_enabled(s)) {
      return names_of(cached_server_tools(s));
    }
  }
  return Json::array();
}

}  // namespace tavrin
