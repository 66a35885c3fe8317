/*
 * Restores the cloud backup over the local database on a detached thread, reporting only through
 * the download progress. The task asks for the size, downloads or resumes into a partial file
 * beside the database, checks the size, unpacks gzip and runs the database check before touching
 * the live file. The swap happens under db_lock, after the old file has been kept under a second
 * name; then the sessions are reloaded. If that fails, the old file is put back. The partial file
 * survives an interrupted transfer so that the next run can continue it.
 */
#include "cloud/account.h"
#include "cloud/http.h"
#include "cloud/progress.h"
#include "cloud/sync.h"
#include "base/diag.h"
#include "store/model.h"
#include "store/state.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr size_t PIECE = 8192;

// Reads errno, so it must be called directly after the failing operation.
std::runtime_error file_error(const std::string& what, const fs::path& path) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw file_error("无法读取", path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw file_error("无法读取", path);
  return data;
}

void write_whole(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw file_error("无法写入", path);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closed before the test because buffered data may fail only when flushed; the destructor would
  // swallow that error.
  out.close();
  if (!out) throw file_error("无法写入", path);
}

bool starts_with_gzip_signature(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char sig[2] = {0, 0};
  in.read(reinterpret_cast<char*>(sig), 2);
  return in.gcount() == 2 && sig[0] == 31 && sig[1] == 139;
}

// Best effort: a path that cannot be opened is skipped, and a failed sync does not stop the
// restore.
void fsync_path(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// P holds the old or the new database whole at every moment: the new one is
// written beside it and takes its place by one rename.
void replace_database(const fs::path& source, const fs::path& db_file) {
  // In the same directory as the target, since a rename is atomic only within one file system.
  fs::path staging = db_file.string() + ".restoring";
  try {
    copy_file_with_times(source, staging);
    // Synced before the rename; otherwise a power loss could leave the final name pointing at data
    // that never reached the disk.
    fsync_path(staging, O_RDONLY);
    fs::rename(staging, db_file);
  } catch (...) {
    std::error_code ec;
    fs::remove(staging, ec);
    throw;
  }
  // Syncing the directory makes the rename itself durable. A bare file name has an empty parent
  // path, which stands for the current directory.
  fsync_path(db_file.parent_path().empty() ? fs::path(".") : db_file.parent_path(), O_RDONLY | O_DIRECTORY);
}

// A second name for the live file, so that it can come back when the
// restored one cannot be loaded. Caller holds db_lock.
void keep_previous(const fs::path& db_file, const fs::path& previous) {
  std::error_code ec;
  // A leftover from an earlier run must go first, because a hard link cannot be created over an
  // existing name. The link keeps the old content reachable after the rename gives the database
  // name to the new file.
  fs::remove(previous, ec);
  fs::create_hard_link(db_file, previous, ec);
  if (ec) copy_file_with_times(db_file, previous);  // a file system without hard links
}

// The companions one restore uses beside the database file while it swaps.
struct RestoreFiles {
  // For "chat.db" the names are "chat.db.backup", "chat.db.backup.new" and "chat.db.previous".
  // backup_candidate is built from backup, so backup must stay declared before it.
  explicit RestoreFiles(const fs::path& db)
      : db_file(db),
        backup(restore_backup_path(db)),
        backup_candidate(backup.string() + ".new"),
        previous(db.string() + ".previous") {}

  // The backup is the last good copy: only a file that passes the database
  // check may take its place.
  void promote_backup_candidate() const {
    // Checks the copy, not the live file, and can take long on a large database; download_task
    // calls it after releasing db_lock.
    std::string problem = database_file_problem(backup_candidate);
    std::error_code ec;
    if (problem.empty()) {
      fs::rename(backup_candidate, backup, ec);
      if (!ec) return;
      problem = ec.message();
    }
    fs::remove(backup_candidate, ec);
    print_line("[Cloud] 备份失败: " + problem + "，原有备份保持不变");
  }

  // Answers whether the database file is again what it was before the swap.
  bool put_back_previous(bool had_database) const {
    // Without an earlier database the way back is to delete the restored one. db_lock covers only
    // the file change and is released before the sessions are reloaded.
    std::error_code ec;
    {
      std::lock_guard lock(state().db_lock);
      if (had_database)
        fs::rename(previous, db_file, ec);
      else
        fs::remove(db_file, ec);
    }
    if (ec) {
      print_line("[Cloud] 无法换回原来的数据库: " + ec.message());
      return false;
    }
    try {
      reload_sessions();
    } catch (const std::exception& e) {
      // Still answers true afterwards: the result speaks of the file, not of the session list.
      print_line(std::string("[Cloud] 重新加载数据失败: ") + e.what());
    }
    return true;
  }

  // Leaves the promoted backup alone. Files already renamed or never created are no error, since
  // the error code is ignored.
  void remove_temporaries() const {
    std::error_code ec;
    fs::remove(backup_candidate, ec);
    fs::remove(previous, ec);
  }

  fs::path db_file;
  fs::path backup;
  fs::path backup_candidate;
  fs::path previous;
};

// Opens the file on first use, so a request that fails before sending any data neither creates nor
// truncates it.
class PartialWriter {
 public:
  PartialWriter(fs::path path, bool append) : path_(std::move(path)), append_(append) {}
  ~PartialWriter() {
    if (file_) std::fclose(file_);
  }
  void open() {
    if (file_) return;
    file_ = std::fopen(path_.c_str(), append_ ? "ab" : "wb");
    if (!file_) throw file_error("无法写入", path_);
  }
  void write(const char* data, size_t n) {
    open();
    if (std::fwrite(data, 1, n, file_) != n) throw file_error("无法写入", path_);
  }
  void close() {
    // Opens even when nothing was written, so an empty download leaves an empty file for the size
    // test to read.
    open();
    FILE* f = file_;
    // Cleared before fclose, which releases the stream even on failure; the destructor must not
    // close it again.
    file_ = nullptr;
    if (std::fclose(f) != 0) throw file_error("无法写入", path_);
  }

 private:
  fs::path path_;
  bool append_;
  FILE* file_ = nullptr;
};

// Reads the token anew for each request, so a logout between the two requests of one restore
// affects the second.
CloudRequest authed_get(const std::string& path, int timeout_s) {
  CloudRequest req;
  req.method = "GET";
  req.url = cloud_endpoint(path);
  req.headers["X-Auth-Token"] = state().cloud_token.get();
  req.timeout = std::chrono::seconds(timeout_s);
  return req;
}

bool truthy_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && json_truthy(*it);
}

// Runs as the body of a detached thread, where an escaping exception would end the process. Hence
// the handlers at the end, which turn failures into an "error" progress.
void download_task() {
  const fs::path db_file = state().db_file;
  const fs::path partial = partial_download_path(db_file);
  try {
    update_download_progress(2, "查询云端信息...", "preparing");
    auto info_body = cloud_request(authed_get("/api/info", 15)).body;
    auto info = parse_lenient_json(info_body);
    if (!info) throw std::runtime_error("服务器应答不是 JSON");
    if (!truthy_member(*info, "ok") || !truthy_member(*info, "has_data")) {
      update_download_progress(0, "云端暂无数据", "error");
      return;
    }
    int64_t expected_size = 0;
    // info is known to be an object here, because truthy_member answers false for anything else. A
    // missing or null size counts as 0.
    if (auto it = info->find("file_size"); it != info->end() && !it->is_null()) {
      if (!it->is_number()) throw std::runtime_error("file_size 不是数字");
      expected_size = json_to_int(*it);
    }
    int64_t range_start = 0;
    bool already_complete = false;
    std::error_code ec;
    if (fs::exists(partial, ec)) {
      const auto local_size = static_cast<int64_t>(fs::file_size(partial));
      // With 1000 bytes expected, a local 400 resumes at 400, a local 1200 is deleted and fetched
      // again, and a local 1000 skips the download.
      if (local_size < expected_size) {
        range_start = local_size;
        std::printf("[Cloud] 发现部分下载 %lld/%lld 字节，从断点续传\n", static_cast<long long>(local_size),
                    static_cast<long long>(expected_size));
        std::fflush(stdout);
      } else if (local_size > expected_size || expected_size == 0) {
        fs::remove(partial);
      } else {
        // A whole copy is already here: it goes to the size test as it is.
        already_complete = true;
      }
    }

    if (!already_complete) {
      CloudRequest req = authed_get("/api/download", 300);
      if (range_start > 0 && range_start < expected_size) req.range = "bytes=" + std::to_string(range_start) + "-";
      // Append mode goes with the Range header: both depend on range_start, so a fresh download
      // truncates and a resumed one adds to the end.
      PartialWriter writer(partial, range_start > 0);
      const int64_t total_to_download = expected_size - range_start;
      int64_t downloaded_so_far = range_start;
      auto write_pieces = [&](const char* data, size_t n) {
        // Cuts each chunk so that progress moves evenly: 20000 bytes become pieces of 8192, 8192
        // and 3616.
        while (n > 0) {
          size_t piece = std::min(n, PIECE);
          writer.write(data, piece);
          data += piece;
          n -= piece;
          downloaded_so_far += static_cast<int64_t>(piece);
          if (total_to_download > 0) {
            // Maps this run's share onto 5 to 80. With 1000000 bytes expected and 400000 already
            // here, reaching 700000 gives 300000 / 600000 * 75 = 37.5, cut to 37, so 42%. The
            // bytes from earlier runs are not counted.
            int p = 5 + static_cast<int>(static_cast<double>(downloaded_so_far - range_start) /
                                         static_cast<double>(total_to_download) * 75.0);
            update_download_progress(p, "下载中 " + std::to_string(p) + "%", "downloading");
          }
        }
      };
      // Nothing may leave the sink: it runs inside the HTTP library's callback.
      std::exception_ptr write_failure;
      auto sink = [&](const char* data, size_t n) {
        try {
          write_pieces(data, n);
        } catch (...) {
          write_failure = std::current_exception();
          // False asks the request to stop; the stored exception keeps the real cause.
          return false;
        }
        return true;
      };
      try {
        cloud_request_streamed(req, sink);
      } catch (...) {
        // The write failure takes precedence over the error that the aborted request raises, so
        // the user sees, say, a full disk instead of a broken transfer.
        if (write_failure) std::rethrow_exception(write_failure);
        throw;
      }
      // Covers a request that returns normally after the sink refused data.
      if (write_failure) std::rethrow_exception(write_failure);
      writer.close();
    }

    update_download_progress(82, "验证文件...", "preparing");
    const auto actual_size = static_cast<int64_t>(fs::file_size(partial));
    // Compared before unpacking, as file_size is matched against the bytes as downloaded. A short
    // file is kept, and the next run resumes it.
    if (actual_size != expected_size) {
      update_download_progress(0,
                               "文件大小不匹配: 预期 " + std::to_string(expected_size) + " 字节，实际 " +
                                   std::to_string(actual_size),
                               "error");
      return;
    }

    update_download_progress(85, "解压数据...", "preparing");
    bool decompressed = false;
    try {
      // A backup without the gzip signature is taken as a plain database and goes straight to the
      // check.
      if (starts_with_gzip_signature(partial)) {
        std::string db = gunzip(read_whole(partial));
        // An empty result leaves the compressed file in place, which the database check then
        // refuses.
        if (!db.empty()) {
          // Set before the write, because even a failed write has already destroyed the downloaded
          // bytes.
          decompressed = true;
          write_whole(partial, db);
        }
      }
      // Swapped in, a broken file would fail every call and the next start.
      if (auto problem = database_file_problem(partial); !problem.empty())
        throw std::runtime_error("云端备份无法使用: " + problem);
    } catch (...) {
      // No longer a usable prefix of the backup: the next restore starts over.
      fs::remove(partial, ec);
      throw;
    }

    update_download_progress(90, "备份并替换数据库...", "preparing");
    const RestoreFiles files(db_file);
    bool had_database = false;
    bool backup_copied = false;
    {
      std::lock_guard lock(state().db_lock);
      // Errors count as "no database", so neither a backup nor a previous copy is made then.
      had_database = fs::is_regular_file(db_file, ec);
      try {
        if (had_database) {
          try {
            copy_file_with_times(db_file, files.backup_candidate);
            backup_copied = true;
          } catch (const std::exception& e) {
            // The swap goes on without a fresh backup, whereas a failure of keep_previous aborts
            // it: without that copy there would be no way back.
            print_line(std::string("[Cloud] 备份失败: ") + e.what());
          }
          keep_previous(db_file, files.previous);
        }
        replace_database(partial, db_file);
      } catch (...) {
        files.remove_temporaries();
        // Decompressed, it is no longer a prefix of the download: a resumed
        // restore would append the backup's tail to a database.
        if (decompressed) fs::remove(partial, ec);
        // An uncompressed partial file is kept here. Its size equals the expected one, so the next
        // run goes straight to the checks without downloading again.
        throw;
      }
    }
    fs::remove(partial, ec);
    // Done before the reload, so the checked copy of the old database becomes the backup even if
    // the restored one cannot be loaded.
    if (backup_copied) files.promote_backup_candidate();

    try {
      reload_sessions();
    } catch (const std::exception& e) {
      print_line(std::string("[Cloud] 重新加载数据失败: ") + e.what());
      const bool restored = files.put_back_previous(had_database);
      // Thrown to the handlers below, so the progress ends in "error" and says which database is
      // now in place.
      throw std::runtime_error(std::string("无法加载恢复的会话: ") + e.what() +
                               (restored ? "，已换回原来的数据库" : "，也无法换回原来的数据库"));
    }
    files.remove_temporaries();
    update_download_progress(100, "✓ 数据同步成功", "done");
  } catch (const CloudError& e) {
    // A positive status means the service answered with an HTTP error, and the code alone is
    // shown. Otherwise the message is shown and the kind is logged too.
    if (e.status > 0) {
      update_download_progress(0, "下载失败 (HTTP " + std::to_string(e.status) + ")", "error");
    } else {
      update_download_progress(0, std::string("下载失败: ") + e.what(), "error");
      std::cerr << "Traceback (cloud_download): " << e.kind << ": " << e.what() << std::endl;
    }
  } catch (const std::exception& e) {
    update_download_progress(0, std::string("下载失败: ") + e.what(), "error");
    std::cerr << "Traceback (cloud_download): " << typeid(e).name() << ": " << e.what() << std::endl;
  } catch (...) {
    update_download_progress(0, "下载失败: 未知错误", "error");
    std::cerr << "Traceback (cloud_download): unknown exception" << std::endl;
  }
}

}  // namespace

fs::path partial_download_path(const fs::path& db_file) { return db_file.string() + ".downloading"; }
fs::path restore_backup_path(const fs::path& db_file) { return db_file.string() + ".backup"; }

// The list stays locked while the history is read, so no other user of the lock sees the old list
// in between. If load_history throws, nothing has been assigned and the old list remains.
void reload_sessions() {
  state().session_list.with_locked([](SessionList& list) {
    auto [sessions, current] = load_history();
    list.sessions = std::move(sessions);
    list.current_id = std::move(current);
  });
  std::printf("[Cloud] 数据已重新加载\n");
  std::fflush(stdout);
}

std::string gunzip(const std::string& data) {
  std::string out;
  z_stream zs{};
  // 15 is the largest window and the added 16 accepts only the gzip format, not raw or zlib data.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("gzip 初始化失败");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::vector<char> buf(1 << 16);
  try {
    for (;;) {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      // Appends only what was produced: with 60000 of the 65536 bytes still free, 5536 are taken.
      out.append(buf.data(), buf.size() - zs.avail_out);
      if (rc == Z_STREAM_END) {
        // The end of a member is the end of the data only if no input is left. Trailing bytes that
        // are not another gzip member therefore make the whole call fail.
        if (zs.avail_in == 0) break;
        // Another gzip member follows.
        if (inflateReset(&zs) != Z_OK) throw std::runtime_error("gzip 数据损坏");
        continue;
      }
      // No progress and no input left means the stream was cut off; empty input ends here too.
      // With input remaining, Z_BUF_ERROR is not fatal and the loop goes on with a fresh buffer.
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) throw std::runtime_error("gzip 数据不完整");
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw std::runtime_error(std::string("gzip 数据损坏: ") + (zs.msg ? zs.msg : "inflate 失败"));
      }
    }
  } catch (...) {
    // Both ways out must release the inflate state, which has no destructor.
    inflateEnd(&zs);
    throw;
  }
  inflateEnd(&zs);
  return out;
}

Json cloud_download() {
  if (state().cloud_token.get().empty()) return Json{{"ok", false}, {"error", "未登录"}};
  // Set before the thread starts, so that a caller polling at once does not see the result of the
  // previous run.
  update_download_progress(0, "准备中...", "preparing");
  std::thread([] { download_task(); }).detach();
  // Says only that the task was started; success or failure appears later in the progress.
  return Json{{"ok", true}, {"started", true}};
}

}  // namespace tavrin
