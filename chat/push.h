#pragma once
// The script texts the reply worker runs in the page, one per push. Each is
// the push function's name and its arguments joined by "," without spaces.

#include "base/json.h"

#include <cstddef>
#include <string>

namespace tavrin::push {

std::string start_bot_block();
// The first status of every reply: a fixed single-quoted script string.
std::string thinking_status();
// Plain streaming escapes non-ASCII; the tool rounds keep it.
std::string append_token(const std::string& text, NonAscii mode);
std::string append_tool_call_start(const std::string& name, const std::string& arguments,
                                   const std::string& call_id);
std::string set_status(const std::string& text);
std::string append_tool_call_result(const std::string& call_id, const std::string& result,
                                    size_t number, size_t count);
std::string finish_bot();
std::string sync_sessions(const Json& payload);
std::string show_error(const std::string& message);

}  // namespace tavrin::push
