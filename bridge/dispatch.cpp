#include "bridge/dispatch.h"

#include "bridge/api.h"

#include <functional>
#include <unordered_map>

namespace tavrin {

namespace {

using Args = const Json&;
using Handler = std::function<Json(Api&, Args)>;

const Json& arg(Args args, size_t i) {
  static const Json null_value;
  return i < args.size() ? args[i] : null_value;
}

std::string arg_text(Args args, size_t i, const char* name) {
  const Json& v = arg(args, i);
  if (!v.is_string()) throw PageError(std::string("参数无效: ") + name + " 应为文本");
  return v.get<std::string>();
}

int64_t arg_int(Args args, size_t i, const char* name, int64_t fallback) {
  const Json& v = arg(args, i);
  if (v.is_null()) return fallback;
  if (!v.is_number()) throw PageError(std::string("参数无效: ") + name + " 应为数字");
  return json_to_int(v, fallback);
}

Json arg_list(Args args, size_t i, const char* name) {
  const Json& v = arg(args, i);
  if (v.is_null()) return Json::array();
  if (!v.is_array()) throw PageError(std::string("参数无效: ") + name + " 应为列表");
  return v;
}

const std::unordered_map<std::string, Handler>& table() {
  static const std::unordered_map<std::string, Handler> t = {
      {"get_state", [](Api& a, Args) { return a.get_state(); }},
      {"get_session_messages",
       [](Api& a, Args p) {
         return a.get_session_messages(arg_text(p, 0, "session_id"),
                                       arg_int(p, 1, "offset", 0),
                                       arg_int(p, 2, "limit", MAX_LOAD_MESSAGES));
       }},
      {"render_markdown",
       [](Api& a, Args p) { return Json(a.render_markdown(arg_text(p, 0, "text"))); }},
      {"send_message_with_files",
       [](Api& a, Args p) {
         const Json& t = arg(p, 0);
         std::string text = t.is_null() ? std::string() : arg_text(p, 0, "text");
         return a.send_message_with_files(text, arg_list(p, 1, "images"), arg_list(p, 2, "files"));
       }},
      {"stop_stream",
       [](Api& a, Args) {
         a.stop_stream();
         return Json();
       }},
  };
  return t;
}

}  // namespace

bool is_page_method(const std::string& method) { return table().count(method) != 0; }

Json dispatch_page_call(Api& api, const std::string& method, const Json& params) {
  auto it = table().find(method);
  if (it == table().end()) throw PageError("未知方法: " + method);
  static const Json no_args = Json::array();
  return it->second(api, params.is_array() ? params : no_args);
}

}  // namespace tavrin
