#pragma once
// The five built-in workspace tools the model may call while a working folder
// is set: their descriptions, their names and the dispatcher that runs one
// call. Every path the model gives stays inside the working folder.

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin {

// A fresh copy of the five function-tool descriptions, in the
// order they are offered. Any thread; never throws.
Json builtin_tools();
// The names of the five tools. Any thread.
const std::set<std::string>& builtin_tool_names();

// A call whose arguments are unusable before any work starts: `args` not a
// map, `depth`/`timeout` not a whole number, `command` not a text. It leaves
// the dispatcher; the chat engine reports it as a tool failure.
class ToolArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Runs one built-in tool with the working folder read once at the start and
// answers the text for the model: every failure of the tool's own work is an
// "[错误] ..." reply. Runs on a tool-call thread; may block as long as the
// command tool runs. Throws ToolArgumentError only.
std::string run_builtin_tool(const std::string& tool_name, const Json& args);

// --- Paths inside the working folder (also used when a change is undone) ---

std::filesystem::path path_from_utf8(const std::string& text);
std::string utf8_from_path(const std::filesystem::path& path);

// The containment rule on normalised paths: `path` is `folder` itself or has
// all of `folder`'s components (root included) as its leading components.
bool path_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// The part below the working folder of a path the model gave, by its text:
// leading "/" and "\" removed, joined, normalised, and inside the working
// folder by whole components; empty for the folder itself. Throws
// std::runtime_error "路径越界: <path without leading separators>" when
// outside or holding a NUL character. The file tools and the folder listing
// then open it through the folder's descriptor (confined_files.h), which
// keeps links from leading out.
std::filesystem::path relative_in_folder(const std::string& workspace, const std::string& rel);
// A path the model gave as the refusals show it: leading "/" and "\" removed.
std::string without_leading_separators(const std::string& rel);


// A file's bytes as the tools read text: UTF-8 with undecodable bytes as
// U+FFFD, CR LF and lone CR as "\n".
std::string decode_file_text(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Whole-number conversion of a `depth` or `timeout` argument: integers as
// they are, fractions cut toward zero, true/false as 1/0, a decimal text with
// optional sign and blanks around; saturated to the int64 range. Throws
// ToolArgumentError for anything else.
int64_t tool_whole_number(const Json& value, const char* name);

// --- The tools (called by the dispatcher with the folder it read) ----------

std::string wk_read_file(const std::string& workspace, const Json& args);
std::string wk_write_file(const std::string& workspace, const Json& args);
std::string wk_patch_file(const std::string& workspace, const Json& args);
std::string wk_list_dir(const std::string& workspace, const Json& args);
std::string wk_run_command(const std::string& workspace, const Json& args);

// The command tool's reply cut: above 8000 characters, the first 4000, a
// marker and the last 2000 (code points).
std::string cut_command_output(const std::string& text);

}  // namespace tavrin
