#include "store/stored_json.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>

namespace tavrin {

namespace {

// Deeper nesting is refused by parse_json; leaving it to parse_json keeps
// this reader's recursion bounded.
constexpr int MAX_DEPTH = 1000;

// Characters copied into a text as they are: printable ASCII but the quote
// and the backslash (the only other ASCII the grammar allows in a text is
// DEL, which is printable here too).
constexpr std::array<bool, 256> PLAIN = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

constexpr std::array<int8_t, 256> HEX = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<int8_t>(10 + c);
    t['A' + c] = static_cast<int8_t>(10 + c);
  }
  return t;
}();

// Four hex digits at `at`, before `stop`; -1 when they are not there.
// Chinese text is stored as runs of escapes, so this runs once per
// character of it: the four digits are checked and converted together in
// one word instead of one table look-up and branch each.
inline int32_t hex4(const char* at, const char* stop) {
  if (stop - at < 4) return -1;
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    if (v & 0x80808080u) return -1;
    // Bytes below 0x80 plus less than 0x80 carry nothing into the next
    // byte: each byte's top bit tells whether it reached the bound.
    const uint32_t digit = (v + 0x50505050u) & ~(v + 0x46464646u) & 0x80808080u;  // '0'..'9'
    const uint32_t lower = v | 0x20202020u;
    const uint32_t letter = (lower + 0x1F1F1F1Fu) & ~(lower + 0x19191919u) & 0x80808080u;  // a..f, A..F
    if ((digit | letter) != 0x80808080u) return -1;
    const uint32_t nibbles = (v & 0x0F0F0F0Fu) + 9 * (letter >> 7);
    return static_cast<int32_t>(((nibbles & 0xF) << 12) | ((nibbles >> 8 & 0xF) << 8) |
                                ((nibbles >> 16 & 0xF) << 4) | (nibbles >> 24));
  }
  int32_t unit = 0;
  for (int k = 0; k < 4; ++k) {
    int8_t d = HEX[static_cast<unsigned char>(at[k])];
    if (d < 0) return -1;
    unit = (unit << 4) | d;
  }
  return unit;
}

char* put_utf8(char* w, uint32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}


// The code point of a \u escape whose four hex digits start at `p`, joined
// with the low half that must follow a high half; -1 for bad digits and
// lone halves, which the general parser refuses. Moves `p` past it all.
int32_t escaped_code_point(const char*& p, const char* stop) {
  int32_t unit = hex4(p, stop);
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return -1;
  p += 4;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (stop - p < 2 || p[0] != '\\' || p[1] != 'u') return -1;
    int32_t low = hex4(p + 2, stop);
    if (low < 0xDC00 || low > 0xDFFF) return -1;
    p += 6;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  return unit;
}

// What both one-pass readers share: the position in the text and its tokens.
class Cursor {
 protected:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* p_;
  const char* end_;

  void skip_blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool consume(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // An integer's digits, moving past them: negative ones up to 18 digits,
  // others up to 19, so they always fit 64 bits. Numbers with a fraction or
  // an exponent are left to the general parser.
  std::optional<std::string_view> integer_digits(bool& negative) {
    negative = consume('-');
    const char* digits = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return std::nullopt;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return std::nullopt;
    const size_t count = static_cast<size_t>(p_ - digits);
    if (count > (negative ? 18u : 19u)) return std::nullopt;
    return std::string_view(digits, count);
  }
};

class Reader : Cursor {
 public:
  explicit Reader(std::string_view text) : Cursor(text) {}

  bool document(Json& out) {
    skip_blanks();
    if (!value(out, 0)) return false;
    skip_blanks();
    return p_ == end_;
  }

 private:

  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default: return integer(out);
    }
  }

  bool array(Json& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p_;
    out = Json::array();
    skip_blanks();
    if (consume(']')) return true;
    for (;;) {
      out.push_back(Json());
      if (!value(out.back(), depth)) return false;
      skip_blanks();
      if (consume(']')) return true;
      if (!consume(',')) return false;
      skip_blanks();
    }
  }

  bool object(Json& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p_;
    out = Json::object();
    skip_blanks();
    if (consume('}')) return true;
    for (;;) {
      std::string key;
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      skip_blanks();
      if (!consume(':')) return false;
      skip_blanks();
      // A repeated key keeps its first place and takes the later value, as
      // the general parser does.
      if (!value(out[key], depth)) return false;
      skip_blanks();
      if (consume('}')) return true;
      if (!consume(',')) return false;
      skip_blanks();
    }
  }

  // The general parser reads non-negative integers as unsigned.
  bool integer(Json& out) {
    bool negative = false;
    const std::optional<std::string_view> digits = integer_digits(negative);
    if (!digits) return false;
    uint64_t v = 0;
    for (char d : *digits) v = v * 10 + static_cast<uint64_t>(d - '0');
    if (negative)
      out = -static_cast<int64_t>(v);
    else
      out = v;
    return true;
  }

  bool string(std::string& out) {
    const char* p = p_ + 1;  // past the opening quote
    // Find the closing quote first: the text is never longer than its
    // escaped form, so it is written in place without growing.
    const char* close = p;
    for (;;) {
      close += plain_json_run(std::string_view(close, static_cast<size_t>(end_ - close)));
      while (close < end_ && PLAIN[static_cast<unsigned char>(*close)]) ++close;  // DEL
      if (close == end_) return false;
      if (*close == '"') break;
      if (*close != '\\' || end_ - close < 2) return false;  // a control character or beyond ASCII
      close += 2;
    }
    out.resize(static_cast<size_t>(close - p));
    char* w = out.data();
    while (p < close) {
      const void* backslash = std::memchr(p, '\\', static_cast<size_t>(close - p));
      const char* run_end = backslash ? static_cast<const char*>(backslash) : close;
      std::memcpy(w, p, static_cast<size_t>(run_end - p));
      w += run_end - p;
      p = run_end;
      if (p == close) break;
      ++p;  // the backslash
      switch (*p++) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '/': *w++ = '/'; break;
        case 'b': *w++ = '\b'; break;
        case 'f': *w++ = '\f'; break;
        case 'n': *w++ = '\n'; break;
        case 'r': *w++ = '\r'; break;
        case 't': *w++ = '\t'; break;
        case 'u': {
          const int32_t cp = escaped_code_point(p, close);
          if (cp < 0) return false;
          w = put_utf8(w, static_cast<uint32_t>(cp));
          break;
        }
        default: return false;
      }
    }
    out.resize(static_cast<size_t>(w - out.data()));
    p_ = close + 1;
    return true;
  }
};

// Rewrites a JSON text into the compact form json_compact gives its value,
// without building the value: blanks go, escapes of characters that
// json_compact writes as they are become those characters, and the rest is
// copied. What it refuses goes to the general parser.
//
// It writes through a pointer into a buffer of twice the text's size, which
// the compact form never exceeds: every token keeps or loses bytes, but for
// U+2028 and U+2029, whose three bytes become a six-byte escape.
class CompactWriter : Cursor {
 public:
  explicit CompactWriter(std::string_view text) : Cursor(text) {}

  static size_t buffer_size(std::string_view text) { return 2 * text.size() + 2; }

  // Writes the compact form at `buffer` (of buffer_size bytes); answers its
  // length, or nullopt when the text is not in the form this writer reads.
  std::optional<size_t> document(char* buffer) {
    w_ = buffer;
    skip_blanks();
    if (!value(0)) return std::nullopt;
    skip_blanks();
    if (p_ != end_) return std::nullopt;
    return static_cast<size_t>(w_ - buffer);
  }

 private:
  // The general parser keeps one of repeated keys, which this writer cannot
  // do in one pass: it refuses them, and compares each key with the ones
  // before it only up to this many keys.
  static constexpr size_t MAX_KEYS = 16;

  char* w_ = nullptr;

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string();
      case '[': return array(depth + 1);
      case '{': return object(depth + 1);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return integer();
    }
  }

  void put(std::string_view text) {
    std::memcpy(w_, text.data(), text.size());
    w_ += text.size();
  }

  // Copies the run of plain_json_run at the cursor. Texts are short runs
  // between escapes (line feeds, quotes): each block of sixteen is stored
  // before it is looked at, rather than measured and then copied, which
  // may write up to fifteen bytes past the run. The buffer has room: the
  // output never runs ahead of twice the input read.
  void copy_plain_run() {
#if defined(__SSE2__)
    while (end_ - p_ >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w_), block);
      const unsigned plain = plain_json_mask(block);
      if (plain != 0xFFFF) {
        const auto taken = std::countr_one(plain);
        p_ += taken;
        w_ += taken;
        return;
      }
      p_ += 16;
      w_ += 16;
    }
#endif
    const size_t run = plain_json_run(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    put(std::string_view(p_, run));
    p_ += run;
  }

  bool word(std::string_view text) {
    if (!literal(text)) return false;
    put(text);
    return true;
  }

  // After an item: the closing bracket, or a comma and the next item.
  bool close_or_next(char close, bool& closed) {
    skip_blanks();
    closed = consume(close);
    if (closed) {
      *w_++ = close;
      return true;
    }
    if (!consume(',')) return false;
    *w_++ = ',';
    skip_blanks();
    return true;
  }

  bool array(int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p_;
    *w_++ = '[';
    skip_blanks();
    if (consume(']')) {
      *w_++ = ']';
      return true;
    }
    for (bool closed = false; !closed;) {
      if (!value(depth) || !close_or_next(']', closed)) return false;
    }
    return true;
  }

  bool object(int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p_;
    *w_++ = '{';
    skip_blanks();
    if (consume('}')) {
      *w_++ = '}';
      return true;
    }
    // Keys as written: a text has one compact form, so equal keys are equal bytes.
    std::array<std::string_view, MAX_KEYS> keys;
    size_t count = 0;
    for (bool closed = false; !closed;) {
      if (p_ == end_ || *p_ != '"' || count == MAX_KEYS) return false;
      const char* key_at = w_;
      if (!string()) return false;
      const std::string_view key(key_at, static_cast<size_t>(w_ - key_at));
      for (size_t k = 0; k < count; ++k)
        if (keys[k] == key) return false;
      keys[count++] = key;
      skip_blanks();
      if (!consume(':')) return false;
      *w_++ = ':';
      skip_blanks();
      if (!value(depth) || !close_or_next('}', closed)) return false;
    }
    return true;
  }

  // The general parser reads -0 as the integer 0.
  bool integer() {
    bool negative = false;
    const std::optional<std::string_view> digits = integer_digits(negative);
    if (!digits || (negative && *digits == "0")) return false;
    if (negative) *w_++ = '-';
    put(*digits);
    return true;
  }

  void put_u_escape(uint32_t unit) {
    static const char* hex = "0123456789abcdef";
    *w_++ = '\\';
    *w_++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4) *w_++ = hex[(unit >> shift) & 0xF];
  }

  void put_short_escape(char letter) {
    *w_++ = '\\';
    *w_++ = letter;
  }

  // One character of a text, read from an escape, as json_compact writes it.
  void put_escaped(uint32_t cp) {
    switch (cp) {
      case '"': put_short_escape('"'); return;
      case '\\': put_short_escape('\\'); return;
      case '\n': put_short_escape('n'); return;
      case '\r': put_short_escape('r'); return;
      case '\t': put_short_escape('t'); return;
      case '\b': put_short_escape('b'); return;
      case '\f': put_short_escape('f'); return;
      case 0x2028:
      case 0x2029: put_u_escape(cp); return;
      default:
        if (cp < 0x20) put_u_escape(cp);
        else w_ = put_utf8(w_, cp);
    }
  }

  // At the hex digits of a \u escape: writes it and the escapes right
  // after it for as long as each stands for a character of three UTF-8
  // bytes that json_compact writes as it is (not a surrogate, U+2028 or
  // U+2029); answers whether there was at least one. Positions are kept in
  // locals, as the run may be thousands of characters long.
  bool three_byte_escapes() {
    const char* p = p_;
    const char* const end = end_;  // a local: the stores through w could otherwise alias it
    char* w = w_;
    const char* taken = nullptr;  // just past the last escape written
    while (true) {
      const int32_t unit = hex4(p, end);
      if (unit < 0x800 || (unit >= 0xD800 && unit <= 0xDFFF) || unit == 0x2028 || unit == 0x2029) break;
      w[0] = static_cast<char>(0xE0 | (unit >> 12));
      w[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      w[2] = static_cast<char>(0x80 | (unit & 0x3F));
      w += 3;
      p += 4;
      taken = p;
      if (end - p < 6 || p[0] != '\\' || p[1] != 'u') break;
      p += 2;
    }
    if (!taken) return false;
    p_ = taken;
    w_ = w;
    return true;
  }

  bool string() {
    ++p_;  // the opening quote
    *w_++ = '"';
    for (;;) {
      if (p_ < end_ && *p_ != '\\') copy_plain_run();
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        *w_++ = '"';
        return true;
      }
      if (c == '\\') {
        if (end_ - p_ < 2) return false;
        const char kind = p_[1];
        p_ += 2;
        if (kind == 'u') {
          // Most escapes stand for one character of the BMP beyond U+07FF
          // (Chinese text): three UTF-8 bytes, written straight away, and
          // they come in runs, which are taken in one go.
          if (three_byte_escapes()) continue;
          const int32_t cp = escaped_code_point(p_, end_);
          if (cp < 0) return false;
          put_escaped(static_cast<uint32_t>(cp));
          continue;
        }
        switch (kind) {
          case '"': put_escaped('"'); break;
          case '\\': put_escaped('\\'); break;
          case '/': put_escaped('/'); break;
          case 'b': put_escaped('\b'); break;
          case 'f': put_escaped('\f'); break;
          case 'n': put_escaped('\n'); break;
          case 'r': put_escaped('\r'); break;
          case 't': put_escaped('\t'); break;
          default: return false;
        }
      } else if (c == 0x7F) {
        *w_++ = *p_++;
      } else if (c < 0x20) {
        return false;
      } else {
        // Beyond ASCII: valid UTF-8 stays as it is.
        size_t length = 0;
        const int32_t cp = next_code_point(std::string_view(p_, static_cast<size_t>(end_ - p_)), length);
        if (cp < 0) return false;
        if (cp == 0x2028 || cp == 0x2029) put_u_escape(static_cast<uint32_t>(cp));
        else put(std::string_view(p_, length));
        p_ += length;
      }
    }
  }
};

// Buffers of the compact writer are kept per thread up to this size, so
// loading thousands of rows allocates no buffer per row.
constexpr size_t KEPT_BUFFER = 1u << 20;

// Runs the compact writer on `text` and hands its output to `take`.
template <typename Take>
bool write_compact(std::string_view text, Take&& take) {
  thread_local std::unique_ptr<char[]> kept(new char[KEPT_BUFFER]);
  const size_t size = CompactWriter::buffer_size(text);
  std::unique_ptr<char[]> large;
  char* buffer = kept.get();
  if (size > KEPT_BUFFER) {
    large.reset(new char[size]);
    buffer = large.get();
  }
  std::optional<size_t> length = CompactWriter(text).document(buffer);
  if (!length) return false;
  take(std::string_view(buffer, *length));
  return true;
}

}  // namespace

std::optional<Json> parse_stored_json_fast_only(std::string_view text) {
  Json out;
  if (!Reader(text).document(out)) return std::nullopt;
  return out;
}

std::optional<Json> parse_stored_json(std::string_view text) {
  if (auto fast = parse_stored_json_fast_only(text)) return fast;
  return parse_json(text);
}

bool append_compact_json_fast_only(std::string& out, std::string_view text) {
  return write_compact(text, [&](std::string_view compact) { out += compact; });
}

bool append_compact_stored_json(std::string& out, std::string_view text) {
  if (append_compact_json_fast_only(out, text)) return true;
  std::optional<Json> value = parse_stored_json(text);
  if (!value) return false;
  out += json_compact(*value);
  return true;
}

std::optional<std::string> compact_stored_json(std::string_view text) {
  std::string out;
  if (!append_compact_stored_json(out, text)) return std::nullopt;
  return out;
}

}  // namespace tavrin
