/*
 * Finds white space in UTF-8 text by walking it one decoded character at a time. Both string
 * functions step by the length decode_at reports and copy the original bytes, so nothing is
 * re-encoded. No state outlives a call.
 */
#include "base/text.h"

namespace tavrin {

namespace {

// Decodes the character at text[i]; answers it and its length in bytes. An
// invalid byte answers U+FFFD with length 1 (it is never white space).
char32_t decode_at(std::string_view text, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  // Set before any early return, so the callers' loops move on even at a bad byte.
  len = 1;
  if (c < 0x80) return c;
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0xFFFD;
  // Keeps the lead byte's payload bits: for E3 80 80, n is 3, E3 & 0x0F gives 3, and two shifts by
  // 6 make 0x3000.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[n]) return 0xFFFD;  // overlong forms are no characters
  len = n;
  return cp;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string strip_unicode_space(std::string_view text) {
  // begin at text.size() means no visible character yet; blank or empty text leaves it there.
  size_t begin = text.size(), end = 0;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    if (!is_unicode_space(decode_at(text, i, len))) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string collapse_unicode_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    if (is_unicode_space(decode_at(text, i, len))) {
      // Runs at either end also become one space; nothing is trimmed.
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out.append(text.substr(i, len));
      in_space = false;
    }
  }
  return out;
}

}  // namespace tavrin
