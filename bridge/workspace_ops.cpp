// The workspace bar: the working folder as the page shows it.

#include "bridge/api.h"
#include "workspace/working_folder.h"

namespace tavrin {

namespace {

// A failure carries `ok` and `error` only; `path` and `name` exist just when `ok` is true.
Json answer_of(const WorkingFolderChange& change) {
  Json answer = Json::object();
  answer["ok"] = change.ok;
  if (!change.ok) {
    answer["error"] = change.error;
    return answer;
  }
  answer["path"] = change.path;
  answer["name"] = workspace_name(change.path);
  return answer;
}

}  // namespace

// Unlike the set and pick answers, this one has no `ok` key.
Json Api::get_workspace() {
  const std::string path = working_folder();
  Json answer = Json::object();
  answer["path"] = path;
  answer["name"] = workspace_name(path);
  return answer;
}

Json Api::set_workspace(const std::string& path) { return answer_of(set_working_folder(path)); }

Json Api::pick_workspace() {
  const FolderChoice choice = choose_working_folder(window());
  // No folder chosen: `choice.error` goes out with `ok` false, and the working folder stays as it
  // was.
  if (!choice.folder) return answer_of({false, {}, choice.error});
  // A chosen folder can still be refused here, which answers `ok` false too.
  return set_workspace(*choice.folder);
}

}  // namespace tavrin
