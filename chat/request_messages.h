#pragma once
// The messages of one chat request, and the request body around them. A
// reply's request carries the session's whole stored history; its turns go
// into the body as the texts the session holds, never decoded and encoded
// again, and nothing but the body is ever built from them.

#include "base/json.h"
#include "store/stored_message.h"

#include <string>
#include <vector>

namespace tavrin {

struct RequestMessages {
  // The system message that heads the list ({"role": "system", "content":
  // prompt}); null when the session's list does not start with one.
  Json system;
  // The stored user and assistant turns, oldest first, each
  // {"role":...,"content":...} as compact JSON text, joined by commas.
  std::string stored_turns;
  // The turns the tool rounds add: assistant turns with their tool calls and
  // one tool message per call.
  Json added = Json::array();

  // The request messages of a session's list: its system message, then the
  // role and content of every user and assistant message.
  static RequestMessages of_session(const std::vector<StoredMessage>& messages);

  // The whole list, as compact JSON text.
  void append_to(std::string& out) const;
};

// The compact JSON text of a streaming request: "model", "messages", with
// `tools` not empty also "tools" and "tool_choice" "auto", then "stream":
// true; as json_compact writes the same request built as a value.
std::string chat_request_body(const std::string& model, const RequestMessages& messages, const Json& tools);

}  // namespace tavrin
