// The page's change panel: thin calls over the change tracker.

#include "bridge/api.h"
#include "workspace/change_tracker.h"

namespace tavrin {

namespace {

// `error`, when there is one, says why an undo was refused; the page shows it.
Json result(bool ok, const std::string& error = {}) {
  Json answer = Json::object();
  answer["ok"] = ok;
  answer["changes"] = *pending_changes();
  if (!error.empty()) answer["error"] = error;
  return answer;
}

}  // namespace

Json Api::get_pending_changes() { return *pending_changes(); }

Json Api::get_all_changes() { return all_changes(); }

Json Api::undo_file_change(const std::string& change_id) {
  const UndoOutcome outcome = undo_change(change_id);
  return result(outcome.ok, outcome.error);
}

Json Api::keep_file_change(const std::string& change_id) { return result(keep_change(change_id)); }

Json Api::undo_all_changes() {
  // Newest first, so a file changed several times ends as it was before the
  // oldest of its pending changes, and a created file is deleted last.
  const std::shared_ptr<const Json> pending = pending_changes();
  std::string errors;
  for (auto it = pending->rbegin(); it != pending->rend(); ++it) {
    const UndoOutcome outcome = undo_change(json_str(*it, "id"));
    if (outcome.error.empty()) continue;
    if (!errors.empty()) errors += "；";
    errors += json_str(*it, "path") + ": " + outcome.error;
  }
  return result(true, errors);
}

Json Api::keep_all_changes() {
  const std::shared_ptr<const Json> pending = pending_changes();
  for (const Json& record : *pending) keep_change(json_str(record, "id"));
  return result(true);
}

Json Api::clear_file_changes() {
  clear_changes();
  Json answer = Json::object();
  answer["ok"] = true;
  return answer;
}

}  // namespace tavrin
