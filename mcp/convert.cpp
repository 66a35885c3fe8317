/*
 * Turns a tool description from an MCP server into the function entry that the tool list uses.
 * Null stays null, and other input that is not an object is treated as an object without members.
 * The schema may arrive as an object or as JSON text; whatever does not yield a non-empty object
 * is replaced by default_schema.
 */
#include "mcp/servers.h"

namespace tavrin {

namespace {

Json default_schema() {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  return schema;
}

// Null, false, zero and empty text, lists or objects all count as no schema given.
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_object() || v.is_array()) return v.empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v == 0;
  return false;
}

}  // namespace

Json mcp_tool_to_function(const Json& tool) {
  if (tool.is_null()) return nullptr;
  const Json empty = Json::object();
  const Json& t = tool.is_object() ? tool : empty;

  std::string name = json_str(t, "name");
  std::string description = json_str(t, "description");

  Json schema = Json::object();
  auto it = t.find("inputSchema");
  if (it != t.end() && !is_empty_value(*it)) {
    if (it->is_object()) {
      schema = *it;
    } else if (it->is_string()) {
      if (auto parsed = parse_lenient_json(it->get<std::string>())) schema = std::move(*parsed);
    }
  }
  // Also catches text that parsed to something else: the string "[1]" becomes a list and is
  // replaced here.
  if (!schema.is_object() || schema.empty()) schema = default_schema();

  Json function = Json::object();
  function["name"] = std::move(name);
  function["description"] = std::move(description);
  function["parameters"] = std::move(schema);
  Json out = Json::object();
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

}  // namespace tavrin
