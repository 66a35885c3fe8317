#pragma once
// White space as the conversation rules see it: every Unicode white-space
// character (no-break, ideographic and the like), not only ASCII.

#include <string>
#include <string_view>

namespace tavrin {

bool is_unicode_space(char32_t c);
// The text without leading and trailing white space. Invalid UTF-8 bytes are
// kept as they are.
std::string strip_unicode_space(std::string_view text);
// Every run of white space replaced by one " ".
std::string collapse_unicode_space(std::string_view text);

}  // namespace tavrin
