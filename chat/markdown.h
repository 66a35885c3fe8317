#pragma once
// Markdown to an HTML fragment for the chat view. Safe from any thread; never
// fails: falls back to a reduced converter, then to escaped preformatted text.

#include <functional>
#include <string>

namespace tavrin {

// Any thread. Never throws for a text.
std::string render_markdown(const std::string& text);

enum class MarkdownFeatures {
  Full,     // fenced code, tables, footnotes, definition lists, abbreviations,
            // attribute lists (ids and classes get the prefix "md-"),
            // strikethrough, autolinks
  Reduced,  // fenced code and tables only
};

// One conversion with the given feature set. Any thread; throws on a
// converter failure. Raw HTML always comes out as escaped text.
std::string convert_markdown(const std::string& text, MarkdownFeatures features);

// The fallback sequence of render_markdown over any converter: Full, then
// Reduced (each failure printed to standard output), then escaped text in a
// <pre>. render_markdown(t) is render_markdown_with(t, convert_markdown).
using MarkdownConverter = std::function<std::string(const std::string&, MarkdownFeatures)>;
std::string render_markdown_with(const std::string& text, const MarkdownConverter& convert);

}  // namespace tavrin
