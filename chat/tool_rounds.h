#pragma once
// Tool rounds of one reply: stream with the tools offered, announce and run
// the calls the model asks for, feed their results back, up to 200 rounds.

#include "chat/reply_worker.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tavrin {

inline constexpr int MAX_TOOL_ROUNDS = 200;

// Runs the rounds on ctx (worker thread). A failed request or stream
// propagates; tools never fail the rounds.
void stream_with_tools(ReplyContext& ctx);

// Runs one call on a thread of its own while testing `stop_check`; answers
// the result text, or nullopt when stopped first (the call is abandoned).
std::optional<std::string> execute_tool_with_stop_check(
    const std::string& fname, const Json& fargs, const ToolRoute& server, const std::string& real_name,
    const std::function<bool()>& stop_check,
    std::chrono::milliseconds poll_interval = std::chrono::milliseconds(300));

}  // namespace tavrin
