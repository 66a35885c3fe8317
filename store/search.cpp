/*
 * Answers a keyword search in two passes while holding the session list's lock: titles in memory
 * first, then stored messages of the sessions whose title did not match. Both passes append to one
 * result array and share one set of ids, so title hits come first and an id appears at most once.
 * Keyword and searched text are both lowercased before they are compared.
 */
#include "store/search.h"

#include "base/unicode_case.h"
#include "store/db.h"
#include "base/diag.h"
#include "store/model.h"
#include "base/text.h"

#include <mutex>
#include <unordered_set>

namespace tavrin {

namespace {

constexpr int64_t MESSAGES_SEARCHED = 100;
constexpr size_t SEARCH_PREVIEW = 60;
constexpr size_t MAX_RESULTS = 20;

// The text parts of a content list, each followed by one space.
std::string joined_text_parts(const Json& parts) {
  std::string out;
  for (const Json& part : parts) {
    if (part.is_object() && json_str(part, "type") == "text") {
      out += json_str(part, "text");
      out += ' ';
    }
  }
  return out;
}

// A string may itself hold a content list as JSON, so it is parsed first: the text
// [{"type":"text","text":"hi"}] yields "hi ", while plain "hi" is no array and comes back
// unchanged.
std::string searchable_content(const Json& content) {
  if (content.is_array()) return joined_text_parts(content);
  if (!content.is_string()) return {};
  const std::string& text = content.get_ref<const std::string&>();
  std::optional<Json> parsed = parse_json(text);
  if (parsed && parsed->is_array()) return joined_text_parts(*parsed);
  return text;
}

bool contains(const std::string& lowered_key, const std::string& text) {
  return !text.empty() && unicode_lower(text).find(lowered_key) != std::string::npos;
}

Json result(const Session& s, std::string preview, const char* match_type) {
  Json r = Json::object();
  r["id"] = s.id;
  r["title"] = s.title.empty() ? std::string(NEW_SESSION_TITLE) : s.title;
  r["preview"] = std::move(preview);
  r["match_type"] = match_type;
  return r;
}

}  // namespace

Json search_sessions(const std::string& keyword) {
  const std::string trimmed = strip_unicode_space(keyword);
  if (trimmed.empty()) return Json::array();
  const std::string key = unicode_lower(trimmed);

  Json results = Json::array();
  std::unordered_set<std::string> seen_ids;
  state().session_list.with_locked([&](const SessionList& list) {
    for (const SessionPtr& s : list.sessions) {
      // The id is recorded only after a title match, so other sessions stay open to the second
      // pass.
      if (contains(key, s->title) && seen_ids.insert(s->id).second) results.push_back(result(*s, "", "title"));
    }
    for (const SessionPtr& s : list.sessions) {
      if (seen_ids.count(s->id)) continue;
      // Caught per session, so one failed read does not end the scan of the others.
      try {
        for (const Json& msg : read_message_rows(s->id, 0, MESSAGES_SEARCHED)) {
          const std::string content_text = searchable_content(msg.contains("content") ? msg["content"] : Json());
          const std::string display = json_str(msg, "display_content");
          if (contains(key, content_text) || contains(key, display)) {
            results.push_back(result(*s, utf8_prefix(display.empty() ? content_text : display, SEARCH_PREVIEW),
                                     "content"));
            seen_ids.insert(s->id);
            break;
          }
        }
      } catch (...) {
        print_line("[search] 搜索会话 " + s->id + " 失败: " + error_text(std::current_exception()));
      }
    }
  });
  // Cut after both passes: 15 title hits and 10 content hits leave all 15 and the first 5.
  if (results.size() > MAX_RESULTS) results.erase(results.begin() + MAX_RESULTS, results.end());
  return results;
}

}  // namespace tavrin
