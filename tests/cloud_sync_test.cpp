// Backup upload and restore download against a fake cloud service on
// 127.0.0.1 and a real SQLite file; gzip data is made and checked with the
// system's gzip program.

#include "bridge/api.h"
#include "cloud/progress.h"
#include "cloud/sync.h"
#include "store/db.h"
#include "store/state.h"
#include "support/fake_cloud_service.h"
#include "support/sandbox.h"
#include "support/sessions_seed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>

namespace tavrin::test {
namespace {

// Uploads the local database to a fake cloud service and restores it from there, checking the
// bytes on both sides, the progress record, the sessions in memory and the files left on disk. The
// page calls only start the work, so the fixture's upload() and download() poll the progress
// record until it says "done" or "error"; the chunked upload can also be called directly and is
// finished when it returns. Temporary files go to a folder of the test's own, where leftovers are
// easy to spot. Fixed seeds make the incompressible data the same in each run.
std::string random_bytes(size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Copies the titles while the list is locked, because a restore running in the background may
// replace the sessions.
std::vector<std::string> memory_titles() {
  return state().session_list.with_locked([](const SessionList& list) {
    std::vector<std::string> titles;
    for (const auto& s : list.sessions) titles.push_back(s->title);
    return titles;
  });
}

class CloudSyncTest : public StoreTest {
 protected:
  // Points TMPDIR at an empty folder inside the data directory, so that whatever an upload leaves
  // behind shows up in tmp_is_empty(). The old value is optional because an unset variable must be
  // unset again afterwards, not set to "".
  void SetUp() override {
    StoreTest::SetUp();
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    tmp_ = data_dir() / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    state().cloud_server_url.set(cloud_.base_url());
    state().cloud_token.set(FakeCloudService::TOKEN);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Runs the system's gzip on `data`: "-c" to compress, "-dc" to decompress.
  std::string run_gzip(const std::string& flags, const std::string& data) {
    // Works through files because the data is binary. They lie in data_dir() and not in the
    // temporary folder, which must stay empty for the checks on leftovers. The names are reused,
    // so each call overwrites the files of the one before.
    fs::path in = data_dir() / "gzip-in", out = data_dir() / "gzip-out";
    create_file_with_contents(in, data);
    std::string cmd = "gzip " + flags + " < '" + in.string() + "' > '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(out);
  }
  // -n leaves the file name and time out of the gzip header, so equal input gives equal bytes.
  std::string gz(const std::string& data) { return run_gzip("-c -6 -n", data); }
  std::string gunz(const std::string& data) { return run_gzip("-dc", data); }

  // Waits for the background work to end. A final stage left from an earlier run would end the
  // wait at once, so tests that transfer repeatedly rely on the record being reset before the page
  // call answers.
  SyncProgress finish(SyncDirection d) {
    EXPECT_TRUE(wait_for(
        [&] {
          auto s = sync_progress(d).stage;
          return s == "done" || s == "error";
        },
        std::chrono::seconds(30)));
    return sync_progress(d);
  }
  SyncProgress upload() {
    Json answer = api_.cloud_upload();
    EXPECT_EQ(answer, (Json{{"ok", true}, {"started", true}}));
    return finish(SyncDirection::Upload);
  }
  SyncProgress download() {
    Json answer = api_.cloud_download();
    EXPECT_EQ(answer, (Json{{"ok", true}, {"started", true}}));
    return finish(SyncDirection::Download);
  }
  bool tmp_is_empty() const { return fs::is_empty(tmp_); }
  fs::path db() const { return state().db_file; }

  FakeCloudService cloud_;
  Api api_;
  fs::path tmp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(CloudSyncTest, WithoutTokenNothingStartsAndRecordsStay) {
  state().cloud_token.set("");
  // Values no fresh record would hold, so that a refused call that touched either record would be
  // noticed.
  update_upload_progress(7, "上一次", "error");
  update_download_progress(9, "上一次", "done");
  const Json refused{{"ok", false}, {"error", "未登录"}};
  EXPECT_EQ(api_.cloud_upload(), refused);
  EXPECT_EQ(api_.cloud_download(), refused);
  // Gives work that was started by mistake the time to show itself before the records and requests
  // are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sync_progress_json(SyncDirection::Upload),
            (Json{{"stage", "error"}, {"percent", 7}, {"message", "上一次"}}));
  EXPECT_EQ(sync_progress_json(SyncDirection::Download),
            (Json{{"stage", "done"}, {"percent", 9}, {"message", "上一次"}}));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudSyncTest, DirectUploadSendsTheGzipOfTheDatabase) {
  seed_sessions({"甲", "乙", "丙"});
  const std::string original = read_file(db());
  // Guards the comparisons below: two empty strings would be equal as well.
  ASSERT_GT(original.size(), 0u);

  auto p = upload();
  EXPECT_EQ(p.stage, "done");
  EXPECT_EQ(p.percent, 100);
  EXPECT_EQ(p.message, "✓ 上传完成");

  auto reqs = cloud_.requests_to("/api/upload");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("content-type"), "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW");
  EXPECT_EQ(r.header("x-auth-token"), FakeCloudService::TOKEN);
  // A delimiter in the body is the boundary with two more hyphens in front: the header names it
  // with four, and here there are six. The closing delimiter in tail also has two at the end.
  const std::string head =
      "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"chat_sessions.db\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n------WebKitFormBoundary7MA4YWxkTrZu0gW--\r\n";
  ASSERT_GT(r.body.size(), head.size() + tail.size());
  EXPECT_EQ(r.body.substr(0, head.size()), head);
  EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);
  // What lies between head and tail is the file itself. It is unpacked before comparing, because
  // the compressed bytes may differ from one compressor to another.
  EXPECT_EQ(gunz(r.body.substr(head.size(), r.body.size() - head.size() - tail.size())), original);
  EXPECT_EQ(gunz(cloud_.stored_backup()), original);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(CloudSyncTest, SnapshotAndReplacementWaitForTheDatabaseLock) {
  auto ids = seed_sessions({"甲"});
  {
    // With the lock held the upload can start but not copy the database, so it has to stop in the
    // snapshot stage.
    std::unique_lock held(state().db_lock);
    EXPECT_EQ(api_.cloud_upload(), (Json{{"ok", true}, {"started", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto p = sync_progress(SyncDirection::Upload);
    EXPECT_EQ(p.stage, "preparing");
    EXPECT_EQ(p.message, "复制数据库快照...");
    // Nothing is sent before the snapshot exists.
    EXPECT_TRUE(cloud_.requests().empty());
  }
  // The lock was released at the end of the block, and the waiting upload now runs through.
  EXPECT_EQ(finish(SyncDirection::Upload).stage, "done");

  // Makes the local database differ from the uploaded one. The old title at the end can then only
  // come from the restore.
  update_session_row(ids[0], std::string("改过"), std::nullopt);
  load_sessions();
  const std::string before = read_file(db());
  {
    std::unique_lock held(state().db_lock);
    EXPECT_EQ(api_.cloud_download(), (Json{{"ok", true}, {"started", true}}));
    // 90 percent is reported just before the replacement, so download and unpacking are over by
    // then and the lock is all that is left to wait for.
    ASSERT_TRUE(wait_for([] { return sync_progress(SyncDirection::Download).percent == 90; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sync_progress(SyncDirection::Download).message, "备份并替换数据库...");
    EXPECT_EQ(read_file(db()), before);
    // The backup waits for the lock as well, not just the replacement.
    EXPECT_FALSE(fs::exists(restore_backup_path(db())));
  }
  EXPECT_EQ(finish(SyncDirection::Download).stage, "done");
  EXPECT_EQ(memory_titles(), std::vector<std::string>{"甲"});
}

TEST_F(CloudSyncTest, UploadFailuresEndInErrorAndLeaveNoTemporaryFiles) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message_prefix;
    std::string message_part;
  };
  // "no database" comes last because the file it removes is not put back. "ok false" is an HTTP
  // 200 whose body refuses, so the message carries the service's own words instead of a status.
  std::vector<Case> cases = {
      {"http 500", [&] { cloud_.fail_next("/api/upload", 1, 500); }, "失败: ", "500"},
      {"refused", [&] { state().cloud_token.set("wrong"); }, "失败: ", "401"},
      {"ok false", [&] { cloud_.fail_next("/api/upload", 1, 200); }, "失败: scripted failure", ""},
      {"service down", [&] { state().cloud_server_url.set("http://127.0.0.1:" + std::to_string(closed_loopback_port())); },
       "失败: ", ""},
      {"no database", [&] { fs::remove(db()); }, "本地数据库文件不存在", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto p = upload();
    EXPECT_EQ(p.stage, "error");
    EXPECT_EQ(p.percent, 0);
    EXPECT_EQ(p.message.rfind(c.message_prefix, 0), 0u) << p.message;
    // An empty part is found at position 0 in any text, so cases without one pass here.
    EXPECT_NE(p.message.find(c.message_part), std::string::npos) << p.message;
    EXPECT_TRUE(tmp_is_empty());
    // The service keeps nothing from a failed upload.
    EXPECT_TRUE(cloud_.stored_backup().empty());
    // Undoes what the cases change, so that each starts from a working token and address.
    state().cloud_token.set(FakeCloudService::TOKEN);
    state().cloud_server_url.set(cloud_.base_url());
  }
}

TEST_F(CloudSyncTest, LargeCopyGoesInChunksAndALostChunkIsRetried) {
  // Random bytes do not compress: the gzip copy lands above the threshold.
  const std::string original = random_bytes(static_cast<size_t>(CHUNK_THRESHOLD) + 512 * 1024);
  // The upload sends the bytes of the file as they are; they need not be a database.
  create_file_with_contents(db(), original);
  // Chunk 1 fails once, so its second attempt succeeds.
  cloud_.fail_chunk(1, 1);

  auto p = upload();
  EXPECT_EQ(p.stage, "done") << p.message;
  EXPECT_EQ(p.percent, 100);
  // Chunks are 2 MiB, as the 5 MiB copy in a later test shows with three of them, the last 1 MiB.
  // Six chunks thus mean a compressed copy of more than 10 MiB and at most 12 MiB.
  EXPECT_EQ(p.message, "✓ 分块上传成功 (6 块)");
  EXPECT_TRUE(cloud_.requests_to("/api/upload").empty());

  auto init = cloud_.requests_to("/api/upload/chunk/init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].header("content-type"), "application/json");
  // The chunked calls carry the token in the body, not in the header that the direct upload uses.
  EXPECT_EQ(init[0].header("x-auth-token"), "");
  // Taken from the request itself, since the exact compressed size is not known beforehand. The
  // check below still requires it to reach the threshold.
  const std::string gz_size = std::to_string(json_int(*init[0].json, "file_size"));
  EXPECT_GE(json_int(*init[0].json, "file_size"), CHUNK_THRESHOLD);
  EXPECT_EQ(init[0].body, std::string("{\"token\": \"") + FakeCloudService::TOKEN + "\", \"total_chunks\": 6, \"file_size\": " +
                              gz_size + "}");

  auto chunks = cloud_.requests_to("/api/upload/chunk");
  ASSERT_EQ(chunks.size(), 7u);  // six chunks, chunk 1 twice
  std::vector<std::string> order;
  for (auto& c : chunks) {
    auto parts = parse_multipart(c.header("content-type"), c.body);
    order.push_back(parts["chunk_index"]);
    // Each chunk has a boundary of its own that ends in its index.
    EXPECT_EQ(c.header("content-type"), "multipart/form-data; boundary=----ChunkBoundary" + parts["chunk_index"]);
    EXPECT_EQ(parts["token"], FakeCloudService::TOKEN);
    EXPECT_EQ(parts["upload_id"], "up-1");
  }
  // The retry comes before chunk 2: chunks go one after another, and a lost one is repeated on the
  // spot.
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "1", "2", "3", "4", "5"}));
  auto complete = cloud_.requests_to("/api/upload/complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].body, std::string("{\"upload_id\": \"up-1\", \"token\": \"") + FakeCloudService::TOKEN + "\"}");
  EXPECT_EQ(gunz(cloud_.stored_backup()), original);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(CloudSyncTest, AFinalStageIsShownOnlyOnceTheTemporaryFilesAreGone) {
  create_file_with_contents(db(), random_bytes(static_cast<size_t>(CHUNK_THRESHOLD) + 1024, 21));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* stage;
  };
  // The last case swaps the large file for 5000 equal bytes, which takes the direct way. It has to
  // stay last, because the two before it need a file above the threshold.
  std::vector<Case> cases = {
      {"chunked, done", [] {}, "done"},
      {"chunked, join refused", [&] { cloud_.fail_next("/api/upload/complete", 1, 200); }, "error"},
      {"direct, done", [&] { create_file_with_contents(db(), std::string(5000, 'x')); }, "done"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ASSERT_EQ(api_.cloud_upload(), (Json{{"ok", true}, {"started", true}}));
    // Look at the folder the moment the record turns final, as a poll could.
    SyncProgress p;
    bool tmp_empty_then = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls without a pause and looks at the folder right after the final stage appears. A slower
    // wait such as finish() could hide files that are removed a moment too late.
    while (std::chrono::steady_clock::now() < deadline) {
      p = sync_progress(SyncDirection::Upload);
      if (p.stage == "done" || p.stage == "error") {
        tmp_empty_then = tmp_is_empty();
        break;
      }
    }
    EXPECT_EQ(p.stage, c.stage) << p.message;
    EXPECT_TRUE(tmp_empty_then);
  }
}

TEST_F(CloudSyncTest, ChunkFailingThreeTimesStopsAndTheNextUploadSkipsHeldChunks) {
  // 5 MiB is cut into 2 + 2 + 1.
  const std::string data = random_bytes(5 * 1024 * 1024, 11);  // 3 chunks, the last 1 MiB
  const fs::path file = data_dir() / "copy.gz";
  create_file_with_contents(file, data);
  // Chunk 2 fails on each of its three attempts, which uses up the retries.
  cloud_.fail_chunk(2, 3);

  // Called directly, so it runs in this thread and the record is final when it returns. The file
  // takes the place of the compressed copy and is sent as it is.
  upload_chunked_with_progress(file.string(), static_cast<int64_t>(data.size()));
  auto p = sync_progress(SyncDirection::Upload);
  EXPECT_EQ(p.stage, "error");
  EXPECT_EQ(p.percent, 0);
  // The message counts from one, so the chunk with index 2 is 3/3.
  EXPECT_EQ(p.message.rfind("分块 3/3 上传失败: ", 0), 0u) << p.message;
  EXPECT_NE(p.message.find("500"), std::string::npos) << p.message;
  EXPECT_TRUE(cloud_.requests_to("/api/upload/complete").empty());
  // Chunks 0 and 1 once each and chunk 2 three times make five requests.
  EXPECT_EQ(cloud_.requests_to("/api/upload/chunk").size(), 5u);

  // The service still holds chunks 0 and 1 from the first try and says so when the upload is
  // opened again.
  upload_chunked_with_progress(file.string(), static_cast<int64_t>(data.size()));
  p = sync_progress(SyncDirection::Upload);
  EXPECT_EQ(p.stage, "done") << p.message;
  EXPECT_EQ(p.message, "✓ 分块上传成功 (3 块)");
  auto chunks = cloud_.requests_to("/api/upload/chunk");
  // The list includes the first try: five requests then and one now.
  ASSERT_EQ(chunks.size(), 6u);  // only chunk 2 again
  EXPECT_EQ(parse_multipart(chunks.back().header("content-type"), chunks.back().body)["chunk_index"], "2");
  // Chunks kept from the first try and the one sent now join to the complete file.
  EXPECT_EQ(cloud_.stored_backup(), data);
}

TEST_F(CloudSyncTest, ChunkedRefusalsAndSkippedIndices) {
  const std::string data = random_bytes(3 * 1024 * 1024, 5);  // 2 chunks
  const fs::path file = data_dir() / "copy.gz";
  create_file_with_contents(file, data);

  // The refusal comes when the upload is opened, so no chunk is sent at all.
  state().cloud_token.set("wrong");
  upload_chunked_with_progress(file.string(), static_cast<int64_t>(data.size()));
  auto p = sync_progress(SyncDirection::Upload);
  EXPECT_EQ(p.stage, "error");
  EXPECT_EQ(p.message, "初始化上传失败: 未授权");
  EXPECT_TRUE(cloud_.requests_to("/api/upload/chunk").empty());

  // Every chunk said held (one as text, which matches nothing): only that one travels,
  // and the service then lacks chunk 0.
  state().cloud_token.set(FakeCloudService::TOKEN);
  // The number 0 makes the uploader skip chunk 0. The text "1" is not the number 1, so chunk 1 is
  // sent.
  cloud_.set_chunks_received(Json::array({"1", 0}));
  upload_chunked_with_progress(file.string(), static_cast<int64_t>(data.size()));
  p = sync_progress(SyncDirection::Upload);
  EXPECT_EQ(p.stage, "error");
  EXPECT_EQ(p.message, "合并失败: 缺少分块 0");
  auto chunks = cloud_.requests_to("/api/upload/chunk");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(parse_multipart(chunks[0].header("content-type"), chunks[0].body)["chunk_index"], "1");
}

TEST_F(CloudSyncTest, RefusalsShowTheServiceWordsNeverItsJson) {
  const std::string data = random_bytes(3 * 1024 * 1024, 5);  // 2 chunks
  const fs::path file = data_dir() / "copy.gz";
  create_file_with_contents(file, data);
  // The error is an object without a message, so the page has to fall back on 未知错误. The hint is a
  // marker to look for in the diagnostics.
  const Json no_words = {{"ok", false}, {"error", {{"code", 7}, {"hint", "quota-exceeded"}}}};
  struct Case {
    const char* name;
    std::string path;
    Json answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"direct, an error object without words", "/api/upload", no_words, "失败: 未知错误"},
      {"direct, the error's message", "/api/upload", {{"ok", false}, {"error", {{"message", "配额已满"}}}},
       "失败: 配额已满"},
      {"chunked open, an error object without words", "/api/upload/chunk/init", no_words,
       "初始化上传失败: 未知错误"},
      {"chunked end, an error list", "/api/upload/complete", {{"ok", false}, {"error", {"quota-exceeded", 2}}},
       "合并失败: 未知错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Status 200 with the case's own body: the refusal is in the JSON, not in the HTTP status.
    cloud_.fail_next(c.path, 1, 200, c.answer);
    // The capture spans the whole upload. For the direct case the work runs in the background, and
    // upload() returns only after its final stage.
    testing::internal::CaptureStderr();
    SyncProgress p;
    // The direct case uploads the fixture's small database through the page call; the others skip
    // straight to the chunked part with the prepared file.
    if (c.path == "/api/upload") {
      p = upload();
    } else {
      upload_chunked_with_progress(file.string(), static_cast<int64_t>(data.size()));
      p = sync_progress(SyncDirection::Upload);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.stage, "error");
    EXPECT_EQ(p.message, c.message);
    // The answer itself goes to standard error for whoever looks into it.
    if (c.message.ends_with("未知错误")) {
      EXPECT_NE(err.find("quota-exceeded"), std::string::npos) << err;
    }
  }
}

// Stores sessions, makes the cloud hold this database, then changes the
// local one. Answers the ids of the cloud's sessions, newest first.
std::vector<std::string> prepare_cloud_copy(CloudSyncTest* t, FakeCloudService& cloud,
                                            const std::function<std::string(const std::string&)>& gz,
                                            std::string& cloud_db) {
  auto ids = seed_sessions({"云端一", "云端二"});
  // The bytes are taken before any local change, so cloud_db is exactly what a restore has to
  // bring back.
  cloud_db = read_file(state().db_file);
  cloud.set_stored_backup(gz(cloud_db));
  for (auto& id : ids) delete_session_row(id);
  seed_sessions({"本地"});  // same id as 云端一 but another title
  // Works through the old id because the new local session got the same one. If it had not, the
  // title in memory would still be 本地, and the restore test would notice before downloading.
  update_session_row(ids[0], std::string("本地改过"), std::nullopt);
  // Memory now shows the local state, which a successful restore must replace.
  load_sessions();
  (void)t;
  return ids;
}

TEST_F(CloudSyncTest, RestoreReplacesTheDatabaseKeepsABackupAndReloadsSessions) {
  std::string cloud_db;
  // gz() is a protected member of the fixture; the lambda lets the free function above use it.
  auto gz_fn = [&](const std::string& d) { return gz(d); };
  auto ids = prepare_cloud_copy(this, cloud_, gz_fn, cloud_db);
  const std::string local_db = read_file(db());
  // Confirms the starting point: what memory shows after the download cannot have been there
  // before.
  ASSERT_EQ(memory_titles(), std::vector<std::string>{"本地改过"});

  auto p = download();
  EXPECT_EQ(p.stage, "done") << p.message;
  EXPECT_EQ(p.percent, 100);
  EXPECT_EQ(p.message, "✓ 数据同步成功");
  EXPECT_EQ(read_file(db()), cloud_db);
  // The backup is the database as it was just before the replacement, not the one that was
  // restored.
  EXPECT_EQ(read_file(restore_backup_path(db())), local_db);
  EXPECT_FALSE(fs::exists(partial_download_path(db())));
  EXPECT_EQ(memory_titles(), (std::vector<std::string>{"云端一", "云端二"}));
  // The newest restored session becomes the current one. The local session had the same id, so the
  // titles above are what proves the reload.
  EXPECT_EQ(memory_current_id(), ids[0]);
  EXPECT_EQ(count_session_rows(), 2);  // the store itself reads the restored file
  auto dl = cloud_.requests_to("/api/download");
  ASSERT_EQ(dl.size(), 1u);
  // With no partial file on disk the whole backup is requested, without a Range header.
  EXPECT_EQ(dl[0].header("range"), "");
  EXPECT_EQ(dl[0].header("x-auth-token"), FakeCloudService::TOKEN);
}

TEST_F(CloudSyncTest, ACutDownloadResumesWithRange) {
  std::string cloud_db;
  auto gz_fn = [&](const std::string& d) { return gz(d); };
  prepare_cloud_copy(this, cloud_, gz_fn, cloud_db);
  const std::string local_db = read_file(db());
  const size_t total = cloud_.stored_backup().size();
  const size_t half = total / 2;
  // A cut after zero bytes would leave nothing to resume from.
  ASSERT_GT(half, 0u);
  // Affects one download; the second one gets the rest undisturbed.
  cloud_.cut_next_download_after(half);

  auto p = download();
  EXPECT_EQ(p.stage, "error");
  EXPECT_EQ(p.message.rfind("下载失败: ", 0), 0u) << p.message;
  EXPECT_EQ(read_file(db()), local_db);
  // The bytes received so far are kept for the next attempt, while the database, its backup and
  // the sessions in memory stay as they were.
  EXPECT_EQ(fs::file_size(partial_download_path(db())), half);
  EXPECT_FALSE(fs::exists(restore_backup_path(db())));
  EXPECT_EQ(memory_titles(), std::vector<std::string>{"本地改过"});

  testing::internal::CaptureStdout();
  p = download();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.stage, "done") << p.message;
  EXPECT_NE(out.find("[Cloud] 发现部分下载 " + std::to_string(half) + "/" + std::to_string(total) + " 字节，从断点续传"),
            std::string::npos)
      << out;
  auto dl = cloud_.requests_to("/api/download");
  ASSERT_EQ(dl.size(), 2u);
  // Offsets start at zero, so the number of bytes held is also the offset of the first one
  // missing: with 100 held, 0 to 99, the request is "bytes=100-".
  EXPECT_EQ(dl[1].header("range"), "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(read_file(db()), cloud_db);
  EXPECT_EQ(memory_titles(), (std::vector<std::string>{"云端一", "云端二"}));
}

TEST_F(CloudSyncTest, BrokenRestoresLeaveTheDatabaseUntouched) {
  seed_sessions({"本地"});
  load_sessions();
  const std::string local_db = read_file(db());
  // A valid gzip whose content is no database. That is enough for the cases using it, since they
  // fail over the size or the HTTP status before the content matters.
  const std::string good = gz(random_bytes(4000));

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;  // exact, or a prefix when it ends with ": "
    // True where the size did not match, as those bytes may still be the start of a download.
    // False where the content proved unusable or no download got that far.
    bool partial_stays;
  };
  std::string damaged = good;
  // Flips bits in the middle and keeps the length, so the size check passes and unpacking has to
  // find the damage.
  damaged[damaged.size() / 2] ^= 0x5a;
  // Cutting 9 bytes removes the 8-byte gzip trailer, which holds checksum and length, and the last
  // byte of the compressed data. The service reports the shortened size, so here too the fault
  // lies in the content and not in the count.
  std::vector<Case> cases = {
      {"damaged gzip", [&] { cloud_.set_stored_backup(damaged); }, "下载失败: ", false},
      {"truncated gzip", [&] { cloud_.set_stored_backup(good.substr(0, good.size() - 9)); }, "下载失败: ", false},
      {"not a database", [&] { cloud_.set_stored_backup(gz("just some text")); }, "下载失败: ", false},
      {"empty database gzip", [&] { cloud_.set_stored_backup(gz("")); }, "下载失败: ", false},
      {"size mismatch",
       [&] {
         cloud_.set_stored_backup(good);
         // The service announces ten bytes more than it delivers.
         cloud_.set_reported_size(static_cast<int64_t>(good.size()) + 10);
       },
       "文件大小不匹配: 预期 " + std::to_string(good.size() + 10) + " 字节，实际 " + std::to_string(good.size()),
       true},
      {"no file_size",
       [&] {
         cloud_.set_stored_backup(good);
         // A missing size counts as 0, so even a complete download is reported as a mismatch.
         cloud_.set_reported_size(std::nullopt, true);
       },
       "文件大小不匹配: 预期 0 字节，实际 " + std::to_string(good.size()), true},
      {"nothing stored", [&] { cloud_.set_stored_backup(""); }, "云端暂无数据", false},
      {"info refused", [&] { state().cloud_token.set("wrong"); }, "下载失败 (HTTP 401)", false},
      {"download refused", [&] { cloud_.set_stored_backup(good); cloud_.fail_next("/api/download", 1, 500); },
       "下载失败 (HTTP 500)", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The size cases leave a partial file behind; without this the next case would resume from it
    // instead of starting afresh.
    fs::remove(partial_download_path(db()), ec);
    cloud_.set_reported_size(std::nullopt);
    state().cloud_token.set(FakeCloudService::TOKEN);
    c.arrange();
    auto p = download();
    EXPECT_EQ(p.stage, "error");
    EXPECT_EQ(p.percent, 0);
    // A table entry that ends with ": " is only the start of the message, and the check below
    // requires some cause after it.
    if (c.message.size() >= 2 && c.message.substr(c.message.size() - 2) == ": ") {
      EXPECT_EQ(p.message.rfind(c.message, 0), 0u) << p.message;
      EXPECT_GT(p.message.size(), c.message.size());
    } else {
      EXPECT_EQ(p.message, c.message);
    }
    EXPECT_EQ(fs::exists(partial_download_path(db())), c.partial_stays);
    EXPECT_EQ(read_file(db()), local_db);
    // The backup belongs to the replacement step, which none of these cases reaches.
    EXPECT_FALSE(fs::exists(restore_backup_path(db())));
    EXPECT_EQ(memory_titles(), std::vector<std::string>{"本地"});
  }
}

TEST_F(CloudSyncTest, APartialFileLargerThanTheBackupIsFetchedAgain) {
  std::string cloud_db;
  auto gz_fn = [&](const std::string& d) { return gz(d); };
  prepare_cloud_copy(this, cloud_, gz_fn, cloud_db);
  const size_t total = cloud_.stored_backup().size();

  // A service that ignores Range appends the whole backup to the part: too big.
  create_file_with_contents(partial_download_path(db()), cloud_.stored_backup().substr(0, 100));
  // The client asks for the bytes from 100 on but gets them all and appends them: 100 + total,
  // instead of total.
  cloud_.set_ignore_range(true);
  auto p = download();
  EXPECT_EQ(p.stage, "error");
  EXPECT_EQ(p.message, "文件大小不匹配: 预期 " + std::to_string(total) + " 字节，实际 " + std::to_string(total + 100));

  // The oversized part is not resumed. This request has no Range header, so a service that ignores
  // Range answers it correctly.
  p = download();
  EXPECT_EQ(p.stage, "done") << p.message;
  auto dl = cloud_.requests_to("/api/download");
  ASSERT_EQ(dl.size(), 2u);
  EXPECT_EQ(dl[0].header("range"), "bytes=100-");
  EXPECT_EQ(dl[1].header("range"), "");
  EXPECT_EQ(read_file(db()), cloud_db);
}

TEST_F(CloudSyncTest, AFailedReplacementKeepsTheDatabaseAndDropsTheDecompressedPart) {
  std::string cloud_db;
  auto gz_fn = [&](const std::string& d) { return gz(d); };
  prepare_cloud_copy(this, cloud_, gz_fn, cloud_db);
  const std::string local_db = read_file(db());
  // A directory that is not empty stands where the replacement file should go: it can be neither
  // written as a file nor removed by a plain delete.
  fs::create_directories(db().string() + ".restoring/blocker");

  auto p = download();
  EXPECT_EQ(p.stage, "error");
  EXPECT_EQ(p.message.rfind("下载失败: ", 0), 0u) << p.message;
  EXPECT_EQ(read_file(db()), local_db);
  // It held the decompressed database, not a prefix of the download.
  EXPECT_FALSE(fs::exists(partial_download_path(db())));

  // The next download starts from the beginning, because the first one left no partial file to
  // resume from.
  fs::remove_all(db().string() + ".restoring");
  p = download();
  EXPECT_EQ(p.stage, "done") << p.message;
  EXPECT_EQ(read_file(db()), cloud_db);
}

TEST_F(CloudSyncTest, AnUncompressedBackupIsRestoredUnchanged) {
  std::string cloud_db;
  // The identity function stands in for gzip, so the service stores the raw database. The restore
  // has to tell from the content that there is nothing to unpack.
  auto ids = prepare_cloud_copy(this, cloud_, [](const std::string& d) { return d; }, cloud_db);
  auto p = download();
  EXPECT_EQ(p.stage, "done") << p.message;
  EXPECT_EQ(read_file(db()), cloud_db);
  EXPECT_EQ(memory_titles(), (std::vector<std::string>{"云端一", "云端二"}));
}

// The bytes of a database built by `build` in a file of its own (the store
// works on it meanwhile), then changed by `damage`.
std::string database_bytes(const fs::path& scratch, const std::function<void()>& build,
                           const std::function<void(std::string&)>& damage = nullptr) {
  // The store follows state().db_file, so pointing it at the scratch file makes build() work
  // there. No transfer may be running meanwhile, as it would use the wrong file too.
  const fs::path live = state().db_file;
  state().db_file = scratch;
  build();
  state().db_file = live;
  std::string bytes = read_file(scratch);
  // Removed so that the next call can build at the same path from nothing.
  fs::remove(scratch);
  // Damage is done to the bytes in memory, after the store has finished with the file.
  if (damage) damage(bytes);
  return bytes;
}

// A store of the program with sessions and enough messages to span many pages.
void build_full_store() {
  init_database();
  auto ids = seed_sessions({"云端"});
  std::vector<Json> many;
  // 200 messages of 1000 letters are about 200,000 bytes, close to 50 pages of 4096, which leaves
  // plenty between the header and the end to damage.
  for (int i = 0; i < 200; ++i) many.push_back(message("user", std::string(1000, 'a' + i % 26)));
  add_messages(ids[0], many);
}

void run_sql(const std::vector<std::string>& statements) {
  DbOperation op;
  for (const auto& sql : statements) op.exec(sql);
  // All statements belong to one operation and are committed together at the end.
  op.commit();
}

// Overwrites one page in the middle of the file.
void wreck_middle_page(std::string& bytes) {
  const size_t page = 4096;
  // Integer division rounds down to a page boundary: 57 pages give 57 / 2 = 28, so the page at 28
  // * 4096 = 114688 is overwritten.
  const size_t at = bytes.size() / page / 2 * page;
  // The offset is then at least two pages, so the page with the file header stays intact. The file
  // still looks like a database, and the damage is left for the integrity check to find.
  ASSERT_GT(at, page);
  bytes.replace(at, page, std::string(page, '\xff'));
}

// The database file and whatever lies beside it under its name.
std::set<std::string> database_files(const fs::path& db_file) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(db_file.parent_path())) {
    const std::string name = e.path().filename().string();
    // Matching by the start of the name also catches what SQLite puts beside a database, such as
    // "-journal" and "-wal" files, as well as the program's own ".backup" and ".restoring".
    if (name.rfind(db_file.filename().string(), 0) == 0) out.insert(name);
  }
  return out;
}

// As start-up does: every table there, the stored sessions loaded.
std::vector<std::string> start_up_titles() {
  init_database();
  std::vector<std::string> titles;
  for (const auto& s : load_history().first) titles.push_back(s->title);
  return titles;
}

// After a failed restore: the database and its backup byte for byte as given,
// no partial file, the one local session in memory and at the next start.
void expect_the_local_store_whole(const std::string& database, const std::string& backup) {
  const fs::path db = state().db_file;
  EXPECT_EQ(read_file(db), database);
  EXPECT_EQ(read_file(restore_backup_path(db)), backup);
  EXPECT_FALSE(fs::exists(partial_download_path(db)));
  EXPECT_EQ(memory_titles(), std::vector<std::string>{"本地"});
  // Comes last because it opens the database; the comparisons above should see the files as the
  // restore left them.
  EXPECT_EQ(start_up_titles(), std::vector<std::string>{"本地"});
}

TEST_F(CloudSyncTest, ARestoreThatIsNoUsableDatabaseChangesNeitherTheDatabaseNorItsBackup) {
  seed_sessions({"本地"});
  load_sessions();
  const std::string local_db = read_file(db());
  // Different from the local database, so a backup overwritten by a failed restore would not go
  // unnoticed.
  const std::string last_good = database_bytes(data_dir() / "scratch.db", build_full_store);
  create_file_with_contents(restore_backup_path(db()), last_good);
  const fs::path scratch = data_dir() / "scratch.db";

  struct Case {
    const char* name;
    std::string backup;
    std::string reason;
  };
  // All the backups are built here, before the first download starts, because building them
  // redirects state().db_file. The SQLite header is 16 bytes long including its final zero byte,
  // hence the explicit length for the case with noise.
  std::vector<Case> cases = {
      {"damaged pages", gz(database_bytes(scratch, build_full_store, wreck_middle_page)), "数据库已损坏（完整性检查未通过）"},
      {"damaged pages, stored raw", database_bytes(scratch, build_full_store, wreck_middle_page), "数据库已损坏（完整性检查未通过）"},
      {"header and noise", gz(std::string("SQLite format 3", 16) + random_bytes(8192, 3)), "不是 SQLite 数据库文件"},
      {"other tables", gz(database_bytes(scratch, [] { run_sql({"CREATE TABLE notes (x TEXT)"}); })),
       "缺少数据表 sessions"},
      {"table missing",
       gz(database_bytes(scratch, [] {
         // Starts from the complete set of tables and drops one, so the missing table is the only
         // thing wrong with it.
         init_database();
         run_sql({"DROP TABLE api_configs"});
       })),
       "缺少数据表 api_configs"},
      {"column missing",
       gz(database_bytes(scratch, [] {
         // The table is there but lacks one column, so looking at table names alone would not be
         // enough.
         init_database();
         run_sql({"ALTER TABLE messages DROP COLUMN timestamp"});
       })),
       "数据表 messages 缺少列 timestamp"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.set_stored_backup(c.backup);
    auto p = download();
    EXPECT_EQ(p.stage, "error");
    EXPECT_EQ(p.percent, 0);
    const std::string prefix = "下载失败: 云端备份无法使用: " + c.reason;
    // Compared as a beginning, so further detail may follow the reason.
    EXPECT_EQ(p.message.rfind(prefix, 0), 0u) << p.message;
    expect_the_local_store_whole(local_db, last_good);
  }
  // After all the cases nothing else is left beside the database: no journal, no partial download
  // and no half-finished replacement.
  EXPECT_EQ(database_files(db()), (std::set<std::string>{"chat_sessions.db", "chat_sessions.db.backup"}));
}

TEST_F(CloudSyncTest, TheOldMcpTableLayoutIsRestoredAndMigratedAtTheNextStart) {
  seed_sessions({"本地"});
  load_sessions();
  const std::string old_layout = database_bytes(data_dir() / "scratch.db", [] {
    init_database();
    seed_sessions({"旧版"});
    // Swaps the current table for the older layout, with one row whose values can be looked for
    // after the migration.
    run_sql({"DROP TABLE mcp_servers",
             "CREATE TABLE mcp_servers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
             "type TEXT, url TEXT, command TEXT, args TEXT, env TEXT, enabled INTEGER)",
             "INSERT INTO mcp_servers (name, type, url, command, args, env, enabled) "
             "VALUES ('fs', 'stdio', '', 'npx', '[]', '{}', 1)"});
  });
  cloud_.set_stored_backup(gz(old_layout));
  auto p = download();
  EXPECT_EQ(p.stage, "done") << p.message;
  // The restore accepts the old layout and leaves the bytes as they are; converting the table is
  // left to start-up.
  EXPECT_EQ(read_file(db()), old_layout);
  // The sessions can be loaded right away, before the migration has happened.
  EXPECT_EQ(memory_titles(), std::vector<std::string>{"旧版"});

  testing::internal::CaptureStdout();
  // Runs init_database() on the restored file, which is where the migration and its printed line
  // come from.
  EXPECT_EQ(start_up_titles(), std::vector<std::string>{"旧版"});
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[数据库] 已迁移 mcp_servers 表"), std::string::npos);
  DbOperation op;
  auto rows = op.query("SELECT name, command FROM mcp_servers");
  ASSERT_EQ(rows.size(), 1u);
  // The row came through the change of layout with its values.
  EXPECT_EQ(rows[0], (Json{{"name", "fs"}, {"command", "npx"}}));
}

TEST_F(CloudSyncTest, ARestoreWhoseSessionsCannotBeLoadedPutsThePreviousDatabaseBack) {
  seed_sessions({"本地"});
  load_sessions();
  const std::string local_db = read_file(db());
  // Empty, so loading stores a first session, which this file refuses.
  cloud_.set_stored_backup(gz(database_bytes(data_dir() / "scratch.db", [] {
    init_database();
    // The file has all its tables and passes the checks before the replacement; the trouble starts
    // when the first session is inserted. RAISE(ABORT) fails that insert with the given text,
    // which then turns up in the message and in the printed line.
    run_sql({"CREATE TRIGGER no_new_sessions BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, '拒绝写入'); END"});
  })));

  testing::internal::CaptureStdout();
  auto p = download();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.stage, "error");
  EXPECT_EQ(p.message, "下载失败: 无法加载恢复的会话: 拒绝写入，已换回原来的数据库");
  EXPECT_NE(out.find("[Cloud] 重新加载数据失败: 拒绝写入"), std::string::npos) << out;
  // Both are the local database: it was backed up before the replacement and then put back from
  // there, and the backup stayed.
  expect_the_local_store_whole(local_db, local_db);
  EXPECT_EQ(database_files(db()), (std::set<std::string>{"chat_sessions.db", "chat_sessions.db.backup"}));
}

TEST_F(CloudSyncTest, ADamagedLiveDatabaseNeverReplacesTheLastGoodBackup) {
  std::string cloud_db;
  prepare_cloud_copy(this, cloud_, [&](const std::string& d) { return gz(d); }, cloud_db);
  // The intact local database, before it is overwritten with a damaged one below. It becomes the
  // backup that must survive.
  const std::string last_good = read_file(db());
  create_file_with_contents(restore_backup_path(db()), last_good);
  // Built in the scratch file and written over the live one afterwards, so the store does not work
  // on damaged pages while preparing.
  std::string live = database_bytes(data_dir() / "scratch.db", build_full_store, wreck_middle_page);
  create_file_with_contents(db(), live);

  testing::internal::CaptureStdout();
  auto p = download();
  const std::string out = testing::internal::GetCapturedStdout();
  // A live database that cannot be backed up does not stop the restore, which is what repairs it.
  EXPECT_EQ(p.stage, "done") << p.message;
  EXPECT_EQ(read_file(db()), cloud_db);
  // Copying the damaged file here would have destroyed the one good local copy.
  EXPECT_EQ(read_file(restore_backup_path(db())), last_good);
  EXPECT_NE(out.find("[Cloud] 备份失败: 数据库已损坏（完整性检查未通过），原有备份保持不变"), std::string::npos) << out;
  EXPECT_EQ(memory_titles(), (std::vector<std::string>{"云端一", "云端二"}));
}

}  // namespace
}  // namespace tavrin::test
