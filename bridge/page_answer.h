#pragma once
// What a page call answers: a JSON value, which the bridge writes as compact
// JSON text, or that text already written. The conversation calls write
// their answers themselves, splicing in the message texts the sessions hold
// instead of decoding and encoding thousands of messages.

#include "base/json.h"

#include <optional>
#include <string>
#include <utility>

namespace tavrin {

class PageAnswer {
 public:
  // Most calls answer a value.
  PageAnswer(Json value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose

  // Compact JSON text as json_compact writes it; the caller vouches that it is.
  static PageAnswer written(std::string compact_json) {
    PageAnswer answer{Json()};
    answer.value_.reset();
    answer.text_ = std::move(compact_json);
    return answer;
  }

  // The compact JSON text the page receives.
  std::string text() && { return value_ ? json_compact(*value_) : std::move(text_); }
  std::string text() const& { return value_ ? json_compact(*value_) : text_; }

  // The answer as a value, read back from a written text. For tests and for
  // callers inside the program that look into an answer.
  Json value() const { return value_ ? *value_ : parse_json(text_).value_or(Json()); }

 private:
  std::optional<Json> value_;
  std::string text_;
};

}  // namespace tavrin
