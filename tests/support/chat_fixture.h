#pragma once
// A chat engine under test: a real store in a temp folder with its sessions
// loaded as start-up loads them, the fake chat service as the client's
// target, and a recording window as the page.

#include "base/base64.h"
#include "bridge/api.h"
#include "store/db.h"
#include "store/model.h"
#include "store/state.h"
#include "support/fake_chat_service.h"
#include "support/recording_window.h"
#include "support/sandbox.h"
#include "support/sessions_seed.h"

#include <string>
#include <vector>

namespace tavrin::test {

class ChatTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AppState& st = state();
    auto [list, id] = load_history();
    install_sessions(std::move(list), id);
    st.model.set("test-model");
    st.client.set(std::make_shared<const ChatClient>(ChatClient{svc.base_url(), "sk-test"}));
  }

  std::string current_id() {
    return state().session_list.with_locked([](SessionList& list) { return current_session(list)->id; });
  }

  // Sends and waits for the reply's last push: syncSessions, or finishBot
  // after showError.
  Json send_and_wait(const std::string& text, const Json& images = Json::array(),
                     const Json& files = Json::array()) {
    size_t before = win.scripts().size();
    Json payload = api.send_message_with_files(text, images, files);
    EXPECT_TRUE(wait_for([&] { return reply_ended(before); }, std::chrono::seconds(60)));
    return payload;
  }

  // Sends and waits for the worker's syncSessions: the push after a stored
  // reply, also after one that broke off and showed its error first (whose
  // showError and finishBot alone would look like a failed reply's end).
  void send_and_wait_for_sync(const std::string& text) {
    size_t before = win.scripts().size();
    api.send_message_with_files(text, Json::array(), Json::array());
    EXPECT_TRUE(wait_for(
        [&] {
          auto s = win.scripts();
          return s.size() > before + 1 && s.back().rfind("syncSessions(", 0) == 0;
        },
        std::chrono::seconds(60)));
  }

  bool reply_ended(size_t since) const {
    auto s = win.scripts();
    if (s.size() <= since + 1) return false;
    const std::string& last = s.back();
    if (last.rfind("syncSessions(", 0) == 0) return true;
    return last == "finishBot()" && s[s.size() - 2].rfind("showError(", 0) == 0;
  }

  size_t count_of(const std::string& script) const {
    size_t n = 0;
    for (const auto& s : win.scripts()) n += s == script;
    return n;
  }

  std::vector<Json> stored(const std::string& session_id) {
    return read_message_rows(session_id, 0, 100000);
  }

  FakeChatService svc;
  // Never destroyed: a detached worker may still be returning from its last push.
  RecordingWindow& win = *new RecordingWindow;
  Api& api = *new Api(&win);
};

inline std::string data_url(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + base64_encode(bytes);
}

}  // namespace tavrin::test
