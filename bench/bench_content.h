#pragma once
// What the page benches show: a conversation that looks like real use
// (Markdown replies with lists, code, tables, think blocks and tool traces,
// about 640 bytes a message on average), the pieces of a burst and of a
// one-megabyte reply. The same for every bench and for the floor.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace tavrin::bench {

// The newest message of a seeded conversation carries this text, so a bench
// can tell when the page shows it.
inline std::string newest_marker(const std::string& tag) { return "最新回复-" + tag; }

inline std::string user_text(int i) {
  return "问题 " + std::to_string(i) + "：请帮我看看这段代码为什么在第 " + std::to_string(i % 97) +
         " 行报错？我已经试过重启了。";
}

inline std::string reply_text(int i) {
  const std::string n = std::to_string(i);
  std::string t;
  if (i % 7 == 0) t += "<think>先看看第 " + n + " 个问题的上下文，再决定怎么回答。</think>";
  t += "好的，这是第 " + n + " 个回答。原因主要有以下几点：\n\n";
  t += "1. **变量未初始化**：`count` 在使用前没有赋值，参见[说明](https://example.org/docs/" + n + ")。\n";
  t += "2. 循环边界写错了，the loop runs one step too far and reads past the end of the buffer.\n";
  t += "3. 头文件顺序。\n\n";
  if (i % 3 == 0) t += "```cpp\nint main() {\n  int count = 0;\n  return count + " + n + ";\n}\n```\n\n";
  if (i % 10 == 0) t += "| 选项 | 说明 |\n|---|---|\n| -O2 | 优化 |\n| -g | 调试信息 |\n\n";
  t += "> 提示：修改后重新编译即可。\n\n总结：先初始化变量，再检查循环边界，最后整理头文件的顺序。";
  return t;
}

// A tool trace for every fifth reply, as the reply worker stores it.
inline std::string tool_trace(int i) {
  if (i % 5 != 0) return "";
  return "[{\"name\": \"wk_read_file\", \"args\": \"{\\\"path\\\": \\\"src/main.cpp\\\"}\", \"result\": \"" +
         std::string(200, 'x') + "\"}]";
}

// 2,000 pieces of a reply that arrive at once.
inline std::vector<std::string> burst_pieces(size_t n = 2000) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < n; ++i) pieces.push_back(i % 40 == 39 ? "词。\n\n" : "word" + std::to_string(i) + " ");
  return pieces;
}

// About one megabyte of Markdown in pieces of about 100 bytes: paragraphs,
// lists and code blocks, as a long generated answer has them.
inline std::vector<std::string> megabyte_pieces() {
  std::string text;
  for (int s = 0; text.size() < 1000000; ++s) {
    const std::string n = std::to_string(s);
    text += "## 第 " + n + " 节\n\n";
    text += "这一节说明第 " + n + " 个步骤，the step reads the input, checks it and writes the result. "
            "它还会记录日志，以便之后排查问题。\n\n";
    text += "- 第一点：检查输入\n- 第二点：**处理**数据\n- 第三点：写出 `result_" + n + "`\n\n";
    if (s % 2 == 0)
      text += "```python\ndef step_" + n + "(data):\n    for item in data:\n        yield item * " + n +
              "\n```\n\n";
  }
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size();) {
    size_t len = std::min<size_t>(100, text.size() - at);
    // Never split a UTF-8 character: the service sends whole characters.
    while (at + len < text.size() && (static_cast<unsigned char>(text[at + len]) & 0xC0) == 0x80) ++len;
    pieces.push_back(text.substr(at, len));
    at += len;
  }
  return pieces;
}

}  // namespace tavrin::bench
