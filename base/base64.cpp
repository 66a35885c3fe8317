/*
 * Decodes and encodes Base64 through GLib, with a scan of its own in front of decoding. The scan
 * drops characters outside the alphabet, settles the padding and throws on truncated text, so GLib
 * only sees whole groups of four.
 */
#include "base/base64.h"

#include <glib.h>

#include <memory>
#include <stdexcept>

namespace tavrin {

namespace {

bool in_alphabet(char ch) { return g_ascii_isalnum(ch) || ch == '+' || ch == '/'; }

}  // namespace

std::string base64_decode(std::string_view input) {
  // GLib decodes whatever it is given without a word; the errors that a
  // broken data URL shows to the user come from this scan.
  std::string data;
  data.reserve(input.size());
  int pads = 0;
  bool padded = false;
  for (char ch : input) {
    if (ch == '=') {
      const size_t quad = data.size() % 4;
      // Padding counts only once two or three characters of a group are in: for "QQ==" the sum
      // goes 2+1, then 2+2, and ends the scan, while "QUI=" ends at 3+1. An "=" earlier in a group
      // is skipped.
      if (quad >= 2 && static_cast<int>(quad) + ++pads >= 4) {
        data.append(4 - quad, '=');
        padded = true;
        break;
      }
      continue;
    }
    if (!in_alphabet(ch)) continue;
    pads = 0;
    data += ch;
  }
  if (!padded && data.size() % 4 == 1) {
    throw std::runtime_error("Invalid base64-encoded string: number of data characters (" +
                             std::to_string(data.size()) + ") cannot be 1 more than a multiple of 4");
  }
  if (data.size() % 4 != 0) throw std::runtime_error("Incorrect padding");
  gsize length = 0;
  std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(data.c_str(), &length), g_free);
  return std::string(reinterpret_cast<const char*>(bytes.get()), length);
}

std::string base64_encode(std::string_view bytes) {
  std::unique_ptr<gchar, decltype(&g_free)> text(
      g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), g_free);
  return text.get();
}

}  // namespace tavrin
