/*
 * Builds a key press and release by hand and passes both straight to GTK's event dispatch, so they
 * are handled before send_key returns.
 */
#include "gui/support/keys.h"

#include <gtk/gtk.h>

#include <initializer_list>

namespace tavrin::test {

void send_key(GtkWidget* toplevel, unsigned keyval) {
  GdkDisplay* display = gtk_widget_get_display(toplevel);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  guint16 keycode = 0;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0)
    keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    // gdk_event_free drops a reference on the event's window, so the event has to hold one of its
    // own.
    ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = keyval;
    ev->key.hardware_keycode = keycode;
    gdk_event_set_device(ev, keyboard);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
}

}  // namespace tavrin::test
