#pragma once

namespace tavrin {
// The whole user interface: HTML with its stylesheet and script inlined.
extern const char* const HTML;
}  // namespace tavrin
