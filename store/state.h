#pragma once
// Process-wide configuration values and shared state.
//
// One AppState lives for the whole process and is never destroyed: detached
// workers may still read it while the process exits. Which lock guards what
// is written next to each member and in THREADS.md.

#include "generated/version.h"  // APP_VERSION, from the project version
#include "base/guarded.h"
#include "base/json.h"
#include "store/stored_message.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

inline constexpr int MAX_LOAD_MESSAGES = 200;
inline constexpr int MCP_CONNECT_TIMEOUT = 8;
inline constexpr int MCP_CALL_TIMEOUT = 30;

inline constexpr const char* DEFAULT_BASE_URL = "http://127.0.0.1:8080/v1";
inline constexpr const char* DEFAULT_PLACEHOLDER = "xx";  // API_KEY and MODEL
inline constexpr const char* DEFAULT_SYSTEM_PROMPT = "你是一个智能助手";
inline constexpr const char* DEFAULT_CLOUD_SERVER_URL = "https://cloud.tavrin.app";
inline constexpr const char* NEW_SESSION_TITLE = "新会话";

// A value replaced as a whole: a reader sees the old or the new value, never
// a mix. Safe from any thread; takes only its own private lock.
template <typename T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T v) : value_(std::move(v)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The chat-completions client as the store builds it: where to send and with
// which key. The HTTP side (chat/) takes one of these per completion; a client
// in use stays alive while `client` is replaced.
struct ChatClient {
  std::string base_url;
  std::string api_key;
};

// The stop flag of one reply. Every reply replaces the process-wide flag with
// a fresh one; `stop_stream` sets the current one.
class StopEvent {
 public:
  void set() { flag_.store(true, std::memory_order_release); }
  bool is_set() const { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

// One conversation. The record in the session list is the only one: lookups
// hand out this object and callers change it in place, only inside
// `session_list.with_locked`.
struct Session {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  // Element 0 is always a system message copy; then the loaded messages,
  // oldest first.
  std::vector<StoredMessage> messages;
};
using SessionPtr = std::shared_ptr<Session>;

// The sessions in sidebar order (most recent first) and the one shown.
struct SessionList {
  std::vector<SessionPtr> sessions;
  std::optional<std::string> current_id;
};

// The MCP server records and the tool cache (mcp/servers.h works on them).
// `mcp_servers` is one immutable JSON array of server records, replaced
// whole; `tools_cache`'s lock is never held while a server is contacted.
struct McpState {
  Shared<std::shared_ptr<const Json>> mcp_servers{std::make_shared<const Json>(Json::array())};

  // Server name -> its function-tool descriptions (a JSON array).
  using ToolsCache = std::map<std::string, std::shared_ptr<const Json>>;
  Guarded<ToolsCache> tools_cache;

  std::atomic<bool> preload_started{false};  // set once the preload thread exists

  // MCP_CONNECT_TIMEOUT and MCP_CALL_TIMEOUT; tests shorten them.
  std::atomic<std::chrono::milliseconds> connect_timeout{std::chrono::seconds(MCP_CONNECT_TIMEOUT)};
  std::atomic<std::chrono::milliseconds> call_timeout{std::chrono::seconds(MCP_CALL_TIMEOUT)};
};

struct AppState {
  // Configuration values (replaced as a whole; no system lock).
  Shared<std::string> base_url{DEFAULT_BASE_URL};
  Shared<std::string> api_key{DEFAULT_PLACEHOLDER};
  Shared<std::string> model{DEFAULT_PLACEHOLDER};
  Shared<std::string> system_prompt{DEFAULT_SYSTEM_PROMPT};
  Shared<std::string> theme_mode{"system"};
  // {"role": "system", "content": prompt}; rebuilt whenever the prompt changes.
  Shared<Json> system_message;

  Shared<std::string> cloud_server_url{DEFAULT_CLOUD_SERVER_URL};
  std::atomic<bool> cloud_skip_ssl_verify{false};
  Shared<std::string> cloud_token;
  Shared<std::string> cloud_username;

  std::filesystem::path app_support_dir;
  std::filesystem::path db_file;

  Shared<std::shared_ptr<const ChatClient>> client;

  // Lock order: the session list's lock before db_lock; nothing is taken
  // while db_lock is held. Both are re-entrant.
  std::recursive_mutex db_lock;
  Guarded<SessionList, std::recursive_mutex> session_list;

  // The current reply's stop flag; its lock is held only around the pointer.
  Guarded<std::shared_ptr<StopEvent>> stream_stop_event;

  // The working folder; empty for none. Memory only.
  Shared<std::string> working_folder;

  // API configuration records, in store order; replaced as a whole.
  Shared<std::vector<Json>> api_configs;

  McpState mcp;

  AppState();
};

// The process-wide state. Never destroyed.
AppState& state();

// Replaces the process-wide state with a fresh one holding the defaults and
// the given data directory (db_file inside it): no sessions, no MCP servers,
// an empty tool cache. For tests and the start-up sequence; the old state
// is left alive on purpose (detached threads).
AppState& reset_state(const std::filesystem::path& app_support_dir);

// Convenience: the current stop event (may be null before the first reply).
std::shared_ptr<StopEvent> current_stop_event();

}  // namespace tavrin
