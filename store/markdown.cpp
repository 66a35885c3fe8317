#include "store/markdown.h"
#include "store/diag.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "bridge/api.h"

namespace tavrin {

namespace {

// cmark-gfm 0.29.0.gfm.6 keeps the inline parser's special-character table
// in a global that attaching strikethrough or autolink edits, and its
// extension registry is unguarded: parallel conversions produced wrong
// output. Registration happens once and conversions take turns.
// Never destroyed: detached bridge threads may still convert at exit.
std::mutex& converter_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

void register_extensions_once() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// The table extension of this cmark-gfm spends time quadratic in the cells
// of a row (three rows of 20,000 columns took seconds). No real table is
// this wide, so a text with such a line is converted without tables.
constexpr size_t MAX_TABLE_PIPES_PER_LINE = 256;

bool has_overwide_table_line(std::string_view text) {
  size_t pipes = 0;
  for (char c : text) {
    if (c == '\n') {
      pipes = 0;
    } else if (c == '|' && ++pipes > MAX_TABLE_PIPES_PER_LINE) {
      return true;
    }
  }
  return false;
}

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};
struct CFree {
  void operator()(char* p) const { std::free(p); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeFree>;

void attach(cmark_parser* parser, const char* name) {
  cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
  if (!ext) throw std::runtime_error(std::string("cmark-gfm extension not available: ") + name);
  if (!cmark_parser_attach_syntax_extension(parser, ext))
    throw std::runtime_error(std::string("cannot attach cmark-gfm extension: ") + name);
}

NodePtr new_node(cmark_node_type type) {
  NodePtr node(cmark_node_new(type));
  if (!node) throw std::runtime_error("cannot create a Markdown node");
  return node;
}

NodePtr text_node(const std::string& literal) {
  NodePtr node = new_node(CMARK_NODE_TEXT);
  if (!cmark_node_set_literal(node.get(), literal.c_str()))
    throw std::runtime_error("cannot set a Markdown text");
  return node;
}

void append(cmark_node* parent, NodePtr child) {
  if (!cmark_node_append_child(parent, child.get()))
    throw std::runtime_error("cannot build a Markdown paragraph");
  child.release();
}

// An HTML block shown as a paragraph of its lines, tags as text.
NodePtr paragraph_of_lines(std::string_view literal) {
  while (!literal.empty() && (literal.back() == '\n' || literal.back() == '\r'))
    literal.remove_suffix(1);
  NodePtr para = new_node(CMARK_NODE_PARAGRAPH);
  size_t start = 0;
  while (true) {
    size_t end = literal.find('\n', start);
    std::string_view line =
        literal.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    append(para.get(), text_node(std::string(line)));
    if (end == std::string_view::npos) break;
    append(para.get(), new_node(CMARK_NODE_LINEBREAK));
    start = end + 1;
  }
  return para;
}

// Model text never becomes live markup: every raw HTML node turns into text
// before rendering (the renderer's safe mode would only drop it).
void show_raw_html_as_text(cmark_node* doc) {
  std::vector<cmark_node*> raw;
  {
    std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc));
    if (!it) throw std::runtime_error("cannot walk the Markdown tree");
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(it.get());
      cmark_node_type type = cmark_node_get_type(node);
      if (ev == CMARK_EVENT_ENTER &&
          (type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HTML_INLINE))
        raw.push_back(node);
    }
  }
  for (cmark_node* node : raw) {
    const char* literal = cmark_node_get_literal(node);
    std::string text = literal ? literal : "";
    NodePtr replacement = cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK
                              ? paragraph_of_lines(text)
                              : text_node(text);
    if (!cmark_node_replace(node, replacement.get()))
      throw std::runtime_error("cannot replace raw HTML");
    replacement.release();
    cmark_node_free(node);
  }
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}



}  // namespace

std::string convert_markdown(const std::string& text, MarkdownFeatures features) {
  const bool full = features == MarkdownFeatures::Full;
  // Safe mode (no CMARK_OPT_UNSAFE) blanks javascript:, vbscript:, file: and
  // non-image data: targets of links and images.
  int options = CMARK_OPT_VALIDATE_UTF8;
  if (full) options |= CMARK_OPT_HARDBREAKS | CMARK_OPT_FOOTNOTES;
  const bool tables = !has_overwide_table_line(text);

  register_extensions_once();
  std::lock_guard<std::mutex> hold(converter_lock());
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
  if (!parser) throw std::runtime_error("cannot create the Markdown parser");
  if (tables) attach(parser.get(), "table");
  if (full) {
    attach(parser.get(), "strikethrough");
    attach(parser.get(), "autolink");
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  NodePtr doc(cmark_parser_finish(parser.get()));
  if (!doc) throw std::runtime_error("cannot parse the Markdown text");
  show_raw_html_as_text(doc.get());
  std::unique_ptr<char, CFree> html(
      cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get())));
  if (!html) throw std::runtime_error("cannot render the Markdown text");
  return std::string(html.get());
}

std::string render_markdown_with(const std::string& text, const MarkdownConverter& convert) {
  if (is_blank(text)) return "";
  try {
    return convert(text, MarkdownFeatures::Full);
  } catch (...) {
    print_line("Markdown渲染错误（完整扩展）: " + error_text(std::current_exception()));
  }
  try {
    return convert(text, MarkdownFeatures::Reduced);
  } catch (...) {
    print_line("Markdown渲染错误（基础扩展）: " + error_text(std::current_exception()));
  }
  return "<pre>" + escape_html(text) + "</pre>";
}

std::string render_markdown(const std::string& text) {
  return render_markdown_with(text, convert_markdown);
}

std::string Api::render_markdown(const std::string& text) { return tavrin::render_markdown(text); }

}  // namespace tavrin
