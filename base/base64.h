#pragma once
// Base64 of data: URLs (files and images the page sends, links to open).

#include <string>
#include <string_view>

namespace tavrin {

// Forgiving base64 (characters outside the alphabet are skipped, decoding
// stops at complete padding); throws std::runtime_error on a truncated input.
// Any thread.
std::string base64_decode(std::string_view input);

// Standard base64 with padding. Any thread.
std::string base64_encode(std::string_view bytes);

}  // namespace tavrin
