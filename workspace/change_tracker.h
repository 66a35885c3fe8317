#pragma once
// In-memory records of the file changes the built-in write and patch tools
// make in the working folder, for review, keep and undo. Safe from any
// thread; takes only the tracker's own lock (never while holding another).
//
// A record keeps the file's exact bytes from before the change, so undo puts
// back binary files, other encodings and line endings as they were, and a
// digest of what the change wrote, so undo never overwrites or deletes work
// done on the file since. The page only ever sees short previews.

#include "base/json.h"
#include "workspace/confined_files.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Number of lines a preview of a long text keeps.
inline constexpr size_t MAX_PREVIEW_LINES = 500;
// What one preview may add to a page answer (JSON-escaped), so that a change
// to a file of few but very long lines, or to a binary file, stays small.
inline constexpr size_t MAX_PREVIEW_BYTES = 64 * 1024;

// One change as the change panel shows it: short previews, never the whole
// texts, which stay in the tracker for undo.
struct FileChange {
  std::string id;
  std::string path;  // as the model gave it
  std::string action;
  std::string original_preview;
  std::string new_preview;
  bool is_new = false;
  std::string workspace;
  std::string timestamp;
  std::string status;  // "pending", "kept" or "undone"
};
using FileChanges = std::vector<FileChange>;

// Appends a pending record and answers its id. `original` holds the file's
// bytes before the change ("" for a new file), `new_content` the bytes now
// in the file, `made_folders` the folders the write made on its way there
// (outermost first), which undoing a create removes when they are empty.
std::string record_file_change(const std::string& path, const std::string& action, std::string original,
                                std::string_view new_content, bool is_new = false,
                                std::vector<MadeFolder> made_folders = {});

struct UndoOutcome {
  bool ok = false;
  // Why not, for the user; empty for an unknown or no longer pending id.
  std::string error;
  explicit operator bool() const { return ok; }
};

// Puts the file back as it was before the change and marks the record
// "undone". Refuses (the reason printed and answered, the record left
// pending, the file untouched) when the file no longer holds what the change
// wrote, when the path leads out of the record's working folder, or when the
// file cannot be written. Holds the tracker's lock for the whole file work.
UndoOutcome undo_change(const std::string& change_id);

// Marks one pending record "kept"; false for an unknown or no longer pending id.
bool keep_change(const std::string& change_id);

// Undoes every pending change, newest first. Answers the refusals, each as
// the record's path, ": " and the reason, joined by "；"; "" when none.
std::string undo_all_pending_changes();
// Keeps every pending change.
void keep_all_pending_changes();

// Copies of the pending records, oldest first. The list is built again only
// after the records have changed; in between every call answers the same
// list, so a caller may keep what it made of it while the pointer is the same.
std::shared_ptr<const FileChanges> pending_changes();

// Fresh copies of every record, whatever its status, oldest first.
FileChanges all_changes();

// Removes every record; no file is touched.
void clear_changes();

// `rel` (as the model gave it) in `folder` by its text: leading "/" and "\"
// removed, joined, lexically normalised, and inside `folder` by whole path
// components. `path` is the joined path, `below` the part below the folder.
// nullopt when it is outside or holds a NUL character. Links are the
// business of the confined lookup that follows.
struct ResolvedPath {
  std::filesystem::path path;
  std::filesystem::path below;
};
std::optional<ResolvedPath> resolve_in_folder(const std::string& folder, const std::string& rel);

// A file's bytes as the page shows them: decoded as the tools read text, cut
// after `MAX_PREVIEW_LINES` lines or `MAX_PREVIEW_BYTES`, whichever comes
// first, with a note on what was left out; otherwise the whole text.
std::string change_preview(std::string_view bytes);

}  // namespace tavrin
