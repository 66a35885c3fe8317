/*
 * Runs one chat reply from request to stored message. run_reply has a detached thread prepare the
 * context and open the first stream while it pushes the opening page updates, then reads the
 * answer through tool rounds or stream_no_tools. Incoming text gathers in ReplyContext::full_text
 * and is pushed to the page as it arrives; store_reply then saves it and yields the payload for
 * the page's session list. Stopping works through a shared event in state(), which next_choice
 * checks around each read.
 */
#include "chat/reply_worker.h"

#include "base/window.h"
#include "chat/completions.h"
#include "chat/push.h"
#include "chat/tool_rounds.h"
#include "store/db.h"
#include "store/model.h"

#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

namespace tavrin {

namespace {

const char* WORKSPACE_HINT_TAIL =
    "]  你可以使用 wk_* 工具读写文件和执行命令。优先用 wk_list_dir 了解项目结构，再读取相关文件，"
    "然后编写/修改代码，最后用 wk_run_command 运行验证。";

void print_error(const std::string& where, const std::string& message) {
  std::string line = "Traceback (" + where + "): " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The working-folder hint goes into the request's system message only.
void add_workspace_hint(RequestMessages& messages) {
  std::string workspace = state().working_folder.get();
  Json& first = messages.system;
  // Without a folder or a leading system message the request goes out unchanged. Content that
  // isn't a string is replaced, so the hint then stands alone.
  if (workspace.empty() || !first.is_object() || json_str(first, "role") != "system") return;
  std::string content = first.contains("content") && first["content"].is_string()
                            ? first["content"].get<std::string>()
                            : std::string();
  first["content"] = content + "\n\n[工作目录: " + workspace + WORKSPACE_HINT_TAIL;
}

std::string tool_trace_of(const ReplyContext& ctx) { return build_tool_trace(ctx.messages.added); }

bool has_tool_trace(const ReplyContext& ctx) { return !tool_trace_of(ctx).empty(); }

}  // namespace

// The list lock is held across the in-memory change, both row writes and the payload, so the
// payload matches what was just stored. If the session is gone by now, nothing is saved but the
// payload is still returned.
Json store_reply(const std::string& session_id, ReplyContext& ctx) {
  return state().session_list.with_locked([&](SessionList& list) {
    if (SessionPtr session = find_session(list, session_id)) {
      Json record = Json::object();
      record["role"] = "assistant";
      // Empties the context's text, so decisions based on full_text must come before this call.
      record["content"] = std::move(ctx.full_text);
      record["display_content"] = tool_trace_of(ctx);
      record["timestamp"] = local_timestamp();
      session->messages.push_back(StoredMessage::from_record(session_id, record));
      session->updated_at = local_timestamp();
      add_message_row(session_id, record);
      update_session_row(session_id, session->title, session->updated_at);
    }
    return state_payload(list, WithMessages::No);
  });
}

namespace {

void push_to(Window* win, const std::string& script) {
  // With a null window the push is dropped and the reply still runs and gets stored.
  if (win) win->eval(script);
}

}  // namespace

void ReplyContext::push(const std::string& script) const { push_to(win, script); }

WrittenBody ReplyContext::request_body(OfferTools offer) const {
  return WrittenBody{chat_request_body(model, messages, offer == OfferTools::Yes ? tools : Json::array())};
}

void StreamedText::append(const std::string& text) {
  if (text.empty()) return;
  ctx_.full_text += text;
  if (round_text_) *round_text_ += text;
  ctx_.push(push::append_token(text, push_mode_));
}

// Puts a new event in place instead of clearing the old one. A holder of the old pointer keeps
// that event and its state, while check_stop sees the new one from here on.
std::shared_ptr<StopEvent> install_fresh_stop_event() {
  auto fresh = std::make_shared<StopEvent>();
  state().stream_stop_event.with_locked([&](std::shared_ptr<StopEvent>& event) { event = fresh; });
  return fresh;
}

bool check_stop() {
  auto event = current_stop_event();
  return event && event->is_set();
}

// Pairs each tool call of the assistant messages with the first tool message carrying the same id;
// a call without an answer gets an empty result. With no calls it returns "" rather than "[]",
// which has_tool_trace relies on to tell whether a tool was called.
std::string build_tool_trace(const Json& messages) {
  if (!messages.is_array()) return "";
  Json trace = Json::array();
  for (const Json& msg : messages) {
    if (!msg.is_object() || json_str(msg, "role") != "assistant") continue;
    auto calls = msg.find("tool_calls");
    if (calls == msg.end() || !calls->is_array()) continue;
    for (const Json& call : *calls) {
      std::string id = json_str(call, "id");
      const Json fn = call.is_object() && call.contains("function") ? call["function"] : Json::object();
      std::string result;
      for (const Json& other : messages) {
        if (other.is_object() && json_str(other, "role") == "tool" &&
            json_str(other, "tool_call_id") == id) {
          result = json_str(other, "content");
          break;
        }
      }
      Json entry = Json::object();
      entry["name"] = json_str(fn, "name");
      entry["args"] = json_str(fn, "arguments");
      entry["result"] = utf8_prefix(result, 500);
      trace.push_back(std::move(entry));
    }
  }
  if (trace.empty()) return "";
  return json_text(trace, NonAscii::Escape);
}

// Returns the first choice of the next chunk that has one, skipping chunks whose choices are
// missing or empty. An empty result means either a finished stream or a stop; a caller that must
// tell them apart has to ask check_stop.
std::optional<Json> next_choice(CompletionStream& stream, const std::string& stop_line) {
  for (;;) {
    // Checked before waiting, so a stop raised while the last choice was being handled ends the
    // loop without another read.
    if (check_stop()) {
      print_line(stop_line);
      return std::nullopt;
    }
    std::optional<Json> chunk = stream.next();
    if (!chunk) {
      // The stream also ends early when the flag is set while it waits.
      if (check_stop()) print_line(stop_line);
      return std::nullopt;
    }
    auto choices = chunk->find("choices");
    if (choices == chunk->end() || !choices->is_array() || choices->empty()) continue;
    if ((*choices)[0].is_object()) return std::move((*choices)[0]);
  }
}

namespace {

std::unique_ptr<CompletionStream> open_request(const ReplyContext& ctx, OfferTools offer) {
  auto client = state().client.get();
  if (!client) throw CompletionError("对话服务未配置");
  return open_completion_stream(*client, ctx.request_body(offer), current_stop_event());
}

}  // namespace

// Hands out the stream opened in advance, once, and only if it was made with the same tool choice;
// a failure kept from that attempt is raised here. Otherwise, as on a retry without tools, a new
// request is sent.
std::unique_ptr<CompletionStream> ReplyContext::open_stream(OfferTools offer) {
  std::optional<OpenedRequest> opened = std::move(first_request);
  // Moving from an optional leaves it engaged, so without the reset a second call would take an
  // emptied request for a ready one.
  first_request.reset();
  if (opened && opened->offer == offer) {
    if (opened->failure) std::rethrow_exception(opened->failure);
    return std::move(opened->stream);
  }
  return open_request(*this, offer);
}

// Feeds each delta's content to text, then lets on_choice look at the same choice; returning false
// ends the reading early. text.finish() runs on a normal end, a stop and a failure alike, and a
// failure is passed on afterwards.
void stream_completion(ReplyContext& ctx, OfferTools offer, StreamedText& text, const std::string& stop_line,
                       const std::function<bool(const Json& choice, const Json& delta)>& on_choice) {
  auto stream = ctx.open_stream(offer);
  try {
    while (std::optional<Json> choice = next_choice(*stream, stop_line)) {
      auto found = choice->find("delta");
      const Json delta = found != choice->end() ? *found : Json::object();
      text.add(json_str(delta, "content"));
      if (on_choice && !on_choice(*choice, delta)) break;
    }
  } catch (...) {
    text.finish();
    throw;
  }
  text.finish();
}

void stream_no_tools(ReplyContext& ctx) {
  StreamedText text(ctx, NonAscii::Escape);
  stream_completion(ctx, OfferTools::No, text, "[STREAM] 检测到停止信号，退出流式循环");
}

namespace {

// The reply's request up to its first round's opened stream: the offered
// tools, the messages with the working-folder hint, the model, and the
// stream (or why it failed, raised where the round opens it).
ReplyContext prepare_request(RequestMessages request_messages) {
  ReplyContext ctx;
  ToolSet tools;
  // Failing to load tools doesn't fail the reply: the empty set makes the offer below No.
  try {
    tools = collect_offered_tools();
    size_t builtin = 0;
    // A null route marks a built-in tool and the rest is found by subtraction: 12 tools with 9
    // null routes print 9 and 3. The signed types keep a map larger than the tool list from
    // wrapping around.
    for (const auto& [name, route] : tools.tool_server_map) builtin += route.is_null() ? 1 : 0;
    print_line("[Tools] 共 " + std::to_string(tools.tools.size()) + " 个工具（Zured内置:" +
               std::to_string(builtin) + ", MCP:" +
               std::to_string(static_cast<int64_t>(tools.tools.size()) - static_cast<int64_t>(builtin)) +
               "）");
  } catch (...) {
    print_line("[Tools] 工具加载失败，降级为无工具模式: " + error_text(std::current_exception()));
    tools = ToolSet{};
  }
  ctx.tool_server_map = std::move(tools.tool_server_map);
  ctx.messages = std::move(request_messages);
  // The hint, model and tools must be in place before open_request, which builds the body from
  // them.
  add_workspace_hint(ctx.messages);
  ctx.model = state().model.get();
  const OfferTools offer = tools.tools.empty() ? OfferTools::No : OfferTools::Yes;
  if (offer == OfferTools::Yes) ctx.tools = std::move(tools.tools);

  ReplyContext::OpenedRequest first{offer, nullptr, nullptr};
  try {
    first.stream = open_request(ctx, offer);
  } catch (...) {
    // Kept instead of thrown, because an exception here would come out of request.get() and skip
    // the retry without tools in run_reply.
    first.failure = std::current_exception();
  }
  ctx.first_request = std::move(first);
  return ctx;
}

}  // namespace

void run_reply(Window* window, const std::string& session_id, RequestMessages request_messages) {
  ReplyContext ctx;
  try {
    // Each push waits until the page has run it, which takes tens of
    // milliseconds while the page lays out the message just sent. The
    // request needs nothing from the page, so it is made and sent meanwhile;
    // its answer is read only after both pushes, so the page sees the same
    // order as ever.
    std::promise<ReplyContext> prepared;
    // Taken before the promise is moved into the thread. The thread is detached and owns its
    // captures, so it can finish on its own even if a push below throws and run_reply leaves
    // early.
    std::future<ReplyContext> request = prepared.get_future();
    std::thread([prepared = std::move(prepared), request_messages = std::move(request_messages)]() mutable {
      try {
        prepared.set_value(prepare_request(std::move(request_messages)));
      } catch (...) {
        prepared.set_exception(std::current_exception());
      }
    }).detach();

    push_to(window, push::start_bot_block());
    push_to(window, push::thinking_status());
    ctx = request.get();
    // prepare_request leaves the window unset, so this must come before anything is pushed through
    // ctx.
    ctx.win = window;
    const bool with_tools = !ctx.tools.empty();
    print_line("[DEBUG] 最终 tools 数量: " + std::to_string(ctx.tools.size()) +
               ", tool_choice: " + (with_tools ? "auto" : "none"));

    // A reply that breaks off after something arrived keeps it: stored,
    // with the cause shown under it.
    std::optional<std::string> broken_off;
    // Called from a catch block. With no text and no tool call there is nothing to keep, so the
    // failure goes to the outer handler, which shows it and stores nothing.
    auto keep_or_rethrow = [&](std::exception_ptr failure) {
      if (ctx.full_text.empty() && !has_tool_trace(ctx)) std::rethrow_exception(failure);
      broken_off = error_text(failure);
      print_error("reply", *broken_off);
    };
    if (with_tools) {
      try {
        stream_with_tools(ctx);
      } catch (...) {
        std::string message = error_text(std::current_exception());
        print_line("[MCP] 工具调用失败，降级为纯文字模式: " + message);
        print_error("tool rounds", message);
        // Retried without tools only while no text has arrived. If "Hel" is already on the page, a
        // second answer would be appended to it, so the partial text is kept and the cause shown
        // instead.
        if (ctx.full_text.empty()) {
          try {
            stream_no_tools(ctx);
          } catch (...) {
            keep_or_rethrow(std::current_exception());
          }
        } else {
          broken_off = message;
        }
      }
    } else {
      try {
        stream_no_tools(ctx);
      } catch (...) {
        keep_or_rethrow(std::current_exception());
      }
    }

    // Stored before the closing pushes, so the session payload already reflects this reply. If
    // storing throws, the handler below still reports it and ends the bot block.
    Json payload = store_reply(session_id, ctx);
    if (broken_off) ctx.push(push::show_error(*broken_off));
    ctx.push(push::finish_bot());
    ctx.push(push::sync_sessions(payload));
  } catch (...) {
    std::string message = error_text(std::current_exception());
    print_error("reply", message);
    // Each push has its own try, so a failed error message doesn't keep finishBot from being sent,
    // and neither failure leaves the function.
    try {
      push_to(window, push::show_error(message));
    } catch (...) {
    }
    try {
      push_to(window, push::finish_bot());
    } catch (...) {
    }
  }
}

// Only raises the flag, under the same lock install_fresh_stop_event uses to swap the event. The
// reading loop ends when it next checks, and text received so far is still stored.
void stop_stream() {
  const bool stopped = state().stream_stop_event.with_locked([](const std::shared_ptr<StopEvent>& event) {
    if (event) event->set();
    return event != nullptr;
  });
  if (stopped) print_line("[STREAM] 已发送停止信号");
}

}  // namespace tavrin
