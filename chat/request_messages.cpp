/*
 * Writes the JSON body of a streaming chat request by appending text rather than building one
 * large value. of_session joins the session's turns into a single text once, and append_to then
 * splices that text between the system message and the turns added since. A later tool round
 * therefore serializes only the small parts again.
 */
#include "chat/request_messages.h"

namespace tavrin {

RequestMessages RequestMessages::of_session(const std::vector<StoredMessage>& messages) {
  RequestMessages request;
  size_t size = 0;
  // The 32 is the widest wrapping a turn gets: 31 characters of keys, quotes and braces around
  // "assistant", plus the joining comma.
  for (const StoredMessage& m : messages) size += m.content.size() + 32;
  request.stored_turns.reserve(size);
  for (const StoredMessage& m : messages) {
    // Comparing addresses tests for the first position, so a system message further down does not
    // replace the head.
    if (&m == &messages.front() && m.role == "system") {
      request.system = Json::object();
      request.system["role"] = m.role;
      request.system["content"] = m.content_value();
    } else if (m.is_user() || m.is_assistant()) {
      if (!request.stored_turns.empty()) request.stored_turns += ',';
      request.stored_turns += R"({"role":)";
      append_json_string(request.stored_turns, m.role, NonAscii::Keep);
      request.stored_turns += R"(,"content":)";
      request.stored_turns += m.content;
      request.stored_turns += '}';
    }
  }
  return request;
}

void RequestMessages::append_to(std::string& out) const {
  out += '[';
  bool first = true;
  auto next = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (!system.is_null()) {
    next();
    out += json_compact(system);
  }
  if (!stored_turns.empty()) {
    next();
    out += stored_turns;
  }
  for (const Json& turn : added) {
    next();
    out += json_compact(turn);
  }
  out += ']';
}

std::string chat_request_body(const std::string& model, const RequestMessages& messages, const Json& tools) {
  // Serialized ahead of the body so that its size can count in the reservation.
  std::string tools_text = tools.empty() ? std::string() : json_compact(tools);
  std::string body;
  body.reserve(messages.stored_turns.size() + tools_text.size() + 4096);
  body += R"({"model":)";
  append_json_string(body, model, NonAscii::Keep);
  body += R"(,"messages":)";
  messages.append_to(body);
  if (!tools.empty()) {
    body += R"(,"tools":)";
    body += tools_text;
    body += R"(,"tool_choice":"auto")";
  }
  body += R"(,"stream":true})";
  return body;
}

}  // namespace tavrin
