#include "chat/markdown.h"
#include "base/diag.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>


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

// The fallback's escaping covers the apostrophe too; cmark's own text
// escaping leaves it.
enum class Apostrophe { Escape, Keep };

std::string escape_html(std::string_view text, Apostrophe apostrophe = Apostrophe::Escape) {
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
        out += apostrophe == Apostrophe::Escape ? "&#x27;" : "'";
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

// Extra syntax: abbreviations, definition lists and attribute lists. This
// cmark-gfm has none of them, so they are found in the parsed tree, where
// code spans and code blocks are already set apart and never touched, and
// come out as custom nodes whose markup is built here with every value
// escaped. Links keep cmark's own rendering and its rules for targets.

// Ids and classes from attribute lists are the reply author's, and a reply
// shares the document with the page: an id "input" would take the page's
// own message box away from getElementById, a class "confirm-overlay" would
// lay a full-window overlay over it. A prefix no page name uses keeps them
// apart; in-reply links to such an id get it too.
constexpr std::string_view AUTHOR_NAME_PREFIX = "md-";

// An abbreviation longer than this is not taken: marking walks each
// abbreviation from every place it could start, so the longest one bounds
// the cost per character of text.
constexpr size_t MAX_ABBREVIATION_BYTES = 100;

cmark_node_type type_of(cmark_node* node) { return cmark_node_get_type(node); }

std::string literal_of(cmark_node* node) {
  const char* literal = cmark_node_get_literal(node);
  return literal ? literal : "";
}

void set_literal(cmark_node* node, const std::string& literal) {
  if (!cmark_node_set_literal(node, literal.c_str()))
    throw std::runtime_error("cannot set a Markdown text");
}

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

void free_node(cmark_node* node) {
  cmark_node_unlink(node);
  cmark_node_free(node);
}

// Moves an attached node to the end of `parent`.
void move_to(cmark_node* parent, cmark_node* node) {
  if (!cmark_node_append_child(parent, node))
    throw std::runtime_error("cannot move a Markdown node");
}

void move_children(cmark_node* from, cmark_node* to) {
  while (cmark_node* child = cmark_node_first_child(from)) move_to(to, child);
}

void insert_before(cmark_node* node, NodePtr sibling) {
  if (!cmark_node_insert_before(node, sibling.get()))
    throw std::runtime_error("cannot insert a Markdown node");
  sibling.release();
}

// Blocks taken out of the tree. The inline nodes moved out of them may still
// read their text from the block's own buffer, so they are freed only after
// the tree is rendered.
class RetiredBlocks {
 public:
  void retire(cmark_node* block) {
    cmark_node_unlink(block);
    blocks_.emplace_back(block);
  }

 private:
  std::vector<NodePtr> blocks_;
};

std::vector<cmark_node*> children_of(cmark_node* node) {
  std::vector<cmark_node*> out;
  for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) out.push_back(c);
  return out;
}

// The paragraphs and headings under `root`, in document order. Only block
// containers are entered: the inline nodes, most of a tree, are skipped.
void collect_text_blocks(cmark_node* root, std::vector<cmark_node*>& out) {
  for (cmark_node* child = cmark_node_first_child(root); child; child = cmark_node_next(child)) {
    switch (type_of(child)) {
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_HEADING:
        out.push_back(child);
        break;
      case CMARK_NODE_BLOCK_QUOTE:
      case CMARK_NODE_LIST:
      case CMARK_NODE_ITEM:
      case CMARK_NODE_FOOTNOTE_DEFINITION:
      case CMARK_NODE_CUSTOM_BLOCK:
        collect_text_blocks(child, out);
        break;
      default:
        break;
    }
  }
}

std::vector<cmark_node*> text_blocks(cmark_node* root) {
  std::vector<cmark_node*> out;
  collect_text_blocks(root, out);
  return out;
}

NodePtr custom_node(cmark_node_type type, const std::string& on_enter, const std::string& on_exit) {
  NodePtr node = new_node(type);
  if (!cmark_node_set_on_enter(node.get(), on_enter.c_str()) ||
      !cmark_node_set_on_exit(node.get(), on_exit.c_str()))
    throw std::runtime_error("cannot build a Markdown element");
  return node;
}

// A block element around inline content, built from a custom block (the
// line breaks between blocks) holding a custom inline (the tags, hugging
// the content as cmark's own paragraphs do). Answers the node to fill.
cmark_node* append_inline_element(cmark_node* parent, const std::string& open_tag,
                                  const std::string& close_tag) {
  NodePtr block = custom_node(CMARK_NODE_CUSTOM_BLOCK, "", "");
  NodePtr inner = custom_node(CMARK_NODE_CUSTOM_INLINE, open_tag, close_tag);
  cmark_node* content = inner.get();
  append(block.get(), std::move(inner));
  append(parent, std::move(block));
  return content;
}

// The text a run of inline nodes shows, markup left out.
void append_plain_text(cmark_node* node, std::string& out) {
  switch (type_of(node)) {
    case CMARK_NODE_TEXT:
    case CMARK_NODE_CODE:
    case CMARK_NODE_HTML_INLINE:
      out += literal_of(node);
      return;
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
      out += ' ';
      return;
    default:
      for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c))
        append_plain_text(c, out);
  }
}

bool is_line_break(cmark_node* node) {
  return type_of(node) == CMARK_NODE_SOFTBREAK || type_of(node) == CMARK_NODE_LINEBREAK;
}

// The inline nodes of one source line of a paragraph.
using Line = std::vector<cmark_node*>;

struct ParagraphLines {
  std::vector<Line> lines;
  std::vector<cmark_node*> breaks;  // breaks[i] ends lines[i]
};

ParagraphLines split_lines(cmark_node* paragraph) {
  ParagraphLines out;
  out.lines.emplace_back();
  for (cmark_node* n = cmark_node_first_child(paragraph); n; n = cmark_node_next(n)) {
    if (is_line_break(n)) {
      out.breaks.push_back(n);
      out.lines.emplace_back();
    } else {
      out.lines.back().push_back(n);
    }
  }
  return out;
}

// Whether some line of the paragraph opens with a text that `opens` accepts;
// a look that builds nothing, for the many paragraphs without the syntax.
template <typename Predicate>
bool some_line_opens(cmark_node* paragraph, Predicate opens) {
  bool line_start = true;
  for (cmark_node* n = cmark_node_first_child(paragraph); n; n = cmark_node_next(n)) {
    if (is_line_break(n)) {
      line_start = true;
      continue;
    }
    if (line_start && type_of(n) == CMARK_NODE_TEXT && opens(std::string_view(cmark_node_get_literal(n))))
      return true;
    line_start = false;
  }
  return false;
}

bool starts_with_text(const Line& line, std::string_view prefix) {
  return !line.empty() && type_of(line.front()) == CMARK_NODE_TEXT &&
         std::string_view(cmark_node_get_literal(line.front())).starts_with(prefix);
}

// --- Attribute lists: "{: #id .class}" (the colon may be left out).

struct Attributes {
  std::string id;
  std::vector<std::string> classes;
};

bool is_attribute_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == ':' || c == '.';
}

// The braces and what is between them. Only ids and classes are kept;
// key=value pairs (an onclick, a style, an href) are read and dropped.
// Anything else means the braces are not an attribute list but text.
std::optional<Attributes> parse_attribute_list(std::string_view s) {
  if (s.size() < 3 || s.front() != '{' || s.back() != '}') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  if (s.front() == ':') s.remove_prefix(1);
  Attributes attrs;
  bool any = false;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && is_blank_char(s[i])) ++i;
    if (i == s.size()) break;
    if (s[i] == '#' || s[i] == '.') {
      size_t end = i + 1;
      while (end < s.size() && !is_blank_char(s[end])) ++end;
      std::string name(s.substr(i + 1, end - i - 1));
      if (name.empty() || name.find_first_of("{}") != std::string::npos) return std::nullopt;
      if (s[i] == '#')
        attrs.id = std::move(name);
      else
        attrs.classes.push_back(std::move(name));
      i = end;
    } else {
      size_t key_end = i;
      while (key_end < s.size() && is_attribute_key_char(s[key_end])) ++key_end;
      if (key_end == i || key_end == s.size() || s[key_end] != '=') return std::nullopt;
      i = key_end + 1;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        i = close + 1;
        if (i < s.size() && !is_blank_char(s[i])) return std::nullopt;
      } else {
        while (i < s.size() && !is_blank_char(s[i])) {
          if (s[i] == '"' || s[i] == '\'' || s[i] == '{' || s[i] == '}') return std::nullopt;
          ++i;
        }
      }
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return attrs;
}

std::string open_tag(const std::string& tag, const Attributes& attrs) {
  std::string out = "<" + tag;
  if (!attrs.id.empty())
    out += " id=\"" + escape_html(std::string(AUTHOR_NAME_PREFIX) + attrs.id) + "\"";
  if (!attrs.classes.empty()) {
    std::string classes;
    for (const auto& c : attrs.classes) {
      if (!classes.empty()) classes += ' ';
      classes += std::string(AUTHOR_NAME_PREFIX) + c;
    }
    out += " class=\"" + escape_html(classes) + "\"";
  }
  return out + ">";
}

// "Title {: #id}": an attribute list that ends the last text of a line,
// after a blank. Taken off the text (and the line, when nothing is left).
std::optional<Attributes> take_trailing_attributes(Line& line) {
  if (line.empty() || type_of(line.back()) != CMARK_NODE_TEXT) return std::nullopt;
  const std::string text = literal_of(line.back());
  const size_t last = text.find_last_not_of(" \t");
  if (last == std::string::npos || text[last] != '}') return std::nullopt;
  const size_t open = text.rfind('{', last);
  if (open == std::string::npos || open == 0 || !is_blank_char(text[open - 1])) return std::nullopt;
  auto attrs = parse_attribute_list(std::string_view(text).substr(open, last - open + 1));
  if (!attrs) return std::nullopt;
  const size_t keep = text.find_last_not_of(" \t", open - 1);
  if (keep == std::string::npos) {
    free_node(line.back());
    line.pop_back();
  } else {
    set_literal(line.back(), text.substr(0, keep + 1));
  }
  return attrs;
}

// A paragraph whose last line is an attribute list and nothing else.
std::optional<Attributes> take_last_line_attributes(cmark_node* paragraph) {
  cmark_node* last = cmark_node_last_child(paragraph);
  cmark_node* before = last ? cmark_node_previous(last) : nullptr;
  if (!before || !is_line_break(before) || type_of(last) != CMARK_NODE_TEXT) return std::nullopt;
  auto attrs = parse_attribute_list(trim_blanks(cmark_node_get_literal(last)));
  if (!attrs) return std::nullopt;
  free_node(last);
  free_node(before);
  return attrs;
}

// Puts the inline content of `node` into the element `tag` with the
// attributes, in the node's place.
void rebuild_with_attributes(cmark_node* node, const std::string& tag, const Attributes& attrs,
                             RetiredBlocks& retired) {
  NodePtr block = custom_node(CMARK_NODE_CUSTOM_BLOCK, "", "");
  NodePtr inner = custom_node(CMARK_NODE_CUSTOM_INLINE, open_tag(tag, attrs), "</" + tag + ">");
  move_children(node, inner.get());
  append(block.get(), std::move(inner));
  insert_before(node, std::move(block));
  retired.retire(node);
}

// Applies the attribute lists of headings and paragraphs; answers the ids given.
std::set<std::string> apply_attribute_lists(cmark_node* doc, RetiredBlocks& retired) {
  std::set<std::string> ids;
  for (cmark_node* block : text_blocks(doc)) {
    const bool heading = type_of(block) == CMARK_NODE_HEADING;
    std::optional<Attributes> attrs;
    if (heading) {
      cmark_node* last = cmark_node_last_child(block);
      if (!last) continue;
      Line line = {last};
      attrs = take_trailing_attributes(line);
    } else {
      attrs = take_last_line_attributes(block);
    }
    if (!attrs) continue;
    if (!attrs->id.empty()) ids.insert(attrs->id);
    const std::string tag =
        heading ? "h" + std::to_string(cmark_node_get_heading_level(block)) : std::string("p");
    rebuild_with_attributes(block, tag, *attrs, retired);
  }
  return ids;
}

// "[see](#intro)" still reaches the element whose id got the prefix.
void retarget_fragment_links(cmark_node* doc, const std::set<std::string>& ids) {
  if (ids.empty()) return;
  std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc));
  if (!it) throw std::runtime_error("cannot walk the Markdown tree");
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    cmark_node* link = cmark_iter_get_node(it.get());
    if (ev != CMARK_EVENT_ENTER || type_of(link) != CMARK_NODE_LINK) continue;
    const char* url = cmark_node_get_url(link);
    if (!url || url[0] != '#' || !ids.count(url + 1)) continue;
    const std::string target = "#" + std::string(AUTHOR_NAME_PREFIX) + (url + 1);
    if (!cmark_node_set_url(link, target.c_str())) throw std::runtime_error("cannot set a link target");
  }
}

// --- Definition lists: term lines, then lines that start with ": ".

bool opens_definition(std::string_view text) {
  return text.size() >= 2 && text[0] == ':' && is_blank_char(text[1]);
}

bool starts_definition(const Line& line) {
  return !line.empty() && type_of(line.front()) == CMARK_NODE_TEXT &&
         opens_definition(cmark_node_get_literal(line.front()));
}

void strip_definition_marker(Line& line) {
  const std::string text = literal_of(line.front());
  const size_t start = text.find_first_not_of(" \t", 1);
  if (start == std::string::npos) {
    free_node(line.front());
    line.erase(line.begin());
  } else {
    set_literal(line.front(), text.substr(start));
  }
}

NodePtr new_definition_list() { return custom_node(CMARK_NODE_CUSTOM_BLOCK, "<dl>", "</dl>"); }

void add_term(cmark_node* list, Line& line) {
  if (line.empty()) return;
  const Attributes attrs = take_trailing_attributes(line).value_or(Attributes{});
  cmark_node* term = append_inline_element(list, open_tag("dt", attrs), "</dt>");
  for (cmark_node* node : line) move_to(term, node);
}

// A definition preceded by a blank line holds a paragraph, as its own
// block; otherwise its text sits in the <dd> directly.
cmark_node* add_definition(cmark_node* list, Line& line, bool loose) {
  cmark_node* content;
  if (loose) {
    NodePtr block = custom_node(CMARK_NODE_CUSTOM_BLOCK, "<dd>", "</dd>");
    NodePtr paragraph = new_node(CMARK_NODE_PARAGRAPH);
    content = paragraph.get();
    append(block.get(), std::move(paragraph));
    append(list, std::move(block));
  } else {
    content = append_inline_element(list, "<dd>", "</dd>");
  }
  for (cmark_node* node : line) move_to(content, node);
  return content;
}

class DefinitionLists {
 public:
  explicit DefinitionLists(RetiredBlocks& retired) : retired_(retired) {}

  void convert_in(cmark_node* container) {
    for (cmark_node* child : children_of(container)) {
      switch (type_of(child)) {
        case CMARK_NODE_PARAGRAPH:
          convert_paragraph(child);
          break;
        case CMARK_NODE_BLOCK_QUOTE:
        case CMARK_NODE_LIST:
        case CMARK_NODE_ITEM:
        case CMARK_NODE_FOOTNOTE_DEFINITION:
          convert_in(child);
          break;
        default:
          break;
      }
    }
  }

 private:
  // Lines before a definition are its terms. After a definition, lines up
  // to the next definition are new terms; after the last one they carry
  // on its text. A paragraph that opens with a definition takes its terms
  // from the paragraph before, or adds to the list before it.
  void convert_paragraph(cmark_node* paragraph) {
    if (!some_line_opens(paragraph, opens_definition)) return;
    ParagraphLines pl = split_lines(paragraph);
    const size_t n = pl.lines.size();
    std::vector<bool> is_definition(n);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      is_definition[i] = starts_definition(pl.lines[i]);
      any = any || is_definition[i];
    }
    if (!any) return;

    cmark_node* previous = cmark_node_previous(paragraph);
    cmark_node* list = previous && made_.count(previous) ? previous : nullptr;
    if (is_definition[0] && !list) {
      if (!previous || type_of(previous) != CMARK_NODE_PARAGRAPH) return;
      list = start_list_before(previous);
      ParagraphLines terms = split_lines(previous);
      for (Line& term : terms.lines) add_term(list, term);
      retired_.retire(previous);
    }
    if (!list) list = start_list_before(paragraph);

    for (size_t i = 0; i < n;) {
      size_t next = i + 1;
      while (next < n && !is_definition[next]) ++next;
      if (!is_definition[i]) {
        for (; i < next; ++i) add_term(list, pl.lines[i]);
        continue;
      }
      strip_definition_marker(pl.lines[i]);
      cmark_node* content = add_definition(list, pl.lines[i], i == 0);
      ++i;
      if (next == n) {
        for (; i < n; ++i) {
          move_to(content, pl.breaks[i - 1]);
          for (cmark_node* node : pl.lines[i]) move_to(content, node);
        }
      }
    }
    retired_.retire(paragraph);
  }

  cmark_node* start_list_before(cmark_node* node) {
    NodePtr list = new_definition_list();
    cmark_node* raw = list.get();
    insert_before(node, std::move(list));
    made_.insert(raw);
    return raw;
  }

  RetiredBlocks& retired_;
  std::unordered_set<cmark_node*> made_;
};

// --- Abbreviations: "*[HTML]: Hyper Text Markup Language" on a line of its
// own marks every "HTML" of the text.

struct AbbreviationDefinition {
  std::string name;
  std::string title;
};

std::optional<AbbreviationDefinition> abbreviation_definition(const Line& line) {
  if (!starts_with_text(line, "*[")) return std::nullopt;
  std::string text;
  for (cmark_node* node : line) append_plain_text(node, text);
  const size_t close = text.find(']', 2);
  if (close == std::string::npos) return std::nullopt;
  size_t colon = close + 1;
  if (colon < text.size() && text[colon] == ' ') ++colon;
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;
  std::string name = text.substr(2, close - 2);
  if (trim_blanks(name).empty() || name.size() > MAX_ABBREVIATION_BYTES) return std::nullopt;
  return AbbreviationDefinition{std::move(name), std::string(trim_blanks(std::string_view(text).substr(colon + 1)))};
}

// Takes the definition lines out of the paragraphs; the latest definition
// of a name wins, and an empty title takes the name back.
std::map<std::string, std::string> take_abbreviations(cmark_node* doc) {
  std::map<std::string, std::string> abbreviations;
  for (cmark_node* paragraph : text_blocks(doc)) {
    if (type_of(paragraph) != CMARK_NODE_PARAGRAPH ||
        !some_line_opens(paragraph, [](std::string_view t) { return t.starts_with("*["); }))
      continue;
    ParagraphLines pl = split_lines(paragraph);
    bool removed = false;
    for (const Line& line : pl.lines) {
      auto definition = abbreviation_definition(line);
      if (!definition) continue;
      abbreviations[definition->name] = definition->title;
      for (cmark_node* node : line) free_node(node);
      removed = true;
    }
    if (!removed) continue;
    // The breaks that stood beside removed lines: none may lead, trail or double.
    cmark_node* previous_kept = nullptr;
    for (cmark_node* node : children_of(paragraph)) {
      if (is_line_break(node) && (!previous_kept || is_line_break(previous_kept))) {
        free_node(node);
        continue;
      }
      previous_kept = node;
    }
    if (cmark_node* last = cmark_node_last_child(paragraph); last && is_line_break(last)) free_node(last);
    if (!cmark_node_first_child(paragraph)) free_node(paragraph);
  }
  for (auto it = abbreviations.begin(); it != abbreviations.end();)
    it = it->second.empty() ? abbreviations.erase(it) : std::next(it);
  return abbreviations;
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Marks the abbreviations in the rendered fragment, longest first, each as a
// whole word where its own edge is a letter or digit (so "HTML" is marked in
// "用HTML写" and in "HTML.", never in "XHTMLX"). This works on the markup
// because the table extension lets no foreign node into a cell; the markup
// is plain to walk: its text never holds a raw "<", its tags never a raw
// ">", and code sits between <code> and </code>.
class AbbreviationMarker {
 public:
  explicit AbbreviationMarker(const std::map<std::string, std::string>& abbreviations) {
    states_.emplace_back();
    for (const auto& [name, title] : abbreviations) {
      int state = 0;
      const std::string escaped = escape_html(name, Apostrophe::Keep);
      starts_name_[static_cast<unsigned char>(escaped.front())] = true;
      for (unsigned char c : escaped) {
        int next = step(state, c);
        if (next < 0) {
          next = static_cast<int>(states_.size());
          auto& edges = states_[state].edges;
          edges.insert(std::lower_bound(edges.begin(), edges.end(), std::make_pair(c, 0)), {c, next});
          states_.emplace_back();
        }
        state = next;
      }
      states_[state].abbreviation = static_cast<int>(open_tags_.size());
      open_tags_.push_back("<abbr title=\"" + escape_html(title) + "\">");
    }
  }

  std::string mark(const std::string& html) const {
    std::string out;
    out.reserve(html.size() + html.size() / 8);
    bool in_code = false;
    for (size_t i = 0; i < html.size();) {
      if (html[i] == '<') {
        size_t close = html.find('>', i);
        close = close == std::string::npos ? html.size() : close + 1;
        const std::string_view tag = std::string_view(html).substr(i, close - i);
        if (tag.starts_with("<code>") || tag.starts_with("<code "))
          in_code = true;
        else if (tag == "</code>")
          in_code = false;
        out += tag;
        i = close;
        continue;
      }
      size_t next = html.find('<', i);
      if (next == std::string::npos) next = html.size();
      const std::string_view text = std::string_view(html).substr(i, next - i);
      if (in_code)
        out += text;
      else
        mark_text(text, out);
      i = next;
    }
    return out;
  }

 private:
  // A trie over the escaped names: its states and the byte-sorted edges out of each.
  struct State {
    std::vector<std::pair<unsigned char, int>> edges;
    int abbreviation = -1;
  };

  int step(int state, unsigned char c) const {
    const auto& edges = states_[state].edges;
    auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(c, 0));
    return it != edges.end() && it->first == c ? it->second : -1;
  }

  void mark_text(std::string_view text, std::string& out) const {
    size_t plain_from = 0;
    for (size_t i = 0; i < text.size();) {
      size_t end = 0;
      int found = -1;
      const unsigned char first = static_cast<unsigned char>(text[i]);
      if (starts_name_[first] && (i == 0 || !is_word_byte(text[i]) || !is_word_byte(text[i - 1]))) {
        int state = 0;
        for (size_t j = i; j < text.size(); ++j) {
          state = step(state, static_cast<unsigned char>(text[j]));
          if (state < 0) break;
          if (states_[state].abbreviation >= 0 &&
              (j + 1 == text.size() || !is_word_byte(text[j]) || !is_word_byte(text[j + 1]))) {
            found = states_[state].abbreviation;
            end = j + 1;
          }
        }
      }
      if (found < 0) {
        ++i;
        continue;
      }
      out += text.substr(plain_from, i - plain_from);
      out += open_tags_[found];
      out += text.substr(i, end - i);
      out += "</abbr>";
      i = plain_from = end;
    }
    out += text.substr(plain_from);
  }

  std::vector<State> states_;
  std::array<bool, 256> starts_name_{};  // the first bytes of the names
  std::vector<std::string> open_tags_;   // per abbreviation
};

// What every use of each syntax needs in the source, so that a reply
// without it costs no walk of the tree.
bool may_define_abbreviations(std::string_view text) { return text.find("*[") != std::string_view::npos; }

// A line that ends in braces opening with "#", "." or a key (a heading's
// closing hashes may follow).
bool may_hold_attribute_lists(std::string_view text) {
  for (size_t close = text.find('}'); close != std::string_view::npos; close = text.find('}', close + 1)) {
    const size_t after = text.find_first_not_of(" \t\r#", close + 1);
    if (after != std::string_view::npos && text[after] != '\n') continue;
    const size_t line = text.rfind('\n', close);
    const size_t open = text.rfind('{', close);
    if (open == std::string_view::npos || (line != std::string_view::npos && open < line)) continue;
    size_t k = open + 1;
    if (k < close && text[k] == ':') ++k;
    while (k < close && is_blank_char(text[k])) ++k;
    if (text[k] == '#' || text[k] == '.' || is_attribute_key_char(text[k])) return true;
  }
  return false;
}

// A line that starts with ": ", after any indentation and quote markers.
bool may_hold_definitions(std::string_view text) {
  for (size_t start = 0; start < text.size();) {
    size_t k = text.find_first_not_of(" \t>", start);
    if (k == std::string_view::npos) return false;
    if (text[k] == ':' && k + 1 < text.size() && is_blank_char(text[k + 1])) return true;
    start = text.find('\n', k);
    if (start == std::string_view::npos) return false;
    ++start;
  }
  return false;
}

// Abbreviations, definition lists and attribute lists on the parsed tree of
// `text`; answers the abbreviations, which are marked once it is rendered.
std::map<std::string, std::string> add_extra_syntax(std::string_view text, cmark_node* doc,
                                                    RetiredBlocks& retired) {
  const bool abbreviations = may_define_abbreviations(text);
  const bool definitions = may_hold_definitions(text);
  const bool attribute_lists = may_hold_attribute_lists(text);
  if (!abbreviations && !definitions && !attribute_lists) return {};
  // Neighbouring texts as one node, so a line's first text holds its start.
  cmark_consolidate_text_nodes(doc);
  std::map<std::string, std::string> found;
  if (abbreviations) found = take_abbreviations(doc);
  if (definitions) DefinitionLists(retired).convert_in(doc);
  if (attribute_lists) retarget_fragment_links(doc, apply_attribute_lists(doc, retired));
  return found;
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
  RetiredBlocks retired;  // freed after the render
  std::map<std::string, std::string> abbreviations;
  if (full) abbreviations = add_extra_syntax(text, doc.get(), retired);
  show_raw_html_as_text(doc.get());
  std::unique_ptr<char, CFree> html(
      cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get())));
  if (!html) throw std::runtime_error("cannot render the Markdown text");
  if (abbreviations.empty()) return std::string(html.get());
  return AbbreviationMarker(abbreviations).mark(html.get());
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

}  // namespace tavrin
