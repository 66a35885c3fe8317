#pragma once
// The SQLite file: schema, one connection per operation under db_lock, and
// the session and message storage. Every function here is one database
// operation: it takes db_lock, opens its own connection, runs its statements
// with bound parameters in one transaction and closes the connection. None of
// them catches anything: failures throw DbError after the rollback.

#include "base/json.h"
#include "store/stored_message.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3_stmt;

namespace tavrin {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A session row.
struct SessionRow {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
};

// Creates missing tables and migrates the old MCP server layout. Start-up only.
void init_database();

// Sessions and messages.
void insert_session_row(const SessionRow& session);
// Sets the non-empty ones of title and updated_at; writes nothing when both are empty.
void update_session_row(const std::string& session_id, const std::optional<std::string>& title,
                        const std::optional<std::string>& updated_at);
void delete_session_row(const std::string& session_id);
// limit <= 0: every session (offset ignored). Most recently updated first.
std::vector<SessionRow> read_session_rows(int64_t offset = 0, int64_t limit = 0);
int64_t count_session_rows();
// Stores one message record (role, content, display_content, images, files, timestamp).
void add_message_row(const std::string& session_id, const Json& message);
// One page counted back from the newest message, oldest first. Each element has
// the keys id, session_id, role, content, display_content, images, files, timestamp.
std::vector<Json> read_message_rows(const std::string& session_id, int64_t offset = 0,
                                   int64_t limit = 200);
// The same page as the conversation model holds it: JSON columns as compact
// texts, nothing decoded. Rows whose content or lists do not decode are
// reported as read_message_rows reports them and read the same way.
std::vector<StoredMessage> read_stored_messages(const std::string& session_id, int64_t offset, int64_t limit);
// The same, appended to `out` oldest first.
void append_stored_messages(std::vector<StoredMessage>& out, const std::string& session_id, int64_t offset,
                            int64_t limit);
// Every stored message of the session, appended to `out` oldest first, in
// one statement; answers how many there are (the session's stored count).
int64_t append_whole_history(std::vector<StoredMessage>& out, const std::string& session_id);
int64_t count_message_rows(const std::string& session_id);

// Settings rows (app_config).
std::vector<std::pair<std::string, std::string>> read_app_config();
// INSERT OR REPLACE of several key/value pairs in one transaction.
void write_app_config(const std::vector<std::pair<std::string, std::string>>& pairs);

// A low-level handle for one operation; used by the functions above and by
// other subsystems that own tables of their own (MCP servers, account rows).
// Holds db_lock from construction to destruction. Statements that change rows
// open a transaction; the destructor rolls back what was not committed.
class DbOperation {
 public:
  DbOperation();
  ~DbOperation();
  DbOperation(const DbOperation&) = delete;
  DbOperation& operator=(const DbOperation&) = delete;

  // Runs one statement with bound parameters (text, integer, null, double);
  // answers the rows as JSON maps keyed by column name in column order.
  std::vector<Json> query(const std::string& sql, const std::vector<Json>& params = {});
  // Runs one statement; answers the number of changed rows.
  int64_t exec(const std::string& sql, const std::vector<Json>& params = {});

  // One result row while it is read; valid only inside the callback.
  class Row {
   public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
    int columns() const;
    const char* name(int column) const;
    // The value as query() gives it.
    Json value(int column) const;
    // The bytes of a text or blob column; nullopt for other types.
    std::optional<std::string_view> text(int column) const;

   private:
    sqlite3_stmt* stmt_;
  };
  // Runs one statement and hands each row to `on_row` as it is read, for
  // reads of many rows that build their own values.
  void for_each_row(const std::string& sql, const std::vector<Json>& params,
                    const std::function<void(const Row&)>& on_row);
  int64_t last_insert_rowid() const;
  void commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The insert of add_message_row inside an operation the caller holds, for
// storing many messages in one transaction (seeding, imports).
void add_message(DbOperation& op, const std::string& session_id, const Json& message);

}  // namespace tavrin
