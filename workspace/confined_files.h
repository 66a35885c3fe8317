#pragma once
// Files below the working folder, reached through the folder's own
// descriptor: every lookup starts from the folder that was opened, and a
// link (there when the path was checked, or put there since) never leads a
// read, a write or an undo out of it. Writes replace a file whole through a
// short-named temp file in the same folder and a rename, so a failed write
// leaves the old file as it was. POSIX only.
//
// Any thread; nothing here holds a lock. Failures throw: OutsideFolder for a
// path that leads out, std::system_error (with the OS's error) otherwise.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace tavrin {

// `digits` random lowercase hex digits (names of temp files, change ids).
std::string random_hex(size_t digits);

// A path that would lead out of the folder (through "..", or a link).
class OutsideFolder : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Where a path below the folder ends, links on the way followed: the folder
// holding it (open) and its last name, which was not a link when looked up
// and may not exist. A path naming a folder itself has the name ".".
struct Location {
  UniqueFd dir;
  std::string name;
};

// Which file or folder an entry is, whatever its name is now. The birth
// time tells a new entry from a removed one whose inode number it reuses
// (where the file system keeps one).
struct EntryId {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t born_s = 0;
  uint32_t born_ns = 0;
  bool operator==(const EntryId&) const = default;
};
// The entry `name` in `dir` itself (a link is not followed).
EntryId entry_id(int dir, const std::string& name);

// A folder a write made on its way to a file, as undo finds it again.
struct MadeFolder {
  std::filesystem::path rel;  // below the working folder
  EntryId id;
};

// Size and SHA-256 of a file's bytes: what undo compares with what is in
// the file now, without keeping a second copy of a large file.
struct ContentDigest {
  uint64_t size = 0;
  std::array<unsigned char, 32> sha256{};
  bool operator==(const ContentDigest&) const = default;
};
ContentDigest digest_of(std::string_view bytes);

class ConfinedFolder {
 public:
  // Opens the folder; throws std::system_error when it cannot be opened.
  explicit ConfinedFolder(const std::filesystem::path& folder);

  // `rel` is relative and lexically normal, without "..": as the working
  // folder's text check answers it. Links inside the folder are followed
  // (openat2 with RESOLVE_BENEATH where the kernel has it, else one
  // component at a time with O_NOFOLLOW); an absolute link is followed only
  // when its text lies inside the folder, by its real place or by the path
  // it was opened with. A missing folder on
  // the way throws std::system_error (ENOENT). With LastLink::Keep a link
  // in the last place is answered as it is, not followed.
  enum class LastLink { Follow, Keep };
  Location locate(const std::filesystem::path& rel, LastLink last = LastLink::Follow) const;

  // Makes the missing folders on the way to `rel`'s parent; answers the ones
  // it made, outermost first. A folder that exists (or a link to one inside)
  // is used as it is.
  std::vector<MadeFolder> make_parents(const std::filesystem::path& rel) const;

  // The portable lookup that locate falls back to; public so that tests can
  // hold it to the same rules as openat2.
  Location locate_by_components(const std::filesystem::path& rel, LastLink last = LastLink::Follow) const;

 private:
  UniqueFd fd_;
  // The folder's real place and the path it was opened with, for absolute links.
  std::filesystem::path real_;
  std::filesystem::path given_;
};

// The entry at `at` itself (a link is not followed); nullopt when nothing is
// there.
std::optional<struct stat> entry_status(const Location& at);

// Opens the regular file at `at` for reading; nullopt when nothing is there
// or it is not a regular file (a folder, a pipe, ...). Never follows a link.
std::optional<UniqueFd> open_regular_file(const Location& at);

// Opens the folder `name` in the open folder `dir` (a Location's two parts)
// for reading its entries, never following a link there; nullopt when
// nothing is there, or no folder (a file, or a link put there since it was
// looked at).
std::optional<UniqueFd> open_folder(int dir, const std::string& name);

// The names in a folder opened with open_folder, without "." and "..", in
// the order the file system gives them.
std::vector<std::string> entry_names(int folder);

// Reads at most `limit` bytes from an open file.
std::string read_all(int fd, uint64_t limit = UINT64_MAX);

ContentDigest digest_file(int fd);

// Replaces the file at `at` (or creates it) with `bytes`: a temp file with a
// short name in the same folder, given the old file's mode and owner, then
// renamed over it. A file that may not be written is refused as writing it
// directly would be; a folder, or a link that appeared there since the
// lookup, is refused too. On failure the old file is untouched and the temp
// file is gone.
void replace_file(const Location& at, std::string_view bytes);

// Removes the file at `at` (the entry itself, never what a link points to).
void remove_entry(const Location& at);

// Removes the folder at `at` when it is empty and is the folder `id`;
// false when it was left.
bool remove_made_folder(const Location& at, const EntryId& id);

}  // namespace tavrin
