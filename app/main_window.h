#pragma once

namespace tavrin {

class Api;
class WebViewWindow;

// GUI thread, after gtk_init. The centred main window whose page calls go to
// `api`, handed to `api` and with the icon setter registered; the page is not
// loaded yet and the window not shown. Never destroyed.
WebViewWindow* create_main_window(Api& api);

// `main`: platform preparation, the Api object, the centred main window with
// the page, the GUI loop on the main thread. Returns when the window closes.
void app_main();

// From here on TERM, INT and HUP (logout, kill, Ctrl+C) end the GUI loop as
// closing the window does, so that the program's end runs instead of the
// default kill. Main thread, before start-up.
void watch_quit_signals();

}  // namespace tavrin
