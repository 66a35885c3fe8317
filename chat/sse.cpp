/*
 * Cuts a byte stream into lines and the lines into server-sent events. feed gathers bytes in line_
 * up to a CR, LF or CRLF, take_line files the field it finds, and a blank line makes dispatch hand
 * the event out. Progress is kept in members between calls, so finish belongs after the last feed.
 */
#include "chat/sse.h"

namespace tavrin {

namespace {

bool is_done_marker(std::string_view data) {
  while (!data.empty() && (data.back() == ' ' || data.back() == '\t')) data.remove_suffix(1);
  while (!data.empty() && (data.front() == ' ' || data.front() == '\t')) data.remove_prefix(1);
  return data == "[DONE]";
}

}  // namespace

void SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  for (size_t i = 0; i < bytes.size() && !done_; ++i) {
    char c = bytes[i];
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CRLF split from its CR
    }
    if (c == '\r') {
      after_cr_ = true;
      take_line(out);
    } else if (c == '\n') {
      take_line(out);
    } else {
      // Bulk-copy up to the next line end.
      size_t end = bytes.find_first_of("\r\n", i);
      if (end == std::string_view::npos) end = bytes.size();
      line_.append(bytes.data() + i, end - i);
      // The loop's ++i then lands on the line end itself, or leaves the loop when the bytes ran
      // out.
      i = end - 1;
    }
  }
}

void SseParser::finish(std::vector<SseEvent>& out) {
  if (done_) return;
  if (!line_.empty()) take_line(out);
  if (!done_) dispatch(out);
  after_cr_ = false;
}

void SseParser::take_line(std::vector<SseEvent>& out) {
  std::string_view line = line_;
  if (at_start_) {
    at_start_ = false;
    // Tested on a completed line, so a mark split between two feeds is still recognised.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  }
  if (line.empty()) {
    dispatch(out);
  } else if (line.front() != ':') {
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      // Tests the flag, not data_ itself: an empty `data:` line followed by `data: x` must give
      // "\nx".
      if (has_data_) data_ += '\n';
      data_.append(value);
      has_data_ = true;
    } else if (field == "event") {
      event_.assign(value);
    } else if (field == "id") {
      if (value.find('\0') == std::string_view::npos) id_.assign(value);
    }
    // `retry` and unknown fields are ignored.
  }
  line_.clear();
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  if (has_data_) {
    if (is_done_marker(data_)) {
      done_ = true;
    } else {
      out.push_back(SseEvent{event_, std::move(data_), id_});
    }
  }
  // id_ is left alone: it carries over to later events until a new one arrives.
  data_.clear();
  event_.clear();
  has_data_ = false;
}

}  // namespace tavrin
