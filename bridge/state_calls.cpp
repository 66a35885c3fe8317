#include "bridge/api.h"
#include "store/model.h"

#include <algorithm>
#include <mutex>

namespace tavrin {

Json Api::get_state() {
  AppState& st = state();
  std::lock_guard lock(st.sessions_lock);
  // The current id always names a session; should it ever not, open the
  // session state_payload falls back to rather than a record that is not there.
  SessionPtr current = current_session();
  const std::string current_id = current->id;
  int64_t total_count = session_message_count(current_id);
  current->messages = load_session_messages(current_id, 0, std::max<int64_t>(total_count, 1));
  Json payload = state_payload(WithMessages::Yes, 0, 100);
  payload["total_count"] = total_count;
  return payload;
}

Json Api::get_session_messages(const std::string& session_id, int64_t offset, int64_t limit) {
  AppState& st = state();
  std::lock_guard lock(st.sessions_lock);
  SessionPtr session = find_session(session_id);
  if (!session) throw PageError("会话不存在");
  session->messages = load_session_messages(session_id, offset, limit);
  Json page = Json::object();
  page["session_id"] = session_id;
  page["messages"] = visible_messages(*session);
  page["total_count"] = session_message_count(session_id);
  page["offset"] = offset;
  page["limit"] = limit;
  return page;
}

}  // namespace tavrin
