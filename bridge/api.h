#pragma once
// The page's whole interface to the program: every public method here can be
// called from the page through the bridge, each call on a thread of its own.
// Methods answer plain JSON data (the conversation calls as JSON text they
// write themselves); a failure that the page must see (such as "会话不存在")
// is thrown as PageError and rejects the page's promise.

#include "base/json.h"
#include "bridge/page_answer.h"
#include "store/state.h"

#include <stdexcept>
#include <string>

namespace tavrin {

class Window;
struct RequestMessages;

struct PageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Api {
 public:
  explicit Api(Window* window_ref = nullptr) : window_(window_ref) {}
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Set once by main before the GUI loop starts; only read afterwards.
  void set_window(Window* w) { window_ = w; }
  Window* window() const { return window_; }

  // Conversations (store/session_ops.cpp).
  PageAnswer get_state();
  PageAnswer get_session_messages(const std::string& session_id, int64_t offset = 0,
                            int64_t limit = MAX_LOAD_MESSAGES);

  // Markdown for the chat view (bridge/chat_ops.cpp).
  std::string render_markdown(const std::string& text);

  // Sending and stopping (bridge/chat_ops.cpp).
  Json send_message_with_files(const std::string& text, const Json& images, const Json& files);
  void stop_stream();

  // Sessions (store/session_ops.cpp). Each holds the session list for the
  // whole call; an unknown id throws PageError("会话不存在"), storage failures throw.
  PageAnswer create_session();
  PageAnswer switch_session(const std::string& session_id);
  PageAnswer delete_session(const std::string& session_id);
  Json get_sessions_page(int64_t offset = 0, int64_t limit = 100);
  Json rename_session(const std::string& session_id, const std::string& title);

  // Search by keyword in titles, then in the newest stored messages
  // (store/search.cpp). Holds the session list while it scans.
  Json search_sessions(const std::string& keyword);

  // Welcome screen suggestions (chat/welcome.cpp). get_welcome_chips waits
  // for one completion of the chat service with no lock held and never fails.
  Json get_recent_topics();
  Json get_welcome_chips();

  // Clipboard text (bridge/clipboard_ops.cpp). Never throw: false or "" on failure.
  bool copy_to_clipboard(const std::string& text);
  std::string paste_from_clipboard();

  // Working folder (bridge/workspace_ops.cpp). Only set_workspace's argument
  // type can fail the call; every other failure is an {ok: false} answer.
  Json get_workspace();
  Json set_workspace(const std::string& path);
  // Waits for the user's choice in the window's folder chooser.
  Json pick_workspace();

  // Settings dialog (store/settings_dialog.cpp). Never throw: a failure is
  // printed and answered false.
  Json get_config();
  bool save_config(const Json& config);
  Json get_api_configs();
  bool save_api_configs(const Json& configs);

  // File changes of the built-in tools (bridge/change_ops.cpp). Lists are
  // copies of the records, oldest first; an undo holds the tracker's lock
  // while it touches the disk.
  Json get_pending_changes();
  Json get_all_changes();
  Json undo_file_change(const std::string& change_id);
  Json keep_file_change(const std::string& change_id);
  Json undo_all_changes();
  Json keep_all_changes();
  Json clear_file_changes();

  // MCP servers of the settings dialog. get_mcp_servers answers page
  // forms (env as text); save_mcp_servers never throws (false, printed);
  // get_mcp_tools_for_server may list a server, waiting up to 8 s.
  Json get_mcp_servers();
  bool save_mcp_servers(const Json& servers);
  Json get_mcp_tools_for_server(const std::string& server_name);

  // Cloud backup and restore. Both answer at once ({ok: false, error:
  // "未登录"} without a token) and leave the work to a detached worker that
  // reports through the sync progress records.
  Json cloud_upload();
  Json cloud_download();

  // Cloud account. Each may wait up to 15 s for the
  // cloud service; a failure is an {ok: false, error} answer.
  Json cloud_register(const std::string& username, const std::string& password);
  Json cloud_login(const std::string& username, const std::string& password);
  Json cloud_logout();
  Json cloud_get_status();
  Json cloud_info();
  Json cloud_set_server(const std::string& url);

  // Sync progress record of one direction, "upload" or "download"; never fails.
  Json get_sync_progress(const std::string& direction = "upload");

  // Version and links. check_update waits up to 10 s;
  // open_url never waits for the opener and answers false when it cannot start.
  std::string get_app_version();
  Json check_update();
  bool open_url(const std::string& url);

 private:
  Window* window_ = nullptr;
};

}  // namespace tavrin
