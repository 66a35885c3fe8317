/*
 * Decides whether a file can serve as this program's database, answering with an empty string if
 * so and a message if not. The tests build on each other: the 16-byte signature, a read-only open,
 * SQLite's integrity check, then the tables and columns the program reads. SQLite failures during
 * the queries travel as a thrown code and text, and database_file_problem alone turns them into
 * messages.
 */
#include "cloud/sync.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* NOT_A_DATABASE = "不是 SQLite 数据库文件";
constexpr const char* DAMAGED = "数据库已损坏（完整性检查未通过）";

struct TableColumns {
  const char* table;
  std::vector<const char*> columns;
};

// What start-up and every later operation read; extra columns and tables do
// no harm, a missing one makes every call on that table fail.
const std::vector<TableColumns>& required_tables() {
  static const std::vector<TableColumns> tables = {
      {"sessions", {"id", "title", "created_at", "updated_at"}},
      {"messages", {"id", "session_id", "role", "content", "display_content", "images", "files", "timestamp"}},
      {"app_config", {"key", "value"}},
      {"api_configs", {"id", "name", "base_url", "api_key", "model", "is_active", "created_at", "updated_at"}},
      {"mcp_servers", {"id", "name", "command", "args", "env", "enabled"}},
  };
  return tables;
}

// The closing NUL is part of the signature. An empty, short or unreadable file yields fewer than
// 16 bytes and is refused, which matters because SQLite itself would accept an empty file as a new
// database.
bool has_sqlite_header(const fs::path& path) {
  static const char magic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  in.read(head, 16);
  return in.gcount() == 16 && std::memcmp(head, magic, 16) == 0;
}

// A file: URI for the path, every byte outside the unreserved set escaped.
std::string file_uri(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file:";
  // Made absolute so that the URI holds a full path. A "?" or "#" in a file name would otherwise
  // end the path part: "?" is 0x3F, so the digits at 3 and 15 give "%3F".
  for (unsigned char c : fs::absolute(path).string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // Read-only and immutable: nothing is locked, nothing is created beside it.
  return out + "?mode=ro&immutable=1";
}

// Because of immutable, SQLite takes no locks and ignores a write-ahead log beside the file. Use
// it only on a file that nobody writes meanwhile, such as a finished download or a copy.
class ReadOnlyDatabase {
 public:
  explicit ReadOnlyDatabase(const fs::path& path) {
    rc_ = sqlite3_open_v2(file_uri(path).c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  }
  // Runs after a failed open as well, since SQLite usually hands out a handle even then; closing
  // null does nothing.
  ~ReadOnlyDatabase() { sqlite3_close_v2(db_); }
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

  std::string open_error() const {
    if (rc_ == SQLITE_OK) return {};
    // The handle is null only when SQLite could not allocate it, so the text must then come from
    // the code alone.
    return db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc_);
  }

  // One column of every row as text; throws the SQLite result code and text.
  std::vector<std::string> column_of(const std::string& sql, int column = 0) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) throw failure();
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      // An SQL NULL becomes an empty string, as std::string cannot be built from a null pointer.
      out.emplace_back(text ? text : "");
    }
    if (rc != SQLITE_DONE) {
      // Taken before the statement is finalized, because later calls on the connection may replace
      // its error code and text.
      Failure f = failure();
      sqlite3_finalize(stmt);
      throw f;
    }
    sqlite3_finalize(stmt);
    return out;
  }

  struct Failure {
    int code;
    std::string text;
  };

 private:
  // The mask reduces an extended code to its primary one, so callers can compare with the plain
  // constants: 267 (SQLITE_CORRUPT_VTAB) & 0xff is 11, SQLITE_CORRUPT.
  Failure failure() const { return {sqlite3_errcode(db_) & 0xff, sqlite3_errmsg(db_)}; }

  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_OK;
};

std::string schema_problem(ReadOnlyDatabase& db) {
  for (const auto& [table, columns] : required_tables()) {
    const auto present_list = db.column_of(std::string("PRAGMA table_info(") + table + ")", 1);
    if (present_list.empty()) return std::string("缺少数据表 ") + table;
    const std::set<std::string> present(present_list.begin(), present_list.end());
    // The old MCP layout: start-up copies what it has into the new one.
    if (std::strcmp(table, "mcp_servers") == 0 && (present.count("type") || present.count("url"))) continue;
    for (const char* column : columns)
      if (!present.count(column)) return std::string("数据表 ") + table + " 缺少列 " + column;
  }
  return {};
}

}  // namespace

std::string database_file_problem(const fs::path& file) {
  if (!has_sqlite_header(file)) return NOT_A_DATABASE;
  ReadOnlyDatabase db(file);
  if (auto error = db.open_error(); !error.empty()) return "无法打开数据库: " + error;
  try {
    const auto report = db.column_of("PRAGMA integrity_check");
    // A sound file gives exactly one row, "ok"; otherwise each row describes a problem.
    if (report.size() != 1 || report[0] != "ok") return DAMAGED;
    return schema_problem(db);
  } catch (const ReadOnlyDatabase::Failure& f) {
    // Opening does not yet read the file, so a bad header behind a correct signature shows up only
    // with the first query.
    if (f.code == SQLITE_NOTADB) return NOT_A_DATABASE;
    if (f.code == SQLITE_CORRUPT) return DAMAGED;
    return "无法读取数据库: " + f.text;
  }
}

}  // namespace tavrin
