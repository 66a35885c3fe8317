#include "workspace/change_tracker.h"

#include "store/diag.h"
#include "store/model.h"
#include "store/state.h"
#include "workspace/tools.h"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

namespace tavrin {

namespace fs = std::filesystem;

namespace {

struct PendingCache {
  int64_t counter = 0;  // changes of the record list not yet absorbed
  std::shared_ptr<const Json> data = std::make_shared<const Json>(Json::array());
};

struct Tracker {
  // Plain on purpose: no operation calls another one while holding it.
  std::mutex _file_changes_lock;
  std::vector<Json> _file_changes;
  PendingCache _pending_changes_cache;
};

Tracker& tracker() {
  static Tracker* t = new Tracker();  // never destroyed: tool threads outlive main
  return *t;
}

// The first 12 hex digits of a random version-4 UUID: its first six bytes,
// which the version and variant bits do not touch.
std::string new_change_id() {
  static thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  static const char* hex = "0123456789abcdef";
  uint64_t bits = gen();
  std::string id;
  for (int i = 0; i < 12; ++i) id += hex[(bits >> (4 * (11 - i))) & 0xF];
  return id;
}

size_t line_count(const std::string& text) {
  if (text.empty()) return 0;
  size_t n = 1;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

fs::path without_trailing_separator(fs::path p) {
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bool strictly_inside(const fs::path& folder, const fs::path& p) {
  return path_within(folder, p) && without_trailing_separator(p) != without_trailing_separator(folder);
}

std::string error_message(const std::exception& e) {
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
  return e.what();
}

// Text mode: each "\n" becomes the platform's line break, as the write tool does.
void write_text(const fs::path& target, const std::string& text) {
  errno = 0;
  std::ofstream out(target, std::ios::out | std::ios::trunc);
  if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category());
}

// Deletes the file a change created, then its parent folder when that is now
// empty and lies below the working folder. Failures of the parent step are
// ignored; a failure to delete the file is thrown.
void remove_created_file(const ResolvedPath& target, const fs::path& folder, const std::string& shown_path) {
  std::error_code ec;
  fs::file_status st = fs::status(target.path, ec);
  if (st.type() == fs::file_type::regular) {
    // The entry itself goes (a link, not what it points at).
    fs::remove(target.path);
    print_line("[ChangeTracker] 已删除新增文件: " + shown_path);
  } else if (ec && st.type() != fs::file_type::not_found) {
    throw fs::filesystem_error("cannot stat", target.path, ec);
  }

  try {
    fs::path parent = target.path.parent_path();
    if (!strictly_inside(folder, parent)) return;  // never the working folder or above it
    std::error_code pec;
    if (!fs::is_directory(parent, pec) || !fs::is_empty(parent, pec) || pec) return;
    if (!fs::remove(parent, pec) || pec) return;
    print_line("[ChangeTracker] 已删除空父目录: " + utf8_from_path(parent.lexically_relative(folder)));
  } catch (...) {
    // The undo has already succeeded; a leftover empty folder is harmless.
  }
}

Json* find_record(std::vector<Json>& records, const std::string& change_id) {
  for (Json& r : records)
    if (json_str(r, "id") == change_id) return &r;
  return nullptr;
}

}  // namespace

std::string change_preview(const std::string& text) {
  const size_t lines = line_count(text);
  if (lines <= MAX_PREVIEW_LINES) return text;
  size_t pos = 0;
  for (size_t i = 0; i < MAX_PREVIEW_LINES; ++i) pos = text.find('\n', pos) + 1;
  return text.substr(0, pos - 1) + "\n... [文件过长，仅展示前 " + std::to_string(MAX_PREVIEW_LINES) + " 行，共 " +
         std::to_string(lines) + " 行]";
}

std::optional<ResolvedPath> resolve_in_folder(const std::string& folder_text, const std::string& rel) {
  if (folder_text.empty()) return std::nullopt;
  size_t start = rel.find_first_not_of("/\\");
  const std::string rest = start == std::string::npos ? std::string() : rel.substr(start);
  const fs::path folder = without_trailing_separator(path_from_utf8(folder_text).lexically_normal());
  const fs::path joined = without_trailing_separator((folder / path_from_utf8(rest)).lexically_normal());
  if (!path_within(folder, joined)) return std::nullopt;
  try {
    // The tools' own rule: the text stays inside and so does every link on
    // the way (a dangling one included). The entry's folder is checked too,
    // since deleting a created file removes the entry itself, not what a
    // link at its place points to.
    ResolvedPath resolved{joined, safe_path(folder_text, rel)};
    if (joined != folder)
      safe_path(folder_text, utf8_from_path(joined.parent_path().lexically_relative(folder)));
    return resolved;
  } catch (const std::exception&) {
    return std::nullopt;  // outside, a NUL character, or a loop of links
  }
}

void _invalidate_changes_cache() { tracker()._pending_changes_cache.counter += 1; }

std::string _record_file_change(const std::string& path, const std::string& action,
                                const std::string& original, const std::string& new_content, bool is_new) {
  const std::string id = new_change_id();
  const bool long_original = line_count(original) > MAX_PREVIEW_LINES;
  const bool long_new = line_count(new_content) > MAX_PREVIEW_LINES;
  Json record = Json::object();
  record["id"] = id;
  record["path"] = path;
  record["action"] = action;
  record["original_content"] = long_original ? change_preview(original) : original;
  record["new_content"] = long_new ? change_preview(new_content) : new_content;
  record["_full_original"] = long_original ? Json(original) : Json();
  record["_full_new"] = long_new ? Json(new_content) : Json();
  record["is_new"] = is_new;
  {
    Tracker& t = tracker();
    std::lock_guard lock(t._file_changes_lock);
    record["workspace"] = state().zured_workspace.get();
    record["timestamp"] = _now();
    record["status"] = "pending";
    t._file_changes.push_back(std::move(record));
    _invalidate_changes_cache();
  }
  print_line("[ChangeTracker] 已记录变更 " + id + ": " + action + " " + path + (is_new ? " (新文件)" : ""));
  return id;
}

bool _undo_file_change(const std::string& change_id) {
  Tracker& t = tracker();
  std::lock_guard lock(t._file_changes_lock);
  Json* record = find_record(t._file_changes, change_id);
  if (!record || json_str(*record, "status") != "pending") return false;

  const std::string id = json_str(*record, "id");
  const std::string path = json_str(*record, "path");
  std::string folder = json_str(*record, "workspace");
  if (folder.empty()) folder = state().zured_workspace.get();
  if (folder.empty()) {
    print_line("[ChangeTracker] 撤销失败 " + id + ": 工作目录为空");
    return false;
  }
  std::optional<ResolvedPath> target = resolve_in_folder(folder, path);
  if (!target) {
    print_line("[ChangeTracker] 撤销失败 " + id + ": 路径越界 " + path);
    return false;
  }

  try {
    if (json_bool(*record, "is_new")) {
      const fs::path normal_folder = without_trailing_separator(path_from_utf8(folder).lexically_normal());
      remove_created_file(*target, normal_folder, path);
    } else {
      const Json& full = (*record)["_full_original"];
      write_text(target->real, full.is_string() ? full.get<std::string>() : json_str(*record, "original_content"));
    }
  } catch (const std::exception& e) {
    print_line("[ChangeTracker] 撤销失败 " + id + ": " + error_message(e));
    return false;
  }

  (*record)["status"] = "undone";
  _invalidate_changes_cache();
  print_line("[ChangeTracker] 已撤销变更 " + id + ": " + path);
  return true;
}

bool _keep_file_change(const std::string& change_id) {
  Tracker& t = tracker();
  std::lock_guard lock(t._file_changes_lock);
  Json* record = find_record(t._file_changes, change_id);
  if (!record || json_str(*record, "status") != "pending") return false;
  (*record)["status"] = "kept";
  _invalidate_changes_cache();
  print_line("[ChangeTracker] 已保留变更 " + json_str(*record, "id") + ": " + json_str(*record, "path"));
  return true;
}

std::shared_ptr<const Json> _get_pending_changes() {
  Tracker& t = tracker();
  std::lock_guard lock(t._file_changes_lock);
  size_t pending = 0;
  for (const Json& r : t._file_changes) pending += json_str(r, "status") == "pending" ? 1 : 0;
  PendingCache& cache = t._pending_changes_cache;
  if (cache.counter > 0 || pending != cache.data->size()) {
    auto data = std::make_shared<Json>(Json::array());
    for (const Json& r : t._file_changes)
      if (json_str(r, "status") == "pending") data->push_back(r);
    cache.data = std::move(data);
    cache.counter = 0;
  }
  return cache.data;
}

Json _get_all_changes() {
  Tracker& t = tracker();
  std::lock_guard lock(t._file_changes_lock);
  Json all = Json::array();
  for (const Json& r : t._file_changes) all.push_back(r);
  return all;
}

void _clear_file_changes() {
  {
    Tracker& t = tracker();
    std::lock_guard lock(t._file_changes_lock);
    t._file_changes.clear();
    _invalidate_changes_cache();
  }
  print_line("[ChangeTracker] 所有文件变更已清空");
}

}  // namespace tavrin
