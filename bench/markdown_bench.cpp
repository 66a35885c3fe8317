#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_content.h"
#include "chat/markdown.h"

namespace {

// About 1 KB of a typical reply: prose with inline markup, a list, a code
// fence and a small table.
const char* const REPLY_SECTION = R"(## Step %d: reading the configuration

The loader reads **`settings.json`** first and falls back to the defaults when a key is
missing. See [the guide](https://example.com/guide) for the *full* list of keys.
这一步只读取配置文件，不会修改任何内容。

1. Open the file and parse it.
2. Check every key against the schema.
   - unknown keys are kept
   - wrong types fall back to the default
3. Report what changed.

```python
def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    return {**DEFAULTS, **data}
```

| Key | Type | Default |
|:----|:----:|--------:|
| `theme` | text | `"light"` |
| `timeout` | number | `30` |

> Note: a missing file is not an error; the defaults apply.

If the file exists but cannot be parsed, the loader keeps the previous values and shows the
error once, so a half-written file from another editor never wipes the settings. The next
save writes a complete file through a temporary name.

)";

// The same reply with the extra syntax in every section: an abbreviation, a
// definition list and attribute lists.
const char* const EXTRA_SECTION = R"(## Step %d: the settings file {: #step-%d .step}

*[JSON]: JavaScript Object Notation
*[UTF-8]: 8-bit Unicode Transformation Format

The loader reads the JSON file as UTF-8 and falls back to the defaults when a key is
missing; see [the first step](#step-1). 这一步只读取 JSON 配置文件，不会修改任何内容。
{: .note}

`theme`
: The colour scheme: "light", "dark" or "system".
: Changing it applies at once.

`timeout`
: Seconds to wait for the service, as a JSON number.

```python
def load(path):
    with open(path, encoding="utf-8") as f:
        return {**DEFAULTS, **json.load(f)}
```

| Key | Type | Default |
|:----|:----:|--------:|
| `theme` | text | `"light"` |
| `timeout` | JSON number | `30` |

If the file exists but cannot be parsed, the loader keeps the previous values and shows the
error once, so a half-written JSON file from another editor never wipes the settings.

)";

// Whole sections, as many as fit in the given size (at least one).
std::string reply_of_size(const char* section, size_t bytes) {
  std::string out;
  for (int i = 1;; ++i) {
    char buf[4096];
    std::snprintf(buf, sizeof buf, section, i, i);
    if (!out.empty() && out.size() + std::strlen(buf) > bytes) return out;
    out += buf;
  }
}

void render(benchmark::State& state, const std::string& text) {
  state.SetLabel(std::to_string(text.size()) + " bytes");
  for (auto _ : state) benchmark::DoNotOptimize(tavrin::render_markdown(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_RenderMarkdown(benchmark::State& state) {
  render(state, reply_of_size(REPLY_SECTION, static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_RenderMarkdown)->Arg(1 << 10)->Arg(100 << 10)->Unit(benchmark::kMicrosecond);

void BM_RenderMarkdownExtraSyntax(benchmark::State& state) {
  render(state, reply_of_size(EXTRA_SECTION, static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_RenderMarkdownExtraSyntax)->Arg(1 << 10)->Arg(100 << 10)->Unit(benchmark::kMicrosecond);

// The worst case of marking abbreviations: the longest name taken, matching
// all but its last byte from every word of 100 KB.
void BM_RenderMarkdownLongAbbreviation(benchmark::State& state) {
  std::string name;
  while (name.size() < 98) name += "a ";
  std::string text = "*[" + name + "b]: t\n\n";
  while (text.size() < (100 << 10)) text += "a ";
  render(state, text);
}
BENCHMARK(BM_RenderMarkdownLongAbbreviation)->Unit(benchmark::kMicrosecond);

// The whole text of page_speed's 1 MB streamed reply, as the last re-render
// of that reply converts it.
void BM_RenderMarkdownMegabyteReply(benchmark::State& state) {
  std::string text;
  for (const auto& piece : tavrin::bench::megabyte_pieces()) text += piece;
  render(state, text);
}
BENCHMARK(BM_RenderMarkdownMegabyteReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
