/*
 * Turns a path below the working folder into an open parent folder plus a last name, and does the
 * file work through that pair, so a later change to the folders on the way cannot redirect it.
 * locate asks the kernel for the parent in one call and leaves the cases that call cannot settle
 * to locate_by_components, which walks name by name. A missing parent makes locate throw, so
 * make_parents has to come first when a write may need new folders. The resulting Location owns
 * its descriptor and stays usable independently of the ConfinedFolder. Failures carry the errno of
 * the failed call.
 */
#ifndef _WIN32

#include "workspace/confined_files.h"

#include <cerrno>
#include <deque>
#include <memory>
#include <random>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Bounds three loops: links followed in one walk, repeated looks at a name that keeps changing,
// and repeated tries to make one folder.
constexpr int MAX_LINKS = 40;

// The default argument is evaluated at the call, so errno is taken before anything in here can
// change it. Code that must clean up first has to save errno or pass it in.
[[noreturn]] void throw_errno(const char* what, int err = errno) {
  throw std::system_error(err, std::generic_category(), what);
}

// Gives each Location a descriptor it can close without closing the folder's own. The copy still
// shares the read position with the original, which matters when entries are listed.
UniqueFd duplicate(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw_errno("无法打开目录");
  return UniqueFd(copy);
}

// The names of a path, without the empty and "." ones; a leading "/" is not
// a name.
std::deque<std::string> names_of(const fs::path& p) {
  // ".." is kept, since its meaning depends on the links before it; the walk resolves it.
  // "a//./b/" gives "a", "b".
  std::deque<std::string> names;
  for (const fs::path& part : p.relative_path()) {
    std::string s = part.string();
    if (!s.empty() && s != ".") names.push_back(std::move(s));
  }
  return names;
}

// readlinkat cuts a long target silently and adds no terminator, so a result that fills the buffer
// may be incomplete. A target of exactly 256 bytes is therefore read again with 512.
std::string read_link(int dir, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) throw_errno("无法读取链接");
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// One open below `dir` in a single call that refuses to leave it; -1 with
// errno set otherwise (ENOSYS where the kernel or its filter lacks openat2).
int open_beneath(int dir, const std::string& rel, int flags) {
#if defined(__linux__) && defined(SYS_openat2)
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // Under RESOLVE_BENEATH even an absolute link that points back inside fails with EXDEV, which is
  // why locate needs the walk as a second opinion.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Short, so that a file whose own name is as long as names may be can
// still be written.
std::string temp_name() { return ".tavrin-" + random_hex(10) + ".tmp"; }

// write may take only part of the bytes, so the view shrinks by what was taken until it is empty;
// an interrupted call is simply repeated.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("写入文件失败");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Shared by digest_of and digest_file so that both give equal results for equal bytes. Reading the
// digest closes the checksum: no update may follow finish. The size is the caller's count, not
// tracked here.
struct DigestContext {
  DigestContext() : checksum(g_checksum_new(G_CHECKSUM_SHA256), g_checksum_free) {
    if (!checksum) throw std::runtime_error("SHA-256 不可用");
  }
  void update(const void* data, size_t size) {
    g_checksum_update(checksum.get(), static_cast<const guchar*>(data), static_cast<gssize>(size));
  }
  ContentDigest finish(uint64_t size) {
    ContentDigest d;
    d.size = size;
    gsize length = d.sha256.size();
    g_checksum_get_digest(checksum.get(), d.sha256.data(), &length);
    return d;
  }
  std::unique_ptr<GChecksum, void (*)(GChecksum*)> checksum;
};

}  // namespace

std::string random_hex(size_t digits) {
  // One generator per thread, seeded on first use, so no lock is needed.
  static thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  static const char* hex = "0123456789abcdef";
  std::string text;
  uint64_t bits = 0;
  for (size_t i = 0; i < digits; ++i, bits >>= 4) {
    // A 64-bit draw yields 16 hex digits of 4 bits each; digit 17 (i = 16) starts a new draw.
    if (i % 16 == 0) bits = gen();
    text += hex[bits & 0xF];
  }
  return text;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

ContentDigest digest_of(std::string_view bytes) {
  DigestContext ctx;
  ctx.update(bytes.data(), bytes.size());
  return ctx.finish(bytes.size());
}

// Reads from the descriptor's current position to the end and leaves it there, so a full digest
// needs a freshly opened or rewound file.
ContentDigest digest_file(int fd) {
  DigestContext ctx;
  std::string buffer(1 << 20, '\0');
  uint64_t size = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("读取文件失败");
    }
    if (n == 0) break;
    ctx.update(buffer.data(), static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
  }
  return ctx.finish(size);
}

ConfinedFolder::ConfinedFolder(const fs::path& folder) {
  // O_PATH suffices because the descriptor only serves as a starting point for lookups; listing
  // entries needs a separate open through open_folder.
  int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno("无法打开工作目录");
  fd_ = UniqueFd(fd);
  std::error_code ec;
  real_ = fs::canonical(folder, ec);
  if (ec) throw std::system_error(ec, "无法打开工作目录");
  given_ = fs::absolute(folder, ec).lexically_normal();
}

Location ConfinedFolder::locate(const fs::path& rel, LastLink last) const {
  const std::deque<std::string> names = names_of(rel);
  if (names.empty()) return {duplicate(fd_.get()), "."};
  // The walk keeps every folder it passed open, so it can step back for ".." without asking the
  // file system for a parent.
  for (const std::string& n : names)
    if (n == "..") return locate_by_components(rel, last);

  fs::path parent;
  for (size_t i = 0; i + 1 < names.size(); ++i) parent /= names[i];
  UniqueFd dir;
  if (parent.empty()) {
    dir = duplicate(fd_.get());
  } else {
    int fd = open_beneath(fd_.get(), parent.string(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) throw_errno("无法打开目录");
      // EXDEV (a link out, or an absolute one), ELOOP, no openat2 here:
      // the walk decides, with the rule for absolute links.
      return locate_by_components(rel, last);
    }
    dir = UniqueFd(fd);
  }
  struct stat st {};
  // Only the parent was opened above, so the last name is looked at separately. A missing one is a
  // valid answer, since a write may be about to create it.
  if (fstatat(dir.get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode) && last == LastLink::Follow) return locate_by_components(rel, last);
  } else if (errno != ENOENT) {
    throw_errno("无法读取文件信息");
  }
  return {std::move(dir), names.back()};
}

// Works through a queue of names; a link is replaced in the queue by the names of its target. For
// "x/a/f" with a -> "../b": x is opened, a turns the queue into "..", "b", "f", ".." drops x, b is
// opened from the top, and the answer is the folder b with the name "f".
Location ConfinedFolder::locate_by_components(const fs::path& rel, LastLink last_link) const {
  // The folders walked so far, each opened from the one before without
  // following a link: ".." goes back one, never above the first.
  std::vector<UniqueFd> walked;
  walked.push_back(duplicate(fd_.get()));
  std::deque<std::string> rest = names_of(rel);
  int links = 0, changed = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      if (walked.size() == 1) throw OutsideFolder("..");
      walked.pop_back();
      continue;
    }
    const int top = walked.back().get();
    const bool last = rest.empty();
    struct stat st {};
    if (fstatat(top, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Also reached for a link whose target does not exist: the answer then names the target's
      // place, so a write creates the target and leaves the link alone.
      if (errno == ENOENT && last) return {duplicate(top), name};
      throw_errno("无法打开目录");
    }
    if (S_ISLNK(st.st_mode) && !(last && last_link == LastLink::Keep)) {
      // Counted over the whole walk, not per name, so a link that leads to itself ends with ELOOP
      // at the 41st step.
      if (++links > MAX_LINKS) throw_errno("无法打开目录", ELOOP);
      const fs::path target = read_link(top, name);
      std::deque<std::string> parts = names_of(target);
      if (target.is_absolute()) {
        // Followed only when its text lies inside the folder (by its real
        // place or by the path it was opened with); the walk then starts
        // again from the folder's own descriptor.
        auto leading = [&parts](const fs::path& folder) -> std::optional<size_t> {
          const std::deque<std::string> root = names_of(folder);
          // Compares whole names, not characters: with the folder /w/proj, a link to /w/project/x
          // is outside because "proj" and "project" differ.
          if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) return {};
          return root.size();
        };
        std::optional<size_t> inside = leading(real_);
        if (!inside) inside = leading(given_);
        if (!inside) throw OutsideFolder(name);
        // Drops the folder's own names, leaving a path relative to it: /w/proj/lib/a becomes
        // "lib", "a". A link to the folder itself leaves nothing.
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(*inside));
        walked.resize(1);
      }
      // The target's names go before what was still to come. A relative target continues from the
      // folder holding the link, which is still the last one walked.
      rest.insert(rest.begin(), parts.begin(), parts.end());
      continue;
    }
    if (last) return {duplicate(top), name};
    if (!S_ISDIR(st.st_mode)) throw_errno("无法打开目录", ENOTDIR);
    // The look and this open are two steps; O_NOFOLLOW makes a link put there in between fail here
    // instead of being followed.
    int fd = openat(top, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    if (fd >= 0 && (fstat(fd, &opened) != 0 || !S_ISDIR(opened.st_mode))) {
      ::close(fd);
      fd = -1;
      errno = ENOTDIR;
    }
    if (fd < 0) {
      // Swapped for something else since the look: look again.
      if ((errno == ENOTDIR || errno == ELOOP || errno == ENOENT) && ++changed <= MAX_LINKS) {
        // Putting the name back repeats the status check, so a link that has appeared goes through
        // the link rules above.
        rest.push_front(name);
        continue;
      }
      throw_errno("无法打开目录");
    }
    walked.emplace_back(fd);
  }
  // The names ran out on a folder, as after a closing ".." or a link to ".", so the folder itself
  // is the answer.
  return {duplicate(walked.back().get()), "."};
}

// For "a/b/f" it handles "a", then "a/b". Each prefix is located afresh from the working folder,
// so links on the way obey the same rules as any lookup.
std::vector<MadeFolder> ConfinedFolder::make_parents(const fs::path& rel) const {
  std::vector<MadeFolder> made;
  fs::path prefix;
  for (const std::string& name : names_of(rel.parent_path())) {
    prefix /= name;
    for (int attempt = 0;; ++attempt) {
      Location at = locate(prefix);
      if (std::optional<struct stat> st = entry_status(at)) {
        if (!S_ISDIR(st->st_mode)) throw_errno("无法创建目录", ENOTDIR);
        break;
      }
      // EEXIST means something took the name after the look; the next round checks whether it is a
      // folder that can be used.
      if (mkdirat(at.dir.get(), at.name.c_str(), 0777) == 0) {
        made.push_back({prefix, entry_id(at.dir.get(), at.name)});
        break;
      }
      if (errno != EEXIST || attempt >= MAX_LINKS) throw_errno("无法创建目录");
    }
  }
  return made;
}

std::optional<struct stat> entry_status(const Location& at) {
  struct stat st {};
  if (fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  throw_errno("无法读取文件信息");
}

std::optional<UniqueFd> open_regular_file(const Location& at) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer. The type is checked on the
  // opened descriptor, so it describes the very file that will be read.
  int fd = openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("无法打开文件");
  }
  UniqueFd file(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) throw_errno("无法读取文件信息");
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

// Opens with O_RDONLY because a Location's O_PATH descriptor cannot list entries.
std::optional<UniqueFd> open_folder(int dir, const std::string& name) {
  int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
  throw_errno("无法读取目录");
}

std::vector<std::string> entry_names(int folder) {
  // fdopendir takes the descriptor it is given: it gets a copy.
  UniqueFd copy = duplicate(folder);
  DIR* dir = fdopendir(copy.get());
  if (!dir) throw_errno("无法读取目录");
  // From here the DIR owns the descriptor and closedir closes it; keeping it in copy as well would
  // close it twice.
  copy.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, closedir);
  // The copy shares its position with the caller's descriptor, so an earlier listing would
  // otherwise leave this one starting at the end.
  rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir answers null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) {
      if (errno != 0) throw_errno("无法读取目录");
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// The reported size only sets the reservation; reading goes on to the real end or the limit. With
// a limit of 100000 and full reads, the calls ask for 65536 and then 34464 bytes.
std::string read_all(int fd, uint64_t limit) {
  std::string bytes;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0)
    bytes.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit)));
  char buffer[65536];
  while (bytes.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - bytes.size()));
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("读取文件失败");
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// Where no birth time is reported, both fields stay 0 and entries are told apart by device and
// inode alone.
EntryId entry_id(int dir, const std::string& name) {
  struct statx sx {};
  if (statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0)
    throw_errno("无法读取文件信息");
  EntryId id{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, 0, 0};
  if (sx.stx_mask & STATX_BTIME) {
    id.born_s = sx.stx_btime.tv_sec;
    id.born_ns = sx.stx_btime.tv_nsec;
  }
  return id;
}

void replace_file(const Location& at, std::string_view bytes) {
  const int dir = at.dir.get();
  const std::optional<struct stat> old = entry_status(at);
  if (old) {
    if (S_ISDIR(old->st_mode)) throw_errno("无法写入文件", EISDIR);
    if (S_ISLNK(old->st_mode)) throw_errno("无法写入文件", ELOOP);
    // The rename below needs only the folder's permission; the file's own
    // decides, as it would for writing it in place (asked without opening
    // it, which would tell file watchers it was written).
    if (S_ISREG(old->st_mode) && faccessat(dir, at.name.c_str(), W_OK, AT_EACCESS) != 0)
      throw_errno("无法写入文件");
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = temp_name();
    // O_EXCL ensures the bytes never go into a file that already exists; a taken name is retried,
    // 17 names at most. Mode 0666, less the umask, is what a new file ends up with.
    fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) throw_errno("无法写入文件");
  }
  UniqueFd file(fd);
  try {
    write_all(fd, bytes);
    if (old && S_ISREG(old->st_mode)) {
      // The owner where we may set it (as root); then the mode, which a
      // change of owner may have cleared bits of.
      if (fchown(fd, old->st_uid, old->st_gid) != 0) { /* another user's file: ours it is */ }
      if (fchmod(fd, old->st_mode & 07777) != 0) throw_errno("无法设置文件权限");
    }
    // Closed before the rename because close can still report a failed write, and the old file
    // must be in place then. Released first so that the destructor does not close it again.
    if (::close(file.release()) != 0) throw_errno("写入文件失败");
    if (renameat(dir, temp.c_str(), dir, at.name.c_str()) != 0) throw_errno("无法写入文件");
  } catch (...) {
    // The exception already holds its error code, so whatever unlinkat does to errno is harmless.
    unlinkat(dir, temp.c_str(), 0);
    throw;
  }
}

void remove_entry(const Location& at) {
  if (unlinkat(at.dir.get(), at.name.c_str(), 0) != 0) throw_errno("无法删除文件");
}

// The id check spares a folder that was removed and made again under the same name. Emptiness is
// left to the system call, which refuses a folder with entries; that refusal is answered as false.
bool remove_made_folder(const Location& at, const EntryId& id) {
  std::optional<struct stat> st = entry_status(at);
  if (!st || !S_ISDIR(st->st_mode) || entry_id(at.dir.get(), at.name) != id) return false;
  return unlinkat(at.dir.get(), at.name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace tavrin

#endif  // !_WIN32
