/*
 * Picks the folder for the program's data and creates it with owner-only access. The location
 * depends only on a platform name, an environment lookup and a home folder passed in, so one
 * system's rules can be worked out on another; the other functions can supply the real values from
 * the running system. An unusable environment value leads to the next choice, while having no home
 * or failing to make the folder throws.
 */
#include "base/paths.h"


#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace tavrin {

namespace {

// Judged by the rules of the platform the path is for, not of the host.
bool is_absolute_for(std::string_view platform, const std::string& p) {
  if (platform == "Windows") {
    // "C:\data" and "C:/data" pass; "C:data" does not, as Windows resolves it against that drive's
    // current folder.
    bool drive = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
                 (p[2] == '\\' || p[2] == '/');
    bool unc = p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
    return drive || unc;
  }
  return !p.empty() && p[0] == '/';
}

// Unset, empty and relative values all give nullopt, so the caller takes its default under home; a
// relative one would tie the data folder to the working directory.
std::optional<std::string> usable_dir(std::string_view platform, const EnvLookup& env,
                                      const char* name) {
  std::optional<std::string> v = env(name);
  if (!v || !is_absolute_for(platform, *v)) return std::nullopt;
  return v;
}

}  // namespace

fs::path app_support_dir_for(std::string_view platform, const EnvLookup& env, const fs::path& home) {
  if (platform == "Windows") {
    std::optional<std::string> appdata = usable_dir(platform, env, "APPDATA");
    fs::path base = appdata ? fs::path(*appdata) : home / "AppData" / "Roaming";
    return base / "Tavrin";
  }
  if (platform == "Darwin") return home / "Library" / "Application Support" / "Tavrin";
  // Every other platform name lands here: "/srv/d" gives /srv/d/Tavrin, "srv/d" gives
  // .local/share/Tavrin under home.
  std::optional<std::string> xdg = usable_dir(platform, env, "XDG_DATA_HOME");
  fs::path data_home = xdg ? fs::path(*xdg) : home / ".local" / "share";
  return data_home / "Tavrin";
}

std::string system_platform() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Darwin";
#else
  struct utsname u {};
  if (uname(&u) == 0 && u.sysname[0] != '\0') return u.sysname;
  return "Linux";
#endif
}

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path home_folder() {
#ifdef _WIN32
  for (const char* name : {"HOME", "USERPROFILE"})
    if (std::optional<std::string> home = process_env(name); home && is_absolute_for("Windows", *home))
      return *home;
#else
  if (std::optional<std::string> home = process_env("HOME"); home && is_absolute_for("", *home))
    return *home;
  // getpwuid_r stores the text behind pw_dir here, so the buffer must live until the path is
  // built.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
#endif
  throw std::runtime_error("无法确定用户主目录 (HOME 未设置或不是绝对路径)");
}

void create_data_dir(const fs::path& dir) {
  std::error_code ec;
  fs::file_status st = fs::status(dir, ec);
  if (fs::exists(st)) {
    if (!fs::is_directory(st))
      throw fs::filesystem_error("数据目录不是文件夹", dir,
                                 std::make_error_code(std::errc::not_a_directory));
    // An existing folder keeps its permissions.
    return;
  }
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
  // Created as 0700 at once, so others have no access even before the chmod.
  if (mkdir(dir.c_str(), 0700) != 0) {
    // Saved first because is_directory may change errno.
    int err = errno;
    if (err == EEXIST && fs::is_directory(dir)) return;  // made by someone else meanwhile
    throw fs::filesystem_error("无法创建数据目录", dir, std::error_code(err, std::generic_category()));
  }
  // mkdir honours the umask; the folder holds the key and the chats.
  if (chmod(dir.c_str(), 0700) != 0)
    throw fs::filesystem_error("无法设置数据目录权限", dir,
                               std::error_code(errno, std::generic_category()));
}

}  // namespace tavrin
