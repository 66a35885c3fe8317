/*
 * Suggests opening requests for a new chat, based on what the user asked lately. welcome_chips has
 * recent_topics reduce the latest sessions to a title and a short preview, puts these into a
 * prompt and asks the model for one complete answer. chips_from_answer then looks for a usable
 * list in that answer, which may be loosely formatted. Having no topics, a failed completion or
 * too few suggestions all give an empty array.
 */
#include "chat/welcome.h"

#include "chat/completions.h"
#include "store/db.h"
#include "base/diag.h"
#include "base/text.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace tavrin {

namespace {

constexpr size_t TOPIC_SESSIONS = 10;
constexpr int64_t TOPIC_MESSAGES = 50;
constexpr size_t TOPIC_PREVIEW = 80;
// The prompt asks for nine suggestions; an answer with six still counts, and one with five is
// discarded.
constexpr size_t MIN_CHIPS = 6;
constexpr size_t MAX_CHIPS = 9;

// A text quoted for the printed form: single quotes unless the text holds a
// single quote and no double quote.
void append_quoted(std::string& out, const std::string& text) {
  const char quote = (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) ? '"' : '\'';
  out += quote;
  // Unsigned, so that the bytes of a multi-byte UTF-8 character compare above 0x20 and pass
  // unchanged; as negative chars they would be escaped as control characters.
  for (unsigned char c : text) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
}

// Writes a value in the style of Python's str(): {"a":[true,null,"x"]} becomes {'a': [True, None,
// 'x']}. Only a string at the top level goes out without quotes, which is what `nested` tells
// apart; numbers take the default branch.
void append_printed(std::string& out, const Json& v, bool nested) {
  switch (v.type()) {
    case Json::value_t::string:
      if (nested) {
        append_quoted(out, v.get_ref<const std::string&>());
      } else {
        out += v.get_ref<const std::string&>();
      }
      return;
    case Json::value_t::null:
      out += "None";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ", ";
        first = false;
        append_printed(out, item, true);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, key);
        out += ": ";
        append_printed(out, item, true);
      }
      out += '}';
      return;
    }
    default:
      out += v.dump();
      return;
  }
}

// How the value reads when written out as the topic preview.
std::string printed_form(const Json& v) {
  std::string out;
  append_printed(out, v, false);
  return out;
}

std::string preview_of_parts(const Json& parts) {
  std::string preview;
  for (const Json& part : parts) {
    if (part.is_object() && json_str(part, "type") == "text") {
      preview = json_str(part, "text");
      // The first text part decides, even when its text is empty; the preview then falls back to
      // the printed form of the first part, whatever its type.
      break;
    }
  }
  if (preview.empty() && !parts.empty()) preview = printed_form(parts.front());
  return preview;
}

std::string preview_of(const Json& raw_content) {
  if (raw_content.is_array()) return preview_of_parts(raw_content);
  if (!raw_content.is_string()) return {};
  const std::string& text = raw_content.get_ref<const std::string&>();
  // A string may itself hold JSON, such as a list of parts, so it is parsed first. Text like
  // "hello there" does not parse and is used as it stands, while the text "true" parses and comes
  // out as "True".
  std::optional<Json> parsed = parse_json(text);
  if (!parsed) return text;
  if (parsed->is_array()) return preview_of_parts(*parsed);
  return printed_form(*parsed);
}

std::string welcome_prompt(const Json& topics) {
  std::string topic_text;
  for (const Json& t : topics) {
    if (!topic_text.empty()) topic_text += '\n';
    topic_text += "- " + json_str(t, "title") + "：" + json_str(t, "preview");
  }
  return "根据用户最近的聊天记录，生成9个他们可能感兴趣的问题或请求，作为对话起始建议。\n"
         "\n"
         "用户最近的会话：\n" +
         topic_text +
         "\n"
         "\n"
         "要求：\n"
         "- 每条是一句自然的话，像用户直接发给AI一样（如\"帮我写一个...\"\"解释一下...\"\"推荐...\"）\n"
         "- 结合用户历史兴趣，但也可以适当延伸\n"
         "- 每条15字以内\n"
         "- 只返回一个JSON字符串数组，所有建议放在同一个数组里，不要分行，格式："
         "[\"建议1\",\"建议2\",\"建议3\",\"建议4\",\"建议5\",\"建议6\",\"建议7\",\"建议8\",\"建议9\"]";
}

// Spans "[...]" with no bracket inside, left to right, without overlap; with
// `non_empty` only those holding at least one character. A plain scan rather
// than a regular expression: the model's answer may be long.
std::vector<std::string> bracket_spans(const std::string& raw, bool non_empty, bool first_only) {
  std::vector<std::string> spans;
  size_t i = raw.find('[');
  while (i != std::string::npos) {
    const size_t j = raw.find_first_of("[]", i + 1);
    if (j == std::string::npos) break;
    // An inner bracket restarts the span there: "[a[b]c]" yields only "[b]". The scan moves
    // forward only, so its time grows linearly with the answer.
    if (raw[j] == '[') {
      i = j;
      continue;
    }
    if (!non_empty || j > i + 1) {
      spans.push_back(raw.substr(i, j - i + 1));
      if (first_only) break;
    }
    i = raw.find('[', j + 1);
  }
  return spans;
}

bool enough(const Json& chips) { return chips.is_array() && chips.size() >= MIN_CHIPS; }

// Tries three readings, each only if the one before gave fewer than six items: the whole answer as
// JSON, the first bracketed span, then the strings of all spans together. If the model wrote three
// separate arrays of two, the first span gives 2 and the last reading gathers 6.
Json chips_from_answer(const std::string& raw) {
  Json chips = Json::array();
  if (auto whole = parse_lenient_json(strip_unicode_space(raw))) chips = std::move(*whole);
  if (!enough(chips)) {
    auto first = bracket_spans(raw, false, true);
    if (!first.empty())
      if (auto parsed = parse_lenient_json(first.front())) chips = std::move(*parsed);
  }
  if (!enough(chips)) {
    // Starts from nothing, because the scan below meets the first span again and would count its
    // items twice.
    chips = Json::array();
    for (const std::string& span : bracket_spans(raw, true, false)) {
      std::optional<Json> items = parse_lenient_json(span);
      if (!items || !items->is_array()) continue;
      for (const Json& item : *items) {
        if (!item.is_string()) continue;
        std::string text = strip_unicode_space(item.get_ref<const std::string&>());
        if (!text.empty()) chips.push_back(std::move(text));
      }
    }
  }
  if (!enough(chips)) return Json::array();
  Json answer = Json::array();
  for (size_t k = 0; k < MAX_CHIPS && k < chips.size(); ++k) answer.push_back(chips[k]);
  return answer;
}

}  // namespace

Json recent_topics() {
  Json result = Json::array();
  state().session_list.with_locked([&](const SessionList& list) {
    // A copy of the pointers, so sorting and cutting leave the session list's own order untouched.
    std::vector<SessionPtr> sorted_sessions = list.sessions;
    // Newest first; the stable sort keeps sessions with equal times in list order.
    std::stable_sort(sorted_sessions.begin(), sorted_sessions.end(),
                     [](const SessionPtr& a, const SessionPtr& b) { return a->updated_at > b->updated_at; });
    if (sorted_sessions.size() > TOPIC_SESSIONS) sorted_sessions.resize(TOPIC_SESSIONS);
    for (const SessionPtr& s : sorted_sessions) {
      // The try sits inside the loop so that a session that cannot be read costs only its own
      // topic.
      try {
        const std::vector<Json> messages = read_message_rows(s->id, 0, TOPIC_MESSAGES);
        // Searches from the back for the last user message among the rows read; a session without
        // one there gives no topic.
        auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                      [](const Json& m) { return json_str(m, "role") == "user"; });
        if (last_user == messages.rend()) continue;
        const Json raw_content = last_user->contains("content") ? (*last_user)["content"] : Json();
        Json topic = Json::object();
        topic["title"] = s->title.empty() ? std::string(NEW_SESSION_TITLE) : s->title;
        topic["preview"] = utf8_prefix(preview_of(raw_content), TOPIC_PREVIEW);
        result.push_back(std::move(topic));
      } catch (...) {
        print_line("[get_recent_topics] 处理会话 " + s->id + " 失败: " + error_text(std::current_exception()));
      }
    }
  });
  return result;
}

// Must not be called with the session list locked, as recent_topics locks it. The service is asked
// only if there is at least one topic.
Json welcome_chips() {
  const Json topics = recent_topics();
  if (topics.empty()) {
    print_line("[get_welcome_chips] 无历史话题，返回空列表（前端用默认）");
    return Json::array();
  }
  const std::string prompt = welcome_prompt(topics);
  // No lock from here on: the completion may take long.
  try {
    // The local shared_ptr keeps this client alive for the whole request, even if another thread
    // replaces the one in the state.
    std::shared_ptr<const ChatClient> client = state().client.get();
    // Caught below like a failed request: it is logged and the caller gets an empty array.
    if (!client) throw std::runtime_error("对话服务客户端未创建");
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = prompt;
    Json body = Json::object();
    body["model"] = state().model.get();
    body["messages"] = Json::array({std::move(message)});
    const Json response = create_completion(*client, body);
    // find answers end() for a response that is not an object, so an odd reply ends in the error
    // below rather than in a bad access.
    auto choices = response.find("choices");
    if (choices == response.end() || !choices->is_array() || choices->empty())
      throw std::runtime_error("响应中没有 choices");
    const Json& first = choices->front();
    std::string raw;
    if (first.is_object() && first.contains("message")) raw = json_str(first["message"], "content");
    return chips_from_answer(raw);
  } catch (...) {
    print_line("[get_welcome_chips] 调用失败: " + error_text(std::current_exception()));
    return Json::array();
  }
}

}  // namespace tavrin
