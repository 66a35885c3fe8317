#include "store/model.h"

#include "store/db.h"
#include "store/stored_json.h"
#include "base/text.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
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

bool is_visible(const StoredMessage& m) { return m.is_user() || m.is_assistant(); }

// A stored list, or [] where it holds null.
std::string_view shown_list(const std::string& list) { return list == "null" ? std::string_view("[]") : list; }

// The decoded tool trace of a reply: null for NULL, "" when it is empty or
// does not decode.
void append_tool_calls(std::string& out, const std::optional<std::string>& trace) {
  if (!trace) {
    out += "null";
  } else if (trace->empty() || !append_compact_stored_json(out, *trace)) {
    out += "\"\"";
  }
}

void append_visible_message(std::string& out, const StoredMessage& m) {
  if (m.is_user()) {
    out += R"({"role":"user","content":)";
    append_json_string(out, m.display_content ? *m.display_content : std::string_view(), NonAscii::Keep);
    out += R"(,"images":)";
    out += shown_list(m.images);
    out += R"(,"files":)";
    out += shown_list(m.files);
    out += R"(,"tool_calls":[],"timestamp":)";
  } else {
    out += R"({"role":"assistant","content":)";
    out += m.content == "null" ? std::string_view(R"("")") : std::string_view(m.content);
    out += R"(,"images":[],"files":[],"tool_calls":)";
    append_tool_calls(out, m.display_content);
    out += R"(,"timestamp":)";
  }
  append_json_string(out, m.timestamp, NonAscii::Keep);
  out += '}';
}

// The shown text of a visible message: the typed text of a user message,
// the reply text of a reply ("" when its content is not a text).
std::string shown_text(const StoredMessage& m) {
  if (m.is_user()) return m.display_content.value_or("");
  Json content = m.content_value();
  return content.is_string() ? content.get<std::string>() : std::string();
}

// The sidebar's preview of a shown text: line feeds as spaces, trimmed, its
// first PREVIEW_LENGTH characters. With Known::Beginning `text` is only the
// beginning of the shown text: nullopt when the rest could still change the
// preview (the trimmed beginning is shorter than the preview).
enum class Known { Whole, Beginning };

std::optional<std::string> preview_of(std::string text, Known known) {
  if (known == Known::Whole && text.empty()) return std::string(IMAGE_PREVIEW);
  std::replace(text.begin(), text.end(), '\n', ' ');
  const std::string trimmed = strip_unicode_space(text);
  if (known == Known::Beginning && utf8_length(trimmed) < PREVIEW_LENGTH) return std::nullopt;
  return utf8_prefix(trimmed, PREVIEW_LENGTH);
}

// The end of a JSON string literal's first characters, `at_least` bytes of
// it or more: never inside an escape, a surrogate pair's two escapes or a
// character's bytes. `literal` is the stored compact text, opening quote
// included; answers its size when the literal ends first.
size_t literal_cut(std::string_view literal, size_t at_least) {
  size_t i = 1;
  while (i < literal.size() && i < at_least) {
    const auto c = static_cast<unsigned char>(literal[i]);
    if (c == '"') return literal.size();
    if (c == '\\') {
      if (i + 1 >= literal.size()) break;
      const bool pair = literal[i + 1] == 'u' && i + 8 <= literal.size() &&
                        (literal[i + 2] == 'd' || literal[i + 2] == 'D') &&
                        std::string_view("89abAB").find(literal[i + 3]) != std::string_view::npos &&
                        literal[i + 6] == '\\';
      i += literal[i + 1] == 'u' ? (pair ? 12 : 6) : 2;
    } else {
      i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
  }
  return std::min(i, literal.size());
}

// A reply may be megabytes long and the preview wants 40 characters: its
// stored text is decoded from the beginning, a growing part at a time, until
// that part settles the preview.
std::string reply_preview(const StoredMessage& m) {
  const std::string_view literal = m.content;
  if (!literal.empty() && literal.front() == '"') {
    for (size_t part = 512; part < literal.size(); part *= 4) {
      const size_t cut = literal_cut(literal, part);
      if (cut >= literal.size()) break;
      std::string beginning(literal.substr(0, cut));
      beginning += '"';
      std::optional<Json> text = parse_json(beginning);
      if (!text || !text->is_string()) break;
      if (auto preview = preview_of(text->get<std::string>(), Known::Beginning)) return *preview;
    }
  }
  return *preview_of(shown_text(m), Known::Whole);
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

StoredMessage system_message_copy() {
  const Json copy = copy_system_message();
  StoredMessage m;
  m.role = json_str(copy, "role");
  m.content = json_compact(copy.contains("content") ? copy["content"] : Json());
  return m;
}

SessionPtr make_session(const std::string& title) {
  auto session = std::make_shared<Session>();
  session->id = new_session_id();
  session->title = title;
  session->created_at = local_timestamp();
  session->updated_at = session->created_at;
  session->messages.push_back(system_message_copy());
  insert_session_row({session->id, session->title, session->created_at, session->updated_at});
  return session;
}

Json visible_messages(const Session& session) {
  std::string text;
  append_visible_messages(text, session.messages);
  return parse_json(text).value_or(Json::array());
}

void append_visible_messages(std::string& out, const std::vector<StoredMessage>& messages) {
  size_t size = 2;
  for (const StoredMessage& m : messages) {
    // Measured in place: value_or would copy every typed text just to size it.
    if (is_visible(m))
      size += m.content.size() + m.images.size() + m.files.size() +
              (m.display_content ? m.display_content->size() : 0) + 128;
  }
  out.reserve(out.size() + size);
  out += '[';
  bool first = true;
  for (const StoredMessage& m : messages) {
    if (!is_visible(m)) continue;
    if (!first) out += ',';
    first = false;
    append_visible_message(out, m);
  }
  out += ']';
}

Json session_summary(const Session& session) {
  // Counted in place: a loaded session may hold thousands of messages, and
  // only the last visible one is shown.
  size_t count = 0;
  const StoredMessage* last = nullptr;
  for (const StoredMessage& m : session.messages) {
    if (is_visible(m)) {
      ++count;
      last = &m;
    }
  }
  std::string preview;
  if (last) preview = last->is_assistant() ? reply_preview(*last) : *preview_of(shown_text(*last), Known::Whole);
  Json s = Json::object();
  s["id"] = session.id;
  s["title"] = session.title.empty() ? std::string(NEW_SESSION_TITLE) : session.title;
  s["updated_at"] = session.updated_at;
  s["message_count"] = count;
  s["preview"] = std::move(preview);
  return s;
}

SessionPtr find_session(const SessionList& list, const std::string& session_id) {
  for (const SessionPtr& s : list.sessions)
    if (s->id == session_id) return s;
  return nullptr;
}

SessionPtr current_session(SessionList& list) {
  if (list.current_id)
    if (SessionPtr s = find_session(list, *list.current_id)) return s;
  if (list.sessions.empty()) throw std::out_of_range("会话列表为空");
  list.current_id = list.sessions.front()->id;
  return list.sessions.front();
}

void move_session_to_front(SessionList& list, const std::string& session_id) {
  auto& sessions = list.sessions;
  auto it = std::find_if(sessions.begin(), sessions.end(),
                         [&](const SessionPtr& s) { return s->id == session_id; });
  if (it != sessions.end()) std::rotate(sessions.begin(), it, it + 1);
}

std::pair<std::vector<SessionPtr>, std::string> load_history() {
  std::vector<SessionPtr> list;
  for (SessionRow& row : read_session_rows()) {
    auto s = std::make_shared<Session>();
    s->id = std::move(row.id);
    s->title = std::move(row.title);
    s->created_at = std::move(row.created_at);
    s->updated_at = std::move(row.updated_at);
    s->messages.push_back(system_message_copy());
    list.push_back(std::move(s));
  }
  if (list.empty()) list.push_back(make_session());
  std::string first_id = list.front()->id;
  return {std::move(list), std::move(first_id)};
}

std::vector<StoredMessage> load_session_messages(const std::string& session_id, int64_t offset,
                                                  int64_t limit) {
  // Room for the whole page at once, so a history of thousands of messages
  // is neither moved while it is read nor moved again behind the system
  // message; a page limit far beyond any history reserves no more than this.
  constexpr int64_t RESERVE_AT_MOST = 1 << 16;
  std::vector<StoredMessage> out;
  out.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, RESERVE_AT_MOST)) + 1);
  out.push_back(system_message_copy());
  append_stored_messages(out, session_id, offset, limit);
  return out;
}

WholeHistory load_whole_history(const std::string& session_id) {
  WholeHistory history;
  history.messages.push_back(system_message_copy());
  history.count = append_whole_history(history.messages, session_id);
  return history;
}

int64_t session_message_count(const std::string& session_id) {
  return count_message_rows(session_id);
}

Json state_payload(SessionList& list, WithMessages include_messages, int64_t session_offset,
                   int64_t session_limit) {
  SessionPtr current = current_session(list);
  const auto& sessions = list.sessions;
  const int64_t size = static_cast<int64_t>(sessions.size());
  int64_t begin = 0, end = size;
  if (session_limit > 0) {
    begin = std::clamp<int64_t>(session_offset, 0, size);
    end = begin + std::min(session_limit, size - begin);
  }
  Json summaries = Json::array();
  for (int64_t i = begin; i < end; ++i) summaries.push_back(session_summary(*sessions[i]));

  Json payload = Json::object();
  payload["current_id"] = *list.current_id;
  payload["current_title"] = current->title.empty() ? std::string(NEW_SESSION_TITLE) : current->title;
  payload["sessions"] = std::move(summaries);
  payload["total_sessions"] = count_session_rows();
  payload["session_offset"] = session_offset;
  payload["session_limit"] = session_limit;
  if (include_messages == WithMessages::Yes) payload["messages"] = visible_messages(*current);
  return payload;
}

std::string state_payload_text(SessionList& list, WithMessages include_messages, int64_t session_offset,
                               int64_t session_limit, std::optional<int64_t> total_count) {
  std::string text = json_compact(state_payload(list, WithMessages::No, session_offset, session_limit));
  text.pop_back();  // the closing brace: members follow
  if (include_messages == WithMessages::Yes) {
    text += R"(,"messages":)";
    append_visible_messages(text, current_session(list)->messages);
  }
  if (total_count) {
    text += R"(,"total_count":)";
    text += std::to_string(*total_count);
  }
  text += '}';
  return text;
}

std::string make_title(const std::string& text) {
  std::string title = utf8_prefix(strip_unicode_space(collapse_unicode_space(text)), TITLE_LENGTH);
  return title.empty() ? std::string(NEW_SESSION_TITLE) : title;
}

}  // namespace tavrin
