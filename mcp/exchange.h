#pragma once
// One exchange with an MCP server over standard input and output: start the
// server's process, initialise, list its tools or call one, end the process.
// Safe from any thread; each exchange owns its child process.

#include "base/json.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin {

// The exchange did not finish within its time.
struct McpTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Any other failure of the exchange (start, protocol, the server's error).
// `type_name` names the kind of failure for the diagnostics of a tool call.
struct McpError : std::runtime_error {
  McpError(std::string type_name, const std::string& message)
      : std::runtime_error(message), type_name(std::move(type_name)) {}
  std::string type_name;
};

// The extra folders added to a server's PATH: the usual folders of package
// managers and language tools, in order, without duplicates. Any thread.
std::vector<std::string> mcp_extra_path_folders();

// The environment built for a server process from the record's `env` map:
// every variable of `server_env`, PATH (the program's PATH plus the extra
// folders, unless `server_env` sets PATH), and HOME, LANG, LC_ALL, LC_CTYPE
// from the program when `server_env` lacks them. A name that no variable can
// have (empty, or holding "=") is skipped with a printed line. The process
// start lays it over a few basic inherited variables. Throws when no home
// folder is known or `server_env` is not a map of texts.
Json mcp_server_environment(const Json& server_env);

// The listing exchange: answers the server's tools (MCP tool objects with
// name, description, inputSchema), an empty list for a record without a
// command (no child started). Every page the server offers is read. A
// program that cannot be started is logged ("[MCP] ⚠ ...") and thrown as
// McpError. Throws McpTimeout after `timeout` (the server's process group is
// killed first), McpError for other failures. Any thread; blocks.
Json list_tools_blocking(const Json& server, std::chrono::milliseconds timeout);

// The call exchange: answers the call's output as text (text parts joined by
// line feeds, other parts as name=value text). A program that cannot be
// started is logged and answered as its "[MCP] ⚠ ..." text. Throws McpTimeout
// after `timeout`, McpError for other failures (the server's error answer,
// garbage, a closed connection, structured content that misses the tool's
// output schema). Any thread; blocks.
std::string call_tool_blocking(const Json& server, const std::string& tool_name,
                                   const Json& tool_args, std::chrono::milliseconds timeout);

}  // namespace tavrin
