/*
 * Turns a method name and a JSON parameter list from the page into a call on Api. The name is
 * looked up in a fixed table whose handlers pick their arguments by position, check their types
 * and call the member. A missing or wrongly typed argument becomes either a default or a
 * PageError, depending on the method. answer_page_call gives the handler's PageAnswer as it is,
 * and dispatch_page_call unwraps it to JSON for callers that want to read the fields.
 */
#include "bridge/dispatch.h"

#include "bridge/api.h"
#include "base/diag.h"

#include <functional>
#include <unordered_map>

namespace tavrin {

namespace {

using Args = const Json&;
using Handler = std::function<PageAnswer(Api&, Args)>;

// A position past the end reads as null, so the helpers treat a missing argument and an explicit
// null alike. The null is static because a reference to it is returned; otherwise the result
// points into `args` and lasts no longer than it.
const Json& arg(Args args, size_t i) {
  static const Json null_value;
  return i < args.size() ? args[i] : null_value;
}

// For required text: null and missing are refused too, so a handler that allows a blank must test
// for null before calling this. `name` serves just the error message; the position alone selects
// the argument.
std::string arg_text(Args args, size_t i, const char* name) {
  const Json& v = arg(args, i);
  if (!v.is_string()) throw PageError(std::string("参数无效: ") + name + " 应为文本");
  return v.get<std::string>();
}

// Null or missing gives `fallback`, while text such as "20" is refused rather than parsed. For
// get_session_messages, ["s1", 20] therefore means offset 20 with the limit left at
// MAX_LOAD_MESSAGES.
int64_t arg_int(Args args, size_t i, const char* name, int64_t fallback) {
  const Json& v = arg(args, i);
  if (v.is_null()) return fallback;
  if (!v.is_number()) throw PageError(std::string("参数无效: ") + name + " 应为数字");
  return json_to_int(v, fallback);
}

// Null or missing becomes an empty list, so callers always receive an array. The elements are not
// checked here.
Json arg_list(Args args, size_t i, const char* name) {
  const Json& v = arg(args, i);
  if (v.is_null()) return Json::array();
  if (!v.is_array()) throw PageError(std::string("参数无效: ") + name + " 应为列表");
  return v;
}

// Built on the first call and not changed afterwards. Page calls run on threads of their own, and
// the language lets one thread build a local static while the others wait. A new Api method can be
// reached from the page once it has an entry here.
const std::unordered_map<std::string, Handler>& table() {
  static const std::unordered_map<std::string, Handler> t = {
      {"get_state", [](Api& a, Args) { return a.get_state(); }},
      {"get_session_messages",
       [](Api& a, Args p) {
         // Every parameter is passed explicitly, so the fallbacks written here apply and not the
         // default arguments in the class; keep the two in step.
         return a.get_session_messages(arg_text(p, 0, "session_id"),
                                       arg_int(p, 1, "offset", 0),
                                       arg_int(p, 2, "limit", MAX_LOAD_MESSAGES));
       }},
      {"render_markdown",
       [](Api& a, Args p) { return Json(a.render_markdown(arg_text(p, 0, "text"))); }},
      {"send_message_with_files",
       [](Api& a, Args p) {
         // Missing text counts as blank, so a call with just images or files gets through; a
         // number in its place is still refused by arg_text.
         const Json& t = arg(p, 0);
         std::string text = t.is_null() ? std::string() : arg_text(p, 0, "text");
         return a.send_message_with_files(text, arg_list(p, 1, "images"), arg_list(p, 2, "files"));
       }},
      {"stop_stream",
       [](Api& a, Args) {
         // The member returns nothing, but a handler must give an answer, so the page gets null.
         a.stop_stream();
         return Json();
       }},
      {"create_session", [](Api& a, Args) { return a.create_session(); }},
      {"switch_session", [](Api& a, Args p) { return a.switch_session(arg_text(p, 0, "session_id")); }},
      {"delete_session", [](Api& a, Args p) { return a.delete_session(arg_text(p, 0, "session_id")); }},
      {"get_sessions_page",
       [](Api& a, Args p) {
         return a.get_sessions_page(arg_int(p, 0, "offset", 0), arg_int(p, 1, "limit", 100));
       }},
      {"rename_session",
       [](Api& a, Args p) {
         // Both arguments are checked before the rename starts. If both are wrong, the language
         // does not fix which one the error names.
         return a.rename_session(arg_text(p, 0, "session_id"), arg_text(p, 1, "title"));
       }},
      {"search_sessions",
       [](Api& a, Args p) {
         // A missing keyword is a blank one; any other non-text is refused.
         return a.search_sessions(arg(p, 0).is_null() ? std::string() : arg_text(p, 0, "keyword"));
       }},
      {"get_recent_topics", [](Api& a, Args) { return a.get_recent_topics(); }},
      {"get_welcome_chips", [](Api& a, Args) { return a.get_welcome_chips(); }},
      {"copy_to_clipboard",
       [](Api& a, Args p) {
         // Never a rejected call: the page falls back to its own copy on false.
         if (!arg(p, 0).is_string()) {
           // The page just sees false, so the reason is printed here.
           print_line("[Clipboard] 复制最终失败: 参数无效: text 应为文本");
           return Json(false);
         }
         // The type was tested above, so arg_text cannot throw here.
         return Json(a.copy_to_clipboard(arg_text(p, 0, "text")));
       }},
      {"paste_from_clipboard", [](Api& a, Args) { return Json(a.paste_from_clipboard()); }},
      {"get_workspace", [](Api& a, Args) { return a.get_workspace(); }},
      {"set_workspace", [](Api& a, Args p) { return a.set_workspace(arg_text(p, 0, "path")); }},
      {"pick_workspace", [](Api& a, Args) { return a.pick_workspace(); }},
      // The savers answer false themselves for a value of the wrong type.
      {"get_config", [](Api& a, Args) { return a.get_config(); }},
      {"save_config", [](Api& a, Args p) { return Json(a.save_config(arg(p, 0))); }},
      {"get_api_configs", [](Api& a, Args) { return a.get_api_configs(); }},
      {"save_api_configs", [](Api& a, Args p) { return Json(a.save_api_configs(arg(p, 0))); }},
      {"get_pending_changes", [](Api& a, Args) { return a.get_pending_changes(); }},
      {"get_all_changes", [](Api& a, Args) { return a.get_all_changes(); }},
      {"undo_file_change",
       [](Api& a, Args p) { return a.undo_file_change(arg_text(p, 0, "change_id")); }},
      {"keep_file_change",
       [](Api& a, Args p) { return a.keep_file_change(arg_text(p, 0, "change_id")); }},
      {"undo_all_changes", [](Api& a, Args) { return a.undo_all_changes(); }},
      {"keep_all_changes", [](Api& a, Args) { return a.keep_all_changes(); }},
      {"clear_file_changes", [](Api& a, Args) { return a.clear_file_changes(); }},
      {"get_mcp_servers", [](Api& a, Args) { return a.get_mcp_servers(); }},
      {"save_mcp_servers", [](Api& a, Args p) { return Json(a.save_mcp_servers(arg(p, 0))); }},
      {"get_mcp_tools_for_server",
       [](Api& a, Args p) { return a.get_mcp_tools_for_server(arg_text(p, 0, "server_name")); }},
      {"cloud_register",
       [](Api& a, Args p) {
         return a.cloud_register(arg_text(p, 0, "username"), arg_text(p, 1, "password"));
       }},
      {"cloud_login",
       [](Api& a, Args p) {
         return a.cloud_login(arg_text(p, 0, "username"), arg_text(p, 1, "password"));
       }},
      {"cloud_logout", [](Api& a, Args) { return a.cloud_logout(); }},
      {"cloud_get_status", [](Api& a, Args) { return a.cloud_get_status(); }},
      {"cloud_info", [](Api& a, Args) { return a.cloud_info(); }},
      {"cloud_set_server", [](Api& a, Args p) { return a.cloud_set_server(arg_text(p, 0, "url")); }},
      {"get_sync_progress",
       [](Api& a, Args p) {
         // Any value but the text "download" means the upload record.
         const Json& d = arg(p, 0);
         return a.get_sync_progress(d.is_string() ? d.get<std::string>() : std::string("upload"));
       }},
      {"get_app_version", [](Api& a, Args) { return Json(a.get_app_version()); }},
      {"check_update", [](Api& a, Args) { return a.check_update(); }},
      {"open_url", [](Api& a, Args p) { return Json(a.open_url(arg_text(p, 0, "url"))); }},
      {"cloud_upload", [](Api& a, Args) { return a.cloud_upload(); }},
      {"cloud_download", [](Api& a, Args) { return a.cloud_download(); }},
  };
  return t;
}

}  // namespace

// Asks the same table that serves the calls, so this answer and answer_page_call cannot disagree
// about a name.
bool is_page_method(const std::string& method) { return table().count(method) != 0; }

// An unknown name throws before the parameters are looked at. A PageError from a handler passes
// through to the caller uncaught.
PageAnswer answer_page_call(Api& api, const std::string& method, const Json& params) {
  auto it = table().find(method);
  if (it == table().end()) throw PageError("未知方法: " + method);
  static const Json no_args = Json::array();
  // Parameters that are not an array count as none: get_state still works with null, while
  // undo_file_change given an object fails for its missing change_id. The empty list is a named
  // constant so that both branches are references of one type; a temporary there would make the
  // expression copy `params`, which can hold whole files.
  return it->second(api, params.is_array() ? params : no_args);
}

Json dispatch_page_call(Api& api, const std::string& method, const Json& params) {
  return answer_page_call(api, method, params).value();
}

}  // namespace tavrin
