#include "store/db.h"
#include "base/diag.h"

#include "store/model.h"
#include "store/state.h"
#include "store/stored_json.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>

namespace tavrin {

namespace {

// Another process (a second copy of the program) may hold the file for a
// moment; inside this process db_lock keeps operations apart.
constexpr int BUSY_TIMEOUT_MS = 5000;


// The file holds API keys: when it does not exist yet, make it private before
// SQLite creates it with the default mode.
void create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Any other outcome (it exists, no folder) is left to sqlite3_open_v2 to report.
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// The first keyword of a statement, upper-cased, after blanks and comments.
std::string first_keyword(const std::string& sql) {
  size_t i = 0;
  while (i < sql.size()) {
    unsigned char c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      size_t nl = sql.find('\n', i);
      i = nl == std::string::npos ? sql.size() : nl + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    ++i;
  }
  return word;
}

bool changes_rows(const std::string& keyword, sqlite3_stmt* stmt) {
  if (keyword == "INSERT" || keyword == "UPDATE" || keyword == "DELETE" || keyword == "REPLACE")
    return true;
  return keyword == "WITH" && !sqlite3_stmt_readonly(stmt);
}

Json column_value(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: return Json(static_cast<int64_t>(sqlite3_column_int64(stmt, col)));
    case SQLITE_FLOAT: return Json(sqlite3_column_double(stmt, col));
    case SQLITE_NULL: return Json(nullptr);
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      int size = sqlite3_column_bytes(stmt, col);
      return Json(std::string(text ? text : "", static_cast<size_t>(size)));
    }
  }
}

// Text form of a stored value as the settings and records use it.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return json_text(v);
}

}  // namespace

struct DbOperation::Impl {
  std::unique_lock<std::recursive_mutex> lock;
  sqlite3* db = nullptr;

  Impl() : lock(state().db_lock) {
    const std::filesystem::path path = state().db_file;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) create_private_file(path);
    // A connection serves one operation on one thread, under db_lock: it
    // needs none of SQLite's own locking, which took a tenth of the time of
    // stepping through a long history.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      db = nullptr;
      throw DbError(msg);
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  }

  ~Impl() {
    if (!db) return;
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
  }

  bool in_transaction() const { return !sqlite3_get_autocommit(db); }

  // A failed step undoes the whole operation's row changes at once, so a
  // caller that catches the error cannot commit half of them afterwards.
  [[noreturn]] void fail(const std::string& msg) {
    if (in_transaction()) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw DbError(msg);
  }

  void exec_plain(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }

  void bind(sqlite3_stmt* stmt, int index, const Json& v) {
    int rc;
    switch (v.type()) {
      case Json::value_t::null: rc = sqlite3_bind_null(stmt, index); break;
      case Json::value_t::boolean: rc = sqlite3_bind_int64(stmt, index, v.get<bool>() ? 1 : 0); break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
        rc = sqlite3_bind_int64(stmt, index, json_to_int(v));
        break;
      case Json::value_t::number_float: rc = sqlite3_bind_double(stmt, index, v.get<double>()); break;
      case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default:
        // Never the value itself in the text: it may be a key.
        fail("Error binding parameter " + std::to_string(index) + ": type '" +
             std::string(v.type_name()) + "' is not supported");
    }
    if (rc != SQLITE_OK) fail(sqlite3_errmsg(db));
  }

  int64_t run(const std::string& sql, const std::vector<Json>& params,
              const std::function<void(const Row&)>* on_row) {
    Statement st;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st.stmt, &tail) != SQLITE_OK)
      fail(sqlite3_errmsg(db));
    if (!st.stmt) fail("empty statement");
    for (const char* p = tail; p && *p; ++p) {
      if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';')
        fail("You can only execute one statement at a time.");
    }
    int expected = sqlite3_bind_parameter_count(st.stmt);
    if (expected != static_cast<int>(params.size()))
      fail("Incorrect number of bindings supplied. The current statement uses " +
           std::to_string(expected) + ", and there are " + std::to_string(params.size()) + " supplied.");
    for (size_t i = 0; i < params.size(); ++i) bind(st.stmt, static_cast<int>(i + 1), params[i]);

    if (changes_rows(first_keyword(sql), st.stmt) && !in_transaction()) exec_plain("BEGIN");

    const Row row(st.stmt);
    for (;;) {
      int rc = sqlite3_step(st.stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail(sqlite3_errmsg(db));
      if (on_row) (*on_row)(row);
    }
    return sqlite3_changes64(db);
  }
};

DbOperation::DbOperation() : impl_(std::make_unique<Impl>()) {}
DbOperation::~DbOperation() = default;

std::vector<Json> DbOperation::query(const std::string& sql, const std::vector<Json>& params) {
  std::vector<Json> rows;
  for_each_row(sql, params, [&](const Row& row) {
    Json map = Json::object();
    for (int c = 0; c < row.columns(); ++c) {
      const char* name = row.name(c);
      map[name ? name : ""] = row.value(c);
    }
    rows.push_back(std::move(map));
  });
  return rows;
}

int64_t DbOperation::exec(const std::string& sql, const std::vector<Json>& params) {
  return impl_->run(sql, params, nullptr);
}

void DbOperation::for_each_row(const std::string& sql, const std::vector<Json>& params,
                               const std::function<void(const Row&)>& on_row) {
  impl_->run(sql, params, &on_row);
}

int DbOperation::Row::columns() const { return sqlite3_column_count(stmt_); }

const char* DbOperation::Row::name(int column) const { return sqlite3_column_name(stmt_, column); }

Json DbOperation::Row::value(int column) const { return column_value(stmt_, column); }

std::optional<std::string_view> DbOperation::Row::text(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string_view(bytes ? bytes : "", static_cast<size_t>(size));
}

int64_t DbOperation::last_insert_rowid() const { return sqlite3_last_insert_rowid(impl_->db); }

void DbOperation::commit() {
  if (impl_->in_transaction()) impl_->exec_plain("COMMIT");
}

// ---------------------------------------------------------------------------
// Schema and migration

namespace {

const char* const SESSIONS_TABLE =
    "CREATE TABLE IF NOT EXISTS sessions ("
    "id TEXT PRIMARY KEY, "
    "title TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)";

const char* const MESSAGES_TABLE =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id TEXT NOT NULL, "
    "role TEXT NOT NULL, "
    "content TEXT NOT NULL, "
    "display_content TEXT, "
    "images TEXT, "
    "files TEXT, "
    "timestamp TEXT NOT NULL, "
    "FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE)";

const char* const APP_CONFIG_TABLE =
    "CREATE TABLE IF NOT EXISTS app_config ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL)";

const char* const API_CONFIGS_TABLE =
    "CREATE TABLE IF NOT EXISTS api_configs ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "base_url TEXT NOT NULL DEFAULT '', "
    "api_key TEXT NOT NULL DEFAULT '', "
    "model TEXT NOT NULL DEFAULT '', "
    "is_active INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)";

std::string mcp_table(const char* name) {
  return std::string("CREATE TABLE IF NOT EXISTS ") + name +
         " ("
         "id INTEGER PRIMARY KEY AUTOINCREMENT, "
         "name TEXT NOT NULL UNIQUE, "
         "command TEXT NOT NULL DEFAULT '', "
         "args TEXT NOT NULL DEFAULT '[]', "
         "env TEXT NOT NULL DEFAULT '{}', "
         "enabled INTEGER NOT NULL DEFAULT 1)";
}

// Copies the old MCP rows into the new layout. Rows that hold NULL where the
// new columns refuse it (or share a name) get the column defaults and a unique
// name instead of failing every start; answers how many rows needed that.
int copy_mcp_rows(DbOperation& op) {
  int repaired = 0;
  std::set<std::string> used;
  for (const Json& row : op.query("SELECT * FROM mcp_servers")) {
    bool fixed = false;
    auto field = [&](const char* key, Json fallback) {
      auto it = row.find(key);
      if (it == row.end() || it->is_null()) {
        fixed = true;
        return fallback;
      }
      return *it;
    };
    Json id = row.contains("id") ? row["id"] : Json(nullptr);
    std::string base;
    auto name_it = row.find("name");
    if (name_it == row.end() || name_it->is_null()) {
      base = "server-" + (id.is_null() ? std::to_string(used.size() + 1) : value_text(id));
      fixed = true;
    } else {
      base = value_text(*name_it);
    }
    std::string name = base;
    for (int n = 2; used.count(name); ++n) {
      name = base + "-" + std::to_string(n);
      fixed = true;
    }
    used.insert(name);
    op.exec(
        "INSERT INTO mcp_servers_new (id, name, command, args, env, enabled) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, name, field("command", ""), field("args", "[]"), field("env", "{}"), field("enabled", 1)});
    if (fixed) ++repaired;
  }
  return repaired;
}

}  // namespace

void init_database() {
  DbOperation op;
  op.exec(SESSIONS_TABLE);
  op.exec(MESSAGES_TABLE);
  // Without it every page of a session's messages reads through the whole
  // table (50-100 ms at 100,000 messages); with it about a millisecond.
  op.exec("CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, id)");
  op.exec(APP_CONFIG_TABLE);
  op.exec(API_CONFIGS_TABLE);
  op.exec(mcp_table("mcp_servers"));

  std::set<std::string> columns;
  for (const Json& row : op.query("PRAGMA table_info(mcp_servers)")) columns.insert(value_text(row["name"]));
  if (!columns.count("type") && !columns.count("url")) {
    op.commit();
    return;
  }

  // The scratch table, the copy, the drop and the rename form one transaction,
  // so a failure leaves mcp_servers exactly as it was.
  op.exec("BEGIN");
  op.exec("DROP TABLE IF EXISTS mcp_servers_new");
  op.exec(mcp_table("mcp_servers_new"));
  int repaired = copy_mcp_rows(op);
  op.exec("DROP TABLE mcp_servers");
  op.exec("ALTER TABLE mcp_servers_new RENAME TO mcp_servers");
  op.commit();
  print_line("[数据库] 已迁移 mcp_servers 表，移除 type/url 列");
  if (repaired > 0)
    print_line("[数据库] mcp_servers 表中 " + std::to_string(repaired) + " 行含空值或重名，已按默认值迁移");
}

// ---------------------------------------------------------------------------
// Sessions and messages

void insert_session_row(const SessionRow& session) {
  DbOperation op;
  op.exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)",
          {session.id, session.title, session.created_at, session.updated_at});
  op.commit();
}

void update_session_row(const std::string& session_id, const std::optional<std::string>& title,
                        const std::optional<std::string>& updated_at) {
  std::string assignments;
  std::vector<Json> params;
  auto add = [&](const char* column, const std::optional<std::string>& value) {
    if (!value || value->empty()) return;
    if (!assignments.empty()) assignments += ", ";
    assignments += std::string(column) + " = ?";
    params.emplace_back(*value);
  };
  add("title", title);
  add("updated_at", updated_at);
  if (params.empty()) return;
  params.emplace_back(session_id);
  DbOperation op;
  op.exec("UPDATE sessions SET " + assignments + " WHERE id = ?", params);
  op.commit();
}

void delete_session_row(const std::string& session_id) {
  DbOperation op;
  op.exec("DELETE FROM messages WHERE session_id = ?", {session_id});
  op.exec("DELETE FROM sessions WHERE id = ?", {session_id});
  op.commit();
}

std::vector<SessionRow> read_session_rows(int64_t offset, int64_t limit) {
  std::vector<Json> rows;
  {
    DbOperation op;
    if (limit > 0)
      rows = op.query("SELECT * FROM sessions ORDER BY updated_at DESC LIMIT ? OFFSET ?", {limit, offset});
    else
      rows = op.query("SELECT * FROM sessions ORDER BY updated_at DESC");
  }
  std::vector<SessionRow> out;
  out.reserve(rows.size());
  for (const Json& row : rows) {
    auto text = [&](const char* key) { return row.contains(key) ? value_text(row[key]) : std::string(); };
    out.push_back({text("id"), text("title"), text("created_at"), text("updated_at")});
  }
  return out;
}

int64_t count_session_rows() {
  DbOperation op;
  auto rows = op.query("SELECT COUNT(*) AS n FROM sessions");
  return json_to_int(rows.at(0)["n"]);
}

void add_message(DbOperation& op, const std::string& session_id, const Json& message) {
  if (!message.is_object()) throw DbError("message is not a map");
  for (const char* key : {"role", "content"}) {
    if (!message.contains(key)) throw DbError(std::string("message has no '") + key + "'");
  }
  auto json_or_empty_list = [&](const char* key) {
    return Json(message.contains(key) ? json_text(message[key]) : std::string("[]"));
  };
  // Built in place: a list in braces would copy each value, a long reply's
  // text among them.
  std::vector<Json> params;
  params.reserve(7);
  params.emplace_back(session_id);
  params.push_back(message["role"]);
  params.emplace_back(json_text(message["content"]));
  params.push_back(message.contains("display_content") ? message["display_content"] : Json(""));
  params.push_back(json_or_empty_list("images"));
  params.push_back(json_or_empty_list("files"));
  params.push_back(message.contains("timestamp") ? message["timestamp"] : Json(local_timestamp()));
  op.exec(
      "INSERT INTO messages (session_id, role, content, display_content, images, files, timestamp) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      params);
}

void add_message_row(const std::string& session_id, const Json& message) {
  DbOperation op;
  add_message(op, session_id, message);
  op.commit();
}

namespace {

// The columns of `SELECT * FROM messages` that readers know by name.
enum class MessageField { Id, SessionId, Role, Content, DisplayContent, Images, Files, Timestamp, Other };

struct MessageColumn {
  std::string name;
  MessageField field;
};

MessageField message_field(std::string_view name) {
  static const std::pair<std::string_view, MessageField> known[] = {
      {"id", MessageField::Id},           {"session_id", MessageField::SessionId},
      {"role", MessageField::Role},       {"content", MessageField::Content},
      {"display_content", MessageField::DisplayContent},
      {"images", MessageField::Images},   {"files", MessageField::Files},
      {"timestamp", MessageField::Timestamp}};
  for (const auto& [known_name, field] : known)
    if (name == known_name) return field;
  return MessageField::Other;
}

bool is_list(MessageField field) { return field == MessageField::Images || field == MessageField::Files; }

// The rows of a read: one page counted back from the newest (newest first),
// or the whole history (oldest first).
struct MessageQuery {
  const char* sql;
  std::vector<Json> params;
  bool newest_first;
};

MessageQuery page_query(const std::string& session_id, int64_t offset, int64_t limit) {
  return {"SELECT * FROM messages WHERE session_id = ? ORDER BY id DESC LIMIT ? OFFSET ?",
          {session_id, limit, offset}, true};
}

// Steps through the rows of `query`, handing each to `on_row`, which answers
// whether the row's content or lists failed to decode. Such rows are
// reported once the database is released, oldest first.
void read_message_rows_of(const MessageQuery& query,
                          const std::function<bool(const DbOperation::Row&, const std::vector<MessageColumn>&)>& on_row) {
  std::vector<std::string> bad_ids;
  {
    DbOperation op;
    std::vector<MessageColumn> columns;
    std::optional<int> id_column;
    op.for_each_row(query.sql, query.params, [&](const DbOperation::Row& row) {
      if (columns.empty()) {
        for (int c = 0; c < row.columns(); ++c) {
          const char* name = row.name(c);
          columns.push_back({name ? name : "", message_field(name ? name : "")});
          if (columns.back().field == MessageField::Id) id_column = c;
        }
      }
      // A row that does not decode is handed back raw rather than making
      // the whole session unreadable.
      if (on_row(row, columns))
        bad_ids.push_back(id_column ? value_text(row.value(*id_column)) : std::string());
    });
  }
  if (query.newest_first) std::reverse(bad_ids.begin(), bad_ids.end());
  for (const std::string& id : bad_ids) print_line("[数据库] 消息 " + id + " 内容无法解析");
}

// The column's text; what it holds is never NULL here.
std::string column_text(const DbOperation::Row& row, int column) {
  if (std::optional<std::string_view> text = row.text(column)) return std::string(*text);
  return value_text(row.value(column));
}

// The decoded content, or its raw text when it does not decode.
Json decode_content(const DbOperation::Row& row, int column, bool& bad) {
  if (std::optional<std::string_view> text = row.text(column)) {
    if (std::optional<Json> decoded = parse_stored_json(*text)) return std::move(*decoded);
    bad = true;
    return std::string(*text);
  }
  bad = true;
  return value_text(row.value(column));
}

// Sets `out` to the content as compact JSON text, as decode_content reads
// it: written straight into the message's own text, one allocation a row.
void set_compact_content(std::string& out, const DbOperation::Row& row, int column, bool& bad) {
  out.clear();
  if (std::optional<std::string_view> text = row.text(column))
    if (append_compact_stored_json(out, *text)) return;
  bad = true;
  out.clear();
  append_json_string(out, column_text(row, column), NonAscii::Keep);
}

// The decoded list; an empty list for NULL, an empty text or a text that
// does not decode.
Json decode_list(const DbOperation::Row& row, int column, bool& bad) {
  const std::string text = column_text(row, column);
  if (text.empty()) return Json::array();
  if (std::optional<Json> decoded = parse_stored_json(text)) return std::move(*decoded);
  bad = true;
  return Json::array();
}

// Sets `out` to the list as compact JSON text, as decode_list reads it.
void set_compact_list(std::string& out, const DbOperation::Row& row, int column, bool& bad) {
  std::optional<std::string_view> text = row.text(column);
  std::string other;
  if (!text) {
    other = value_text(row.value(column));
    text = other;
  }
  // Most rows hold no pictures or files: their lists need no rewriting.
  if (text->empty() || *text == "[]") {
    out = "[]";
    return;
  }
  out.clear();
  if (append_compact_stored_json(out, *text)) return;
  bad = true;
  out = "[]";
}

// A plain text column; nullopt for NULL.
std::optional<std::string> plain_text(const DbOperation::Row& row, int column) {
  if (std::optional<std::string_view> text = row.text(column)) return std::string(*text);
  const Json value = row.value(column);
  if (value.is_null()) return std::nullopt;
  return value_text(value);
}

// The row's session id: the shared copy when it is the id asked for, as it
// always is in a page of one session's rows.
std::shared_ptr<const std::string> shared_session_id(const DbOperation::Row& row, int column,
                                                     const std::shared_ptr<const std::string>& shared_id) {
  if (std::optional<std::string_view> text = row.text(column); text && *text == *shared_id) return shared_id;
  return std::make_shared<const std::string>(plain_text(row, column).value_or(""));
}

}  // namespace

std::vector<Json> read_message_rows(const std::string& session_id, int64_t offset, int64_t limit) {
  std::vector<Json> out;
  read_message_rows_of(page_query(session_id, offset, limit), [&](const DbOperation::Row& row, const auto& columns) {
    Json::object_t record;
    record.reserve(columns.size());
    bool bad = false;
    for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
      const auto& [name, field] = columns[c];
      if (field == MessageField::Content) record.emplace_back(name, decode_content(row, c, bad));
      else if (is_list(field)) record.emplace_back(name, decode_list(row, c, bad));
      else record.emplace_back(name, row.value(c));
    }
    out.emplace_back(std::move(record));
    return bad;
  });
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// Appends the rows of `query` to `out` as the session holds them, oldest
// first; answers how many there were.
int64_t append_stored_rows(std::vector<StoredMessage>& out, const std::string& session_id,
                           const MessageQuery& query) {
  const size_t first = out.size();
  const auto shared_id = std::make_shared<const std::string>(session_id);
  read_message_rows_of(query, [&](const DbOperation::Row& row, const auto& columns) {
    StoredMessage& m = out.emplace_back();
    bool bad = false;
    for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
      switch (columns[c].field) {
        case MessageField::SessionId: m.session_id = shared_session_id(row, c, shared_id); break;
        case MessageField::Role: m.role = plain_text(row, c).value_or(""); break;
        case MessageField::Content: set_compact_content(m.content, row, c, bad); break;
        case MessageField::DisplayContent: m.display_content = plain_text(row, c); break;
        case MessageField::Images: set_compact_list(m.images, row, c, bad); break;
        case MessageField::Files: set_compact_list(m.files, row, c, bad); break;
        case MessageField::Timestamp: m.timestamp = plain_text(row, c).value_or(""); break;
        case MessageField::Id:
        case MessageField::Other: break;
      }
    }
    return bad;
  });
  if (query.newest_first) std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  return static_cast<int64_t>(out.size() - first);
}

}  // namespace

void append_stored_messages(std::vector<StoredMessage>& out, const std::string& session_id, int64_t offset,
                            int64_t limit) {
  append_stored_rows(out, session_id, page_query(session_id, offset, limit));
}

int64_t append_whole_history(std::vector<StoredMessage>& out, const std::string& session_id) {
  // One statement reads one state of the file, so the rows it reads are
  // the session's stored count: no separate count, no page bound, and the
  // rows come oldest first as they are kept.
  return append_stored_rows(out, session_id,
                            {"SELECT * FROM messages WHERE session_id = ? ORDER BY id", {session_id}, false});
}

std::vector<StoredMessage> read_stored_messages(const std::string& session_id, int64_t offset, int64_t limit) {
  std::vector<StoredMessage> out;
  append_stored_messages(out, session_id, offset, limit);
  return out;
}

int64_t count_message_rows(const std::string& session_id) {
  DbOperation op;
  auto rows = op.query("SELECT COUNT(*) AS n FROM messages WHERE session_id = ?", {session_id});
  return json_to_int(rows.at(0)["n"]);
}

// ---------------------------------------------------------------------------
// Settings rows

std::vector<std::pair<std::string, std::string>> read_app_config() {
  std::vector<Json> rows;
  {
    DbOperation op;
    rows = op.query("SELECT key, value FROM app_config");
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (const Json& row : rows) out.emplace_back(value_text(row["key"]), value_text(row["value"]));
  return out;
}

void write_app_config(const std::vector<std::pair<std::string, std::string>>& pairs) {
  DbOperation op;
  for (const auto& [key, value] : pairs)
    op.exec("INSERT OR REPLACE INTO app_config (key, value) VALUES (?, ?)", {key, value});
  op.commit();
}

}  // namespace tavrin
