#pragma once
// Conversations shaped like real ones, for the store and send benchmarks,
// in two shapes.
//
// Heavy: turns alternate user / assistant. Texts run from about 80 to 1,300
// characters, a third of them mostly Chinese (stored as \u escapes, six bytes
// a character). A user message carries its text as a content part list; one
// in 25 also attaches a small PNG (a 12 KB data URL, in `images` and again as
// an image part) and another one in 25 a Markdown file (a 4 KB data URL in
// `files`, its text as a part). One assistant reply in four carries a tool
// trace of two calls with 500-character results. About 1.8 KB a row.
//
// Light: rows of about 600 bytes, like the conversations an outside run
// measured: mixed roles (now and then two replies in a row), short texts of
// 60 to 400 characters, a fifth of them mostly Chinese, one user message in
// 200 with a small picture, no files and no tool traces.

#include "base/base64.h"
#include "base/json.h"
#include "store/db.h"

#include <string>

namespace tavrin::bench {

// Deterministic filler: English or mostly Chinese, about `chars` characters.
inline std::string filler(int seed, size_t chars) {
  static const char* english[] = {"The quick brown fox jumps over the lazy dog. ",
                                  "Use `std::vector` when the size changes.\n",
                                  "- a list item with **bold** text\n",
                                  "Results: 42 passed, 0 failed; see \"log.txt\".\n"};
  static const char* chinese[] = {"这是一个关于数据库性能的问题。", "请把下面的代码改成异步的，",
                                  "结果如下：共 42 项，全部通过。\n", "好的，我来看一下这个文件😀。"};
  const bool zh = seed % 3 == 0;
  std::string text;
  size_t n = 0;
  for (int k = seed; n < chars; ++k) {
    const char* piece = zh ? chinese[k % 4] : english[k % 4];
    text += piece;
    n += utf8_length(piece);
  }
  return text;
}

inline Json text_part(const std::string& text) {
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = text;
  return part;
}

enum class Shape { Heavy, Light };

inline const char* shape_name(Shape shape) { return shape == Shape::Heavy ? "heavy" : "light"; }

// A picture of about `size` bytes of message `i`, as a user message carries
// it: its data URL in the images and as an image part of the content.
inline void add_picture(Json& content, Json& images, int i, size_t size) {
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int k = 0; png.size() < size; ++k) png += static_cast<char>((k * 131 + i) & 0xFF);
  std::string url = "data:image/png;base64," + base64_encode(png);
  images.push_back(url);
  Json inner = Json::object();
  inner["url"] = url;
  Json part = Json::object();
  part["type"] = "image_url";
  part["image_url"] = std::move(inner);
  content.push_back(std::move(part));
}

inline Json light_message(int i) {
  const bool zh = i % 5 == 0;
  const std::string text = filler(zh ? 3 * i : 3 * i + 1, 60 + static_cast<size_t>(i) * 7919 % 340);
  Json m = Json::object();
  // Every seventh turn is a second reply in a row.
  if (i % 2 == 0 && i % 7 != 6) {
    Json content = Json::array();
    Json images = Json::array();
    if (i % 200 == 0) add_picture(content, images, i, 3000);
    content.push_back(text_part(text));
    m["role"] = "user";
    m["content"] = std::move(content);
    m["display_content"] = text;
    m["images"] = std::move(images);
    m["files"] = Json::array();
  } else {
    m["role"] = "assistant";
    m["content"] = text;
    m["display_content"] = "";
  }
  m["timestamp"] = "2026-05-01T12:00:00";
  return m;
}

inline Json corpus_message(int i, Shape shape = Shape::Heavy) {
  if (shape == Shape::Light) return light_message(i);
  const std::string text = filler(i, 80 + static_cast<size_t>(i) * 7919 % 1200);
  const std::string timestamp = "2026-05-01T12:00:00";
  Json m = Json::object();
  if (i % 2 == 0) {
    Json content = Json::array();
    Json images = Json::array();
    Json files = Json::array();
    if (i % 50 == 0) add_picture(content, images, i, 9000);
    if (i % 50 == 24) {
      std::string doc = "# Notes " + std::to_string(i) + "\n\n" + filler(i + 1, 2800);
      Json file = Json::object();
      file["name"] = "notes-" + std::to_string(i) + ".md";
      file["type"] = "text/markdown";
      file["size"] = doc.size();
      file["data"] = "data:text/markdown;base64," + base64_encode(doc);
      files.push_back(std::move(file));
      content.push_back(text_part("📎 文件: notes.md\n\n```\n" + doc + "\n```"));
    }
    content.push_back(text_part(text));
    m["role"] = "user";
    m["content"] = std::move(content);
    m["display_content"] = text;
    m["images"] = std::move(images);
    m["files"] = std::move(files);
  } else {
    m["role"] = "assistant";
    m["content"] = text;
    std::string trace;
    if (i % 8 == 1) {
      Json calls = Json::array();
      for (const char* path : {"src/main.cpp", "README.md"}) {
        Json entry = Json::object();
        entry["name"] = "wk_read_file";
        entry["args"] = std::string("{\"path\": \"") + path + "\"}";
        entry["result"] = utf8_prefix(filler(i + 2, 600), 500);
        calls.push_back(std::move(entry));
      }
      trace = json_text(calls);
    }
    m["display_content"] = trace;
  }
  m["timestamp"] = timestamp;
  return m;
}

// Stores `count` corpus messages in one session, in one transaction; message
// numbers start at `first` so sessions differ.
inline void store_corpus_messages(DbOperation& op, const std::string& session_id, int count, int first = 0,
                                  Shape shape = Shape::Heavy) {
  for (int i = first; i < first + count; ++i) add_message(op, session_id, corpus_message(i, shape));
}

}  // namespace tavrin::bench
