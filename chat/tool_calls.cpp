/*
 * Merges streamed tool-call deltas into one entry per index. add answers an entry once, when its
 * name first becomes non-empty, so that the caller can announce it; finish must run before names
 * and arguments are used.
 */
#include "chat/tool_calls.h"

namespace tavrin {

const ToolCallEntry* ToolCallAccumulator::add(const Json& delta, size_t position) {
  if (!delta.is_object()) return nullptr;
  int64_t idx = json_int(delta, "index", static_cast<int64_t>(position));
  auto [it, inserted] = entries_.try_emplace(idx);
  ToolCallEntry& entry = it->second;
  if (inserted) entry.index = idx;

  std::string id = SurrogateJoiner::whole(json_str(delta, "id"));
  // An empty id in a later delta must not wipe the one already received.
  if (!id.empty()) entry.id = std::move(id);
  auto fn = delta.find("function");
  if (fn != delta.end() && fn->is_object()) {
    entry.name += entry.name_joiner.take(json_str(*fn, "name"));
    entry.arguments += entry.arguments_joiner.take(json_str(*fn, "arguments"));
  }
  if (!entry.start_shown && !entry.name.empty()) {
    // shown_id is fixed here. If the service's id comes later, call_id switches to it while
    // page_id keeps answering the announced one, so the page still finds its card.
    entry.start_shown = true;
    // A card announced without an id could never be completed by the page.
    entry.shown_id = entry.id.empty() ? prefix_ + std::to_string(entry.index) : entry.id;
    return &entry;
  }
  return nullptr;
}

void ToolCallAccumulator::finish() {
  for (auto& [index, entry] : entries_) {
    entry.name += entry.name_joiner.finish();
    entry.arguments += entry.arguments_joiner.finish();
  }
}

std::string ToolCallAccumulator::call_id(const ToolCallEntry& entry) const {
  if (!entry.id.empty()) return entry.id;
  if (!entry.shown_id.empty()) return entry.shown_id;
  return prefix_ + std::to_string(entry.index);
}

std::string ToolCallAccumulator::page_id(const ToolCallEntry& entry) const {
  return entry.start_shown ? entry.shown_id : call_id(entry);
}

}  // namespace tavrin
