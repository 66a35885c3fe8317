#pragma once
// One message of a conversation as the session holds it in memory: a row of
// the messages table, its JSON columns kept as JSON texts rather than
// decoded values. A history of thousands of messages is loaded, shown and
// sent without building a value per message: the page's answers and the
// request to the chat service splice these texts in as they are, and a
// value is decoded only where one is really read.

#include "base/json.h"

#include <memory>
#include <optional>
#include <string>

namespace tavrin {

struct StoredMessage {
  // Shared by the messages of one session read together: a history of
  // thousands of rows holds one copy of the id rather than one per row.
  // Null in a message built without one (the system message's copy).
  std::shared_ptr<const std::string> session_id;
  // "user" or "assistant" for stored messages; "system" for the copy of the
  // system message that heads every session's list.
  std::string role;
  // The JSON columns, each as the compact JSON text of the value the store
  // reads back (json_compact of it): `content` a text or a list of content
  // parts, "null" when the row has no content column; `images` and `files`
  // "[]" when the column is NULL or empty.
  std::string content = "null";
  std::string images = "[]";
  std::string files = "[]";
  // Not JSON: the typed text of a user message, the tool trace (a JSON
  // text) or "" of a reply; nullopt for NULL.
  std::optional<std::string> display_content = std::string();
  std::string timestamp;

  bool is_user() const { return role == "user"; }
  bool is_assistant() const { return role == "assistant"; }

  // The decoded content.
  Json content_value() const;

  // The message record as the store reads it back, keys in column order
  // (session_id, role, content, display_content, images, files, timestamp).
  Json record() const;

  // The form of a message record (role, content, display_content, images,
  // files, timestamp) built in memory, read as the page and the request read
  // the record itself: content, images and files as their compact texts,
  // a missing display_content or timestamp as "", missing lists as [].
  // Throws for a record that is not a map.
  static StoredMessage from_record(const std::string& session_id, const Json& record);
};

}  // namespace tavrin
