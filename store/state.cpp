/*
 * Publishes the process-wide AppState through one atomic pointer, created on first use and swapped
 * by reset_state.
 */
#include "store/state.h"

namespace tavrin {

namespace {
std::atomic<AppState*> g_state{nullptr};
}

AppState::AppState() {
  Json msg = Json::object();
  msg["role"] = "system";
  msg["content"] = DEFAULT_SYSTEM_PROMPT;
  system_message.set(std::move(msg));
}

AppState& state() {
  AppState* s = g_state.load(std::memory_order_acquire);
  if (!s) {
    auto* fresh = new AppState();
    AppState* expected = nullptr;
    // When two threads race, the loser deletes its copy and returns the winner's, which the failed
    // exchange wrote into expected.
    if (g_state.compare_exchange_strong(expected, fresh)) return *fresh;
    delete fresh;
    return *expected;
  }
  return *s;
}

AppState& reset_state(const std::filesystem::path& app_support_dir) {
  auto* fresh = new AppState();  // intentionally never freed
  fresh->app_support_dir = app_support_dir;
  fresh->db_file = app_support_dir / "chat_sessions.db";
  // Stored after the paths are set, so no thread can load the new state without them.
  g_state.store(fresh, std::memory_order_release);
  return *fresh;
}

std::shared_ptr<StopEvent> current_stop_event() {
  return state().stream_stop_event.with_locked([](const std::shared_ptr<StopEvent>& event) { return event; });
}

}  // namespace tavrin
