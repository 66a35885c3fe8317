#pragma once
// Lower case for case-insensitive matching of user text. Covers the scripts
// that have case and that users here type: Latin (with the accented letters
// of Latin-1, Extended-A, pinyin tones and Vietnamese), Greek, Cyrillic,
// Armenian, Roman numerals, circled and full-width letters. Chinese and
// Japanese have no case and pass through. Pure; safe from any thread.

#include <string>
#include <string_view>

namespace tavrin {

// Simple one-to-one mapping per character, so the result of one character is
// always one character; final sigma is folded to sigma. Invalid UTF-8 bytes
// are kept as they are.
std::string unicode_lower(std::string_view text);
char32_t unicode_lower(char32_t c);

}  // namespace tavrin
