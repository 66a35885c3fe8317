/*
 * Runs a JavaScript expression through WebKit's asynchronous call and makes it blocking by pumping
 * the default main context until the callback fills a shared result; script errors, a timeout and
 * text that is not JSON all come out as std::runtime_error.
 */
#include "gui/support/script.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <stdexcept>

namespace tavrin::test {

Json run_script(WebKitWebView* view, const std::string& expr, std::chrono::milliseconds timeout) {
  struct Outcome {
    bool done = false;
    std::string value;
    std::string error;
  };
  // Shared because a throw on timeout leaves the call pending: its callback holds a reference of
  // its own through `data`, so a late answer still has somewhere to write.
  auto outcome = std::make_shared<Outcome>();
  // The line break before the closing bracket ends a trailing // comment in expr. JSON.stringify
  // gives undefined for undefined, which is answered as null.
  const std::string body =
      "const v = await (" + expr + "\n);\nconst s = JSON.stringify(v);\nreturn s === undefined ? 'null' : s;";
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> o(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          (*o)->error = error->message;
          g_error_free(error);
        } else if (value) {
          char* text = jsc_value_to_string(value);
          (*o)->value = text ? text : "null";
          g_free(text);
        }
        if (value) g_object_unref(value);
        (*o)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!outcome->done) {
    if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("run_js timed out: " + expr);
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!outcome->error.empty()) throw std::runtime_error("run_js: " + outcome->error + " in: " + expr);
  auto parsed = parse_json(outcome->value);
  if (!parsed) throw std::runtime_error("run_js: not JSON: " + outcome->value);
  return *parsed;
}

}  // namespace tavrin::test
