/*
 * Moves the MCP server records between three forms: table rows whose args and env columns hold
 * JSON text, one immutable array in memory, and page forms whose env is KEY=value lines. Loading
 * decodes the rows and installs a new array. Saving normalises the page's elements, installs the
 * result and then rewrites the table from the installed array. A reader works on the array its
 * pointer refers to, even after a later install swaps in another.
 */
#include "mcp/servers.h"

#include "store/db.h"
#include "base/diag.h"

#include <exception>
#include <stdexcept>

namespace tavrin {

namespace {

std::string trim(const std::string& s) {
  static const char* ws = " \t\r\n\f\v";
  size_t begin = s.find_first_not_of(ws);
  // A text of whitespace alone ends here; going on would call substr with npos as its start, which
  // throws.
  if (begin == std::string::npos) return {};
  size_t end = s.find_last_not_of(ws);
  return s.substr(begin, end - begin + 1);
}

// The text form the page shows for one env value.
std::string value_text(const Json& v) {
  // Strings come out bare, without JSON quotes. The page round trip loses the type: a boolean true
  // is shown as True and parse_env_text reads it back as the string "True".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return json_text(v);
}

// Throws for a value that is not text or does not parse; load_mcp_servers relies on that to give
// up the whole load.
Json decode_column(const Json& row, const char* column) {
  const Json& v = row.at(column);
  if (!v.is_string()) throw std::runtime_error(std::string(column) + " 不是 JSON 文本");
  auto parsed = parse_json(v.get<std::string>());
  if (!parsed) throw std::runtime_error(std::string(column) + " 不是有效的 JSON: " + v.get<std::string>());
  return *parsed;
}

}  // namespace

McpState& mcp_state() { return state().mcp; }

McpServerList current_mcp_servers() { return mcp_state().mcp_servers.get(); }

void install_mcp_servers(Json list) {
  mcp_state().mcp_servers.set(std::make_shared<const Json>(std::move(list)));
}

void clear_mcp_tools_cache() {
  mcp_state().tools_cache.with_locked([](McpState::ToolsCache& cache) { cache.clear(); });
}

bool mcp_server_enabled(const Json& server) {
  if (!server.is_object()) return false;
  auto it = server.find("enabled");
  if (it == server.end()) return true;
  return json_truthy(*it);
}

std::string env_to_text(const Json& env) {
  std::string out;
  bool first = true;
  for (auto it = env.begin(); it != env.end(); ++it) {
    if (!first) out += "\n";
    first = false;
    out += it.key() + "=" + value_text(it.value());
  }
  return out;
}

Json parse_env_text(const std::string& text) {
  Json env = Json::object();
  size_t start = 0;
  // The bound includes size() so that empty text still makes one harmless round. For "A=1" the end
  // is 3, start becomes 4 and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    // Only the first "=" splits, so "A = b=c" gives the name "A" and the value "b=c". Blank lines
    // and lines without "=" are dropped, and a repeated name keeps its last value.
    size_t eq = line.find('=');
    if (line.empty() || eq == std::string::npos) continue;
    env[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return env;
}

Json normalize_mcp_server(const Json& element) {
  if (!element.is_object()) throw std::runtime_error("服务器配置应为对象: " + json_text(element));
  Json record = element;
  auto enabled = record.find("enabled");
  // Stored as a real boolean: missing becomes true, any other value its truthiness.
  record["enabled"] = enabled == record.end() ? true : json_truthy(*enabled);
  if (!record.contains("args") || record["args"].is_null()) record["args"] = Json::array();
  if (!record.contains("env") || record["env"].is_null()) {
    record["env"] = Json::object();
  } else if (record["env"].is_string()) {
    // The page sends env as text; a map passes through unchanged.
    record["env"] = parse_env_text(record["env"].get<std::string>());
  }
  return record;
}

void load_mcp_servers() {
  try {
    std::vector<Json> rows;
    {
      // The operation ends with this block, so decoding and installing run after it.
      DbOperation op;
      rows = op.query("SELECT * FROM mcp_servers ORDER BY id");
    }
    Json list = Json::array();
    for (const Json& row : rows) {
      Json record = Json::object();
      record["name"] = row.at("name");
      record["command"] = row.at("command");
      record["args"] = decode_column(row, "args");
      record["env"] = decode_column(row, "env");
      record["enabled"] = json_to_int(row.at("enabled"), 1) != 0;
      list.push_back(std::move(record));
    }
    install_mcp_servers(std::move(list));
  } catch (...) {
    print_line("[MCP] 从数据库加载配置失败: " + error_text(std::current_exception()));
    // A failure in any row lands here and leaves an empty list, not a partial one; readers still
    // get a non-null pointer.
    install_mcp_servers(Json::array());
  }
}

bool store_mcp_servers() {
  try {
    {
      DbOperation op;
      // Taken under db_lock, so of two overlapping saves the last installed list wins.
      McpServerList list = current_mcp_servers();
      // The table is replaced whole. The commit comes after the last insert, so a throw in between
      // leaves the block without committing.
      op.exec("DELETE FROM mcp_servers");
      for (const Json& record : *list) {
        // A missing or null name or command is written as empty text.
        Json name = record.contains("name") && !record["name"].is_null() ? record["name"] : Json("");
        Json command =
            record.contains("command") && !record["command"].is_null() ? record["command"] : Json("");
        Json args = record.contains("args") ? record["args"] : Json::array();
        Json env = record.contains("env") ? record["env"] : Json::object();
        op.exec("INSERT INTO mcp_servers (name, command, args, env, enabled) VALUES (?, ?, ?, ?, ?)",
                {name, command, json_text(args), json_text(env), mcp_server_enabled(record) ? 1 : 0});
      }
      op.commit();
    }
    clear_mcp_tools_cache();
    return true;
  } catch (...) {
    print_line("[MCP] 配置保存到数据库失败: " + error_text(std::current_exception()));
    return false;
  }
}

Json mcp_server_forms() {
  McpServerList list = current_mcp_servers();
  Json out = Json::array();
  for (const Json& record : *list) {
    Json copy = record;
    if (copy.is_object() && copy.contains("env") && copy["env"].is_object()) {
      // Edits the copy, since the installed list is shared and must not change.
      copy["env"] = env_to_text(copy["env"]);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

bool save_mcp_servers(const Json& servers) {
  Json list = Json::array();
  try {
    // Null counts as an empty list, so saving it removes every server.
    if (!servers.is_null() && !servers.is_array()) {
      throw std::runtime_error("服务器列表应为列表: " + json_text(servers));
    }
    if (servers.is_array()) {
      // All elements are normalised before anything is installed; one bad element leaves the list,
      // the cache and the table as they were.
      for (const Json& element : servers) list.push_back(normalize_mcp_server(element));
    }
  } catch (...) {
    print_line("[MCP] 保存失败: " + error_text(std::current_exception()));
    return false;
  }
  const size_t count = list.size();
  install_mcp_servers(std::move(list));
  // Emptied before the table is written, because the new list is already in force even if that
  // write fails.
  clear_mcp_tools_cache();
  if (!store_mcp_servers()) return false;
  print_line("[MCP] 已保存 " + std::to_string(count) + " 个服务器配置，缓存已清空");
  return true;
}

}  // namespace tavrin
