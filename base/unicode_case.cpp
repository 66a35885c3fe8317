#include "base/unicode_case.h"

#include <glib.h>

#include <array>
#include <memory>

namespace tavrin {

namespace {

// Kinds of character that no script gives case: Chinese, kana, Hangul,
// digits, punctuation, spaces. They are copied as they are.
bool has_no_case(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_CONNECT_PUNCTUATION:
    case G_UNICODE_DASH_PUNCTUATION:
    case G_UNICODE_OPEN_PUNCTUATION:
    case G_UNICODE_CLOSE_PUNCTUATION:
    case G_UNICODE_INITIAL_PUNCTUATION:
    case G_UNICODE_FINAL_PUNCTUATION:
    case G_UNICODE_OTHER_PUNCTUATION:
    case G_UNICODE_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// One character by GLib's tables, lower-cased and then folded. Lowering first
// matters twice: folding alone turns "İ" into "i" and a combining dot, so
// "istanbul" would not find "İstanbul"; and GLib folds the small Cherokee
// letters up but the capitals down. Lowered first, both meet.
std::string fold_character(gunichar c) {
  gchar lowered[6];
  const gint length = g_unichar_to_utf8(g_unichar_tolower(c), lowered);
  std::unique_ptr<gchar, decltype(&g_free)> folded(g_utf8_casefold(lowered, length), g_free);
  return folded.get();
}

// Running text repeats a few dozen letters, and asking GLib costs an
// allocation per call: each thread keeps the last fold per slot.
const std::string& folded_character(gunichar c) {
  struct Slot {
    gunichar c = 0;  // no character with case is 0
    std::string folded;
  };
  thread_local std::array<Slot, 256> slots;
  Slot& slot = slots[c % slots.size()];
  if (slot.c != c) {
    slot.folded = fold_character(c);
    slot.c = c;
  }
  return slot.folded;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {  // ASCII folds to ASCII lower case
      out += g_ascii_tolower(static_cast<gchar>(byte));
      ++i;
      continue;
    }
    const gunichar c = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {  // not UTF-8: kept as it is
      out += text[i];
      ++i;
      continue;
    }
    const auto length = static_cast<size_t>(g_utf8_skip[byte]);
    if (has_no_case(c)) {
      out.append(text, i, length);
    } else {
      out += folded_character(c);
    }
    i += length;
  }
  return out;
}

}  // namespace tavrin
