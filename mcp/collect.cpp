/*
 * Gathers the tools of the enabled MCP servers into one ToolSet and registers a provider that
 * offers them to the rest of the program. collect_mcp_tools starts one worker per server, waits a
 * limited time, copies what has arrived and names the tools in server-list order. Workers and
 * collector share a Results object guarded by its mutex.
 */
#include "mcp/servers.h"

#include "base/background.h"

namespace tavrin {

namespace {

// Shared by one collection and its workers; a worker that outlives its wait
// still writes here, so it lives as long as the last of them.
struct Results {
  std::mutex mutex;
  std::map<std::string, Json> by_server;
};

class McpToolProvider : public ToolProvider {
 public:
  ToolSet collect() override { return collect_mcp_tools(); }
  std::string call(const std::string& name, const Json& args, const ToolRoute& route) override {
    return call_mcp_tool(route, name, args);
  }
};

}  // namespace

ToolSet collect_mcp_tools() {
  McpServerList servers = current_mcp_servers();
  // These pointers refer into *servers, so servers must stay alive until the function ends.
  std::vector<const Json*> enabled;
  for (const Json& s : *servers) {
    if (mcp_server_enabled(s)) enabled.push_back(&s);
  }
  ToolSet out;
  if (enabled.empty()) return out;

  auto results = std::make_shared<Results>();
  std::vector<BackgroundWork<bool>> workers;
  for (const Json* server : enabled) {
    // Each worker captures its own copy of the record, since it may outlive this function and the
    // list.
    Json record = *server;
    workers.emplace_back([results, record] {
      Json tools = cached_server_tools(record);
      std::lock_guard lock(results->mutex);
      results->by_server[json_str(record, "name")] = std::move(tools);
      return true;
    });
  }
  const auto wait = mcp_state().connect_timeout.load() + std::chrono::seconds(10);
  // The workers already run side by side; each wait has its own full limit, so waits for several
  // slow servers can add up.
  for (auto& worker : workers) worker.wait_for(wait);

  std::map<std::string, Json> snapshot;
  {
    std::lock_guard lock(results->mutex);
    // Copied under the lock, so late workers cannot change the data while it is being read below.
    snapshot = results->by_server;
  }
  for (const Json* server : enabled) {
    const std::string server_name = json_str(*server, "name");
    auto it = snapshot.find(server_name);
    if (it == snapshot.end()) continue;
    for (const Json& description : it->second) {
      if (!description.is_object() || !description.contains("function")) continue;
      Json function = description["function"];
      const std::string own = json_str(function, "name");
      const std::string offered =
          out.tool_server_map.count(own) == 0 ? own : server_name + "__" + own;
      function["name"] = offered;
      Json entry = Json::object();
      entry["type"] = "function";
      entry["function"] = std::move(function);
      out.tools.push_back(std::move(entry));
      out.tool_server_map[offered] = *server;
    }
  }
  return out;
}

void register_mcp_tools() {
  register_tool_provider(ToolSource::Mcp, std::make_shared<McpToolProvider>());
}

}  // namespace tavrin
