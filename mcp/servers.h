#pragma once
// MCP server records, the tool cache, tool calls and the collection of the
// tools offered with a reply.
//
// `mcp_servers` has no system lock: it is one shared_ptr to an immutable
// list, replaced whole; a reader takes the pointer once and keeps working on
// that list. The tool cache's lock is never held while a server is
// contacted. See THREADS.md.

#include "chat/tools.h"
#include "base/json.h"
#include "store/state.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavrin {

// A JSON array of MCP server records (maps of name, command, args, env,
// enabled); never changed once installed.
using McpServerList = std::shared_ptr<const Json>;

// The process-wide MCP state (store/state.h): part of the state that
// reset_state replaces.
McpState& mcp_state();
// Registers the MCP tool provider with the chat engine. Start-up.
void register_mcp_tools();

// The current server list (never null).
McpServerList current_mcp_servers();
void install_mcp_servers(Json list);
// Empties the tool cache.
void clear_mcp_tools_cache();

// A missing `enabled` counts as true, a null one as false.
bool mcp_server_enabled(const Json& server);

// Page form <-> map of the env variables.
std::string env_to_text(const Json& env);
Json parse_env_text(const std::string& text);
// One page record made a stored-form record; throws for an element that is
// not a map.
Json normalize_mcp_server(const Json& element);

// Start-up, main thread. Fills mcp_servers from the table; never throws.
void load_mcp_servers();
// Any thread. Writes the current list to the table; false (printed) on failure.
bool store_mcp_servers();

// One MCP tool as a function-tool description; null for a null tool.
Json mcp_tool_to_function(const Json& tool);

// Any thread; blocks up to the connect time-out on a miss. Never throws:
// an empty list after any failure.
Json cached_server_tools(const Json& server);
// Body of the preload thread; nothing escapes.
void preload_mcp_tools();
// Start-up. Starts the detached preload thread once; a thread that cannot be
// started throws.
void start_mcp_preload();

// The records as the settings dialog edits them (env as "KEY=value" lines).
// Any thread; never fails.
Json mcp_server_forms();
// Takes the dialog's forms, stores them and empties the tool cache. Never
// throws: a failure is printed and answered false.
bool save_mcp_servers(const Json& servers);
// The tool names of one enabled server: from the cache, else listed from the
// server, waiting up to the connect time-out. Empty when unknown or failing.
Json mcp_tool_names(const std::string& server_name);

// Any thread; blocks up to the call time-out. Never throws for an ordinary
// failure: answers the bracketed failure texts.
std::string call_mcp_tool(const Json& server, const std::string& tool_name, const Json& tool_args);

// The tools of every enabled server, under unique names, with the routing
// map. Reply worker thread; blocks up to connect time-out + 10 s per server.
ToolSet collect_mcp_tools();

}  // namespace tavrin
