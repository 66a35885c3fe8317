#pragma once
// Where the main window opens: centred on the screen, halves rounded down and
// not clamped, so a screen smaller than the window gives negative values.

namespace tavrin {

inline constexpr int MAIN_WINDOW_WIDTH = 1200;
inline constexpr int MAIN_WINDOW_HEIGHT = 800;
inline constexpr int MAIN_WINDOW_MIN_WIDTH = 640;
inline constexpr int MAIN_WINDOW_MIN_HEIGHT = 420;

struct WindowPosition {
  int x = 0;
  int y = 0;
  bool operator==(const WindowPosition&) const = default;
};

// floor((screen - window) / 2) on each axis. Pure; any thread.
WindowPosition centred_window_position(int screen_width, int screen_height,
                                       int window_width = MAIN_WINDOW_WIDTH,
                                       int window_height = MAIN_WINDOW_HEIGHT);

}  // namespace tavrin
