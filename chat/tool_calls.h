#pragma once
// Gathers the tool calls of one streamed round from their deltas. A delta is
// sure to carry only its `index`: the id, the name and the arguments arrive
// in pieces, in any later delta, or never.

#include "base/json.h"

#include <cstdint>
#include <map>
#include <string>

namespace tavrin {

struct ToolCallEntry {
  int64_t index = 0;
  std::string id;         // as the service sent it; empty until (unless) it does
  std::string name;       // name pieces in arrival order
  std::string arguments;  // argument pieces in arrival order (JSON text)
  bool start_shown = false;
  std::string shown_id;   // the id the page's card was announced with
  // A character may be cut between two pieces of the name or the arguments.
  SurrogateJoiner name_joiner;
  SurrogateJoiner arguments_joiner;
};

class ToolCallAccumulator {
 public:
  // `fallback_id_prefix` + index names a call whose id has not arrived when
  // it is announced, or never arrives.
  explicit ToolCallAccumulator(std::string fallback_id_prefix = "call_")
      : prefix_(std::move(fallback_id_prefix)) {}

  // Adds one tool-call delta; `position` is its place in the delta list,
  // taken as the index when the service leaves `index` out. Answers the
  // entry when its name became known with this delta (it is to be announced
  // now, once), else null.
  const ToolCallEntry* add(const Json& delta, size_t position);

  // The round's stream ended: a half character still held in a name or
  // arguments becomes U+FFFD.
  void finish();

  // The calls by ascending index.
  const std::map<int64_t, ToolCallEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  // The id the call goes out with: the service's, else one of ours.
  std::string call_id(const ToolCallEntry& entry) const;
  // The id the page knows the call's card by.
  std::string page_id(const ToolCallEntry& entry) const;

 private:
  std::string prefix_;
  std::map<int64_t, ToolCallEntry> entries_;
};

}  // namespace tavrin
