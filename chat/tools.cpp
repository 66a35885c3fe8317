/*
 * Keeps the two tool providers and decides which of them a call reaches. The providers sit in a
 * registry guarded by a mutex; callers take a shared_ptr out under the lock and use it after
 * releasing it. collect_offered_tools merges both offers for a request, and route_tool_call later
 * asks the registry again, so a provider changed in between is noticed.
 */
#include "chat/tools.h"

#include "store/state.h"

#include <mutex>

namespace tavrin {

namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<ToolProvider> builtin;
  std::shared_ptr<ToolProvider> mcp;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: tool threads outlive main
  return *r;
}

std::string function_name(const Json& tool) {
  if (!tool.is_object()) return {};
  auto it = tool.find("function");
  if (it == tool.end()) return {};
  return json_str(*it, "name");
}

}  // namespace

void register_tool_provider(ToolSource source, std::shared_ptr<ToolProvider> provider) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  (source == ToolSource::Builtin ? r.builtin : r.mcp) = std::move(provider);
}

// Answers a copy of the pointer, so a provider replaced during a long collect or call stays alive
// until that caller is done.
std::shared_ptr<ToolProvider> tool_provider(ToolSource source) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return source == ToolSource::Builtin ? r.builtin : r.mcp;
}

std::set<std::string> registered_builtin_tool_names() {
  std::set<std::string> names;
  auto builtin = tool_provider(ToolSource::Builtin);
  if (!builtin) return names;
  ToolSet set = builtin->collect();
  for (const Json& tool : set.tools) names.insert(function_name(tool));
  return names;
}

ToolSet collect_offered_tools() {
  ToolSet result;
  if (auto mcp = tool_provider(ToolSource::Mcp)) result = mcp->collect();
  // The loops below and the caller rely on an array, whatever the provider handed back.
  if (!result.tools.is_array()) result.tools = Json::array();
  if (state().working_folder.get().empty()) return result;
  auto builtin = tool_provider(ToolSource::Builtin);
  if (!builtin) return result;

  ToolSet own = builtin->collect();
  Json tools = Json::array();
  for (const Json& tool : own.tools) tools.push_back(tool);
  for (const Json& tool : result.tools) tools.push_back(tool);
  result.tools = std::move(tools);
  // Runs after the MCP routes are in place so that null overwrites them: if both sources offer
  // "read", the call goes to the built-in tool.
  for (const Json& tool : own.tools) result.tool_server_map[function_name(tool)] = nullptr;
  return result;
}

std::string route_tool_call(const std::string& fname, const Json& fargs, const ToolRoute& server,
                            const std::string& real_name) {
  try {
    // Built-in names are checked before the route, so they win even if a server is given. The
    // lookup collects the provider's tools anew and may throw, which is why it stands inside the
    // try.
    if (registered_builtin_tool_names().count(fname) != 0) {
      auto builtin = tool_provider(ToolSource::Builtin);
      if (builtin) return builtin->call(fname, fargs, nullptr);
    }
    if (!server.is_null()) {
      auto mcp = tool_provider(ToolSource::Mcp);
      if (mcp) return mcp->call(real_name, fargs, server);
    }
    return "[未找到工具服务器: " + fname + "]";
  } catch (const std::exception& e) {
    return std::string("[工具执行异常: ") + e.what() + "]";
  } catch (...) {
    return "[工具执行异常: 未知错误]";
  }
}

}  // namespace tavrin
