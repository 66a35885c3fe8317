#include "store/session_ops.h"

#include "store/db.h"
#include "store/model.h"
#include "base/text.h"

#include <algorithm>

namespace tavrin {

UnknownSession::UnknownSession() : std::runtime_error("会话不存在") {}

namespace {

constexpr int64_t SESSION_PAGE = 100;
constexpr size_t TITLE_MAX = 30;

// Index of the session in the list, or -1.
int64_t index_of(const SessionList& list, const std::string& session_id) {
  const auto& sessions = list.sessions;
  for (size_t i = 0; i < sessions.size(); ++i)
    if (sessions[i]->id == session_id) return static_cast<int64_t>(i);
  return -1;
}

}  // namespace

std::string create_session() {
  return state().session_list.with_locked([&](SessionList& list) {
    SessionPtr session = make_session();
    list.sessions.insert(list.sessions.begin(), session);
    list.current_id = session->id;
    return state_payload_text(list, WithMessages::Yes, 0, SESSION_PAGE);
  });
}

std::string switch_session(const std::string& session_id) {
  return state().session_list.with_locked([&](SessionList& list) {
    SessionPtr session = find_session(list, session_id);
    if (!session) throw UnknownSession();
    const int64_t page_offset =
        std::max<int64_t>(index_of(list, session_id), 0) / SESSION_PAGE * SESSION_PAGE;
    // Read before the session becomes current: a failed read must not leave the
    // page showing one session while messages go to another.
    WholeHistory history = load_whole_history(session_id);
    list.current_id = session_id;
    session->messages = std::move(history.messages);
    return state_payload_text(list, WithMessages::Yes, page_offset, SESSION_PAGE, history.count);
  });
}

std::string delete_session(const std::string& session_id) {
  return state().session_list.with_locked([&](SessionList& list) {
    const int64_t delete_index = index_of(list, session_id);
    if (delete_index < 0) throw UnknownSession();
    const bool was_current = list.current_id == session_id;

    // The store goes first, so a failure leaves memory and store agreeing.
    SessionPtr replacement;
    if (list.sessions.size() == 1) replacement = make_session();
    try {
      delete_session_row(session_id);
    } catch (...) {
      if (replacement) {
        try {
          delete_session_row(replacement->id);
        } catch (...) {
          // The spare empty session stays stored; it shows up at the next start.
        }
      }
      throw;
    }
    list.sessions.erase(list.sessions.begin() + delete_index);

    if (replacement) {
      list.sessions.push_back(replacement);
      list.current_id = replacement->id;
    } else if (was_current) {
      const int64_t last = static_cast<int64_t>(list.sessions.size()) - 1;
      list.current_id = list.sessions[std::min(delete_index, last)]->id;
    }
    return state_payload_text(list, WithMessages::Yes, 0, SESSION_PAGE);
  });
}

Json sessions_page(int64_t offset, int64_t limit) {
  return state().session_list.with_locked([&](SessionList& list) {
    const int64_t total = count_session_rows();
    const auto& sessions = list.sessions;
    const int64_t size = static_cast<int64_t>(sessions.size());
    Json page_sessions = Json::array();
    const int64_t begin = std::max<int64_t>(offset, 0);
    if (begin < size && limit > 0) {
      const int64_t end = begin + std::min(limit, size - begin);
      for (int64_t i = begin; i < end; ++i) page_sessions.push_back(session_summary(*sessions[i]));
    }
    Json page = Json::object();
    page["sessions"] = std::move(page_sessions);
    page["total_sessions"] = total;
    page["offset"] = offset;
    page["limit"] = limit;
    return page;
  });
}

Json rename_session(const std::string& session_id, const std::string& title) {
  return state().session_list.with_locked([&](SessionList& list) {
    SessionPtr session = find_session(list, session_id);
    if (!session) throw UnknownSession();
    std::string new_title = utf8_prefix(strip_unicode_space(title), TITLE_MAX);
    if (new_title.empty()) new_title = NEW_SESSION_TITLE;
    const std::string updated_at = local_timestamp();
    // Stored first: a failed update leaves the old title shown and stored.
    update_session_row(session_id, new_title, updated_at);
    session->title = new_title;
    session->updated_at = updated_at;
    return state_payload(list, WithMessages::No, 0, SESSION_PAGE);
  });
}

std::string open_current_session() {
  return state().session_list.with_locked([&](SessionList& list) {
    // The current id always names a session; should it ever not, open the
    // session state_payload falls back to rather than a record that is not there.
    SessionPtr current = current_session(list);
    const std::string current_id = current->id;
    WholeHistory history = load_whole_history(current_id);
    current->messages = std::move(history.messages);
    return state_payload_text(list, WithMessages::Yes, 0, 100, history.count);
  });
}

std::string session_messages_page(const std::string& session_id, int64_t offset, int64_t limit) {
  return state().session_list.with_locked([&](SessionList& list) {
    SessionPtr session = find_session(list, session_id);
    if (!session) throw UnknownSession();
    session->messages = load_session_messages(session_id, offset, limit);
    // {session_id, messages, total_count, offset, limit}
    std::string page = R"({"session_id":)";
    append_json_string(page, session_id, NonAscii::Keep);
    page += R"(,"messages":)";
    append_visible_messages(page, session->messages);
    page += R"(,"total_count":)" + std::to_string(session_message_count(session_id));
    page += R"(,"offset":)" + std::to_string(offset);
    page += R"(,"limit":)" + std::to_string(limit) + "}";
    return page;
  });
}

}  // namespace tavrin
