#pragma once
// Markdown to an HTML fragment for the chat view. Safe from any thread; never
// fails: falls back to a reduced converter, then to escaped preformatted text.

#include <string>

namespace tavrin {

std::string render_markdown(const std::string& text);

}  // namespace tavrin
