#pragma once
// Reading the JSON columns of the message table (content, images, files, the
// tool trace) quickly. The store writes them as ASCII with \u escapes; such
// texts are read here in one pass straight into values, which costs a small
// part of what the general parser does per character. Anything outside that
// form (bytes beyond ASCII, fractions and exponents, integers that do not
// fit 64 bits, unpaired surrogate escapes, invalid text) goes to parse_json,
// so the answer is always exactly parse_json's.

#include "base/json.h"

#include <optional>
#include <string_view>

namespace tavrin {

// Same result as parse_json(text), faster on the store's own texts. Any thread.
std::optional<Json> parse_stored_json(std::string_view text);

// The one-pass reader alone: nullopt when the text is not in the form it
// reads (not necessarily invalid JSON). For tests.
std::optional<Json> parse_stored_json_fast_only(std::string_view text);

// The compact form of a JSON text: exactly what json_compact writes of the
// value parse_json reads from it (no blanks, characters beyond ASCII as they
// are), without building the value. nullopt when the text is not JSON.
// Any thread.
std::optional<std::string> compact_stored_json(std::string_view text);
// The same, appended to `out` (an answer that holds a stored text); false,
// and `out` as it was, when the text is not JSON.
bool append_compact_stored_json(std::string& out, std::string_view text);

// The one-pass rewriter alone: appends the compact form to `out` and answers
// true, or answers false and leaves `out` as it was when the text is not in
// the form it reads (besides what the reader above refuses: repeated keys,
// objects of more than 16 keys, and -0). For tests.
bool append_compact_json_fast_only(std::string& out, std::string_view text);

}  // namespace tavrin
