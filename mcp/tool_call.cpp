/*
 * Runs one MCP tool call and turns what it throws into bracketed text, so the caller gets a string
 * rather than an exception.
 */
#include "mcp/servers.h"

#include "mcp/exchange.h"
#include "base/diag.h"

namespace tavrin {

std::string call_mcp_tool(const Json& server, const std::string& tool_name, const Json& tool_args) {
  std::string kind;
  std::string text;
  try {
    return call_tool_blocking(server, tool_name, tool_args, mcp_state().call_timeout.load());
  } catch (const McpTimeout&) {
    // Returns at once, so a timeout skips the log line below that the other failures reach.
    return "[工具调用超时: " + tool_name + "]";
  } catch (const McpError& e) {
    kind = e.type_name;
    text = e.what();
  } catch (const std::exception& e) {
    kind = "InternalError";
    text = e.what();
  } catch (...) {
    kind = "InternalError";
    text = "未知错误";
  }
  print_line("[MCP] 工具调用失败 (" + tool_name + "): " + kind + ": " + text);
  return "[工具调用失败: " + kind + "] " + text;
}

}  // namespace tavrin
