#include "base/json.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace tavrin {

namespace {

// Writes `unit` as \uXXXX into the six characters at `w`.
void write_u_escape(char* w, uint32_t unit) {
  static const char* hex = "0123456789abcdef";
  w[0] = '\\';
  w[1] = 'u';
  w[2] = hex[(unit >> 12) & 0xF];
  w[3] = hex[(unit >> 8) & 0xF];
  w[4] = hex[(unit >> 4) & 0xF];
  w[5] = hex[unit & 0xF];
}

void append_u_escape(std::string& out, uint32_t unit) {
  char escape[6];
  write_u_escape(escape, unit);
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

// Characters of two or three bytes that the writer takes as a run, without
// looking at each: it stops at anything the careful way below must look at
// (the surrogates lead with ED, overlong forms with E0, four-byte
// characters, broken sequences) and, unless `take_e2`, at the E2 lead of
// U+2028 and U+2029, which NonAscii::Keep must still escape.
struct MultibyteRun {
  size_t end;         // s[i] itself when there is none
  size_t characters;  // how many
};

MultibyteRun multibyte_run(std::string_view s, size_t i, bool take_e2) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = begin + s.size();
  const auto* p = begin + i;
  auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  size_t characters = 0;
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0xE1 && c <= 0xEF && c != 0xED && (take_e2 || c != 0xE2)) {
      if (end - p < 3 || !continuation(p[1]) || !continuation(p[2])) break;
      p += 3;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (end - p < 2 || !continuation(p[1])) break;
      p += 2;
    } else {
      break;
    }
    ++characters;
  }
  return {static_cast<size_t>(p - begin), characters};
}

// The end of the run at s[i] that NonAscii::Keep writes as it is.
size_t kept_run_end(std::string_view s, size_t i) { return multibyte_run(s, i, false).end; }

// Writes the run at s[i] as \uXXXX escapes, straight into `out` (grown
// once); answers the run's end, i itself when there is none. U+2028 and
// U+2029 belong to it: this mode escapes them like the rest.
size_t write_escaped_run(std::string& out, std::string_view s, size_t i) {
  const MultibyteRun run = multibyte_run(s, i, true);
  if (run.characters == 0) return i;
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const p = begin + run.end;
  const size_t characters = run.characters;
  const size_t at = out.size();
  out.resize(at + 6 * characters);
  char* w = out.data() + at;
  for (const unsigned char* q = begin + i; q < p; w += 6) {
    uint32_t cp;
    if (*q >= 0xE0) {
      cp = (static_cast<uint32_t>(q[0] & 0x0F) << 12) | (static_cast<uint32_t>(q[1] & 0x3F) << 6) | (q[2] & 0x3F);
      q += 3;
    } else {
      cp = (static_cast<uint32_t>(q[0] & 0x1F) << 6) | (q[1] & 0x3F);
      q += 2;
    }
    write_u_escape(w, cp);
  }
  return static_cast<size_t>(p - begin);
}

void write_string(std::string& out, std::string_view s, NonAscii mode) {
  const std::array<bool, 256>& plain = mode == NonAscii::Keep ? PLAIN_KEPT : PLAIN_ESCAPED;
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs that need no escaping are copied whole: most texts are long runs.
    // With NonAscii::Keep valid characters beyond ASCII belong to the run.
    const size_t run = i;
    for (;;) {
      i += plain_json_run(s.substr(i));
      if (i == s.size()) break;
      const auto c = static_cast<unsigned char>(s[i]);
      if (plain[c]) {
        ++i;
      } else if (c >= 0x80 && mode == NonAscii::Keep) {
        // Text beyond ASCII comes in runs (a Chinese sentence): its
        // characters are taken one after another without looking for an
        // ASCII run between each two.
        if (const size_t end = kept_run_end(s, i); end != i) {
          i = end;
          continue;
        }
        size_t next = i;
        const int32_t cp = next_code_point(s, next);
        if (cp < 0 || cp == 0x2028 || cp == 0x2029) break;
        i = next;
      } else {
        break;
      }
    }
    out.append(s, run, i - run);
    if (i == s.size()) break;
    // Text beyond ASCII comes in runs (a Chinese sentence): written as
    // escapes a run at a time rather than looked at one by one.
    if (mode == NonAscii::Escape && static_cast<unsigned char>(s[i]) >= 0x80) {
      if (const size_t end = write_escaped_run(out, s, i); end != i) {
        i = end;
        continue;
      }
    }

    const size_t start = i;
    int32_t cp = next_code_point(s, i);
    const bool invalid = cp < 0;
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
    cp = (cp << 6) | (cc & 0x3F);
  }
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

void append_json_string(std::string& out, std::string_view text, NonAscii mode) { write_string(out, text, mode); }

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

std::optional<Json> parse_json(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
// U+FDD0, a noncharacter: marks a kept edge half in the text handed to the
// strict parser. A real one is written twice, so the marks read back
// unambiguously.
constexpr std::string_view HALF_MARK = "\xEF\xB7\x90";

bool is_high_half(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_half(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::optional<uint32_t> hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return value;
}

// A \uXXXX escape at text[at], or nullopt.
std::optional<uint32_t> u_escape_at(std::string_view text, size_t at) {
  if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  return hex4(text, at + 2);
}

// The strict parser refuses lone halves and bytes that are not UTF-8 inside
// texts; this rewrites just those. Answers whether it wrote any HALF_MARK.
bool repair_texts(std::string_view in, EdgeHalves edges, std::string& out) {
  const bool keep = edges == EdgeHalves::Keep;
  bool marked = false;
  bool in_text = false;
  bool at_text_start = false;
  auto write_half = [&](uint32_t unit, bool at_edge) {
    if (keep && at_edge) {
      static const char* hex = "0123456789abcdef";
      out += HALF_MARK;
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
      marked = true;
    } else {
      out += "\\ufffd";
    }
  };
  auto write_real_mark = [&] {
    out += HALF_MARK;
    out += HALF_MARK;
    marked = true;
  };
  out.reserve(in.size() + 16);
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (!in_text) {
      out += static_cast<char>(c);
      ++i;
      if (c == '"') in_text = at_text_start = true;
      continue;
    }
    if (c == '"') {
      out += '"';
      ++i;
      in_text = false;
      continue;
    }
    const bool was_at_start = at_text_start;
    at_text_start = false;
    if (c == '\\') {
      if (std::optional<uint32_t> unit = u_escape_at(in, i)) {
        if (is_high_half(*unit)) {
          std::optional<uint32_t> next = u_escape_at(in, i + 6);
          if (next && is_low_half(*next)) {
            out.append(in.substr(i, 12));
            i += 12;
          } else {
            write_half(*unit, i + 6 < in.size() && in[i + 6] == '"');
            i += 6;
          }
          continue;
        }
        if (is_low_half(*unit)) {
          write_half(*unit, was_at_start);
          i += 6;
          continue;
        }
        if (keep && *unit == 0xFDD0) {
          write_real_mark();
          i += 6;
          continue;
        }
      }
      // Any other escape is the strict parser's to judge.
      out += '\\';
      if (i + 1 < in.size()) out += in[i + 1];
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t start = i;
    const int32_t cp = next_code_point(in, i);
    if (cp < 0) out += REPLACEMENT;
    else if (keep && cp == 0xFDD0) write_real_mark();
    else out.append(in.substr(start, i - start));
  }
  return marked;
}

// Turns the marks back: a kept half into its three-byte form (or U+FFFD
// where halves are not wanted), a doubled mark into one real U+FDD0.
std::string unmark(const std::string& text, bool keep_halves) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, HALF_MARK.size(), HALF_MARK) != 0) {
      out += text[i++];
      continue;
    }
    i += HALF_MARK.size();
    if (text.compare(i, HALF_MARK.size(), HALF_MARK) == 0) {
      out += HALF_MARK;
      i += HALF_MARK.size();
    } else if (std::optional<uint32_t> unit = hex4(text, i)) {
      if (keep_halves) append_utf8(out, *unit);
      else out += REPLACEMENT;
      i += 4;
    }
  }
  return out;
}

bool has_mark(const std::string& text) { return text.find(HALF_MARK) != std::string::npos; }

void restore_halves(Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (has_mark(text)) text = unmark(text, true);
  } else if (value.is_array()) {
    for (Json& item : value) restore_halves(item);
  } else if (value.is_object()) {
    bool marked_key = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      restore_halves(it.value());
      marked_key = marked_key || has_mark(it.key());
    }
    if (marked_key) {
      // Keys are never pieces of a longer text: their halves are lone.
      Json rebuilt = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) rebuilt[unmark(it.key(), false)] = std::move(it.value());
      value = std::move(rebuilt);
    }
  }
}

// The three-byte form of a UTF-16 half at text[i], or 0.
char32_t half_at(std::string_view text, size_t i) {
  if (i + 3 > text.size() || static_cast<unsigned char>(text[i]) != 0xED) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return 0;
  return 0xD000 | static_cast<char32_t>((b1 & 0x3F) << 6) | (b2 & 0x3F);
}

}  // namespace

std::optional<Json> parse_lenient_json(std::string_view text, EdgeHalves edges) {
  if (!nesting_within_limit(text)) return std::nullopt;
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
  std::string repaired;
  const bool marked = repair_texts(text, edges, repaired);
  if (repaired == text) return std::nullopt;
  j = Json::parse(repaired, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  if (marked) restore_halves(j);
  return j;
}

namespace {

// Whether `tail` is the start of a UTF-8 sequence whose other bytes are still
// to come.
bool is_cut_sequence(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail.front());
  const size_t needed = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (tail.size() >= needed) return false;
  for (size_t k = 1; k < tail.size(); ++k) {
    if ((static_cast<unsigned char>(tail[k]) & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

std::string SurrogateJoiner::take(std::string_view piece) {
  std::string joined;
  if (!carry_.empty()) {
    joined = std::move(carry_) + std::string(piece);
    carry_.clear();
    piece = joined;
  }
  std::string out;
  out.reserve(piece.size() + 3);
  size_t i = 0;
  while (i < piece.size()) {
    if (const char32_t half = half_at(piece, i)) {
      i += 3;
      if (is_high_half(half)) {
        if (held_) out += REPLACEMENT;
        held_ = half;
      } else if (held_) {
        append_utf8(out, 0x10000 + ((held_ - 0xD800) << 10) + (half - 0xDC00));
        held_ = 0;
      } else {
        out += REPLACEMENT;
      }
      continue;
    }
    const size_t start = i;
    const int32_t cp = next_code_point(piece, i);
    if (cp < 0 && is_cut_sequence(piece.substr(start))) {
      carry_ = std::string(piece.substr(start));
      break;
    }
    if (held_) {
      out += REPLACEMENT;
      held_ = 0;
    }
    if (cp < 0) out += REPLACEMENT;
    else out.append(piece.substr(start, i - start));
  }
  return out;
}

std::string SurrogateJoiner::finish() {
  std::string out;
  if (held_) out += REPLACEMENT;
  if (!carry_.empty()) out += REPLACEMENT;
  held_ = 0;
  carry_.clear();
  return out;
}

std::string SurrogateJoiner::whole(std::string_view text) {
  SurrogateJoiner joiner;
  return joiner.take(text) + joiner.finish();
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
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

bool json_bool(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return json_truthy(*it);
}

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

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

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
