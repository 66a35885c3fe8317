#include "store/stored_json.h"

#include <array>
#include <cstring>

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

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(Json& out) {
    skip_blanks();
    if (!value(out, 0)) return false;
    skip_blanks();
    return p_ == end_;
  }

 private:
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

  // Integers only: negative ones up to 18 digits, others up to 19, so they
  // always fit. The general parser reads non-negative integers as unsigned.
  bool integer(Json& out) {
    const bool negative = consume('-');
    const char* digits = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    const size_t count = static_cast<size_t>(p_ - digits);
    if (count > (negative ? 18u : 19u)) return false;
    uint64_t v = 0;
    for (const char* d = digits; d < p_; ++d) v = v * 10 + static_cast<uint64_t>(*d - '0');
    if (negative)
      out = -static_cast<int64_t>(v);
    else
      out = v;
    return true;
  }

  static constexpr std::array<int8_t, 256> HEX = [] {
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
  static int32_t hex4(const char* at, const char* stop) {
    if (stop - at < 4) return -1;
    int32_t unit = 0;
    for (int k = 0; k < 4; ++k) {
      int8_t d = HEX[static_cast<unsigned char>(at[k])];
      if (d < 0) return -1;
      unit = (unit << 4) | d;
    }
    return unit;
  }

  static char* put_utf8(char* w, uint32_t cp) {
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
          int32_t unit = hex4(p, close);
          if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
          p += 4;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (close - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
            int32_t low = hex4(p + 2, close);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            p += 6;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          w = put_utf8(w, static_cast<uint32_t>(unit));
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

}  // namespace tavrin
