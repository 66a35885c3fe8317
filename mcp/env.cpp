/*
 * Builds the environment variables for an MCP server process from the server's own record, the
 * program's environment and well-known tool folders. The record's values win; the rest only fills
 * gaps.
 */
#include "mcp/exchange.h"
#include "base/diag.h"
#include "base/paths.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tavrin {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char PATH_LIST_SEPARATOR = ';';
#else
constexpr char PATH_LIST_SEPARATOR = ':';
#endif

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::vector<std::string> mcp_extra_path_folders() {
  std::vector<std::string> folders;
  auto add = [&](const std::string& folder) {
    // Skips duplicates, so a folder keeps the place of its first addition and the search order is
    // stable.
    for (const auto& f : folders)
      if (f == folder) return;
    folders.push_back(folder);
  };
  // Added without checking that they exist, unlike the folders under the home folder.
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/homebrew/sbin", "/usr/local/sbin"})
    add(fixed);

  const std::string home = home_folder().string();
  for (const char* sub : {"/.local/bin", "/.npm-global/bin"})
    if (is_folder(home + sub)) add(home + sub);
  // One bin folder per installed Node version, in the folder listing's order.
  const std::string versions = home + "/.nvm/versions/node";
  // With an error code a missing or unreadable folder just ends the loop instead of throwing.
  std::error_code ec;
  fs::directory_iterator it(versions, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    const std::string bin = versions + "/" + name + "/bin";
    std::error_code exists_ec;
    if (fs::exists(bin, exists_ec)) add(bin);
  }
  return folders;
}

Json mcp_server_environment(const Json& server_env) {
  Json env = Json::object();
  if (json_truthy(server_env)) {
    if (!server_env.is_object()) throw std::invalid_argument("env 不是键值映射");
    for (const auto& [key, value] : server_env.items()) {
      // Checked before the name, so a value that is not text throws even under an unusable name.
      if (!value.is_string()) throw std::invalid_argument("env 的值不是文本: " + key);
      // A line such as "=v" names no variable; it must not keep the server
      // from starting. The value may be a secret and is not printed.
      if (key.empty()) {
        print_line("[MCP] 已跳过名称为空的环境变量");
        continue;
      }
      if (key.find('=') != std::string::npos || key.find('\0') != std::string::npos) {
        print_line("[MCP] 已跳过名称无效的环境变量: " + sanitize_utf8(key.substr(0, key.find('\0'))));
        continue;
      }
      env[key] = value;
    }
  }

  // A PATH in the record is taken as it is and gets no extra folders.
  if (!env.contains("PATH")) {
    std::string joined;
    for (const auto& folder : mcp_extra_path_folders()) {
      if (!joined.empty()) joined += PATH_LIST_SEPARATOR;
      joined += folder;
    }
    const char* own = std::getenv("PATH");
    // The program's own PATH goes first, so the extra folders serve commands not found there. With
    // "/usr/bin", the result starts "/usr/bin:/opt/homebrew/bin" on systems that separate with a
    // colon.
    env["PATH"] = own && *own ? std::string(own) + PATH_LIST_SEPARATOR + joined : joined;
  }
  for (const char* key : {"HOME", "LANG", "LC_ALL", "LC_CTYPE"}) {
    // A variable the record sets to empty text counts as set and is kept.
    if (env.contains(key)) continue;
    if (const char* value = std::getenv(key)) env[key] = value;
  }
  return env;
}

}  // namespace tavrin
