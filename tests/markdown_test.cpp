/*
 * Checks the HTML that render_markdown makes from untrusted reply text: the supported syntax, the
 * added definition lists, abbreviations and attribute lists, and that raw markup and script
 * targets never get through. Most tests run tables of inputs, looking either for fragments or for
 * the exact output. Others replace the converter to drive the fallback from the full set to the
 * reduced one and then to escaped text. The last ones check that calls leave nothing behind for
 * each other, also when run in parallel, and that an extremely wide table does not become one.
 */
#include "chat/markdown.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/api.h"

namespace tavrin {
namespace {

// Meant for output where only some fragments matter; Exact below pins the whole HTML.
struct Case {
  std::string input;
  std::vector<std::string> present;  // each must appear in the HTML
  std::vector<std::string> absent;   // none may appear
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RenderMarkdown, ConvertsTheSupportedSyntax) {
  // The language class takes only the first word after the fence, and a single line break becomes
  // a <br />. Changing from numbers to dashes starts a new list. Raw tags, <think> among them,
  // stay visible as escaped text, and a refused link target leaves an empty href while the link
  // text stays. "avascript" without its first letter catches the word in either spelling used
  // here.
  const Case cases[] = {
      {"```js\nvar a = 1 < 2;\n```",
       {"<pre><code class=\"language-js\">var a = 1 &lt; 2;\n</code></pre>"},
       {}},
      {"~~~py extra words\nx\n~~~", {"<code class=\"language-py\">x\n</code>"}, {}},
      {"```\n<b>&</b>\n```", {"<pre><code>&lt;b&gt;&amp;&lt;/b&gt;\n</code></pre>"}, {"<b>"}},
      {"line one\nline two", {"<p>line one<br />\nline two</p>"}, {}},
      {"1. a\n2. b\n- c\n- d",
       {"<ol>\n<li>a</li>\n<li>b</li>\n</ol>\n<ul>\n<li>c</li>\n<li>d</li>\n</ul>"},
       {}},
      {"3. three\n4. four", {"<ol start=\"3\">\n<li>three</li>"}, {}},
      {"# Title\n\n> quoted *em* **strong** `code`\n\n---",
       {"<h1>Title</h1>", "<blockquote>", "<em>em</em>", "<strong>strong</strong>",
        "<code>code</code>", "<hr />"},
       {}},
      {"\tindented", {"<pre><code>indented\n</code></pre>"}, {}},
      {"\\*not em\\*", {"<p>*not em*</p>"}, {"<em>"}},
      {"[site](https://example.com) ![pic](https://example.com/a.png)",
       {"<a href=\"https://example.com\">site</a>",
        "<img src=\"https://example.com/a.png\" alt=\"pic\" />"},
       {}},
      {"<img src=x onerror=alert(1)>", {"&lt;img src=x onerror=alert(1)&gt;"}, {"<img"}},
      {"<think>\nhidden reasoning\n</think>\n\nanswer",
       {"&lt;think&gt;<br />\nhidden reasoning<br />\n&lt;/think&gt;", "<p>answer</p>"},
       {"<think"}},
      {"a <b onclick=\"x()\">bold</b> <!-- note --> c",
       {"a &lt;b onclick=&quot;x()&quot;&gt;bold&lt;/b&gt; &lt;!-- note --&gt; c"},
       {"<b", "<!--"}},
      {"<script>alert(1)</script>", {"&lt;script&gt;alert(1)&lt;/script&gt;"}, {"<script"}},
      {"- item <span>x</span>", {"<li>item &lt;span&gt;x&lt;/span&gt;</li>"}, {"<span"}},
      {"[x](javascript:alert(1))", {"<a href=\"\">x</a>"}, {"javascript"}},
      {"[x](JavaScript:alert(1)) [y](vbscript:msgbox) [z](data:text/html,<b>)",
       {"<a href=\"\">x</a>", "<a href=\"\">y</a>", "<a href=\"\">z</a>"},
       {"avascript", "vbscript", "data:"}},
      {"![i](javascript:alert(1))", {"<img src=\"\" alt=\"i\" />"}, {"javascript"}},
      {"| a | b | c |\n|:--|:-:|--:|\n| 1 | 2 | 3 |",
       {"<table>", "<th align=\"left\">a</th>", "<th align=\"center\">b</th>",
        "<th align=\"right\">c</th>", "<td align=\"left\">1</td>"},
       {}},
      {"Text[^1].\n\n[^1]: The note.",
       {"<sup class=\"footnote-ref\"><a href=\"#fn-1\"", "<section class=\"footnotes\"",
        "The note."},
       {"[^1]"}},
      {"~~gone~~ and https://example.org/x",
       {"<del>gone</del>", "<a href=\"https://example.org/x\">https://example.org/x</a>"},
       {}},
      {"bad \xff byte", {"bad \xEF\xBF\xBD byte"}, {"\xff"}},
  };
  Api api;
  for (const auto& c : cases) {
    const std::string html = render_markdown(c.input);
    for (const auto& s : c.present)
      EXPECT_NE(html.find(s), std::string::npos) << c.input << "\n=> " << html;
    for (const auto& s : c.absent)
      EXPECT_EQ(html.find(s), std::string::npos) << c.input << "\n=> " << html;
    // The call through the Api must give the very same HTML as the direct one.
    EXPECT_EQ(api.render_markdown(c.input), html);
  }
}

struct Exact {
  std::string input;
  std::string html;
};

// Compares the whole output, so an extra tag or a lost line break fails as well.
void expect_renders(const std::vector<Exact>& cases) {
  for (const auto& c : cases) EXPECT_EQ(render_markdown(c.input), c.html) << c.input;
}

TEST(RenderMarkdown, DefinitionLists) {
  // A line is a term when a definition line follows it. In the second case "Orange" comes after a
  // definition but has ": Citrus" below it, so it is a new term, while "that wraps" has none and
  // continues the text of Citrus.
  expect_renders({
      {"Apple\n: Pomaceous fruit", "<dl>\n<dt>Apple</dt>\n<dd>Pomaceous fruit</dd>\n</dl>\n"},
      // Several terms and definitions; after the last definition, lines carry on its text.
      {"Apple\nPear\n: Fruit\n: Food\nOrange\n: Citrus\nthat wraps",
       "<dl>\n<dt>Apple</dt>\n<dt>Pear</dt>\n<dd>Fruit</dd>\n<dd>Food</dd>\n<dt>Orange</dt>\n"
       "<dd>Citrus<br />\nthat wraps</dd>\n</dl>\n"},
      // A blank line before a definition gives it a paragraph; blocks in a row make one list.
      {"Term\n\n: Loose\n\n: Also loose\n\nNext\n: Tight\n\nAfter",
       "<dl>\n<dt>Term</dt>\n<dd>\n<p>Loose</p>\n</dd>\n<dd>\n<p>Also loose</p>\n</dd>\n"
       "<dt>Next</dt>\n<dd>Tight</dd>\n</dl>\n<p>After</p>\n"},
      {"**Bold** term\n: with `code` and [a link](https://example.com/x)",
       "<dl>\n<dt><strong>Bold</strong> term</dt>\n<dd>with <code>code</code> and "
       "<a href=\"https://example.com/x\">a link</a></dd>\n</dl>\n"},
      {"> Quoted\n> : inside\n\n1. Listed\n   : inside",
       "<blockquote>\n<dl>\n<dt>Quoted</dt>\n<dd>inside</dd>\n</dl>\n</blockquote>\n"
       "<ol>\n<li>\n<dl>\n<dt>Listed</dt>\n<dd>inside</dd>\n</dl>\n</li>\n</ol>\n"},
      // Hostile values stay text, and targets keep the link rules.
      {"<b onclick=\"x()\">T</b>\n: \"quoted\" <script>alert(1)</script> [x](javascript:alert(1))",
       "<dl>\n<dt>&lt;b onclick=&quot;x()&quot;&gt;T&lt;/b&gt;</dt>\n<dd>&quot;quoted&quot; "
       "&lt;script&gt;alert(1)&lt;/script&gt; <a href=\"\">x</a></dd>\n</dl>\n"},
      // Not definitions: no term before, a colon inside a line or a code span, code blocks.
      {": alone", "<p>: alone</p>\n"},
      {"Note: this\nTime: 10:00", "<p>Note: this<br />\nTime: 10:00</p>\n"},
      {"Term\n`: code`", "<p>Term<br />\n<code>: code</code></p>\n"},
      {"```\nTerm\n: code\n```", "<pre><code>Term\n: code\n</code></pre>\n"},
  });
}

TEST(RenderMarkdown, Abbreviations) {
  const std::string html = "<abbr title=\"Hyper Text Markup Language\">HTML</abbr>";
  // A letter, digit or underscore beside the name prevents a match, so XHTML, HTML5 and HTML_x
  // stay plain, while a Chinese character does not. For the same reason W3 is not marked inside
  // W3C. In the K and M case the later lines win: M becomes Million, and the empty definition
  // leaves K unmarked. Names of 100 and 101 bytes test both sides of the length limit.
  expect_renders({
      // Every HTML of the text, before and after the definition, which itself goes.
      {"HTML first.\n\n*[HTML]: Hyper Text Markup Language\n\n# HTML\n\n- *HTML* and [HTML](https://example.com)",
       "<p>" + html + " first.</p>\n<h1>" + html + "</h1>\n<ul>\n<li><em>" + html + "</em> and " +
           "<a href=\"https://example.com\">" + html + "</a></li>\n</ul>\n"},
      // Whole words only, next to Chinese too; code and image texts are left alone.
      {"*[HTML]: Hyper Text Markup Language\n\nXHTML HTML5 HTML_x 用HTML写 (HTML). `HTML` ![HTML](https://example.com/a.png)\n\n"
       "    HTML",
       "<p>XHTML HTML5 HTML_x 用" + html + "写 (" + html +
           "). <code>HTML</code> <img src=\"https://example.com/a.png\" alt=\"HTML\" /></p>\n"
           "<pre><code>HTML\n</code></pre>\n"},
      {"*[W3C]: World Wide Web Consortium\n*[W3]: Three\n\n| W3C | W3 |\n|---|---|\n| ~~W3C~~ | x |",
       "<table>\n<thead>\n<tr>\n<th><abbr title=\"World Wide Web Consortium\">W3C</abbr></th>\n"
       "<th><abbr title=\"Three\">W3</abbr></th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td><del><abbr title=\"World Wide Web Consortium\">W3C</abbr></del></td>\n<td>x</td>\n</tr>\n"
       "</tbody>\n</table>\n"},
      // Among other lines, the definition line alone goes; the last definition wins
      // and an empty one takes the name back.
      {"Intro\n*[K]: Kilo\n*[M]: Mega\nK and M\n\n*[M]: Million\n*[K]:",
       "<p>Intro<br />\nK and <abbr title=\"Million\">M</abbr></p>\n"},
      // Hostile values: the title and the marked text are escaped, a target is only text.
      {"*[AT&T]: \"><script>alert(1)</script> javascript:alert(1)\n\nAT&T <b>",
       "<p><abbr title=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt; javascript:alert(1)\">AT&amp;T</abbr>"
       " &lt;b&gt;</p>\n"},
      {"*[x\" onmouseover=\"alert(1)]: t\n\nx\" onmouseover=\"alert(1)",
       "<p><abbr title=\"t\">x&quot; onmouseover=&quot;alert(1)</abbr></p>\n"},
      // A name longer than 100 bytes is no abbreviation.
      {"*[" + repeat("a", 100) + "]: t\n\n" + repeat("a", 100),
       "<p><abbr title=\"t\">" + repeat("a", 100) + "</abbr></p>\n"},
      {"*[" + repeat("a", 101) + "]: t", "<p>*[" + repeat("a", 101) + "]: t</p>\n"},
  });
}

// Ids and classes get the prefix "md-", so a reply can neither take a page
// element's id nor put on a page style.
TEST(RenderMarkdown, AttributeListsAddPrefixedIdsAndClasses) {
  // A link to #intro becomes #md-intro because this text defines that id; #elsewhere is not
  // defined here and stays as written. In a heading the list needs a blank before it, and under a
  // paragraph it must fill its line. Alone between blank lines it has nothing to attach to and
  // stays text.
  expect_renders({
      {"# Title {: #intro .big .wide}\n\nSome text\n{: #p1 .note}\n\n[back](#intro) [away](#elsewhere)",
       "<h1 id=\"md-intro\" class=\"md-big md-wide\">Title</h1>\n<p id=\"md-p1\" class=\"md-note\">Some text</p>\n"
       "<p><a href=\"#md-intro\">back</a> <a href=\"#elsewhere\">away</a></p>\n"},
      {"Setext title {#s}\n---\n\nTerm {: .t}\n: def\n\n- item\n  {.i}",
       "<h2 id=\"md-s\">Setext title</h2>\n<dl>\n<dt class=\"md-t\">Term</dt>\n<dd>def</dd>\n</dl>\n"
       "<ul>\n<li>\n<p class=\"md-i\">item</p>\n</li>\n</ul>\n"},
      {"# Page names {: #input .confirm-overlay}", "<h1 id=\"md-input\" class=\"md-confirm-overlay\">Page names</h1>\n"},
      {"## Closed {.c} ##\r\n\r\nLine\r\n{: #crlf}\r\n",
       "<h2 class=\"md-c\">Closed</h2>\n<p id=\"md-crlf\">Line</p>\n"},
      // Hostile values: quotes and tags escaped; handlers, styles and targets dropped.
      {"# Hostile {: #x\"y .a<b onclick=\"alert(1)\" style='position:fixed'}\n\n"
       "text\n{: href=\"javascript:alert(1)\" #j}",
       "<h1 id=\"md-x&quot;y\" class=\"md-a&lt;b\">Hostile</h1>\n<p id=\"md-j\">text</p>\n"},
      // Braces that are no attribute list stay text.
      {"# Raw {: #<b>x</b>}\n\ntext\n{: .a} more\n\ntext\n{x}\n\njson\n{ \"a\": 1 }\n\n{: #solo}\n\n"
       "# No blank{: #n}\n\ntext\n{: #open",
       "<h1>Raw {: #&lt;b&gt;x&lt;/b&gt;}</h1>\n<p>text<br />\n{: .a} more</p>\n<p>text<br />\n{x}</p>\n"
       "<p>json<br />\n{ &quot;a&quot;: 1 }</p>\n<p>{: #solo}</p>\n<h1>No blank{: #n}</h1>\n"
       "<p>text<br />\n{: #open</p>\n"},
  });
}

// Whatever the reply writes, the markup holds only the elements and
// attributes the converter makes, ids and classes of its own naming, and no
// script target.
TEST(RenderMarkdown, ExtraSyntaxNeverLetsMarkupThrough) {
  // Each text puts quotes, tags or handlers where the converter writes a value of its own: a
  // title, an id, a class, a link target or a footnote.
  const std::string texts[] = {
      "T\" onclick=\"alert(1)\n: <img src=x onerror=alert(1)> {: .x onclick=alert(1)}",
      "*[<img src=x onerror=alert(1)>]: <script>alert(1)</script>\n\n<img src=x onerror=alert(1)>",
      "*[a]: \" onmouseover=\"alert(1)\n*[b\"]: x\n\na b\" [a](javascript:alert(1)) ![a](javascript:alert(1))",
      "# x {: #a\" onclick=\"alert(1) .b}\n\n# y {: #\"><script>alert(1)</script>}\n\np\n{: style=\"x\" .c'}",
      "[go](#a\"onclick=\"alert(1))\n\n# h {: #a\"onclick=\"alert(1)}",
      "T\n: d[^1]\n\n[^1]: <i>n</i>\n    : {: #fn-1}",
  };
  // Attribute values may hold no quote and no angle bracket. A value that broke out of its quotes
  // would therefore usually spoil the match and leave its "<" behind for the check below, or show
  // up as an attribute name that is not on the list. Group 2 is the element name, group 3 all its
  // attributes.
  const std::regex tag(R"re(<(/?)([a-z0-9]+)((?:\s[a-z-]+(?:="[^"<>]*")?)*)\s*/?>)re");
  // An attribute without a value gives an empty second group.
  const std::regex attribute(R"re(\s([a-z-]+)(?:="([^"]*)")?)re");
  const std::set<std::string> elements = {"p", "br", "h1", "dl", "dt", "dd", "abbr", "a", "img", "em",
                                          "strong", "sup", "section", "ol", "li", "code"};
  for (const auto& text : texts) {
    const std::string html = render_markdown(text);
    // Every "<" of the markup opens one of the converter's tags.
    std::string rest = std::regex_replace(html, tag, "");
    // Text content has its "<" escaped as &lt;, so after the known tags are removed none may be
    // left.
    EXPECT_EQ(rest.find('<'), std::string::npos) << text << "\n=> " << html;
    for (auto t = std::sregex_iterator(html.begin(), html.end(), tag); t != std::sregex_iterator(); ++t) {
      EXPECT_TRUE(elements.count((*t)[2])) << (*t)[0] << " in " << html;
      // The copy must be a named variable: the iterator below keeps pointing into it, and a
      // temporary would be gone after the first statement.
      const std::string attrs = (*t)[3];
      for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), attribute); a != std::sregex_iterator();
           ++a) {
        const std::string name = (*a)[1], value = (*a)[2];
        if (name == "id") {
          // rfind with position 0 can match only at the start, so this tests for a prefix. Ids
          // beginning with "fn" come from footnotes.
          EXPECT_TRUE(value.rfind("md-", 0) == 0 || value.rfind("fn", 0) == 0) << (*t)[0];
        } else if (name == "class") {
          EXPECT_TRUE(value.rfind("md-", 0) == 0 || value.rfind("footnote", 0) == 0) << (*t)[0];
        } else if (name == "href" || name == "src") {
          // None of the texts has a harmless outside address, so a target can only be emptied or
          // point within the page.
          EXPECT_TRUE(value.empty() || value.rfind("#", 0) == 0) << (*t)[0];
        } else {
          // An unlisted name fails here, so a handler such as onclick is caught even when its tag
          // is well formed.
          EXPECT_TRUE(name == "title" || name == "alt" || name.rfind("data-footnote", 0) == 0 ||
                      name == "aria-label")
              << (*t)[0] << " in " << html;
        }
      }
    }
  }
}

TEST(RenderMarkdown, ReducedSetLeavesTheExtraSyntaxAsText) {
  // The line break after A stays a plain one: the reduced set makes no <br /> either.
  EXPECT_EQ(convert_markdown("*[A]: a\n\nA\n: d\n\n# h {: #i}", MarkdownFeatures::Reduced),
            "<p>*[A]: a</p>\n<p>A\n: d</p>\n<h1>h {: #i}</h1>\n");
}

TEST(RenderMarkdown, BlankTextGivesEmptyText) {
  for (const std::string text : {"", " ", "\n\n", " \t\r\n "})
    EXPECT_EQ(render_markdown(text), "") << text;
}

TEST(RenderMarkdown, FootnoteNumberingStartsAfreshEachCall) {
  const std::string text = "A[^n] B[^m]\n\n[^n]: one\n[^m]: two";
  const std::string first = render_markdown(text);
  // Uses another footnote label and defines the link name x, so that anything kept between calls
  // would show in the two checks below.
  render_markdown("Other[^z]\n\n[^z]: zed\n\n[x]: /defined-elsewhere");
  EXPECT_EQ(render_markdown(text), first);
  // With no definition in its own text, [x] must stay text, although the call before defined it.
  EXPECT_EQ(render_markdown("[x]"), "<p>[x]</p>\n");
}

TEST(RenderMarkdown, FallsBackToReducedThenEscapedText) {
  int full_calls = 0;
  // Fails for the full set only and passes the reduced one to the real converter, so the second
  // step gives genuine output.
  auto full_fails = [&](const std::string& t, MarkdownFeatures f) {
    if (f == MarkdownFeatures::Full) {
      ++full_calls;
      throw std::runtime_error("full broke");
    }
    return convert_markdown(t, f);
  };
  // The failures are reported on standard output, and capturing it lets the test compare the exact
  // lines.
  testing::internal::CaptureStdout();
  const std::string reduced =
      render_markdown_with("a\nb ~~c~~ <i>\n\n| x |\n|---|\n| 1 |", full_fails);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Markdown渲染错误（完整扩展）: full broke\n");
  // The full set is tried once and not repeated.
  EXPECT_EQ(full_calls, 1);
  // The reduced set: tables and escaped tags, but no hard breaks or strikethrough.
  EXPECT_NE(reduced.find("<p>a\nb ~~c~~ &lt;i&gt;</p>"), std::string::npos) << reduced;
  // The table shows that the result comes from the reduced converter and not from the last step,
  // which only escapes.
  EXPECT_NE(reduced.find("<table>"), std::string::npos) << reduced;

  // The two messages differ, so the output shows which attempt each line belongs to and in what
  // order they ran.
  auto both_fail = [](const std::string&, MarkdownFeatures f) -> std::string {
    throw std::runtime_error(f == MarkdownFeatures::Full ? "one" : "two");
  };
  testing::internal::CaptureStdout();
  const std::string escaped = render_markdown_with("<b>&\"'</b>\n# h", both_fail);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Markdown渲染错误（完整扩展）: one\nMarkdown渲染错误（基础扩展）: two\n");
  // The last step escapes all five special characters, both kinds of quotes included, and <pre>
  // keeps the line breaks visible.
  EXPECT_EQ(escaped, "<pre>&lt;b&gt;&amp;&quot;&#x27;&lt;/b&gt;\n# h</pre>");
}

TEST(RenderMarkdown, ParallelRendersMatchSerialOnes) {
  // The texts use different extensions, so state shared between calls would be likely to show as a
  // wrong result.
  const std::vector<std::string> texts = {
      "~~struck~~ www.example.com and a@b.co\n\n| a | b |\n|---|---|\n| ~~x~~ | y |",
      "Note[^a] and more[^b].\n\n[^a]: first\n[^b]: second ~~old~~",
      "```cpp\nint main() {}\n```\n\n1. x\n2. y\n- z\n\nhttps://example.com/path?q=1",
      "plain *emphasis* with <tag> and ~single~ tildes\nnext line",
      "*[HTML]: Hyper Text\n\n# HTML {: #h .c}\n\nTerm\n: HTML ~~x~~\n\nText\n{: .p}",
  };
  // The expected results are made before any thread starts.
  std::vector<std::string> serial;
  for (const auto& t : texts) serial.push_back(render_markdown(t));

  constexpr int THREADS = 16, ROUNDS = 200;
  // Each thread counts in its own element, and the vector never grows while they run, so no lock
  // is needed.
  std::vector<int> wrong(THREADS, 0);
  std::vector<std::thread> pool;
  for (int i = 0; i < THREADS; ++i) {
    // i is copied because the loop goes on changing it; everything else is used by reference and
    // outlives the threads, which are joined below.
    pool.emplace_back([&, i] {
      for (int r = 0; r < ROUNDS; ++r) {
        // Shifts the start by the thread number: in round 0 thread 0 renders text 0 and thread 1
        // text 1, so different texts tend to be rendered at the same time.
        size_t k = (i + r) % texts.size();
        if (render_markdown(texts[k]) != serial[k]) ++wrong[i];
      }
    });
  }
  // The counters may be read only after every thread has ended.
  for (auto& t : pool) t.join();
  for (int i = 0; i < THREADS; ++i) EXPECT_EQ(wrong[i], 0) << "thread " << i;
}

TEST(RenderMarkdown, OverwideTableRendersAsTextWithAllItsCells) {
  const int cols = 20000;
  // Header, separator and one row, each 20000 cells wide, with a paragraph after them to show that
  // the rest of the text is still rendered.
  const std::string text = "|" + repeat("h|", cols) + "\n|" + repeat("-|", cols) + "\n|" +
                           repeat("c|", cols) + "\n\nafter";
  const std::string html = render_markdown(text);
  EXPECT_EQ(html.find("<table"), std::string::npos);
  // The header row must open the output as an ordinary paragraph with its bars intact.
  EXPECT_EQ(html.rfind("<p>|h|h|", 0), 0u) << html.substr(0, 40);
  EXPECT_NE(html.find("<p>after</p>"), std::string::npos);
  // The added tags make the output longer than the input, so a much shorter one would mean that
  // cells were dropped.
  EXPECT_GT(html.size(), text.size());

  // Real tables, even wide ones, are still tables.
  const std::string wide =
      "|" + repeat("h|", 100) + "\n|" + repeat("-|", 100) + "\n|" + repeat("c|", 100);
  const std::string table = render_markdown(wide);
  EXPECT_NE(table.find("<table>"), std::string::npos);
  // All hundred cells must stand one after another, which also rules out a row cut short.
  EXPECT_NE(table.find(repeat("<td>c</td>\n", 100)), std::string::npos);
}

}  // namespace
}  // namespace tavrin
