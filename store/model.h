#pragma once
// The conversation model: the in-memory session list, the current session,
// and what the page receives of them. The functions that take a SessionList
// run inside `state().session_list.with_locked`, and so does every use of the
// records they hand out (the store calls inside take db_lock after it). local_timestamp and make_title touch no
// shared state.

#include "base/json.h"
#include "store/state.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

// Local time as 2026-12-17T20:03:44.
std::string local_timestamp();
// A fresh {"role": "system", "content": prompt}; a blank prompt becomes " ".
Json copy_system_message();
// The same as the first message of a session's list.
StoredMessage system_message_copy();
// Makes and stores a new session (not opened, not placed in the list).
SessionPtr make_session(const std::string& title = NEW_SESSION_TITLE);
Json visible_messages(const Session& session);
// The visible messages of `messages` as compact JSON text: the same text
// json_compact writes of them, spliced together from the stored texts.
void append_visible_messages(std::string& out, const std::vector<StoredMessage>& messages);
Json session_summary(const Session& session);
SessionPtr find_session(const SessionList& list, const std::string& session_id);
// The current session, falling back to the first one (and moving the id there).
SessionPtr current_session(SessionList& list);
void move_session_to_front(SessionList& list, const std::string& session_id);
// Reads all session rows (messages not loaded); stores a first session when
// the store has none. Does not assign the globals.
std::pair<std::vector<SessionPtr>, std::string> load_history();
// A system message copy followed by one page of stored messages (without `id`).
std::vector<StoredMessage> load_session_messages(const std::string& session_id, int64_t offset = 0,
                                         int64_t limit = MAX_LOAD_MESSAGES);
// The session's whole stored history, a system message copy first as
// load_session_messages gives it, and the stored count, both from one
// statement.
struct WholeHistory {
  std::vector<StoredMessage> messages;
  int64_t count = 0;
};
WholeHistory load_whole_history(const std::string& session_id);
int64_t session_message_count(const std::string& session_id);
enum class WithMessages { No, Yes };
Json state_payload(SessionList& list, WithMessages include_messages = WithMessages::Yes,
                   int64_t session_offset = 0, int64_t session_limit = 100);
// The state payload as the compact JSON text the page receives (the text
// json_compact writes of state_payload), its messages written straight
// from their stored texts, and `total_count` added last when given.
std::string state_payload_text(SessionList& list, WithMessages include_messages, int64_t session_offset,
                               int64_t session_limit, std::optional<int64_t> total_count = std::nullopt);
std::string make_title(const std::string& text);

}  // namespace tavrin
