#pragma once
// The page's whole interface to the program: every public method here can be
// called from the page through the bridge, each call on a thread of its own.
// Methods answer plain JSON data; a failure that the page must see (such as
// "会话不存在") is thrown as PageError and rejects the page's promise.

#include "store/json.h"
#include "store/state.h"

#include <stdexcept>
#include <string>

namespace tavrin {

class Window;

struct PageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Api {
 public:
  explicit Api(Window* window_ref = nullptr) : _win(window_ref) {}
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Set once by main before the GUI loop starts; only read afterwards.
  void set_window(Window* w) { _win = w; }
  Window* window() const { return _win; }

  // Conversations (store/state_calls.cpp).
  Json get_state();
  Json get_session_messages(const std::string& session_id, int64_t offset = 0,
                            int64_t limit = MAX_LOAD_MESSAGES);

  // Markdown for the chat view (store/markdown.cpp).
  std::string render_markdown(const std::string& text);

  // Sending and stopping (chat/).
  Json send_message_with_files(const std::string& text, const Json& images, const Json& files);
  void stop_stream();

  // Reply worker body; runs on its own detached thread (chat/).
  void _stream(std::string session_id, Json request_messages);

 private:
  Window* _win = nullptr;
};

}  // namespace tavrin
