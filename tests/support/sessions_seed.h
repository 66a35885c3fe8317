#pragma once
// Sessions and messages written to the real store, then loaded into memory
// the way start-up does.

#include "store/db.h"
#include "store/model.h"
#include "store/state.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test {

// A timestamp that sorts after stamp(i - 1).
inline std::string stamp(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2000-01-%02dT%02d:%02d:%02d", 1 + i / 86400, i / 3600 % 24, i / 60 % 60, i % 60);
  return buf;
}

// Stores `titles.size()` sessions; the first is the most recently updated, so
// after load_sessions() session i sits at index i. Answers their ids.
inline std::vector<std::string> seed_sessions(const std::vector<std::string>& titles) {
  std::vector<std::string> ids;
  const int n = static_cast<int>(titles.size());
  DbOperation op;  // one transaction: hundreds of sessions in a blink
  for (int i = 0; i < n; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    op.exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)",
            {id, titles[i], stamp(0), stamp(n - i)});
    ids.push_back(id);
  }
  op.commit();
  return ids;
}

inline std::vector<std::string> seed_sessions(int n) {
  std::vector<std::string> titles;
  for (int i = 0; i < n; ++i) titles.push_back("会话 " + std::to_string(i));
  return seed_sessions(titles);
}

// Puts `sessions` in memory as the session list, `current_id` the shown one.
inline void install_sessions(std::vector<SessionPtr> sessions, std::optional<std::string> current_id) {
  state().session_list.with_locked([&](SessionList& list) {
    list.sessions = std::move(sessions);
    list.current_id = std::move(current_id);
  });
}

// As start-up does: the stored list becomes the session list, the first current.
inline void load_sessions() {
  state().session_list.with_locked([](SessionList& list) {
    auto [sessions, id] = load_history();
    list.sessions = std::move(sessions);
    list.current_id = std::move(id);
  });
}

inline std::vector<std::string> memory_ids() {
  return state().session_list.with_locked([](const SessionList& list) {
    std::vector<std::string> ids;
    for (const auto& s : list.sessions) ids.push_back(s->id);
    return ids;
  });
}

// The session record at `index` of the list in memory.
inline SessionPtr memory_session(size_t index) {
  return state().session_list.with_locked([&](const SessionList& list) { return list.sessions.at(index); });
}

// The current id as memory holds it; empty for none.
inline std::string memory_current_id() {
  return state().session_list.with_locked([](const SessionList& list) { return list.current_id.value_or(""); });
}

inline std::vector<std::string> stored_ids() {
  std::vector<std::string> ids;
  for (const auto& row : read_session_rows()) ids.push_back(row.id);
  return ids;
}

inline Json message(const std::string& role, Json content, const std::string& display = "") {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = std::move(content);
  m["display_content"] = display;
  m["images"] = Json::array();
  m["files"] = Json::array();
  m["timestamp"] = stamp(0);
  return m;
}

// Stores many messages in one transaction, as add_message_row would one by one.
inline void add_messages(const std::string& session_id, const std::vector<Json>& messages) {
  DbOperation op;
  for (const Json& m : messages) {
    op.exec("INSERT INTO messages (session_id, role, content, display_content, images, files, timestamp) "
            "VALUES (?, ?, ?, ?, '[]', '[]', ?)",
            {session_id, m["role"], json_text(m["content"]), m["display_content"], m["timestamp"]});
  }
  op.commit();
}

inline Json text_part(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }
inline Json image_part(const std::string& url) {
  return Json{{"type", "image_url"}, {"image_url", {{"url", url}}}};
}

// A user message as composing builds it: images, then file texts, then the typed text.
inline Json user_message(const std::string& typed, const std::vector<std::string>& file_texts = {},
                         const std::vector<std::string>& images = {}) {
  Json parts = Json::array();
  for (const auto& url : images) parts.push_back(image_part(url));
  for (const auto& t : file_texts) parts.push_back(text_part(t));
  if (!typed.empty()) parts.push_back(text_part(typed));
  return message("user", parts, typed);
}

}  // namespace tavrin::test
