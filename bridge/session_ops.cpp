// The conversation calls: the session list and the messages the page shows.
// A session id that names nothing fails the call with the text the page shows.

#include "bridge/api.h"
#include "store/session_ops.h"

namespace tavrin {

namespace {

template <typename Call>
auto for_page(Call&& call) {
  try {
    return call();
  } catch (const UnknownSession& e) {
    throw PageError(e.what());
  }
}

}  // namespace

PageAnswer Api::get_state() { return PageAnswer::written(open_current_session()); }

PageAnswer Api::get_session_messages(const std::string& session_id, int64_t offset, int64_t limit) {
  return PageAnswer::written(for_page([&] { return session_messages_page(session_id, offset, limit); }));
}

PageAnswer Api::create_session() { return PageAnswer::written(tavrin::create_session()); }

PageAnswer Api::switch_session(const std::string& session_id) {
  return PageAnswer::written(for_page([&] { return tavrin::switch_session(session_id); }));
}

PageAnswer Api::delete_session(const std::string& session_id) {
  return PageAnswer::written(for_page([&] { return tavrin::delete_session(session_id); }));
}

Json Api::get_sessions_page(int64_t offset, int64_t limit) { return sessions_page(offset, limit); }

Json Api::rename_session(const std::string& session_id, const std::string& title) {
  return for_page([&] { return tavrin::rename_session(session_id, title); });
}

}  // namespace tavrin
