#pragma once
// JSON at the program's boundaries: stored columns, page answers, pushes.
//
// Json keeps keys in insertion order: the key order of stored records, state
// payloads and answers is part of what the page and stored files see.

#include <nlohmann/json.hpp>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin {

using Json = nlohmann::ordered_json;

enum class NonAscii { Escape, Keep };

// The one JSON writer. Writes `, ` between items and `: ` after keys, on one
// line, keys in their order. With NonAscii::Escape every character beyond
// ASCII becomes a \uXXXX escape (lower-case hex, surrogate pairs beyond the
// BMP). Invalid UTF-8 in a text becomes U+FFFD; this never throws.
// U+2028 and U+2029 are always escaped so the text is a valid script literal.
std::string json_text(const Json& value, NonAscii mode = NonAscii::Escape);

// Appends one text as a JSON string literal, as json_text writes texts in
// that mode (and json_compact with NonAscii::Keep). Never throws.
void append_json_string(std::string& out, std::string_view text, NonAscii mode);

#if defined(__SSE2__)
// Bit k set when byte k of the sixteen is one plain_json_run takes.
inline unsigned plain_json_mask(__m128i x) {
  // Signed bytes: those beyond ASCII are negative, so one comparison keeps
  // 0x20 to 0x7E; then the quote and the backslash are taken out.
  const __m128i printable =
      _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x1F)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x7F)));
  const __m128i special =
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(special, printable)));
}
#endif

// Length of the run at the start of `text` of bytes a JSON text holds as
// they are in every mode: printable ASCII but the quote, the backslash and
// DEL. For the writer and the store's reader, which spend most of their time
// here: sixteen bytes at a time where SSE2 is there, eight otherwise.
inline size_t plain_json_run(std::string_view text) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= text.size(); i += 16) {
    const unsigned plain = plain_json_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)));
    if (plain != 0xFFFF) return i + static_cast<size_t>(std::countr_one(plain));
  }
#else
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGH = 0x8080808080808080ull;
  auto has_zero = [](uint64_t x) { return (x - ONES) & ~x & HIGH; };
  // A word passes when no byte is beyond ASCII, below 0x20, a quote, a
  // backslash or DEL. In the first word that does not, the lowest flagged
  // byte is the first such byte (the tests flag wrongly only above a byte
  // they flag rightly); on big-endian machines that word goes byte by byte.
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    const uint64_t special = (x & HIGH) | ((x - ONES * 0x20) & ~x & HIGH) | has_zero(x ^ (ONES * '"')) |
                             has_zero(x ^ (ONES * '\\')) | has_zero(x ^ (ONES * 0x7F));
    if (special) {
      if constexpr (std::endian::native == std::endian::little)
        return i + static_cast<size_t>(std::countr_zero(special) >> 3);
      break;
    }
  }
#endif
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

// Compact form (`,` and `:`), non-ASCII kept, invalid UTF-8 replaced; for
// answers that only a parser reads. Never throws.
std::string json_compact(const Json& value);

// Parses a JSON text; nullopt when it is not valid JSON or nests deeper
// than 1000 levels.
std::optional<Json> parse_json(std::string_view text);

// What a lenient read does with a lone UTF-16 half that begins or ends a text.
enum class EdgeHalves {
  Replace,  // U+FFFD, like a lone half anywhere else
  Keep,     // kept in its three-byte form, for a SurrogateJoiner to pair with
            // the neighbouring piece of a text that arrives in pieces
};

// Reads JSON that comes from outside the program: the chat service, MCP
// servers, the cloud service. RFC 8259 allows a \u escape of a lone UTF-16
// surrogate, and services that cut text by UTF-16 units send them; such a
// half, and raw bytes that are not UTF-8, become U+FFFD instead of failing
// the whole text. nullopt when it is still not JSON, or nests deeper than
// 1000 levels.
std::optional<Json> parse_lenient_json(std::string_view text, EdgeHalves edges = EdgeHalves::Replace);

// Puts a text back together from pieces that may be cut inside a character:
// between the two UTF-16 halves of one (read with EdgeHalves::Keep) or
// between its UTF-8 bytes. Everything it answers is valid UTF-8.
class SurrogateJoiner {
 public:
  // The piece, with a low half at its start joined to a high half held from
  // the previous piece, and a high half or the first bytes of a character at
  // its end held for the next one. Halves that cannot be paired, and bytes
  // that are not UTF-8, become U+FFFD.
  std::string take(std::string_view piece);
  // The text ends: what is still held becomes U+FFFD; "" when nothing is.
  std::string finish();
  // A whole text read with EdgeHalves::Keep, as valid UTF-8.
  static std::string whole(std::string_view text);

 private:
  char32_t held_ = 0;  // a high half waiting for its low half
  std::string carry_;  // the first bytes of a character cut by the piece's end
};

// Readers that treat a missing key and a null value alike and never throw on
// a wrong type: they answer the fallback instead.
std::string json_str(const Json& obj, const char* key, const std::string& fallback = {});
int64_t json_int(const Json& obj, const char* key, int64_t fallback = 0);
bool json_bool(const Json& obj, const char* key, bool fallback = false);
// Python-style truth of a value: false for null, false, 0, "", [] and {}.
bool json_truthy(const Json& value);
// A number as an integer, saturated to the int64 range; fallback for non-numbers.
int64_t json_to_int(const Json& value, int64_t fallback = 0);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string sanitize_utf8(std::string_view text);
// Number of Unicode characters (code points) in valid UTF-8 text.
size_t utf8_length(std::string_view text);
// The first `count` code points of a UTF-8 text.
std::string utf8_prefix(std::string_view text, size_t count);

// Decodes one UTF-8 sequence at text[i] (i < text.size()); answers the code
// point and advances i past it, or answers -1 and advances one byte when the
// sequence is invalid (truncated, overlong, a surrogate or beyond U+10FFFF).
int32_t next_code_point(std::string_view text, size_t& i);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tavrin
