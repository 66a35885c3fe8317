/*
 * Page calls for MCP servers, each forwarded with its arguments and result unchanged.
 */
#include "bridge/api.h"
#include "mcp/servers.h"

namespace tavrin {

Json Api::get_mcp_servers() { return mcp_server_forms(); }

// Without `tavrin::` the member would call itself.
bool Api::save_mcp_servers(const Json& servers) { return tavrin::save_mcp_servers(servers); }

Json Api::get_mcp_tools_for_server(const std::string& server_name) { return mcp_tool_names(server_name); }

}  // namespace tavrin
