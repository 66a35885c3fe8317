// The page's change panel: thin calls over the change tracker.

#include "base/guarded.h"
#include "bridge/api.h"
#include "workspace/change_tracker.h"

namespace tavrin {

namespace {

Json page_form(const FileChange& change) {
  Json form = Json::object();
  form["id"] = change.id;
  form["path"] = change.path;
  form["action"] = change.action;
  form["original_content"] = change.original_preview;
  form["new_content"] = change.new_preview;
  // The whole texts stay in the program: a listing of a change to a large
  // file would otherwise carry that file, every few seconds.
  form["_full_original"] = nullptr;
  form["_full_new"] = nullptr;
  form["is_new"] = change.is_new;
  form["workspace"] = change.workspace;
  form["timestamp"] = change.timestamp;
  form["status"] = change.status;
  return form;
}

Json page_form(const FileChanges& changes) {
  Json list = Json::array();
  for (const FileChange& change : changes) list.push_back(page_form(change));
  return list;
}

// The page asks for the pending list every few seconds: its page form is
// made again only when the tracker hands out a new list. Holding the list
// keeps its address from being reused by a later one.
struct PendingAnswer {
  std::shared_ptr<const FileChanges> list;
  std::shared_ptr<const Json> form;
};

std::shared_ptr<const Json> pending_page_form() {
  static auto* answer = new Guarded<PendingAnswer>();  // never destroyed: page calls outlive main
  std::shared_ptr<const FileChanges> list = pending_changes();
  return answer->with_locked([&](PendingAnswer& a) {
    if (a.list != list || !a.form) {
      a.form = std::make_shared<const Json>(page_form(*list));
      a.list = std::move(list);
    }
    return a.form;
  });
}

// `error`, when there is one, says why an undo was refused; the page shows it.
Json result(bool ok, const std::string& error = {}) {
  Json answer = Json::object();
  answer["ok"] = ok;
  answer["changes"] = *pending_page_form();
  if (!error.empty()) answer["error"] = error;
  return answer;
}

}  // namespace

Json Api::get_pending_changes() { return *pending_page_form(); }

Json Api::get_all_changes() { return page_form(all_changes()); }

Json Api::undo_file_change(const std::string& change_id) {
  const UndoOutcome outcome = undo_change(change_id);
  return result(outcome.ok, outcome.error);
}

Json Api::keep_file_change(const std::string& change_id) { return result(keep_change(change_id)); }

Json Api::undo_all_changes() { return result(true, undo_all_pending_changes()); }

Json Api::keep_all_changes() {
  keep_all_pending_changes();
  return result(true);
}

Json Api::clear_file_changes() {
  clear_changes();
  Json answer = Json::object();
  answer["ok"] = true;
  return answer;
}

}  // namespace tavrin
