#pragma once
// Where the data lives and how the environment is read at start-up. The rules
// are pure functions of their inputs so that every system's rule can be
// checked on any system; the few functions at the bottom read the real
// process.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Answers an environment variable's value, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The per-user data directory for a platform named "Windows", "Darwin" or
// anything else. An empty or relative APPDATA / XDG_DATA_HOME counts as
// unset, so the database never lands in the working folder.
std::filesystem::path app_support_dir_for(std::string_view platform, const EnvLookup& env,
                                          const std::filesystem::path& home);

// --- The real process -------------------------------------------------------

// "Windows", "Darwin", or the kernel's own name (e.g. "Linux").
std::string system_platform();
// Reads the process environment.
std::optional<std::string> process_env(const std::string& name);
// The user's home folder: HOME when absolute, else the password database
// (on Windows USERPROFILE). A relative HOME is never used: it would place the
// data, or a search folder for programs, under whatever the current folder
// is. Throws std::runtime_error when nothing gives an absolute folder.
std::filesystem::path home_folder();
// Creates the folder and its missing parents; a folder made here gets mode
// 0700, an existing one is left as it is. Throws std::filesystem::filesystem_error.
void create_data_dir(const std::filesystem::path& dir);

}  // namespace tavrin
