#pragma once
// Where the tools offered to the model come from and where a call goes.
// The built-in workspace tools and the MCP servers each register one
// provider at start-up; while none is registered no tool is offered and the
// reply streams without tools.

#include "base/json.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace tavrin {

// The MCP server record a tool name routes to; null for a built-in tool.
using ToolRoute = Json;

struct ToolSet {
  // Function-tool descriptions, in the order they are offered.
  Json tools = Json::array();
  // Offered name -> route (`tool_server_map`).
  std::map<std::string, ToolRoute> tool_server_map;
};

class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
  // The tools this provider offers now. Any thread; may block (an MCP
  // listing waits for its servers); throws on failure.
  virtual ToolSet collect() = 0;
  // Runs one call. `name` is the name the provider knows, `route` the entry
  // of its routing map (null for built-in tools). Runs on a tool thread of
  // its own; answers the result text; may throw.
  virtual std::string call(const std::string& name, const Json& args, const ToolRoute& route) = 0;
};

enum class ToolSource { Builtin, Mcp };

// Registers (or, with null, removes) the provider of one source. Any thread.
void register_tool_provider(ToolSource source, std::shared_ptr<ToolProvider> provider);
std::shared_ptr<ToolProvider> tool_provider(ToolSource source);

// The names of the built-in tools; empty while no
// built-in provider is registered.
std::set<std::string> registered_builtin_tool_names();

// The MCP tools, preceded by the built-in ones while a working folder is set;
// built-in names map to null and replace an MCP entry of the same name.
// Waits as long as MCP collection does; its failures reach the caller.
ToolSet collect_offered_tools();

// Routes one call: a built-in name to the built-in provider, otherwise the
// server's provider, otherwise "[未找到工具服务器: name]". A failure of the
// tool becomes "[工具执行异常: message]". Never throws.
std::string route_tool_call(const std::string& fname, const Json& fargs, const ToolRoute& server,
                            const std::string& real_name);

}  // namespace tavrin
