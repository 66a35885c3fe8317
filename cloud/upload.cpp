/*
 * Backs up the local database to the cloud service on a background thread and publishes progress
 * on the way. cloud_upload checks for a login and starts upload_task, whose work is done in
 * back_up: copy the database under its lock, gzip the copy, then send it as one form post or, from
 * CHUNK_THRESHOLD bytes up, through upload_in_chunks. The sending functions return their final
 * state as a SyncProgress, so the caller decides when the end becomes visible. A refusal by the
 * service comes back as an error state, while other failures travel as exceptions up to
 * upload_task.
 */
#include "cloud/account.h"
#include "cloud/http.h"
#include "cloud/progress.h"
#include "cloud/sync.h"
#include "base/diag.h"
#include "store/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <vector>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>
#include <typeinfo>

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* FORM_BOUNDARY = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// Marks failures of file and system calls; the message already holds errno's text, and
// print_traceback shows the type through typeid.
struct SystemError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads errno, so call it directly after the failing call, before another library call can replace
// the value.
std::string errno_text(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

Json parse_answer(const std::string& body) {
  // Valid JSON of any shape passes here; whether it is an object that reports success is left to
  // answer_ok.
  auto parsed = parse_lenient_json(body);
  if (!parsed) throw std::runtime_error("服务器应答不是 JSON");
  return *parsed;
}

// The service's words about a refusal; an answer without any goes to
// standard error instead of into the progress message.
std::string error_text_or_unknown(const Json& answer) {
  std::string words = service_error_words(answer);
  if (!words.empty()) return words;
  print_raw_answer("[Cloud] 没有说明的拒绝", json_compact(answer));
  return "未知错误";
}

bool answer_ok(const Json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("ok");
  return it != answer.end() && json_truthy(*it);
}

// The upload_id as a form field: a string's characters, anything else as JSON.
std::string form_value(const Json& v) { return v.is_string() ? v.get<std::string>() : json_compact(v); }

// A CloudError is named by its kind; other exceptions show the implementation's type name, which
// may be mangled.
void print_traceback(const char* where, const std::exception& e) {
  auto* cloud = dynamic_cast<const CloudError*>(&e);
  std::cerr << "Traceback (" << where << "): " << (cloud ? cloud->kind : std::string(typeid(e).name())) << ": "
            << e.what() << std::endl;
}

fs::path make_snapshot_file() {
  std::string tmpl = (fs::temp_directory_path() / "tavrin-backup-XXXXXX.db").string();
  // mkstemps rewrites the six X characters in place and creates the file, so the name is already
  // taken when it is returned. The 3 is the length of the ".db" suffix and must change with it.
  // The open descriptor is not needed, since later steps open the file by path.
  int fd = ::mkstemps(tmpl.data(), 3);
  if (fd < 0) throw SystemError(errno_text("无法创建临时文件", tmpl));
  ::close(fd);
  return tmpl;
}

// Holds the whole file in memory; back_up uses it just for compressed files below CHUNK_THRESHOLD.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SystemError(errno_text("无法读取", path));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw SystemError(errno_text("无法读取", path));
  return data;
}

// The two temporary files of one upload; each is removed on its own, and a
// removal that fails is ignored.
struct UploadTempFiles {
  fs::path snapshot;
  fs::path compressed;
  void remove() {
    // An empty path means that no file was named yet, for instance when make_snapshot_file threw.
    std::error_code ec;
    if (!snapshot.empty()) fs::remove(snapshot, ec);
    if (!compressed.empty()) fs::remove(compressed, ec);
  }
};

// Defined in the second anonymous namespace below, which is the same namespace within one
// translation unit.
SyncProgress upload_in_chunks(const std::string& file_path, int64_t file_size);

// The upload up to its last record, which the caller sets once the temporary
// files are gone, so that a page reading "done" finds nothing left behind.
SyncProgress back_up(UploadTempFiles& temp) {
  const fs::path db_file = state().db_file;
  std::error_code ec;
  if (!fs::is_regular_file(db_file, ec)) return {"error", 0, "本地数据库文件不存在"};
  update_upload_progress(3, "复制数据库快照...", "preparing");
  // Both names are stored before any data is written, so upload_task can remove whatever exists if
  // a later step throws.
  temp.snapshot = make_snapshot_file();
  temp.compressed = temp.snapshot.string() + ".gz";
  {
    // Every database operation holds db_lock, so the copy is a consistent database.
    std::lock_guard lock(state().db_lock);
    // The lock covers the copy alone; compressing and sending work on the snapshot and do not hold
    // up database operations.
    copy_file_with_times(db_file, temp.snapshot);
  }
  const auto raw_size = static_cast<int64_t>(fs::file_size(temp.snapshot));

  update_upload_progress(10, "压缩数据中...", "compressing");
  gzip_file(temp.snapshot, temp.compressed, 6);
  const auto gz_size = static_cast<int64_t>(fs::file_size(temp.compressed));

  // The guard avoids dividing by zero for an empty database file. With 1000 bytes raw and 250
  // compressed, the saving is 75%.
  double saving = raw_size > 0 ? (1.0 - static_cast<double>(gz_size) / static_cast<double>(raw_size)) * 100.0 : 0.0;
  std::printf("[Cloud] 原始大小: %.1fKB, 压缩后: %.1fKB (%.0f%%节省)\n", raw_size / 1024.0, gz_size / 1024.0,
              saving);
  std::fflush(stdout);

  if (gz_size >= CHUNK_THRESHOLD) return upload_in_chunks(temp.compressed.string(), gz_size);

  update_upload_progress(20, "上传中...", "uploading");
  std::string body;
  // In a multipart body the empty line ends the part's headers, and the line break before the
  // closing boundary belongs to the boundary, not to the file's bytes. The boundary text must
  // match the one in the Content-Type header.
  body += std::string("--") + FORM_BOUNDARY + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"chat_sessions.db\"\r\n";
  body += "Content-Type: application/octet-stream\r\n";
  body += "\r\n";
  body += read_whole(temp.compressed);
  body += std::string("\r\n--") + FORM_BOUNDARY + "--\r\n";
  CloudRequest req;
  req.method = "POST";
  req.url = cloud_endpoint("/api/upload");
  req.headers["Content-Type"] = std::string("multipart/form-data; boundary=") + FORM_BOUNDARY;
  req.headers["X-Auth-Token"] = state().cloud_token.get();
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(120);
  // The request is one blocking call, so progress stays at 50 until the answer arrives.
  update_upload_progress(50, "上传中... 50%", "uploading");
  Json answer = parse_answer(cloud_request(req).body);
  // A refusal stated by the service is not a finished backup.
  if (!answer_ok(answer)) return {"error", 0, "失败: " + error_text_or_unknown(answer)};
  return {"done", 100, "✓ 上传完成"};
}

// Body of the detached thread. It catches everything, because an exception leaving a thread
// function ends the program. Success and failure share one path: remove the files, publish the
// last state, then print the traceback if there was an exception.
void upload_task() {
  UploadTempFiles temp;
  SyncProgress last;
  std::exception_ptr failure;
  try {
    last = back_up(temp);
  } catch (...) {
    failure = std::current_exception();
    last = {"error", 0, "失败: " + error_text(failure)};
  }
  temp.remove();
  update_upload_progress(last.percent, last.message, last.stage);
  if (!failure) return;
  try {
    // Rethrowing restores the exception's real type, which print_traceback needs to tell a
    // CloudError from the rest.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    print_traceback("cloud_upload", e);
  } catch (...) {
    std::cerr << "Traceback (cloud_upload): unknown exception" << std::endl;
  }
}

}  // namespace

void copy_file_with_times(const fs::path& from, const fs::path& to) {
  // Overwriting is required for the snapshot, whose empty file already exists by the time of the
  // copy.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  struct stat st{};
  if (::stat(from.c_str(), &st) != 0) throw SystemError(errno_text("无法读取文件时间", from));
  // utimensat expects the access time first and the modification time second.
  timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) throw SystemError(errno_text("无法设置文件时间", to));
}

// Compresses in 64 KiB steps, so memory use does not grow with the file. On an exception a partly
// written target may remain; back_up's caller removes it.
void gzip_file(const fs::path& from, const fs::path& to, int level) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw SystemError(errno_text("无法读取", from));
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) throw SystemError(errno_text("无法写入", to));
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own format.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip 初始化失败");
  }
  std::vector<char> inbuf(1 << 16), outbuf(1 << 16);
  int flush = Z_NO_FLUSH;
  try {
    do {
      in.read(inbuf.data(), static_cast<std::streamsize>(inbuf.size()));
      if (in.bad()) throw SystemError(errno_text("无法读取", from));
      zs.next_in = reinterpret_cast<Bytef*>(inbuf.data());
      zs.avail_in = static_cast<uInt>(in.gcount());
      // The end shows up when a read comes back short. A file of exactly 65536 bytes fills the
      // first read and finishes on a second read of zero bytes; an empty file finishes at once and
      // still yields a valid gzip stream.
      flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
      // A full output buffer means deflate may hold more, so it is called again until it leaves
      // room. By then the input block is used up and inbuf may be refilled.
      do {
        zs.next_out = reinterpret_cast<Bytef*>(outbuf.data());
        zs.avail_out = static_cast<uInt>(outbuf.size());
        int rc = deflate(&zs, flush);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip 压缩失败");
        out.write(outbuf.data(), static_cast<std::streamsize>(outbuf.size() - zs.avail_out));
        if (!out) throw SystemError(errno_text("无法写入", to));
      } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
  } catch (...) {
    deflateEnd(&zs);
    throw;
  }
  deflateEnd(&zs);
  // Buffered bytes may reach the disk only on closing, so the stream is checked once more
  // afterwards.
  out.close();
  if (!out) throw SystemError(errno_text("无法写入", to));
}

Json cloud_upload() {
  if (state().cloud_token.get().empty()) return Json{{"ok", false}, {"error", "未登录"}};
  // Published before the thread starts; set later, it could overwrite progress that the thread had
  // already reported.
  update_upload_progress(0, "准备中...", "preparing");
  std::thread(upload_task).detach();
  return Json{{"ok", true}, {"started", true}};
}

void upload_chunked_with_progress(const std::string& file_path, int64_t file_size) {
  const SyncProgress last = upload_in_chunks(file_path, file_size);
  update_upload_progress(last.percent, last.message, last.stage);
}

namespace {

// Opens an upload session, sends the chunks the service does not have yet, then asks it to join
// them. The order matters, because the later requests carry the upload_id from the first answer.
SyncProgress upload_in_chunks(const std::string& file_path, int64_t file_size) {
  // Rounds up: two full chunks plus one byte give three chunks.
  const int64_t total_chunks = (file_size + CHUNK_SIZE - 1) / CHUNK_SIZE;
  const std::string total_text = std::to_string(total_chunks);
  update_upload_progress(20, "初始化分块上传 (" + total_text + " 块)...", "uploading");

  Json init_body = Json::object();
  init_body["token"] = state().cloud_token.get();
  init_body["total_chunks"] = total_chunks;
  init_body["file_size"] = file_size;
  Json opened =
      parse_answer(cloud_request(cloud_json_post("/api/upload/chunk/init", init_body, std::chrono::seconds(30))).body);
  if (!answer_ok(opened)) {
    return {"error", 0, "初始化上传失败: " + error_text_or_unknown(opened)};
  }
  auto id_it = opened.find("upload_id");
  if (id_it == opened.end()) throw std::runtime_error("初始化应答缺少 upload_id");
  const Json upload_id = *id_it;
  // Chunk numbers the service already holds. Entries that are not integers are ignored, so those
  // chunks are simply sent again.
  std::set<int64_t> received;
  if (auto it = opened.find("chunks_received"); it != opened.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_number_integer()) received.insert(v.get<int64_t>());
    }
  }

  std::ifstream in(file_path, std::ios::binary);
  if (!in) throw SystemError(errno_text("无法读取", file_path));
  // Maps chunks onto 20 to 90 percent, leaving room for the merge at 92. With four chunks, the
  // first gives 20 + 17 = 37 and the last 90.
  auto chunk_percent = [&](int64_t i) {
    return 20 + static_cast<int>(static_cast<double>(i + 1) / static_cast<double>(total_chunks) * 70.0);
  };
  std::vector<char> buf(static_cast<size_t>(CHUNK_SIZE));
  for (int64_t i = 0; i < total_chunks; ++i) {
    const std::string index = std::to_string(i);
    const std::string position = std::to_string(i + 1) + "/" + total_text;
    if (received.count(i)) {
      update_upload_progress(chunk_percent(i), "已上传 " + position + " 块 (续传跳过)", "uploading");
      continue;
    }
    // A short read leaves the stream in a failed state in which seeking does nothing, so it is
    // cleared first. The absolute seek is needed because skipped chunks do not move the read
    // position.
    in.clear();
    in.seekg(i * CHUNK_SIZE);
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) throw SystemError(errno_text("无法读取", file_path));
    const std::string boundary = "----ChunkBoundary" + index;
    std::string body;
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"upload_id\"\r\n\r\n";
    body += form_value(upload_id) + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"chunk_index\"\r\n\r\n";
    body += index + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"token\"\r\n\r\n";
    body += state().cloud_token.get() + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"chunk\"; filename=\"chunk_" + index + "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    // gcount is smaller than the buffer for a short last chunk; bytes left over from the previous
    // chunk must not be sent.
    body.append(buf.data(), static_cast<size_t>(in.gcount()));
    body += "\r\n--" + boundary + "--\r\n";
    CloudRequest req;
    req.method = "POST";
    req.url = cloud_endpoint("/api/upload/chunk");
    req.headers["Content-Type"] = "multipart/form-data; boundary=" + boundary;
    req.body = std::move(body);
    req.timeout = std::chrono::seconds(120);

    // Tries each chunk up to three times with a second between tries. The third failure returns an
    // error state instead of throwing, so upload_task prints no traceback for it.
    for (int attempt = 1;; ++attempt) {
      try {
        parse_answer(cloud_request(req).body);
        break;
      } catch (const std::exception& e) {
        if (attempt >= 3) {
          return {"error", 0, "分块 " + position + " 上传失败: " + e.what()};
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
    update_upload_progress(chunk_percent(i), "上传中 " + position + " 块", "uploading");
  }
  in.close();

  update_upload_progress(92, "合并文件...", "uploading");
  Json complete_body = Json::object();
  complete_body["upload_id"] = upload_id;
  complete_body["token"] = state().cloud_token.get();
  Json joined =
      parse_answer(cloud_request(cloud_json_post("/api/upload/complete", complete_body, std::chrono::seconds(60))).body);
  if (answer_ok(joined)) return {"done", 100, "✓ 分块上传成功 (" + total_text + " 块)"};
  return {"error", 0, "合并失败: " + error_text_or_unknown(joined)};
}

}  // namespace

}  // namespace tavrin
