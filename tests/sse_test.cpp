/*
 * Checks that the server-sent events parser turns a byte stream into the right events, however the
 * bytes are cut. The helpers feed one parser piece by piece, optionally finish it, and return the
 * collected events with the done flag. One table covers fields and line endings on whole inputs, a
 * second test steps through the parser's waiting states, and the last compares many splits of one
 * long stream with its unsplit result.
 */
#include "chat/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

struct Parsed {
  std::vector<SseEvent> events;
  bool done = false;
};

// One parser serves all pieces, so a line or event cut in two continues in the next call.
// Finishing delivers a last event that lacks its blank line; pass false to see what the fed bytes
// complete on their own.
Parsed parse_pieces(const std::vector<std::string_view>& pieces, bool finish = true) {
  SseParser p;
  Parsed r;
  for (auto piece : pieces) p.feed(piece, r.events);
  if (finish) p.finish(r.events);
  r.done = p.done();
  return r;
}

Parsed parse(std::string_view text, bool finish = true) { return parse_pieces({text}, finish); }

// The data comes first here because most cases set nothing else, whereas SseEvent is filled in the
// order event, data, id.
SseEvent data(std::string d, std::string event = {}, std::string id = {}) {
  return SseEvent{std::move(event), std::move(d), std::move(id)};
}

struct Case {
  const char* name;
  std::string input;
  std::vector<SseEvent> expected;
  bool done = false;
};

// In "mixed", "a\r\n\n" is a line ended by CRLF and a blank line ended by LF, and "b\r\r\n" is a
// CR followed by a blank CRLF line. An id carries over to the following event, but an event name
// does not: the second event still has "7" and an empty name. A final empty data line adds a
// trailing LF, hence "one\ntwo\n".
TEST(SseParser, FieldsAndLineEndings) {
  const std::vector<Case> cases = {
      {"lf", "data: a\n\ndata: b\n\n", {data("a"), data("b")}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {data("a"), data("b")}},
      {"cr", "data: a\r\rdata: b\r\r", {data("a"), data("b")}},
      {"mixed", "data: a\r\n\ndata: b\r\r\n", {data("a"), data("b")}},
      {"comment lines ignored", ": keep-alive\n\ndata: x\n: inside\n\n", {data("x")}},
      {"multi-line data joined with LF", "data: one\ndata: two\r\ndata:\n\n", {data("one\ntwo\n")}},
      {"one leading space removed", "data:x\n\ndata:  y\n\n", {data("x"), data(" y")}},
      {"empty data is an event", "data:\n\ndata\n\n", {data(""), data("")}},
      {"blank lines alone are no event", "\n\n\r\n\n", {}},
      {"event and id",
       "event: error\nid: 7\ndata: {}\n\ndata: z\n\n",
       {data("{}", "error", "7"), data("z", "", "7")}},
      {"unknown fields and retry ignored", "retry: 10\nfoo: bar\ndata: q\n\n", {data("q")}},
      {"byte-order mark at start",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {data("a")}},
      {"DONE ends the stream", "data: a\n\ndata: [DONE]\n\ndata: after\n\n", {data("a")}, true},
      {"DONE without space", "data:[DONE]\n\n", {}, true},
      {"last event without blank line", "data: a\n\ndata: tail", {data("a"), data("tail")}},
      {"data keeps colons and JSON", "data: {\"a\":\"b: c\"}\n\n", {data("{\"a\":\"b: c\"}")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.input);
    EXPECT_EQ(r.events, c.expected);
    EXPECT_EQ(r.done, c.done);
  }
}

// A finished line is not yet a finished event; delivery needs the blank line.
TEST(SseParser, EventWaitsForItsBlankLine) {
  SseParser p;
  std::vector<SseEvent> out;
  p.feed("data: a\n", out);
  EXPECT_TRUE(out.empty());
  p.feed("\n", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "a");
  // A CR at the end of a piece completes the line; the LF that follows in
  // the next piece must not count as a second (blank) line.
  out.clear();
  p.feed("data: b\r", out);
  p.feed("\ndata: c\r\n", out);
  EXPECT_TRUE(out.empty());
  // Only this CRLF forms the blank line, so the lines from both earlier pieces come out as one
  // event.
  p.feed("\r\n", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "b\nc");
}

// A stream as an OpenAI-compatible service sends it, with the awkward parts
// gathered: CRLF, a comment, a lone CR, Chinese text, an emoji, a multi-line
// event, bytes after [DONE].
const std::string RECORDED =
    ": OPENROUTER PROCESSING\r\n\r\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":null}}]}\r\n\r\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"你好，世界\"}}]}\r\n\r\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"🌍🚀 ok\"}}]}\n\n"
    "event: message\rdata: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
    "\"function\":{\"arguments\":\"{\\\"p\\\":\"}}]}}]}\r\r"
    "data: {\"a\":\r\n"
    "data: \"多行\"}\r\n\r\n"
    ": ping\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\r\n\r\n"
    "data: [DONE]\r\n\r\n"
    "data: {\"ignored\":true}\n\n";

TEST(SseParser, RecordedStreamSplitAnywhereGivesTheSameEvents) {
  // Left unfinished on purpose, so that finishing cannot hide an event that should have been
  // delivered by its own blank line.
  const auto whole = parse(RECORDED, /*finish=*/false);
  // The six are the role, the Chinese text, the emoji, the tool call, the two-line event and the
  // stop. Comments, the [DONE] marker and the bytes after it add none.
  ASSERT_EQ(whole.events.size(), 6u);
  EXPECT_TRUE(whole.done);
  EXPECT_EQ(whole.events[2].data, "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"🌍🚀 ok\"}}]}");
  // This event uses lone CRs throughout, so its name is found only if a single CR ends a line.
  EXPECT_EQ(whole.events[3].event, "message");
  EXPECT_EQ(whole.events[4].data, "{\"a\":\n\"多行\"}");

  std::string_view s = RECORDED;
  // Every split into two and three pieces: inside UTF-8 sequences, between
  // CR and LF, inside "[DONE]".
  for (size_t i = 0; i <= s.size(); ++i) {
    auto two = parse_pieces({s.substr(0, i), s.substr(i)}, false);
    // An assertion ends the test at the first bad split instead of reporting the same fault for
    // every later offset.
    ASSERT_EQ(two.events, whole.events) << "split at " << i;
    ASSERT_TRUE(two.done) << "split at " << i;
    // The step of 7 limits the number of runs. The middle piece begins empty and grows by 7 bytes,
    // while the outer loop moves the first cut through every offset.
    for (size_t j = i; j <= s.size(); j += 7) {
      auto three = parse_pieces({s.substr(0, i), s.substr(i, j - i), s.substr(j)}, false);
      ASSERT_EQ(three.events, whole.events) << "split at " << i << " and " << j;
    }
  }
  // One byte per call is the hardest split: each CRLF and each multi-byte character is cut apart.
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
  auto single = parse_pieces(bytes, false);
  EXPECT_EQ(single.events, whole.events);
  EXPECT_TRUE(single.done);
}

}  // namespace
}  // namespace tavrin
