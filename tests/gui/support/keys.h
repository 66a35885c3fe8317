#pragma once
// Key presses delivered the way the window system delivers them.

typedef struct _GtkWidget GtkWidget;

namespace tavrin::test {

// A key press and release, delivered to `toplevel` as the window system
// delivers them to the focused widget. GUI thread.
void send_key(GtkWidget* toplevel, unsigned keyval);

}  // namespace tavrin::test
