#pragma once
// A server-sent-events parser: bytes in, complete events out. Pure; the
// input may be split anywhere (inside a UTF-8 character, between CR and LF).

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct SseEvent {
  std::string event;  // the `event:` field; empty for the default type
  std::string data;   // the `data:` lines joined with "\n"
  std::string id;
  bool operator==(const SseEvent&) const = default;
};

class SseParser {
 public:
  // Appends the events completed by `bytes` to `out`. After a `data: [DONE]`
  // event (which is not handed out) everything is ignored.
  void feed(std::string_view bytes, std::vector<SseEvent>& out);
  // End of input: a last line without its line end and an event without its
  // closing blank line still count.
  void finish(std::vector<SseEvent>& out);
  // True once `data: [DONE]` was seen.
  bool done() const { return done_; }
  // Bytes held for the line being received (to bound a line that never ends).
  size_t pending_bytes() const { return line_.size() + data_.size(); }

 private:
  void take_line(std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);

  std::string line_;
  std::string data_;
  std::string event_;
  std::string id_;
  bool has_data_ = false;
  bool after_cr_ = false;
  bool at_start_ = true;  // a UTF-8 byte-order mark may open the stream
  bool done_ = false;
};

}  // namespace tavrin
