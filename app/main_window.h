#pragma once

namespace tavrin {

// `main`: platform preparation, the Api object, the centred main window with
// the page, the GUI loop on the main thread. Returns when the window closes.
void app_main();

// From here on TERM, INT and HUP (logout, kill, Ctrl+C) end the GUI loop as
// closing the window does, so that the program's end runs instead of the
// default kill. Main thread, before start-up.
void watch_quit_signals();

}  // namespace tavrin
