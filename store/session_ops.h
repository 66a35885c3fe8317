#pragma once
// The session list as the sidebar works on it: open, create, switch, delete,
// rename and page through sessions. Each call holds the session list's lock for
// its whole work and lets a storage failure escape; the conversation answers come
// as the JSON text the page receives (the state payload).

#include "base/json.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tavrin {

// The id names no session. Its text, "会话不存在", is what the user sees.
struct UnknownSession : std::runtime_error {
  UnknownSession();
};

// Reads the current session's whole history; the state payload with the
// messages and `total_count`.
std::string open_current_session();
// One page of a session's stored messages, oldest first:
// {session_id, messages, total_count, offset, limit}.
std::string session_messages_page(const std::string& session_id, int64_t offset, int64_t limit);

// A new empty session becomes the first and current one.
std::string create_session();
// Reads the session's whole history, then makes it current; the payload's
// session slice is the page of 100 that holds it, with `total_count`.
std::string switch_session(const std::string& session_id);
// Removes the session, store first; the last one is replaced by a new one.
std::string delete_session(const std::string& session_id);
// {sessions, total_sessions, offset, limit}: summaries of one slice.
Json sessions_page(int64_t offset, int64_t limit);
// The trimmed title cut to 30 characters ("新会话" when blank); the state
// payload without messages.
Json rename_session(const std::string& session_id, const std::string& title);

}  // namespace tavrin
