#include "bridge/unicode_case.h"

#include "store/json.h"

namespace tavrin {

namespace {

bool even(char32_t c) { return (c & 1) == 0; }

// A run of alternating capital/small pairs starting at `first` (a capital).
bool in_pairs(char32_t c, char32_t first, char32_t last) {
  return c >= first && c <= last && ((c - first) & 1) == 0;
}

}  // namespace

char32_t unicode_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if (c < 0x100) return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? c + 0x20 : c;
  if (c < 0x250) {  // Latin Extended-A and -B
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if (in_pairs(c, 0x100, 0x12E) || in_pairs(c, 0x132, 0x136) || in_pairs(c, 0x14A, 0x176)) return c + 1;
    if (in_pairs(c, 0x139, 0x147) || in_pairs(c, 0x179, 0x17D)) return c + 1;
    if (c == 0x1C4 || c == 0x1C7 || c == 0x1CA || c == 0x1F1) return c + 2;
    if (c == 0x1C5 || c == 0x1C8 || c == 0x1CB || c == 0x1F2) return c + 1;
    if (in_pairs(c, 0x1CD, 0x1DB)) return c + 1;  // pinyin tones
    if (in_pairs(c, 0x1DE, 0x1EE) || c == 0x1F4 || in_pairs(c, 0x1F8, 0x21E) || in_pairs(c, 0x222, 0x232))
      return c + 1;
    return c;
  }
  if (c >= 0x370 && c < 0x400) {  // Greek
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
    if (c == 0x3C2) return 0x3C3;
    if (in_pairs(c, 0x3D8, 0x3EE)) return c + 1;
    return c;
  }
  if (c >= 0x400 && c < 0x530) {  // Cyrillic
    if (c < 0x410) return c + 0x50;
    if (c < 0x430) return c + 0x20;
    if (c == 0x4C0) return 0x4CF;
    if (in_pairs(c, 0x460, 0x480) || in_pairs(c, 0x48A, 0x4BE) || in_pairs(c, 0x4D0, 0x52E)) return c + 1;
    if (in_pairs(c, 0x4C1, 0x4CD)) return c + 1;
    return c;
  }
  if (c >= 0x531 && c <= 0x556) return c + 0x30;  // Armenian
  if (c >= 0x1E00 && c <= 0x1EFF) {  // Latin Extended Additional (Vietnamese)
    if (c == 0x1E9E) return 0xDF;
    if ((c <= 0x1E94 || c >= 0x1EA0) && even(c)) return c + 1;
    return c;
  }
  if (c >= 0x2160 && c <= 0x216F) return c + 0x10;  // Roman numerals
  if (c >= 0x24B6 && c <= 0x24CF) return c + 26;    // circled letters
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;  // full-width letters
  return c;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 0x20 : lead);
      ++i;
      continue;
    }
    const size_t start = i;
    const int32_t cp = next_code_point(text, i);
    if (cp < 0) {
      out += text[start];
      continue;
    }
    append_utf8(out, unicode_lower(static_cast<char32_t>(cp)));
  }
  return out;
}

}  // namespace tavrin
