/*
 * Runs one-shot exchanges with an MCP server: start its process, shake hands, list its tools or
 * call one, and end the process. list_tools_blocking and call_tool_blocking both read the record
 * into StartParams, start a StdioChild and drive it through an RpcSession. One deadline, fixed at
 * the beginning, covers all messages of the exchange. Protocol failures are thrown as McpError,
 * and the process is then ended before the error goes on. The remaining helpers check a result
 * against the tool's output schema and flatten it to text.
 */
#include "mcp/exchange.h"

#include "mcp/stdio_child.h"
#include "store/state.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <map>
#include <set>
#include <system_error>

namespace tavrin {

namespace {

using Clock = StdioChild::Clock;

// One message line may hold a whole file or image; beyond this it is a
// runaway server, not an answer.
constexpr size_t MAX_MESSAGE_BYTES = 64u << 20;
constexpr const char* PROTOCOL_VERSION = "2025-06-18";
// The server may answer the handshake with another version than PROTOCOL_VERSION; the exchange
// goes on if that version is listed here.
const std::set<std::string> SUPPORTED_PROTOCOL_VERSIONS = {"2024-11-05", "2025-03-26", "2025-06-18"};
constexpr std::chrono::milliseconds EXIT_GRACE = SERVER_EXIT_GRACE;
// Bounds the listing for a server that hands out new cursors without end.
constexpr int MAX_TOOL_PAGES = 1000;

void log_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string clip(const std::string& text, size_t count) {
  // Invalid bytes are replaced first, so that counting and cutting work on whole characters. The
  // dots come on top of count.
  std::string valid = sanitize_utf8(text);
  return utf8_length(valid) > count ? utf8_prefix(valid, count) + "..." : valid;
}

struct StartParams {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string path;  // the environment's PATH
};

// Checks the record before any process is started. Missing or null args mean none; a wrong type
// throws instead of being converted, so the server never gets an argument the record did not spell
// out.
StartParams read_start_params(const Json& server) {
  StartParams p;
  p.command = json_str(server, "command");
  const Json* args = server.is_object() && server.contains("args") ? &server["args"] : nullptr;
  if (args && !args->is_null()) {
    if (!args->is_array()) throw McpError("TypeError", "args 不是文本列表");
    for (const auto& a : *args) {
      if (!a.is_string()) throw McpError("TypeError", "args 中有不是文本的参数: " + json_compact(a));
      p.args.push_back(a.get<std::string>());
    }
  }
  Json env_map;
  try {
    // Problems with env are rethrown as McpError, so callers see the same error type as for args.
    env_map = mcp_server_environment(server.is_object() && server.contains("env") ? server["env"] : Json());
  } catch (const std::exception& e) {
    throw McpError("ValueError", e.what());
  }
  // mcp_server_environment has already dropped unusable names, so in practice the value check is
  // the one that can fire. A null character would cut the value short in a C string.
  for (const auto& [key, value] : env_map.items()) {
    const std::string text = value.get<std::string>();
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos)
      throw McpError("ValueError", "环境变量名无效: " + key);
    if (text.find('\0') != std::string::npos) throw McpError("ValueError", "环境变量的值含有空字符: " + key);
    p.env[key] = text;
  }
  p.path = p.env.count("PATH") ? p.env["PATH"] : std::string();
  return p;
}

// The few variables every server gets from the program, under the record's.
std::map<std::string, std::string> child_environment(const std::map<std::string, std::string>& given) {
  std::map<std::string, std::string> env;
  for (const char* key : {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"}) {
    const char* value = std::getenv(key);
    // Exported shell functions are not variables a server needs.
    if (value && std::string_view(value).rfind("()", 0) != 0) env[key] = value;
  }
  // The record's values go in last and replace the inherited ones, including the PATH that
  // mcp_server_environment put together.
  for (const auto& [key, value] : given) env[key] = value;
  return env;
}

// For the log only: quotes inside an argument are not escaped. The arguments -y and pkg give
// ['-y', 'pkg'].
std::string args_text(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? ", '" : "'") + args[i] + "'";
  return out + "]";
}

// JSON-RPC over the child's standard input and output, one message a line.
class RpcSession {
 public:
  // Keeps a reference, so the child must outlive the session. The deadline is a fixed point in
  // time shared by all reads and writes; timeout is used just for the error text.
  RpcSession(StdioChild& child, Clock::time_point deadline, std::chrono::milliseconds timeout)
      : child_(child), deadline_(deadline), timeout_(timeout) {}

  // Must run before other requests: MCP expects the initialize request, its answer and then the
  // initialized notification before normal work begins.
  void initialize() {
    Json params = {{"protocolVersion", PROTOCOL_VERSION},
                   {"capabilities", Json::object()},
                   {"clientInfo", {{"name", "tavrin"}, {"version", APP_VERSION}}}};
    Json result = request("initialize", params);
    const std::string version = json_str(result, "protocolVersion");
    if (!SUPPORTED_PROTOCOL_VERSIONS.count(version))
      throw McpError("ProtocolError", "服务器的协议版本不受支持: " + (version.empty() ? "(无)" : version));
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  // Sends one request and reads until the answer with the same id arrives. Messages with a method
  // come from the server itself: those with an id get a reply, so that the server does not wait
  // for one, and the rest are dropped. Ids start at 1, so a tool call after the handshake has id
  // 2.
  Json request(const std::string& method, const Json& params) {
    const int64_t id = next_id_++;
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    send(message);
    while (true) {
      Json in = receive();
      if (in.contains("method")) {
        if (in.contains("id")) answer_server_request(in);
        continue;  // notifications change nothing in a one-shot exchange
      }
      // Answers to another id, or with an id that is not an integer, are passed over; the deadline
      // limits how long this can go on.
      if (!in.contains("id") || !in["id"].is_number_integer() || in["id"].get<int64_t>() != id) continue;
      if (in.contains("error")) {
        const Json& error = in["error"];
        // An error object without a message is reported as its whole JSON.
        std::string text = json_str(error, "message");
        if (text.empty()) text = json_compact(error);
        throw McpError("McpError", text);
      }
      if (!in.contains("result")) throw McpError("ProtocolError", "服务器的应答既无结果也无错误");
      return in["result"];
    }
  }

  // Every page of the server's tool list, in order.
  Json list_tools() {
    Json tools = Json::array();
    std::set<std::string> seen_cursors;
    // Null for the first page, which makes request leave out params; later pages carry the cursor.
    Json params;
    for (int page = 0; page < MAX_TOOL_PAGES; ++page) {
      Json result = request("tools/list", params);
      if (result.is_null()) break;
      // Accepts a bare list as well as an object with a tools member.
      const Json& listed = result.is_object() && result.contains("tools") ? result["tools"] : result;
      if (listed.is_array())
        for (const auto& tool : listed) tools.push_back(tool);
      const std::string cursor = json_str(result, "nextCursor");
      // A repeated cursor ends the listing. If pages one and two both return "a", the second
      // insert fails and the loop stops, with the tools of both pages kept.
      if (cursor.empty() || !seen_cursors.insert(cursor).second) break;
      params = {{"cursor", cursor}};
    }
    return tools;
  }

 private:
  void send(const Json& message) {
    // The newline ends the message, so the JSON itself must stay on one line, which is why the
    // compact form is used.
    switch (child_.write_all(json_compact(message) + "\n", deadline_)) {
      case StdioChild::Io::Done:
        return;
      case StdioChild::Io::TimedOut:
        // Does not return, so there is no fall into the default case.
        throw_timeout();
      default:
        throw closed("服务器不再读取消息");
    }
  }

  Json receive() {
    std::string line;
    while (true) {
      switch (child_.read_line(line, deadline_, MAX_MESSAGE_BYTES)) {
        case StdioChild::Io::Done:
          // Leaves the switch only; the line is then examined below.
          break;
        case StdioChild::Io::TimedOut:
          throw_timeout();
        case StdioChild::Io::TooLong:
          throw McpError("ProtocolError", "服务器的消息超过 64 MB");
        case StdioChild::Io::Closed:
          throw closed("服务器在应答前关闭了输出");
      }
      // Blank lines between messages are skipped, and the deadline keeps counting meanwhile.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // Any other output that is not a JSON object ends the exchange, so a server that logs to its
      // standard output fails here.
      std::optional<Json> parsed = parse_lenient_json(line);
      if (!parsed || !parsed->is_object())
        throw McpError("ProtocolError", "服务器输出了不是 JSON-RPC 消息的内容: " + clip(line, 200));
      return std::move(*parsed);
    }
  }

  void answer_server_request(const Json& in) {
    // The reply repeats the request's id, by which the server matches it. A ping succeeds with an
    // empty object; other methods get the JSON-RPC code for an unknown method.
    const std::string method = json_str(in, "method");
    Json reply = {{"jsonrpc", "2.0"}, {"id", in["id"]}};
    if (method == "ping")
      reply["result"] = Json::object();
    else
      reply["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
    send(reply);
  }

  // Ends the child to learn its exit code and returns the error for the caller to throw. The
  // blocking functions call end() again when they catch it, so end() has to accept a second call.
  McpError closed(const std::string& what) {
    // The wait is the time left, held between 0 and 500 ms. With 2000 ms left it is 500, and with
    // the deadline already passed it is 0 rather than negative.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    const int code = child_.end(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(500)));
    // A negative code stands for a signal: -9 is reported as signal 9.
    return McpError("ConnectionClosed", what + "（进程" + (code < 0 ? "被信号 " + std::to_string(-code) + " 结束"
                                                                    : "退出码 " + std::to_string(code)) +
                                            "）");
  }

  [[noreturn]] void throw_timeout() {
    // The time is used up, so the process gets no further grace.
    child_.end(std::chrono::milliseconds(0));
    throw McpTimeout("MCP 服务器在 " + std::to_string(timeout_.count()) + " 毫秒内没有完成交换");
  }

  StdioChild& child_;
  Clock::time_point deadline_;
  std::chrono::milliseconds timeout_;
  int64_t next_id_ = 1;
};

// --- Structured content against the tool's declared output schema ---------

bool has_type(const Json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "number") return value.is_number();
  // A float without a fraction counts as an integer: 3.0 passes and 3.5 does not.
  if (type == "integer")
    return value.is_number_integer() || (value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>());
  return true;  // a type this check does not know is not held against the server
}

// The keywords that decide the shape of a value; others are not checked.
std::string schema_mismatch(const Json& schema, const Json& value, const std::string& where, int depth = 0) {
  // Returns an empty text for a match. A schema that is not an object accepts everything, and so
  // does anything nested deeper than 64 levels, which bounds the recursion.
  if (!schema.is_object() || depth > 64) return {};
  if (schema.contains("type")) {
    const Json& type = schema["type"];
    // A list of types matches if one of them does, so ["string", "null"] accepts null. A type that
    // is neither text nor a list is ignored.
    bool ok = type.is_string() ? has_type(value, type.get<std::string>()) : !type.is_array();
    if (type.is_array())
      for (const auto& t : type)
        if (t.is_string() && has_type(value, t.get<std::string>())) ok = true;
    if (!ok) return where + " 的类型应为 " + json_compact(type);
  }
  if (schema.contains("enum") && schema["enum"].is_array()) {
    bool found = false;
    for (const auto& option : schema["enum"]) found = found || option == value;
    if (!found) return where + " 不在允许的取值中";
  }
  if (schema.contains("const") && schema["const"] != value) return where + " 应为 " + json_compact(schema["const"]);
  if (value.is_object()) {
    if (schema.contains("required") && schema["required"].is_array())
      for (const auto& key : schema["required"])
        if (key.is_string() && !value.contains(key.get<std::string>()))
          return where + " 缺少必需的字段 " + key.get<std::string>();
    // Properties missing from the value are passed over; only "required" makes them mandatory. The
    // path grows on the way down, for example structuredContent.rows[2].id, and the first mismatch
    // is returned.
    if (schema.contains("properties") && schema["properties"].is_object())
      for (const auto& [key, sub] : schema["properties"].items())
        if (value.contains(key))
          if (auto m = schema_mismatch(sub, value[key], where + "." + key, depth + 1); !m.empty()) return m;
  }
  if (value.is_array() && schema.contains("items") && schema["items"].is_object())
    for (size_t i = 0; i < value.size(); ++i)
      if (auto m = schema_mismatch(schema["items"], value[i], where + "[" + std::to_string(i) + "]", depth + 1);
          !m.empty())
        return m;
  return {};
}

// Fetches the tool list again in the same session, after the call itself, so this round trip also
// counts against the deadline. A tool that is not listed or declares no schema object leaves
// schema null and is not checked.
void check_structured_content(RpcSession& session, const std::string& tool_name, const Json& result) {
  Json schema;
  for (const auto& tool : session.list_tools())
    if (json_str(tool, "name") == tool_name) {
      if (tool.contains("outputSchema")) schema = tool["outputSchema"];
      break;
    }
  if (!schema.is_object()) return;
  if (!result.is_object() || !result.contains("structuredContent") || result["structuredContent"].is_null())
    throw McpError("ValidationError", "工具 " + tool_name + " 声明了输出结构，却没有返回结构化内容");
  if (auto m = schema_mismatch(schema, result["structuredContent"], "structuredContent"); !m.empty())
    throw McpError("ValidationError", "工具 " + tool_name + " 的结构化内容不符合其输出结构: " + m);
}

// --- The answer of a call as one text --------------------------------------

std::string field_text(const Json& value) {
  // Quotes text so that a field's end stays visible within generic_text's space-separated line.
  return value.is_string() ? "'" + value.get<std::string>() + "'" : json_compact(value);
}

// Plain text stays as it is, and an object becomes key=value pairs: {"type": "x", "w": 3} gives
// type='x' w=3. Everything else is compact JSON.
std::string generic_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return json_compact(value);
  std::string out;
  for (const auto& [key, field] : value.items()) out += (out.empty() ? "" : " ") + key + "=" + field_text(field);
  return out;
}

// Flattens a result to plain text: list parts are joined by newlines, a part with text gives that
// text, and other objects go through generic_text. Without a content member the result itself is
// treated as the content.
std::string call_result_text(const Json& result) {
  if (result.is_null()) return {};
  const Json& content = result.is_object() && result.contains("content") ? result["content"] : result;
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return generic_text(content);
  std::string out;
  for (size_t i = 0; i < content.size(); ++i) {
    const Json& part = content[i];
    std::string piece;
    if (part.is_object() && part.contains("text")) {
      // One text member that is not a string makes the whole list fall back to compact JSON,
      // dropping the pieces gathered so far.
      if (!part["text"].is_string()) return generic_text(content);
      piece = part["text"].get<std::string>();
    } else if (part.is_string()) {
      piece = part.get<std::string>();
    } else {
      piece = generic_text(part);
    }
    // Decided by position and not by whether out is empty, so an empty first part still leaves its
    // line break.
    out += (i ? "\n" : "") + piece;
  }
  return out;
}

std::string error_text(const std::system_error& e) { return std::generic_category().message(e.code().value()); }

// Starts the server's process; throws std::system_error when it cannot start.
std::unique_ptr<StdioChild> start_server(const StartParams& p) {
  // The command is also the first argument, as programs expect.
  std::vector<std::string> argv{p.command};
  argv.insert(argv.end(), p.args.begin(), p.args.end());
  return std::make_unique<StdioChild>(argv, child_environment(p.env));
}

}  // namespace

// Throws when the process cannot be started, unlike call_tool_blocking. A record without a command
// gives an empty list and starts nothing.
Json list_tools_blocking(const Json& server, std::chrono::milliseconds timeout) {
  // Taken first, so starting the process and the handshake use up the same time as the listing.
  const auto deadline = Clock::now() + timeout;
  const std::string name = json_str(server, "name");
  if (json_str(server, "command").empty()) return Json::array();
  const StartParams p = read_start_params(server);
  log_line("[MCP] 连接 " + name + ": cmd=" + p.command + ", args=" + args_text(p.args) +
           ", PATH=" + utf8_prefix(sanitize_utf8(p.path), 200));

  std::unique_ptr<StdioChild> child;
  try {
    child = start_server(p);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) {
      log_line("[MCP] ⚠ 命令未找到: " + p.command + " — 请确保已安装该命令或在 PATH 中（当前 PATH: " + p.path + "）");
      throw McpError("FileNotFoundError", error_text(e) + ": '" + p.command + "'");
    }
    log_line("[MCP] ⚠ 进程启动失败: " + p.command + " — " + error_text(e));
    throw McpError("OSError", error_text(e) + ": '" + p.command + "'");
  }
  try {
    RpcSession session(*child, deadline, timeout);
    session.initialize();
    Json tools = session.list_tools();
    // The tools are already complete here; the grace lets the server finish by itself and is not
    // cut by the deadline.
    child->end(EXIT_GRACE);
    return tools;
  } catch (const McpError&) {
    // A failed exchange still lets the server end by itself first.
    child->end(EXIT_GRACE);
    throw;
  }
}

// A process that cannot be started gives a readable message as the tool's answer instead of an
// exception. A malformed record or a failed exchange still throws.
std::string call_tool_blocking(const Json& server, const std::string& tool_name, const Json& tool_args,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  StartParams p = read_start_params(server);
  std::unique_ptr<StdioChild> child;
  try {
    child = start_server(p);
  } catch (const std::system_error& e) {
    std::string text = e.code().value() == ENOENT
                           ? "[MCP] ⚠ 命令未找到: " + p.command + " — 请确保已安装该命令或配置了正确路径"
                           : "[MCP] ⚠ 进程启动失败: " + p.command + " — " + error_text(e);
    log_line(text);
    return text;
  }
  try {
    RpcSession session(*child, deadline, timeout);
    session.initialize();
    Json params = {{"name", tool_name}};
    // Null arguments are sent as an empty object, so the server finds an object there.
    params["arguments"] = tool_args.is_null() ? Json::object() : tool_args;
    Json result = session.request("tools/call", params);
    // Results marked isError skip the schema check, and their text is returned like any other
    // answer. The check must come before end(), because it sends another request to the child.
    if (!json_bool(result, "isError")) check_structured_content(session, tool_name, result);
    std::string text = call_result_text(result);
    child->end(EXIT_GRACE);
    return text;
  } catch (const McpError&) {
    child->end(EXIT_GRACE);
    throw;
  }
}

}  // namespace tavrin
