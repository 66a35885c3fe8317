#include "app/window_geometry.h"

#include <cstdint>

namespace tavrin {

namespace {

int floor_half(int64_t v) {
  // C++ division truncates towards zero; the position rounds down.
  int64_t q = v / 2;
  if (v % 2 != 0 && v < 0) --q;
  return static_cast<int>(q);
}

}  // namespace

WindowPosition centred_window_position(int screen_width, int screen_height, int window_width,
                                       int window_height) {
  return {floor_half(int64_t{screen_width} - window_width),
          floor_half(int64_t{screen_height} - window_height)};
}

}  // namespace tavrin
