/*
 * Builds the table of tool descriptions given to the model and sends a named call to its handler.
 * The set of known names is read from that same table, so the two cannot drift apart. The handlers
 * share the helpers here: paths are checked as text against the working folder, file bytes are
 * turned into "\n"-separated UTF-8, and loosely typed numbers become int64. The path check never
 * touches the disk, so links are left to ConfinedFolder, which handlers open after it.
 */
#include "workspace/tools.h"

#include "store/state.h"
#include "base/text.h"

#include <cmath>
#include <limits>

namespace tavrin {

namespace fs = std::filesystem;

namespace {

Json param(const char* type, const char* description) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

Json function_tool(const char* name, const char* description, Json properties, Json required) {
  Json parameters = Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = std::move(required);
  Json function = Json::object();
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = std::move(parameters);
  Json tool = Json::object();
  tool["type"] = "function";
  tool["function"] = std::move(function);
  return tool;
}

// Built on first use and never freed, so the reference stays valid even while other statics are
// destroyed at exit. A new entry also needs a branch in run_builtin_tool, or calls to it end in
// the unknown-tool reply.
const Json& tool_table() {
  static const Json* table = [] {
    auto* t = new Json(Json::array());
    Json props = Json::object();
    props["path"] = param("string", "相对于工作目录的文件路径，例如 src/tv.py");
    t->push_back(function_tool("wk_read_file", "读取工作目录中某个文件的内容", props, Json::array({"path"})));

    // Starts from an empty object again, since function_tool took a copy and the old keys would
    // otherwise carry over into this tool.
    props = Json::object();
    props["path"] = param("string", "相对于工作目录的文件路径");
    props["content"] = param("string", "要写入的完整文件内容");
    t->push_back(function_tool("wk_write_file", "在工作目录中写入（创建或覆盖）一个文件", props,
                               Json::array({"path", "content"})));

    props = Json::object();
    props["path"] = param("string", "相对路径，留空表示工作目录根目录");
    props["depth"] = param("integer", "目录递归深度，默认3");
    t->push_back(
        function_tool("wk_list_dir", "列出工作目录（或子目录）的文件和文件夹树形结构", props, Json::array()));

    props = Json::object();
    props["command"] = param("string", "要执行的 shell 命令，例如 python tv.py 或 pip install requests");
    props["timeout"] = param("integer", "超时秒数，默认60");
    t->push_back(function_tool("wk_run_command",
                               "在工作目录中执行终端命令（shell），返回 stdout+stderr 输出。可用于运行代码、测试、"
                               "安装依赖、git 操作等任何命令。",
                               props, Json::array({"command"})));

    props = Json::object();
    props["path"] = param("string", "相对于工作目录的文件路径");
    props["old_str"] = param("string", "要被替换的原始字符串（必须在文件中唯一存在）");
    props["new_str"] = param("string", "替换后的新字符串");
    t->push_back(function_tool("wk_patch_file",
                               "对文件进行局部修改：将文件中第一个匹配 old_str 的内容替换为 new_str，无需重写整个文件",
                               props, Json::array({"path", "old_str", "new_str"})));
    return t;
  }();
  return *table;
}

// Components of a normalised path, without the empty one a trailing
// separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> parts(p.begin(), p.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// "/w/" becomes "/w", while "/" has no relative part and stays as it is.
fs::path without_trailing_separator(fs::path p) {
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

fs::path normalise(const fs::path& p) { return without_trailing_separator(p.lexically_normal()); }

}  // namespace

Json builtin_tools() { return tool_table(); }

const std::set<std::string>& builtin_tool_names() {
  static const std::set<std::string>* names = [] {
    auto* s = new std::set<std::string>();
    for (const Json& tool : tool_table()) s->insert(tool["function"]["name"].get<std::string>());
    return s;
  }();
  return *names;
}

fs::path path_from_utf8(const std::string& text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_from_path(const fs::path& path) {
  std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Compares whole components, so "/w/app2" is not within "/w/app" although the text begins alike. A
// folder is within itself, and an empty folder contains nothing. Both paths must already be
// normalised, because a ".." would be compared as an ordinary name.
bool path_within(const fs::path& folder, const fs::path& path) {
  std::vector<fs::path> f = components(folder), p = components(path);
  if (f.empty() || p.size() < f.size()) return false;
  for (size_t i = 0; i < f.size(); ++i)
    if (f[i].native() != p[i].native()) return false;
  return true;
}

std::string without_leading_separators(const std::string& rel) {
  size_t start = rel.find_first_not_of("/\\");
  return start == std::string::npos ? std::string() : rel.substr(start);
}

fs::path relative_in_folder(const std::string& workspace, const std::string& rel) {
  const std::string stripped = without_leading_separators(rel);
  const std::string outside = "路径越界: " + stripped;
  // System calls end a name at the first NUL, so the path opened would differ from the one
  // checked.
  if (rel.find('\0') != std::string::npos || workspace.find('\0') != std::string::npos)
    throw std::runtime_error(outside);

  const fs::path folder = normalise(path_from_utf8(workspace));
  // The separators were stripped because joining an absolute path would replace the folder
  // altogether. With folder "/w", "/src/../a.txt" gives "/w/a.txt" and passes, while "../x" gives
  // "/x" and throws.
  const fs::path joined = normalise(folder / path_from_utf8(stripped));
  if (!path_within(folder, joined)) throw std::runtime_error(outside);
  fs::path below = joined.lexically_relative(folder);
  // The folder itself comes back as an empty path, not ".".
  return below == "." ? fs::path() : below;
}

// CR LF and a lone CR both become "\n", so "a\r\nb\rc" reads as "a\nb\nc". raw_range in the patch
// tool retraces this mapping to find byte offsets, so the two must change together.
std::string decode_file_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c == '\r') {
      out += '\n';
      i += i + 1 < bytes.size() && bytes[i + 1] == '\n' ? 2 : 1;
      continue;
    }
    const size_t start = i;
    // next_code_point moves i past what it read; a valid sequence is copied unchanged.
    if (next_code_point(bytes, i) < 0)
      append_utf8(out, 0xFFFD);
    else
      out.append(bytes.substr(start, i - start));
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();)
    if (next_code_point(bytes, i) < 0) return false;
  return true;
}

int64_t tool_whole_number(const Json& value, const char* name) {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Tested before the signed case, because is_number_integer also accepts unsigned values and a
  // large one would turn negative there.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(MAX) ? MAX : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (std::isnan(d)) throw ToolArgumentError(std::string("参数 ") + name + " 不是整数");
    // The bound lies just below 2^63, about 9.22e18, so the cast further down stays in range;
    // infinities saturate here too.
    if (d >= 9.2e18) return MAX;
    if (d <= -9.2e18) return MIN;
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) {
    std::string t = strip_unicode_space(value.get_ref<const std::string&>());
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    // Digits must fill the rest of the text: "-12" passes, while "", "+" and "2.5" fall through to
    // the error.
    if (i < t.size() && t.find_first_not_of("0123456789", i) == std::string::npos) {
      int64_t n = 0;
      for (; i < t.size(); ++i) {
        int digit = t[i] - '0';
        // Tested before multiplying, so n never overflows. With n at 922337203685477580, a 7 still
        // fits and gives exactly MAX, while an 8 saturates.
        if (n > (MAX - digit) / 10) return negative ? MIN : MAX;
        n = n * 10 + digit;
      }
      return negative ? -n : n;
    }
  }
  throw ToolArgumentError(std::string("参数 ") + name + " 不是整数: " + json_compact(value));
}

std::string run_builtin_tool(const std::string& tool_name, const Json& args) {
  // Read once, so the whole call works in one folder even if the setting changes meanwhile.
  const std::string workspace = state().working_folder.get();
  if (workspace.empty()) return "[错误] 未设置工作目录，请先在工具栏选择项目文件夹";
  const bool known = builtin_tool_names().count(tool_name) != 0;
  // The handlers look up arguments by key, which needs an object. An unknown name skips this check
  // and gets the reply at the end.
  if (known && !args.is_object()) throw ToolArgumentError("参数必须是对象");
  if (tool_name == "wk_read_file") return wk_read_file(workspace, args);
  if (tool_name == "wk_write_file") return wk_write_file(workspace, args);
  if (tool_name == "wk_patch_file") return wk_patch_file(workspace, args);
  if (tool_name == "wk_list_dir") return wk_list_dir(workspace, args);
  if (tool_name == "wk_run_command") return wk_run_command(workspace, args);
  return "[错误] 未知工具: " + tool_name;
}

}  // namespace tavrin
