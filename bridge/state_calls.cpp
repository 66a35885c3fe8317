#include "bridge/api.h"
#include "store/model.h"

#include <algorithm>
#include <mutex>

namespace tavrin {

PageAnswer Api::get_state() {
  AppState& st = state();
  std::lock_guard lock(st.sessions_lock);
  // The current id always names a session; should it ever not, open the
  // session state_payload falls back to rather than a record that is not there.
  SessionPtr current = current_session();
  const std::string current_id = current->id;
  int64_t total_count = session_message_count(current_id);
  current->messages = load_session_messages(current_id, 0, std::max<int64_t>(total_count, 1));
  return PageAnswer::written(state_payload_text(WithMessages::Yes, 0, 100, total_count));
}

PageAnswer Api::get_session_messages(const std::string& session_id, int64_t offset, int64_t limit) {
  AppState& st = state();
  std::lock_guard lock(st.sessions_lock);
  SessionPtr session = find_session(session_id);
  if (!session) throw PageError("会话不存在");
  session->messages = load_session_messages(session_id, offset, limit);
  // {session_id, messages, total_count, offset, limit}
  std::string page = R"({"session_id":)";
  append_json_string(page, session_id, NonAscii::Keep);
  page += R"(,"messages":)";
  append_visible_messages(page, session->messages);
  page += R"(,"total_count":)" + std::to_string(session_message_count(session_id));
  page += R"(,"offset":)" + std::to_string(offset);
  page += R"(,"limit":)" + std::to_string(limit) + "}";
  return PageAnswer::written(std::move(page));
}

}  // namespace tavrin
