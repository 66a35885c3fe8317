/*
 * Turns a message held as JSON texts into a record of decoded values, and a record back into such
 * a message. record() decodes content, images and files with parse_stored_json, while
 * from_record() writes the same three as compact texts and takes the other fields as plain text. A
 * stored column that does not parse does not fail the read: content becomes null, images and files
 * become empty lists.
 */
#include "store/stored_message.h"

#include "store/stored_json.h"

#include <stdexcept>

namespace tavrin {

namespace {

// A text column's value from a record field: texts as they are, numbers as
// SQLite keeps them in a text column.
std::string column_text(const Json& value) { return value.is_string() ? value.get<std::string>() : json_text(value); }

}  // namespace

Json StoredMessage::content_value() const { return parse_stored_json(content).value_or(Json()); }

Json StoredMessage::record() const {
  Json r = Json::object();
  r["session_id"] = session_id ? *session_id : std::string();
  r["role"] = role;
  r["content"] = content_value();
  r["display_content"] = display_content ? Json(*display_content) : Json();
  r["images"] = parse_stored_json(images).value_or(Json::array());
  r["files"] = parse_stored_json(files).value_or(Json::array());
  r["timestamp"] = timestamp;
  return r;
}

StoredMessage StoredMessage::from_record(const std::string& session_id, const Json& record) {
  if (!record.is_object()) throw std::invalid_argument("message is not a map");
  StoredMessage m;
  m.session_id = std::make_shared<const std::string>(session_id);
  // Null for a key the record lacks, which leaves the member at its default. The pointer aims into
  // `record`, so it must not outlive it.
  auto field = [&](const char* key) {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  };
  if (const Json* role = field("role")) m.role = column_text(*role);
  if (const Json* content = field("content")) m.content = json_compact(*content);
  if (const Json* display = field("display_content"))
    m.display_content = display->is_null() ? std::nullopt : std::optional<std::string>(column_text(*display));
  if (const Json* images = field("images")) m.images = json_compact(*images);
  if (const Json* files = field("files")) m.files = json_compact(*files);
  if (const Json* timestamp = field("timestamp"); timestamp && !timestamp->is_null())
    m.timestamp = column_text(*timestamp);
  return m;
}

}  // namespace tavrin
