#pragma once
// The reply worker: one assistant reply streamed into the page and stored.
// Runs on a detached thread of its own; nothing escapes it.

#include "chat/completions.h"
#include "chat/request_messages.h"
#include "chat/tools.h"
#include "base/diag.h"
#include "base/json.h"
#include "store/state.h"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavrin {

class Window;

enum class OfferTools { No, Yes };

// What one reply's steps share: made ready by the thread that prepares the
// request, then touched only by the worker thread.
struct ReplyContext {
  Window* win = nullptr;
  // The request: the model, the messages (to which the tool rounds add their
  // turns) and the offered tools.
  std::string model;
  RequestMessages messages;
  Json tools = Json::array();
  std::string full_text;
  std::map<std::string, ToolRoute> tool_server_map;

  // The first round's request, sent before the worker reads it.
  struct OpenedRequest {
    OfferTools offer;
    std::unique_ptr<CompletionStream> stream;
    std::exception_ptr failure;
  };
  std::optional<OpenedRequest> first_request;

  // Runs one script in the page; a failure is a failure of the reply. With
  // no window (no page to show it) nothing is run.
  void push(const std::string& script) const;
  // The next request's body, with or without the offered tools.
  WrittenBody request_body(OfferTools offer) const;
  // The next request's stream: the one already opened when it is the first
  // and offers the same, else a new one. Throws what opening throws, and
  // CompletionError without a chat client.
  std::unique_ptr<CompletionStream> open_stream(OfferTools offer);
};

// The reply's text as it streams in, piece by piece; a piece may end or begin
// between the two UTF-16 halves of a character. Each piece goes to
// ctx.full_text (and to `round_text` when given) and to the page.
class StreamedText {
 public:
  StreamedText(ReplyContext& ctx, NonAscii push_mode, std::string* round_text = nullptr)
      : ctx_(ctx), push_mode_(push_mode), round_text_(round_text) {}
  void add(std::string_view piece) { append(joiner_.take(piece)); }
  // The stream ended, however it ended: a half still held shows as U+FFFD.
  void finish() { append(joiner_.finish()); }

 private:
  void append(const std::string& text);

  ReplyContext& ctx_;
  NonAscii push_mode_;
  std::string* round_text_;
  SurrogateJoiner joiner_;
};

// The first choice of the stream's next chunk that carries one; nullopt when
// the stream ended or the stop flag is set (then `stop_line` is printed).
// Throws what the stream throws.
std::optional<Json> next_choice(CompletionStream& stream, const std::string& stop_line);

// Replaces the process-wide stop flag with a fresh, unset one and answers it.
std::shared_ptr<StopEvent> install_fresh_stop_event();
// Whether the current stop flag is set (the flag of the latest reply).
bool check_stop();

// The worker body, after the caller installed this reply's stop flag (the
// sender does so before composing, so a stop pressed meanwhile is kept).
void run_reply(Window* window, const std::string& session_id, RequestMessages request_messages);

// Sets the current reply's stop flag; the worker notices it at its next check.
// Any thread; never fails.
void stop_stream();

// One completion of the reply's next request (ctx.open_stream) streamed:
// each choice's text goes to `text`, then the choice and its delta to
// `on_choice` (when given), which answers false to end the stream there.
// Ends at the stream's end or at a stop (printing `stop_line`); `text` is
// finished however it ends. Throws what the stream throws, and
// CompletionError without a chat client.
void stream_completion(ReplyContext& ctx, OfferTools offer, StreamedText& text, const std::string& stop_line,
                       const std::function<bool(const Json& choice, const Json& delta)>& on_choice = {});

// Stores the finished reply as its session's newest message (nothing when
// the session is gone) and answers the state payload for the page. The
// reply's text is moved out of ctx.full_text: a long reply is not copied.
// Takes session_list, then db_lock. Throws what the store throws.
Json store_reply(const std::string& session_id, ReplyContext& ctx);

// One plain completion streamed into ctx.full_text (tools left out).
void stream_no_tools(ReplyContext& ctx);

// The JSON text of the executed calls in `messages`, each result cut to 500
// characters; "" when there are none.
std::string build_tool_trace(const Json& messages);

}  // namespace tavrin
