#include "store/model.h"

#include "store/db.h"
#include "store/stored_json.h"
#include "base/text.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace tavrin {

namespace {

constexpr size_t TITLE_LENGTH = 18;
constexpr size_t PREVIEW_LENGTH = 40;
constexpr const char* IMAGE_PREVIEW = "[图片消息]";

// The hex form of a random (version 4) UUID, without hyphens: 32 lowercase
// hex digits, the session ids' stored form.
std::string new_session_id() {
  std::unique_ptr<gchar, decltype(&g_free)> uuid(g_uuid_string_random(), g_free);
  std::string id;
  id.reserve(32);
  for (const gchar* c = uuid.get(); *c; ++c)
    if (*c != '-') id += *c;
  return id;
}

enum class Role { User, Assistant, Other };

// Read in place: sessions hold thousands of messages and every payload walks them.
Role role_of(const Json& msg) {
  if (!msg.is_object()) return Role::Other;
  auto it = msg.find("role");
  if (it == msg.end() || !it->is_string()) return Role::Other;
  const std::string& role = it->get_ref<const std::string&>();
  if (role == "user") return Role::User;
  if (role == "assistant") return Role::Assistant;
  return Role::Other;
}

// A shown text: missing and null read as "", anything else as it is.
Json text_or_empty(const Json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || it->is_null()) return "";
  return *it;
}

Json list_or_empty(const Json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || it->is_null()) return Json::array();
  return *it;
}

Json visible_message(const Json& msg, Role role) {
  Json::object_t v;
  v.reserve(6);
  if (role == Role::User) {
    v.emplace_back("role", "user");
    v.emplace_back("content", text_or_empty(msg, "display_content"));
    v.emplace_back("images", list_or_empty(msg, "images"));
    v.emplace_back("files", list_or_empty(msg, "files"));
    v.emplace_back("tool_calls", Json::array());
  } else {
    v.emplace_back("role", "assistant");
    v.emplace_back("content", text_or_empty(msg, "content"));
    v.emplace_back("images", Json::array());
    v.emplace_back("files", Json::array());
    Json tool_calls = "";
    auto it = msg.find("display_content");
    if (it != msg.end() && it->is_null()) {
      tool_calls = nullptr;
    } else if (it != msg.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      tool_calls = parse_stored_json(it->get_ref<const std::string&>()).value_or(Json(""));
    }
    v.emplace_back("tool_calls", std::move(tool_calls));
  }
  v.emplace_back("timestamp", text_or_empty(msg, "timestamp"));
  return Json(std::move(v));
}

}  // namespace

std::string local_timestamp() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

Json copy_system_message() {
  Json copy = state().system_message.get();
  if (!copy.is_object()) copy = Json{{"role", "system"}, {"content", ""}};
  if (strip_unicode_space(json_str(copy, "content")).empty()) copy["content"] = " ";
  return copy;
}

SessionPtr make_session(const std::string& title) {
  auto session = std::make_shared<Session>();
  session->id = new_session_id();
  session->title = title;
  session->created_at = local_timestamp();
  session->updated_at = session->created_at;
  session->messages.push_back(copy_system_message());
  insert_session_row({session->id, session->title, session->created_at, session->updated_at});
  return session;
}

Json visible_messages(const Session& session) {
  Json::array_t out;
  out.reserve(session.messages.size());
  for (const Json& msg : session.messages) {
    Role role = role_of(msg);
    if (role != Role::Other) out.push_back(visible_message(msg, role));
  }
  return Json(std::move(out));
}

Json session_summary(const Session& session) {
  // Counted in place: a loaded session may hold thousands of messages, and
  // only the last visible one is shown.
  size_t count = 0;
  const Json* last = nullptr;
  for (const Json& msg : session.messages) {
    if (role_of(msg) != Role::Other) {
      ++count;
      last = &msg;
    }
  }
  std::string preview;
  if (last) {
    const Json content = visible_message(*last, role_of(*last))["content"];
    std::string text = content.is_string() ? content.get<std::string>() : std::string();
    if (text.empty()) {
      preview = IMAGE_PREVIEW;
    } else {
      std::replace(text.begin(), text.end(), '\n', ' ');
      preview = strip_unicode_space(text);
    }
  }
  Json s = Json::object();
  s["id"] = session.id;
  s["title"] = session.title.empty() ? std::string(NEW_SESSION_TITLE) : session.title;
  s["updated_at"] = session.updated_at;
  s["message_count"] = count;
  s["preview"] = utf8_prefix(preview, PREVIEW_LENGTH);
  return s;
}

SessionPtr find_session(const std::string& session_id) {
  for (const SessionPtr& s : state().sessions)
    if (s->id == session_id) return s;
  return nullptr;
}

SessionPtr current_session() {
  AppState& st = state();
  if (st.current_session_id)
    if (SessionPtr s = find_session(*st.current_session_id)) return s;
  if (st.sessions.empty()) throw std::out_of_range("会话列表为空");
  st.current_session_id = st.sessions.front()->id;
  return st.sessions.front();
}

void move_session_to_front(const std::string& session_id) {
  auto& list = state().sessions;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const SessionPtr& s) { return s->id == session_id; });
  if (it != list.end()) std::rotate(list.begin(), it, it + 1);
}

std::pair<std::vector<SessionPtr>, std::string> load_history() {
  std::vector<SessionPtr> list;
  for (SessionRow& row : read_session_rows()) {
    auto s = std::make_shared<Session>();
    s->id = std::move(row.id);
    s->title = std::move(row.title);
    s->created_at = std::move(row.created_at);
    s->updated_at = std::move(row.updated_at);
    s->messages.push_back(copy_system_message());
    list.push_back(std::move(s));
  }
  if (list.empty()) list.push_back(make_session());
  std::string first_id = list.front()->id;
  return {std::move(list), std::move(first_id)};
}

std::vector<Json> load_session_messages(const std::string& session_id, int64_t offset,
                                         int64_t limit) {
  std::vector<Json> records = read_message_records(session_id, offset, limit);
  std::vector<Json> out;
  out.reserve(records.size() + 1);
  out.push_back(copy_system_message());
  std::move(records.begin(), records.end(), std::back_inserter(out));
  return out;
}

int64_t session_message_count(const std::string& session_id) {
  return count_message_rows(session_id);
}

Json state_payload(WithMessages include_messages, int64_t session_offset, int64_t session_limit) {
  AppState& st = state();
  SessionPtr current = current_session();
  const auto& list = st.sessions;
  const int64_t size = static_cast<int64_t>(list.size());
  int64_t begin = 0, end = size;
  if (session_limit > 0) {
    begin = std::clamp<int64_t>(session_offset, 0, size);
    end = begin + std::min(session_limit, size - begin);
  }
  Json summaries = Json::array();
  for (int64_t i = begin; i < end; ++i) summaries.push_back(session_summary(*list[i]));

  Json payload = Json::object();
  payload["current_id"] = *st.current_session_id;
  payload["current_title"] = current->title.empty() ? std::string(NEW_SESSION_TITLE) : current->title;
  payload["sessions"] = std::move(summaries);
  payload["total_sessions"] = count_session_rows();
  payload["session_offset"] = session_offset;
  payload["session_limit"] = session_limit;
  if (include_messages == WithMessages::Yes) payload["messages"] = visible_messages(*current);
  return payload;
}

std::string make_title(const std::string& text) {
  std::string title = utf8_prefix(strip_unicode_space(collapse_unicode_space(text)), TITLE_LENGTH);
  return title.empty() ? std::string(NEW_SESSION_TITLE) : title;
}

}  // namespace tavrin
