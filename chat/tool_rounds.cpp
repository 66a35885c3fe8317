/*
 * Drives a reply through alternating model streams and tool runs. In a round, stream_completion
 * feeds text to the page and tool-call deltas to a ToolCallAccumulator, then the gathered calls
 * run one after another by ascending index. Their results join ctx.messages.added, from which the
 * next round's request is written. The loop ends when the model finishes without calls, a stop is
 * noticed or the round limit is reached.
 */
#include "chat/tool_rounds.h"
#include "base/diag.h"

#include "base/background.h"
#include "chat/completions.h"
#include "chat/push.h"
#include "chat/tool_calls.h"

namespace tavrin {

namespace {

// The name a server knows a tool by: offered as "<server>__<tool>" when an
// earlier server already offered the same name.
std::string real_tool_name(const std::string& fname, const ToolRoute& server) {
  // Example: with a server named "files", "files__read" becomes "read"; a name without that prefix
  // is passed on unchanged. Built-in tools have a null route and keep their name.
  if (!server.is_object()) return fname;
  std::string prefix = json_str(server, "name") + "__";
  if (fname.compare(0, prefix.size(), prefix) == 0) return fname.substr(prefix.size());
  return fname;
}

}  // namespace

std::optional<std::string> execute_tool_with_stop_check(const std::string& fname, const Json& fargs,
                                                        const ToolRoute& server,
                                                        const std::string& real_name,
                                                        const std::function<bool()>& stop_check,
                                                        std::chrono::milliseconds poll_interval) {
  // The lambda holds copies, not references: after a stop the abandoned call may still be running
  // when this function's arguments are gone.
  auto result = run_in_background<std::string>(
      [fname, fargs, server, real_name] { return route_tool_call(fname, fargs, server, real_name); },
      stop_check, poll_interval);
  switch (result.outcome) {
    case BackgroundOutcome::Cancelled: return std::nullopt;
    case BackgroundOutcome::Done: return std::move(*result.value);
    case BackgroundOutcome::Failed: break;
  }
  // route_tool_call turns a tool's exceptions into text itself, so this text stands for a failure
  // around the call.
  return std::string("[工具执行失败]");
}

void stream_with_tools(ReplyContext& ctx) {
  const std::function<bool()> stop_check = check_stop;
  for (int round = 0; round < MAX_TOOL_ROUNDS; ++round) {
    const std::string round_no = std::to_string(round + 1);
    if (check_stop()) {
      print_line("[STREAM] 检测到停止信号，退出流式工具调用循环");
      return;
    }
    std::string content_this_round;
    // The round number keeps fallback ids apart within a reply: index 0 is "call_1_0" in the first
    // round and "call_2_0" in the second.
    ToolCallAccumulator calls("call_" + round_no + "_");
    StreamedText text(ctx, NonAscii::Keep, &content_this_round);
    bool model_stopped = false;
    // Collects the round's tool calls; the model's finish reason ends the round.
    auto on_choice = [&](const Json& choice, const Json& delta) {
      auto tool_calls = delta.is_object() ? delta.find("tool_calls") : delta.end();
      if (delta.is_object() && tool_calls != delta.end() && tool_calls->is_array()) {
        size_t position = 0;
        for (const Json& tc : *tool_calls) {
          if (const ToolCallEntry* started = calls.add(tc, position++)) {
            ctx.push(push::append_tool_call_start(started->name, started->arguments, started->shown_id));
          }
        }
      }
      std::string finish = json_str(choice, "finish_reason");
      // "stop" ends the whole reply, even if calls were gathered, whereas "tool_calls" ends only
      // this stream. With other reasons reading goes on to the stream's end, and whether calls
      // were gathered decides what follows.
      if (finish == "stop") {
        print_line("[STREAM] 第" + round_no + "轮结束(finish=stop)");
        model_stopped = true;
        return false;
      }
      if (finish == "tool_calls") {
        print_line("[STREAM] 第" + round_no + "轮需要调用工具(" + std::to_string(calls.size()) + "个)");
        return false;
      }
      return true;
    };
    stream_completion(ctx, OfferTools::Yes, text, "[STREAM] 检测到停止信号，中断流式读取", on_choice);
    if (model_stopped) return;
    // Needed before the entries are read below, since a name or arguments may still lack its last
    // held half character.
    calls.finish();

    if (check_stop()) return;
    if (calls.empty()) return;

    Json assistant_msg = Json::object();
    assistant_msg["role"] = "assistant";
    // A round that brought only calls gets a null content rather than an empty string.
    assistant_msg["content"] = content_this_round.empty() ? Json() : Json(content_this_round);
    assistant_msg["tool_calls"] = Json::array();
    Json tool_results = Json::array();
    const size_t total_tools = calls.size();
    size_t tc_idx = 0;
    for (const auto& [index, entry] : calls.entries()) {
      ++tc_idx;
      if (check_stop()) break;
      const std::string tc_id = calls.call_id(entry);
      const std::string& fname = entry.name;
      const std::string fargs_str = entry.arguments.empty() ? "{}" : entry.arguments;
      // Arguments that don't parse run the tool with an empty object, while the assistant turn
      // below still carries the text as the model wrote it.
      Json fargs = parse_lenient_json(fargs_str).value_or(Json::object());
      auto route = ctx.tool_server_map.find(fname);
      // A name without a route gets null, just like a built-in one; route_tool_call tells the two
      // apart.
      const ToolRoute server = route == ctx.tool_server_map.end() ? Json() : route->second;
      const std::string real_name = real_tool_name(fname, server);

      ctx.push(push::set_status("调用工具 " + fname + " (" + std::to_string(tc_idx) + "/" +
                                std::to_string(total_tools) + ")…"));
      std::optional<std::string> result =
          execute_tool_with_stop_check(fname, fargs, server, real_name, stop_check);
      if (!result) {
        print_line("[STREAM] 用户在调用 " + fname + " 时点击了停止");
        break;
      }
      // The page is addressed by the announced id, the model by tc_id; they differ when the
      // service's id came after the announcement.
      ctx.push(push::append_tool_call_result(calls.page_id(entry), *result, tc_idx, total_tools));

      Json call = Json::object();
      call["id"] = tc_id;
      call["type"] = "function";
      call["function"] = Json::object();
      call["function"]["name"] = fname;
      call["function"]["arguments"] = fargs_str;
      assistant_msg["tool_calls"].push_back(std::move(call));

      Json tool_msg = Json::object();
      tool_msg["role"] = "tool";
      tool_msg["tool_call_id"] = tc_id;
      tool_msg["content"] = std::move(*result);
      tool_results.push_back(std::move(tool_msg));
    }
    // With the flag set, the round is dropped before ctx.messages changes, so no assistant turn
    // with part of its calls is added.
    if (check_stop()) return;

    Json& added = ctx.messages.added;
    // The chat completions API expects the assistant turn with its tool_calls first, then a tool
    // message for each call id.
    added.push_back(std::move(assistant_msg));
    for (Json& m : tool_results) added.push_back(std::move(m));
    print_line("[STREAM] 第" + round_no + "轮工具调用完成，继续下一轮流式");
  }
}

}  // namespace tavrin
