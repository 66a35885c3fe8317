#pragma once
// Case-insensitive matching of user text in every script that has case, by
// GLib's Unicode tables. Chinese and Japanese have no case and pass through.
// Pure; safe from any thread.

#include <string>
#include <string_view>

namespace tavrin {

// The text in the form two texts are compared in when case does not count:
// each character lower-cased, then case-folded (so "ΟΔΟΣ" and "οδος" agree,
// and "ẞ", "ß" and "SS" all become "ss"). One character may become several.
// Bytes that are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace tavrin
