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
