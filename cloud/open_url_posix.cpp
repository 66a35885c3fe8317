// Linux and macOS: the opener is a program started with the address as its
// one argument, in a session of its own so that it outlives nothing of ours
// and is never killed with us; a detached thread reaps it.
#if !defined(_WIN32)

#include "cloud/version.h"

#include "base/base64.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// The kernel refuses one argument this long (terminating NUL included) with
// E2BIG; an image the user clicks easily is.
constexpr size_t MAX_ARGUMENT_BYTES = 128 * 1024;

struct OpenedFiles {
  std::mutex mutex;
  fs::path folder;  // private to this run, made on first use
  int count = 0;
};

OpenedFiles& opened_files() {
  static auto* files = new OpenedFiles();  // never destroyed: used at the program's end
  return *files;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A data: URL of an image: its bytes and a file name ending for its type.
// Nullopt for any other address.
std::optional<std::pair<std::string, std::string>> data_url_image(const std::string& url) {
  if (lower(url.substr(0, 5)) != "data:") return std::nullopt;
  const size_t comma = url.find(',');
  if (comma == std::string::npos) return std::nullopt;
  const std::string header = lower(url.substr(5, comma - 5));
  const std::string type = header.substr(0, header.find(';'));
  if (type.rfind("image/", 0) != 0) return std::nullopt;
  const bool base64 = header.size() >= 7 && header.compare(header.size() - 7, 7, ";base64") == 0;
  std::string_view payload(url);
  payload.remove_prefix(comma + 1);
  std::string bytes = base64 ? base64_decode(payload) : percent_decode(payload);

  std::string ending;
  const std::string subtype = type.substr(6);
  if (subtype == "jpeg") ending = "jpg";
  else if (subtype == "svg+xml") ending = "svg";
  else
    for (char c : subtype)
      if (std::isalnum(static_cast<unsigned char>(c))) ending += c;
  return std::make_pair(std::move(bytes), ending.empty() ? std::string("img") : ending);
}

// Writes the bytes to a new file only this user can read, in a folder of
// this run that the program's end removes.
fs::path write_private_file(const std::string& bytes, const std::string& ending) {
  OpenedFiles& files = opened_files();
  std::lock_guard lock(files.mutex);
  if (files.folder.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "tavrin-open-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error(std::string("无法创建临时文件夹: ") + std::strerror(errno));
    files.folder = tmpl;
  }
  const fs::path path = files.folder / ("image-" + std::to_string(++files.count) + "." + ending);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("无法创建临时文件 " + path.string() + ": " + std::strerror(errno));
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw std::runtime_error("无法写入临时文件 " + path.string() + ": " + std::strerror(err));
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw std::runtime_error("无法写入临时文件 " + path.string() + ": " + std::strerror(errno));
  return path;
}

// What the opener gets: the address itself, or for an image too long to be
// one argument, a private file holding it.
std::string opener_argument(const std::string& url) {
  if (url.size() + 1 <= MAX_ARGUMENT_BYTES) return url;
  auto image = data_url_image(url);
  if (!image) return url;
  return write_private_file(image->first, image->second).string();
}

}  // namespace

void remove_opened_temp_files() {
  OpenedFiles& files = opened_files();
  std::lock_guard lock(files.mutex);
  if (files.folder.empty()) return;
  std::error_code ec;
  fs::remove_all(files.folder, ec);
  files.folder.clear();
}

void open_with_system_opener(const std::string& url) {
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  const std::string argument = opener_argument(url);
  std::vector<char*> argv{const_cast<char*>(opener), const_cast<char*>(argument.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#endif
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, opener, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string(opener) + ": " + std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace tavrin

#endif
