// The floor: the least a window like the program's can cost on this machine.
// A GTK window with one WebKit view started with the program's settings
// (private mode, the same base URI, no GPU compositing) showing a small page
// with a message box, and nothing else: no bridge, no store, no page script
// beyond what is measured. page_speed runs it next to the program; by hand:
//   xvfb-run -a ./floor_window start [spawn-time-us] [rest]
//                                                      start, first paint,
//                                                      keys sent, idle memory
//                                                      (and again at rest)
//   xvfb-run -a ./floor_window scripts                 2,000 script runs back to back
// Each prints one line "RESULT {json}".
#include "bench_content.h"
#include "memory_figures.h"
#include "page_probe.h"

#include "gui/support/keys.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::bench;

namespace {

constexpr const char* BASE_URI = "tavrin://app/";

constexpr const char* FLOOR_PAGE = R"HTML(<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">
</head><body><textarea id="input" rows="2" cols="60"></textarea>
<script>
let text = '';
function appendToken(t) { text += t; }
document.getElementById('input').addEventListener('keydown', function (e) {
  if (e.key === 'Enter') { e.preventDefault(); __probe.mark('sent'); }
});
__probe.when('painted', function () { return true; }, function () { document.getElementById('input').focus(); });
</script></body></html>)HTML";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

struct Floor {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded = false;
  int64_t loaded_us = 0;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* f = static_cast<Floor*>(data);
  if (event != WEBKIT_LOAD_FINISHED || f->loaded) return;
  f->loaded = true;
  f->loaded_us = wall_us();
}

// The same settings as the program's window: an ephemeral context, the
// custom scheme as a secure origin, no GPU compositing. Not its lower
// threshold for WebKit's memory release: the floor stays below it.
Floor* open_floor() {
  auto* f = new Floor;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "tavrin", on_scheme_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "tavrin");
  f->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(f->view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(f->view, "load-changed", G_CALLBACK(on_load_changed), f);
  f->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(f->window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(f->window), GTK_WIDGET(f->view));
  return f;
}

// 2,000 scripts of the shape the program pushes, each started when the
// previous one has run, on the GUI thread.
double scripts_ms(WebKitWebView* view, const std::vector<std::string>& pieces) {
  std::vector<std::string> scripts;
  for (const auto& p : pieces) scripts.push_back("appendToken(" + json_text(Json(p)) + ")\n;void 0");
  return chain_scripts(view, scripts);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("GSETTINGS_BACKEND", "memory", 0);
  const std::string mode = argc > 1 ? argv[1] : "start";
  const int64_t spawn_us = argc > 2 ? std::atoll(argv[2]) : wall_us();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 1;
  }
  keep_loop_awake();
  Floor* f = open_floor();
  PageProbe probe(f->view);
  webkit_web_view_load_html(f->view, FLOOR_PAGE, BASE_URI);
  gtk_widget_show_all(f->window);
  PageProbe::pump_until([&] { return f->loaded; }, std::chrono::seconds(60));
  const auto painted = probe.wait_for("painted");
  auto ms_since_spawn = [&](int64_t t) { return static_cast<double>(t - spawn_us) / 1000.0; };

  Json result = Json::object();
  if (mode == "start") {
    gtk_widget_grab_focus(GTK_WIDGET(f->view));
    for (char c : std::string("hi")) test::send_key(f->window, gdk_unicode_to_keyval(static_cast<guint32>(c)));
    test::send_key(f->window, GDK_KEY_Return);
    const auto sent = probe.wait_for("sent");
    result["loaded_ms"] = ms_since_spawn(f->loaded_us);
    result["painted_ms"] = ms_since_spawn(painted.t_us);
    result["interactive_ms"] = ms_since_spawn(sent.t_us);
    result["longest_task_ms"] = probe.eval("__probe.longest");
    PageProbe::pump_for(std::chrono::seconds(6));
    result.update(memory_json());
    if (argc > 3 && std::string(argv[3]) == "rest") result.update(memory_at_rest(probe));
  } else if (mode == "scripts") {
    const auto pieces = burst_pieces();
    scripts_ms(f->view, std::vector<std::string>(pieces.begin(), pieces.begin() + 300));  // warm-up
    Json rounds = Json::array();
    for (int r = 0; r < 3; ++r) rounds.push_back(scripts_ms(f->view, pieces));
    result["scripts"] = pieces.size();
    result["scripts_ms"] = rounds;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 1;
  }
  std::printf("RESULT %s\n", json_compact(result).c_str());
  std::fflush(stdout);
  _exit(0);
}
