#include "store/markdown.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/api.h"

namespace tavrin {
namespace {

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
    EXPECT_EQ(api.render_markdown(c.input), html);
  }
}

TEST(RenderMarkdown, BlankTextGivesEmptyText) {
  for (const std::string text : {"", " ", "\n\n", " \t\r\n "})
    EXPECT_EQ(render_markdown(text), "") << text;
}

TEST(RenderMarkdown, FootnoteNumberingStartsAfreshEachCall) {
  const std::string text = "A[^n] B[^m]\n\n[^n]: one\n[^m]: two";
  const std::string first = render_markdown(text);
  render_markdown("Other[^z]\n\n[^z]: zed\n\n[x]: /defined-elsewhere");
  EXPECT_EQ(render_markdown(text), first);
  EXPECT_EQ(render_markdown("[x]"), "<p>[x]</p>\n");
}

TEST(RenderMarkdown, FallsBackToReducedThenEscapedText) {
  int full_calls = 0;
  auto full_fails = [&](const std::string& t, MarkdownFeatures f) {
    if (f == MarkdownFeatures::Full) {
      ++full_calls;
      throw std::runtime_error("full broke");
    }
    return convert_markdown(t, f);
  };
  testing::internal::CaptureStdout();
  const std::string reduced =
      render_markdown_with("a\nb ~~c~~ <i>\n\n| x |\n|---|\n| 1 |", full_fails);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Markdown渲染错误（完整扩展）: full broke\n");
  EXPECT_EQ(full_calls, 1);
  // The reduced set: tables and escaped tags, but no hard breaks or strikethrough.
  EXPECT_NE(reduced.find("<p>a\nb ~~c~~ &lt;i&gt;</p>"), std::string::npos) << reduced;
  EXPECT_NE(reduced.find("<table>"), std::string::npos) << reduced;

  auto both_fail = [](const std::string&, MarkdownFeatures f) -> std::string {
    throw std::runtime_error(f == MarkdownFeatures::Full ? "one" : "two");
  };
  testing::internal::CaptureStdout();
  const std::string escaped = render_markdown_with("<b>&\"'</b>\n# h", both_fail);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Markdown渲染错误（完整扩展）: one\nMarkdown渲染错误（基础扩展）: two\n");
  EXPECT_EQ(escaped, "<pre>&lt;b&gt;&amp;&quot;&#x27;&lt;/b&gt;\n# h</pre>");
}

TEST(RenderMarkdown, ParallelRendersMatchSerialOnes) {
  const std::vector<std::string> texts = {
      "~~struck~~ www.example.com and a@b.co\n\n| a | b |\n|---|---|\n| ~~x~~ | y |",
      "Note[^a] and more[^b].\n\n[^a]: first\n[^b]: second ~~old~~",
      "```cpp\nint main() {}\n```\n\n1. x\n2. y\n- z\n\nhttps://example.com/path?q=1",
      "plain *emphasis* with <tag> and ~single~ tildes\nnext line",
  };
  std::vector<std::string> serial;
  for (const auto& t : texts) serial.push_back(render_markdown(t));

  constexpr int THREADS = 16, ROUNDS = 200;
  std::vector<int> wrong(THREADS, 0);
  std::vector<std::thread> pool;
  for (int i = 0; i < THREADS; ++i) {
    pool.emplace_back([&, i] {
      for (int r = 0; r < ROUNDS; ++r) {
        size_t k = (i + r) % texts.size();
        if (render_markdown(texts[k]) != serial[k]) ++wrong[i];
      }
    });
  }
  for (auto& t : pool) t.join();
  for (int i = 0; i < THREADS; ++i) EXPECT_EQ(wrong[i], 0) << "thread " << i;
}

TEST(RenderMarkdown, OverwideTableRendersAsTextWithAllItsCells) {
  const int cols = 20000;
  const std::string text = "|" + repeat("h|", cols) + "\n|" + repeat("-|", cols) + "\n|" +
                           repeat("c|", cols) + "\n\nafter";
  const std::string html = render_markdown(text);
  EXPECT_EQ(html.find("<table"), std::string::npos);
  EXPECT_EQ(html.rfind("<p>|h|h|", 0), 0u) << html.substr(0, 40);
  EXPECT_NE(html.find("<p>after</p>"), std::string::npos);
  EXPECT_GT(html.size(), text.size());

  // Real tables, even wide ones, are still tables.
  const std::string wide =
      "|" + repeat("h|", 100) + "\n|" + repeat("-|", 100) + "\n|" + repeat("c|", 100);
  const std::string table = render_markdown(wide);
  EXPECT_NE(table.find("<table>"), std::string::npos);
  EXPECT_NE(table.find(repeat("<td>c</td>\n", 100)), std::string::npos);
}

}  // namespace
}  // namespace tavrin
