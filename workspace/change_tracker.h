#pragma once
// In-memory records of the file changes the built-in write and patch tools
// make in the working folder, for review, keep and undo. Safe from any
// thread; takes only the tracker's own lock (never while holding another).

#include "store/json.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tavrin {

// Number of lines a stored text keeps when a change is long.
inline constexpr size_t MAX_PREVIEW_LINES = 500;

// Appends a pending record and answers its id. `original` is the text before
// the change ("" for a new file), `new_content` the text now in the file.
std::string _record_file_change(const std::string& path, const std::string& action,
                                const std::string& original, const std::string& new_content,
                                bool is_new = false);

// Puts the file back as it was before the change and marks the record
// "undone". False (the reason printed, except for an unknown or no longer
// pending id) when it cannot; the record then stays pending. Holds the
// tracker's lock for the whole file-system work.
bool _undo_file_change(const std::string& change_id);

// Marks one pending record "kept"; false for an unknown or no longer pending id.
bool _keep_file_change(const std::string& change_id);

// Copies of the pending records, oldest first. The list is built again only
// after the records have changed; in between every call answers the same list.
std::shared_ptr<const Json> _get_pending_changes();

// Fresh copies of every record, whatever its status, oldest first.
Json _get_all_changes();

// Removes every record; no file is touched.
void _clear_file_changes();

// Marks the cached pending list stale. Callers hold the tracker's lock.
void _invalidate_changes_cache();

struct ResolvedPath {
  std::filesystem::path path;  // lexically normal, inside the folder
  std::filesystem::path real;  // links followed as far as the path exists
};

// `rel` (as the model gave it) resolved in `folder`: leading "/" and "\"
// removed, joined, lexically normalised, and inside `folder` by whole path
// components; its real location (links followed) must lie inside the
// folder's real location too, so a link cannot lead an undo outside.
// nullopt when it is outside or holds a NUL character.
std::optional<ResolvedPath> resolve_in_folder(const std::string& folder, const std::string& rel);

// The first `MAX_PREVIEW_LINES` lines of a text, with the note on its length,
// when it has more lines than that; otherwise the text itself.
std::string change_preview(const std::string& text);

}  // namespace tavrin
