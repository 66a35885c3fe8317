#pragma once
// Backup upload and restore download of the database file. cloud_upload and
// cloud_download start them; the work runs on a
// detached worker thread that reports only through the sync progress records
// (cloud/progress.h), standard output and standard error, and never throws.

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavrin {

// A compressed copy of this many bytes or more goes through the chunked upload.
inline constexpr int64_t CHUNK_THRESHOLD = 10'485'760;
inline constexpr int64_t CHUNK_SIZE = 2'097'152;

// The restore's companions of the database file P: P + ".downloading" holds
// the download until it has replaced P; P + ".backup" is P before the restore.
std::filesystem::path partial_download_path(const std::filesystem::path& db_file);
std::filesystem::path restore_backup_path(const std::filesystem::path& db_file);

// Why `file` cannot serve as the program's database, empty when it can: not
// a SQLite file, damage found by PRAGMA integrity_check, or a table or column
// that the program reads is missing (the old MCP table layout counts: start-up
// migrates it). Opens the file read-only and creates nothing beside it. Any
// thread; takes no lock.
std::string database_file_problem(const std::filesystem::path& file);

// Reloads the session list (sessions and current id) from the store while
// holding it (taken while db_lock is NOT held). Throws what load_history
// throws. Only the restore worker calls it.
void reload_sessions();

// Copies contents and file times; replaces an existing `to`. Throws on failure.
void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

// gzip (RFC 1952) of a whole file, streamed, at the given level. Throws on a
// file or zlib failure.
void gzip_file(const std::filesystem::path& from, const std::filesystem::path& to, int level = 6);
// Decompresses gzip data (one member or several in a row). Throws on damaged
// data: a broken stream, a failed CRC or length check, a truncated member.
std::string gunzip(const std::string& data);

// Both answer at once ({ok: false, error: "未登录"} without a token) and leave
// the work to a detached worker. Any thread.
Json cloud_upload();
Json cloud_download();
// Upload worker only: sends a compressed copy of CHUNK_THRESHOLD bytes or
// more in chunks. Refusals end in the "error" stage; request and file
// failures are thrown to the worker.
void upload_chunked_with_progress(const std::string& file_path, int64_t file_size);

}  // namespace tavrin
