#pragma once
// An OpenAI-compatible chat-completions client on libcurl: streaming
// completions (server-sent events) and plain completions. Safe from any
// thread; each call uses its own connection and a ChatClient snapshot.

#include "base/json.h"
#include "store/state.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavrin {

// A failed request: cannot connect, HTTP error (the text carries the status
// and the service's own message), an error object inside the stream, a chunk
// that is not a JSON object, the connection broken mid-body, a body that is
// not an event stream, or the idle time-out. The texts are for the user and
// never carry the API key.
struct CompletionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CompletionOptions {
  // Longest silence tolerated from the service before the request fails.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Longest wait for the connection to be made.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
};

// One streaming completion. Pull-style: next() blocks until the next chunk,
// the end of the stream, or the stop flag.
class CompletionStream {
 public:
  virtual ~CompletionStream() = default;
  // The next chunk's parsed `data:` object; nullopt when the stream ended
  // (`[DONE]`, or the service closed it) or when `stop` was set (checked at
  // least every 100 ms while the service is silent). Throws CompletionError.
  virtual std::optional<Json> next() = 0;
};

// Starts a streaming completion: POST {base_url}/chat/completions with
// `body` (to which "stream": true is added). Throws CompletionError when the
// service answers with an error status or cannot be reached; `stop` may be
// null.
std::unique_ptr<CompletionStream> open_completion_stream(const ChatClient& client, const Json& body,
                                                         std::shared_ptr<StopEvent> stop,
                                                         const CompletionOptions& options = {});

// A request body already written as compact JSON text, "stream": true
// included: a reply's request splices the stored history in as it is.
struct WrittenBody {
  std::string text;
};
std::unique_ptr<CompletionStream> open_completion_stream(const ChatClient& client, WrittenBody body,
                                                         std::shared_ptr<StopEvent> stop,
                                                         const CompletionOptions& options = {});

// A plain (non-streaming) completion; answers the parsed response object.
Json create_completion(const ChatClient& client, const Json& body,
                       const CompletionOptions& options = {});

}  // namespace tavrin
