#include "bridge/unicode_case.h"

#include <glib.h>

#include <memory>

namespace tavrin {

namespace {

// Kinds of character that no script gives case: Chinese, kana, Hangul,
// digits, punctuation, spaces. Copying them as they are keeps folding a
// Chinese text nearly as cheap as copying it.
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

// A stretch of valid UTF-8 that may have case. Each character is lower-cased
// before the stretch is folded: folding alone turns "İ" into "i" and a
// combining dot, so "istanbul" would not find "İstanbul", and GLib folds the
// small Cherokee letters up but the capitals down. Lowered first, both meet.
void append_folded(std::string& out, std::string_view cased) {
  std::string lowered;
  lowered.reserve(cased.size());
  const gchar* const end = cased.data() + cased.size();
  for (const gchar* p = cased.data(); p < end; p = g_utf8_next_char(p)) {
    gchar encoded[6];
    lowered.append(encoded, static_cast<size_t>(g_unichar_to_utf8(g_unichar_tolower(g_utf8_get_char(p)), encoded)));
  }
  std::unique_ptr<gchar, decltype(&g_free)> folded(
      g_utf8_casefold(lowered.data(), static_cast<gssize>(lowered.size())), g_free);
  out += folded.get();
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Characters that may have case are gathered into one stretch and folded
  // together; everything else goes straight to `out`.
  size_t cased_start = 0;
  size_t cased_size = 0;
  auto fold_cased = [&] {
    if (cased_size > 0) append_folded(out, text.substr(cased_start, cased_size));
    cased_size = 0;
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {  // ASCII folds to ASCII lower case
      fold_cased();
      out += g_ascii_tolower(static_cast<gchar>(byte));
      ++i;
      continue;
    }
    const gunichar c = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {  // not UTF-8: kept as it is
      fold_cased();
      out += text[i];
      ++i;
      continue;
    }
    const size_t length = static_cast<size_t>(g_utf8_skip[byte]);
    if (has_no_case(c)) {
      fold_cased();
      out.append(text, i, length);
    } else {
      if (cased_size == 0) cased_start = i;
      cased_size += length;
    }
    i += length;
  }
  fold_cased();
  return out;
}

}  // namespace tavrin
