#include "workspace/change_tracker.h"

#include "base/diag.h"
#include "base/guarded.h"
#include "store/model.h"
#include "store/state.h"
#include "workspace/tools.h"

#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* CHANGED_SINCE = "文件在这次变更之后又被修改过，撤销会丢掉之后的内容，已保留现状";

// What the panel sees of a change, and what undo needs besides.
struct ChangeRecord : FileChange {
  std::string original;    // the file's exact bytes before the change
  ContentDigest written;   // what the change left in the file
  std::vector<MadeFolder> made_folders;
};

struct PendingCache {
  int64_t counter = 0;  // changes of the record list not yet absorbed
  std::shared_ptr<const FileChanges> data = std::make_shared<const FileChanges>();
};

struct Tracker {
  std::vector<ChangeRecord> records;
  PendingCache pending_cache;

  // Marks the cached pending list stale.
  void records_changed() { pending_cache.counter += 1; }
};

// A plain lock on purpose: no operation calls another one while holding it.
Guarded<Tracker>& tracker() {
  static auto* t = new Guarded<Tracker>();  // never destroyed: tool threads outlive main
  return *t;
}

// The first 12 hex digits of a random version-4 UUID are its first six
// bytes, which the version and variant bits do not touch: random digits.
std::string new_change_id() { return random_hex(12); }

// Lines of the text read from `bytes`: the pieces between its line breaks
// (LF, CR LF, lone CR); none for an empty text.
size_t line_count(std::string_view bytes) {
  if (bytes.empty()) return 0;
  size_t n = 1;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') ++n;
    else if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) ++n;
  }
  return n;
}

// What a character adds to a page answer once JSON-escaped (compact form,
// non-ASCII kept).
size_t answer_cost(int32_t cp, size_t utf8_size) {
  if (cp == '"' || cp == '\\' || cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t') return 2;
  if (cp >= 0 && cp < 0x20) return 6;
  return utf8_size;
}

ChangeRecord* find_record(std::vector<ChangeRecord>& records, const std::string& change_id) {
  for (ChangeRecord& r : records)
    if (r.id == change_id) return &r;
  return nullptr;
}

bool missing_on_the_way(const std::system_error& e) {
  return e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory;
}

// Whether the regular file at `at` still holds what the change wrote.
bool holds_what_was_written(const Location& at, const ChangeRecord& r) {
  std::optional<UniqueFd> file = open_regular_file(at);
  return file && digest_file(file->get()) == r.written;
}

// Undo of a "modify" or "patch": the earlier bytes back, through the same
// writer as the tools. Answers why not, or "" when done.
std::string restore_original(const ConfinedFolder& folder, const fs::path& rel, const ChangeRecord& r) {
  const Location at = folder.locate(rel);
  if (std::optional<struct stat> st = entry_status(at)) {
    if (S_ISDIR(st->st_mode)) return "该位置现在是一个目录，未撤销";
    if (!S_ISREG(st->st_mode)) return "该位置现在不是普通文件，未撤销";
    if (!holds_what_was_written(at, r)) return CHANGED_SINCE;
  }
  // Deleted since: made again with the earlier bytes (its folder must exist).
  replace_file(at, r.original);
  return {};
}

// Undo of a "create": the file goes, then the folders that write made, when
// they are empty. Never a link, a folder of the user's, or the working folder.
std::string remove_created(const ConfinedFolder& folder, const fs::path& rel, const ChangeRecord& r) {
  std::optional<Location> at;
  try {
    at = folder.locate(rel, ConfinedFolder::LastLink::Keep);
  } catch (const std::system_error& e) {
    if (!missing_on_the_way(e)) throw;  // its folder is gone, and the file with it
  }
  if (at) {
    if (std::optional<struct stat> st = entry_status(*at)) {
      if (S_ISLNK(st->st_mode)) return "该位置现在是一个链接，撤销不会删除链接";
      if (!S_ISREG(st->st_mode)) return "该位置现在不是新建的文件，未删除";
      if (!holds_what_was_written(*at, r)) return CHANGED_SINCE;
      remove_entry(*at);
      print_line("[ChangeTracker] 已删除新增文件: " + r.path);
    }
  }
  for (auto made = r.made_folders.rbegin(); made != r.made_folders.rend(); ++made) {
    try {
      if (remove_made_folder(folder.locate(made->rel), made->id))
        print_line("[ChangeTracker] 已删除空父目录: " + utf8_from_path(made->rel));
    } catch (const std::exception&) {
      // The undo has already succeeded; a leftover empty folder is harmless.
    }
  }
  return {};
}

UndoOutcome refuse(const ChangeRecord& r, const std::string& reason) {
  print_line("[ChangeTracker] 撤销失败 " + r.id + ": " + reason);
  return {false, reason};
}

}  // namespace

std::string change_preview(std::string_view bytes) {
  std::string out;
  size_t i = 0, breaks = 0, cost = 0;
  enum class Cut { None, Lines, Bytes } cut = Cut::None;
  while (i < bytes.size()) {
    const size_t start = i;
    const size_t kept = out.size();
    int32_t cp;
    if (bytes[i] == '\r' || bytes[i] == '\n') {
      if (breaks + 1 >= MAX_PREVIEW_LINES) {
        cut = Cut::Lines;
        break;
      }
      i += bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n' ? 2 : 1;
      ++breaks;
      out += '\n';
      cp = '\n';
    } else {
      cp = next_code_point(bytes, i);
      if (cp < 0)
        append_utf8(out, 0xFFFD);
      else
        out.append(bytes.substr(start, i - start));
    }
    cost += answer_cost(cp, out.size() - kept);
    if (cost > MAX_PREVIEW_BYTES) {
      out.resize(kept);
      i = start;
      cut = Cut::Bytes;
      break;
    }
  }
  if (cut == Cut::Lines)
    out += "\n... [文件过长，仅展示前 " + std::to_string(MAX_PREVIEW_LINES) + " 行，共 " +
           std::to_string(line_count(bytes)) + " 行]";
  else if (cut == Cut::Bytes)
    out += "\n... [文件过长，仅展示前 " + std::to_string(i) + " 字节，共 " + std::to_string(bytes.size()) + " 字节]";
  return out;
}

std::optional<ResolvedPath> resolve_in_folder(const std::string& folder_text, const std::string& rel) {
  if (folder_text.empty()) return std::nullopt;
  try {
    fs::path below = relative_in_folder(folder_text, rel);
    fs::path folder = path_from_utf8(folder_text).lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    fs::path joined = below.empty() ? folder : folder / below;
    return ResolvedPath{std::move(joined), std::move(below)};
  } catch (const std::exception&) {
    return std::nullopt;  // outside, or a NUL character
  }
}


std::string record_file_change(const std::string& path, const std::string& action, std::string original,
                                std::string_view new_content, bool is_new, std::vector<MadeFolder> made_folders) {
  ChangeRecord record;
  record.id = new_change_id();
  record.path = path;
  record.action = action;
  record.original_preview = change_preview(original);
  record.new_preview = change_preview(new_content);
  record.is_new = is_new;
  record.original = std::move(original);
  record.written = digest_of(new_content);
  record.made_folders = std::move(made_folders);
  const std::string id = record.id;
  tracker().with_locked([&](Tracker& t) {
    record.workspace = state().working_folder.get();
    record.timestamp = local_timestamp();
    record.status = "pending";
    t.records.push_back(std::move(record));
    t.records_changed();
  });
  print_line("[ChangeTracker] 已记录变更 " + id + ": " + action + " " + path + (is_new ? " (新文件)" : ""));
  return id;
}

namespace {

// The whole of an undo, file work included, under the tracker's lock, so
// that a second undo or keep of the same record waits for this one.
UndoOutcome undo_locked(Tracker& t, const std::string& change_id) {
  ChangeRecord* record = find_record(t.records, change_id);
  if (!record || record->status != "pending") return {};
  ChangeRecord& r = *record;

  const std::string folder_text = r.workspace.empty() ? state().working_folder.get() : r.workspace;
  if (folder_text.empty()) return refuse(r, "工作目录为空");
  std::optional<ResolvedPath> target = resolve_in_folder(folder_text, r.path);
  if (!target) return refuse(r, "路径越界 " + r.path);

  try {
    const ConfinedFolder folder(path_from_utf8(folder_text));
    const std::string refusal =
        r.is_new ? remove_created(folder, target->below, r) : restore_original(folder, target->below, r);
    if (!refusal.empty()) return refuse(r, refusal);
  } catch (const OutsideFolder&) {
    return refuse(r, "路径越界 " + r.path);
  } catch (const std::exception& e) {
    return refuse(r, e.what());
  }

  r.status = "undone";
  t.records_changed();
  print_line("[ChangeTracker] 已撤销变更 " + r.id + ": " + r.path);
  return {true, {}};
}

}  // namespace

UndoOutcome undo_change(const std::string& change_id) {
  return tracker().with_locked([&](Tracker& t) { return undo_locked(t, change_id); });
}

bool keep_change(const std::string& change_id) {
  return tracker().with_locked([&](Tracker& t) {
    ChangeRecord* record = find_record(t.records, change_id);
    if (!record || record->status != "pending") return false;
    record->status = "kept";
    t.records_changed();
    print_line("[ChangeTracker] 已保留变更 " + record->id + ": " + record->path);
    return true;
  });
}

std::shared_ptr<const FileChanges> pending_changes() {
  return tracker().with_locked([](Tracker& t) {
    size_t pending = 0;
    for (const ChangeRecord& r : t.records) pending += r.status == "pending" ? 1 : 0;
    PendingCache& cache = t.pending_cache;
    if (cache.counter > 0 || pending != cache.data->size()) {
      auto data = std::make_shared<FileChanges>();
      for (const ChangeRecord& r : t.records)
        if (r.status == "pending") data->push_back(r);
      cache.data = std::move(data);
      cache.counter = 0;
    }
    return cache.data;
  });
}

FileChanges all_changes() {
  return tracker().with_locked([](const Tracker& t) { return FileChanges(t.records.begin(), t.records.end()); });
}

std::string undo_all_pending_changes() {
  // Newest first, so a file changed several times ends as it was before the
  // oldest of its pending changes, and a created file is deleted last.
  const std::shared_ptr<const FileChanges> pending = pending_changes();
  std::string errors;
  for (auto it = pending->rbegin(); it != pending->rend(); ++it) {
    const UndoOutcome outcome = undo_change(it->id);
    if (outcome.error.empty()) continue;
    if (!errors.empty()) errors += "；";
    errors += it->path + ": " + outcome.error;
  }
  return errors;
}

void keep_all_pending_changes() {
  const std::shared_ptr<const FileChanges> pending = pending_changes();
  for (const FileChange& change : *pending) keep_change(change.id);
}

void clear_changes() {
  tracker().with_locked([](Tracker& t) {
    t.records.clear();
    t.records_changed();
  });
  print_line("[ChangeTracker] 所有文件变更已清空");
}

}  // namespace tavrin
