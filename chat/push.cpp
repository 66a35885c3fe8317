/*
 * Builds the script calls that a reply sends to the page, as plain strings. Variable text goes
 * through js(), which writes it as a JSON string literal, so quotes or line breaks in it can't end
 * the argument early. Nothing is run here; the caller evaluates the returned text.
 */
#include "chat/push.h"

namespace tavrin::push {

namespace {
std::string js(const std::string& text, NonAscii mode = NonAscii::Escape) {
  return json_text(Json(text), mode);
}
}  // namespace

std::string start_bot_block() { return "startBotBlock()"; }

std::string thinking_status() { return "setStatus('正在思考…')"; }

std::string append_token(const std::string& text, NonAscii mode) {
  return "appendToken(" + js(text, mode) + ")";
}

std::string append_tool_call_start(const std::string& name, const std::string& arguments,
                                   const std::string& call_id) {
  return "appendToolCallStart(" + js(name) + "," + js(arguments) + "," + js(call_id) + ")";
}

std::string set_status(const std::string& text) { return "setStatus(" + js(text) + ")"; }

std::string append_tool_call_result(const std::string& call_id, const std::string& result,
                                    size_t number, size_t count) {
  // The two counters go in unquoted: ("c1", "ok", 1, 2) gives appendToolCallResult("c1","ok",1,2).
  std::string out = "appendToolCallResult(" + js(call_id) + ",";
  out += js(result);
  out += "," + std::to_string(number) + "," + std::to_string(count) + ")";
  return out;
}

std::string finish_bot() { return "finishBot()"; }

std::string sync_sessions(const Json& payload) {
  // The payload is passed as a JSON value, not wrapped in a string.
  return "syncSessions(" + json_text(payload, NonAscii::Keep) + ")";
}

std::string show_error(const std::string& message) { return "showError(" + js(message) + ")"; }

}  // namespace tavrin::push
