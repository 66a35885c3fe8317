/*
 * Turns JSON values into text and back, and handles the UTF-8 underneath. Writing walks a value
 * recursively and appends to one string, handing the separators and the treatment of non-ASCII
 * characters down to each level. Parsing scans the nesting depth before the parser sees the text,
 * and reports failure as an empty optional. The readers return a fallback where a member is
 * missing or has an unusable type. String writing and sanitizing share one strict decoder.
 */
#include "store/json.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace tavrin {

namespace {

// Emits one UTF-16 unit as four hex digits; bits above the low 16 are dropped, so larger code
// points must be split first.
void append_u_escape(std::string& out, uint32_t unit) {
  static const char* hex = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', hex[(unit >> 12) & 0xF], hex[(unit >> 8) & 0xF], hex[(unit >> 4) & 0xF],
                          hex[unit & 0xF]};
  out.append(escape, 6);
}

// Bytes written as they are in either mode: printable ASCII but the quote
// and the backslash. DEL is escaped only with NonAscii::Escape.
constexpr std::array<bool, 256> plain_bytes(NonAscii mode) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  t[0x7F] = mode == NonAscii::Keep;
  return t;
}
constexpr std::array<bool, 256> PLAIN_ESCAPED = plain_bytes(NonAscii::Escape);
constexpr std::array<bool, 256> PLAIN_KEPT = plain_bytes(NonAscii::Keep);

void write_string(std::string& out, std::string_view s, NonAscii mode) {
  const std::array<bool, 256>& plain = mode == NonAscii::Keep ? PLAIN_KEPT : PLAIN_ESCAPED;
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs that need no escaping are copied whole: most texts are long runs.
    // With NonAscii::Keep valid characters beyond ASCII belong to the run.
    const size_t run = i;
    i += plain_json_run(s.substr(i));
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (plain[c]) {
        ++i;
      } else if (c >= 0x80 && mode == NonAscii::Keep) {
        size_t next = i;
        const int32_t cp = next_code_point(s, next);
        // The decoder moved next, not i, so the character that ends the run is decoded again
        // below. U+2028 and U+2029 leave the run because older JavaScript treats them as line ends
        // inside string literals.
        if (cp < 0 || cp == 0x2028 || cp == 0x2029) break;
        i = next;
      } else {
        break;
      }
    }
    out.append(s, run, i - run);
    if (i == s.size()) break;

    const size_t start = i;
    int32_t cp = next_code_point(s, i);
    const bool invalid = cp < 0;
    // Each rejected byte becomes its own U+FFFD, written as an escape with NonAscii::Escape and as
    // three raw bytes with NonAscii::Keep.
    if (invalid) cp = 0xFFFD;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      append_u_escape(out, static_cast<uint32_t>(cp));
    } else if (mode == NonAscii::Escape || cp == 0x2028 || cp == 0x2029) {
      if (cp >= 0x10000) {
        // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves v = 0xF600, whose upper bits
        // 0x3D give d83d and lower ten bits 0x200 give de00.
        uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
        append_u_escape(out, 0xD800 | (v >> 10));
        append_u_escape(out, 0xDC00 | (v & 0x3FF));
      } else {
        append_u_escape(out, static_cast<uint32_t>(cp));
      }
    } else if (invalid) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(s, start, i - start);
    }
  }
  out += '"';
}

void write_number_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // nlohmann prints the shortest round-trip form; reuse it. It switches to
  // the exponent form one decade earlier than the stored records' writer,
  // which prints 1e15 <= |d| < 1e16 in full ("1500000000000000.0").
  std::string text = Json(d).dump();
  const size_t e = text.find("e+15");
  if (e == std::string::npos) {
    out += text;
    return;
  }
  std::string sign, digits;
  for (size_t i = 0; i < e; ++i) {
    if (text[i] == '-') sign = "-";
    else if (text[i] != '.') digits += text[i];
  }
  if (digits.size() < 16) digits.append(16 - digits.size(), '0');
  const std::string fraction = digits.size() > 16 ? digits.substr(16) : "0";
  out += sign + digits.substr(0, 16) + "." + fraction;
}

// Each nested array or object adds a call level, so stack use grows with the depth of the value;
// parse_json bounds that for parsed values, but not for values built in code.
void write_value(std::string& out, const Json& v, NonAscii mode, const char* item_sep,
                 const char* key_sep) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: write_number_float(out, v.get<double>()); break;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), mode); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += item_sep;
        first = false;
        write_value(out, item, mode, item_sep, key_sep);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += item_sep;
        first = false;
        write_string(out, it.key(), mode);
        out += key_sep;
        write_value(out, it.value(), mode, item_sep, key_sep);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

// Requires i < text.size(), as the first byte is read unchecked. Success moves i past the whole
// character; failure returns -1 and moves it one byte, so loops over a text still advance and the
// next byte is tried as a start.
int32_t next_code_point(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  int32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return -1;
  }
  if (i + len > text.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    // Each continuation byte adds six bits: E4 BD A0 goes from 0x4 to 0x13D to 0x4F60.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Indexed by length: the smallest value that needs that many bytes. This rejects overlong forms
  // such as C0 80, which decodes to 0 but takes two bytes; the other tests reject surrogates and
  // values past U+10FFFF.
  static const int32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string json_text(const Json& value, NonAscii mode) {
  std::string out;
  write_value(out, value, mode, ", ", ": ");
  return out;
}

std::string json_compact(const Json& value) {
  std::string out;
  write_value(out, value, NonAscii::Keep, ",", ":");
  return out;
}

namespace {

// Copies, comparisons and the writer walk a value recursively; a text nested
// a hundred thousand deep (200 KB) would overflow the stack there. Real
// records and answers stay far below this.
constexpr int MAX_JSON_DEPTH = 1000;

// Tracks bracket depth, not syntax. Brackets within strings do not count, and the escaped flag
// keeps the inner quote of "a\"[" from ending the string early. Stray closers may push the depth
// below zero; rejecting them is left to the parser.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

// The result may be present and still hold a JSON null: the text null parses, whereas malformed
// text or nesting deeper than 1000 gives nullopt.
std::optional<Json> parse_json(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string json_str(const Json& obj, const char* key, const std::string& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

int64_t json_to_int(const Json& value, int64_t fallback) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isnan(d)) return fallback;
    // Casting a double outside the int64_t range is undefined, so the cutoffs sit just inside it
    // (the maximum is about 9.223e18) and values beyond them saturate. Values between the cutoffs
    // lose their fraction toward zero, -2.9 giving -2.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return fallback;
}

int64_t json_int(const Json& obj, const char* key, int64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return json_to_int(*it, fallback);
}

bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    // NaN compares unequal to zero and therefore counts as true.
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

// Null counts as missing here, though json_truthy alone calls it false. The string "false" gives
// true, as it is not empty.
bool json_bool(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return json_truthy(*it);
}

// Valid characters are copied byte for byte. A truncated E4 BD at the end becomes two U+FFFD, one
// per byte, so the result can outgrow the reserved size.
std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    int32_t cp = next_code_point(text, i);
    if (cp < 0) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Counts the bytes that are not continuation bytes, with no validation, so the result is a
// character count only for valid UTF-8.
size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts where the character after the first count ones starts, so none is split: a count of 2 on
// two three-byte characters and a letter returns six bytes. A shorter text comes back whole.
std::string utf8_prefix(std::string_view text, size_t count) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == count) return std::string(text.substr(0, i));
      ++n;
    }
  }
  return std::string(text);
}

}  // namespace tavrin
