// The two sync progress records. Under ctest each test runs in a process of
// its own, so the first one sees the records idle.

#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "cloud/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrin {
namespace {

// Writes the upload and download progress records and reads them back through the page call, the
// bridge and sync_progress(). The two records are independent of each other and keep their last
// value for the whole process, so a test that needs a known start either sets a record or
// remembers what it held.
const Json IDLE = {{"stage", "idle"}, {"percent", 0}, {"message", ""}};

TEST(CloudProgressTest, StartsIdleAndOtherDirectionsMeanUpload) {
  Api api;
  EXPECT_EQ(api.get_sync_progress().dump(), IDLE.dump());
  EXPECT_EQ(api.get_sync_progress("download").dump(), IDLE.dump());

  update_download_progress(40, "下载中");
  // The match is exact and case-sensitive: "Download" counts as upload.
  for (const char* d : {"upload", "Download", "", "DOWNLOAD", "x"})
    EXPECT_EQ(api.get_sync_progress(d), IDLE) << d;
  EXPECT_EQ(api.get_sync_progress("download").dump(),
            R"({"stage":"downloading","percent":40,"message":"下载中"})");
  // Through the bridge: missing or non-text direction gives the upload record.
  EXPECT_EQ(dispatch_page_call(api, "get_sync_progress", Json::array()), IDLE);
  EXPECT_EQ(dispatch_page_call(api, "get_sync_progress", Json::array({5})), IDLE);
  EXPECT_EQ(dispatch_page_call(api, "get_sync_progress", Json::array({"download"}))["percent"], 40);
}

TEST(CloudProgressTest, FinalStateStaysAndDefaultsApply) {
  Api api;
  const Json download_before = api.get_sync_progress("download");
  update_upload_progress(0, "准备中...", "preparing");
  update_upload_progress(100, "上传完成", "done");
  EXPECT_EQ(api.get_sync_progress().dump(), R"({"stage":"done","percent":100,"message":"上传完成"})");
  EXPECT_EQ(api.get_sync_progress("download"), download_before);

  // The page gets a copy, so changing it leaves the record alone.
  Json copy = api.get_sync_progress();
  copy["stage"] = "changed";
  EXPECT_EQ(api.get_sync_progress()["stage"], "done");

  // Without a stage argument the direction's default applies; the earlier "done" is not carried
  // over.
  update_upload_progress(10, "x");
  EXPECT_EQ(api.get_sync_progress()["stage"], "uploading");
  update_download_progress(5, "y", "error");
  update_download_progress(6, "z");
  EXPECT_EQ(api.get_sync_progress("download")["stage"], "downloading");
}

TEST(CloudProgressTest, CopiesNeverMixTwoUpdates) {
  // Fits the pattern checked below, in case the reader runs before the writer's first update.
  update_upload_progress(0, "m0", "s0");
  std::atomic<bool> stop{false};
  // All three fields come from the same i: 42 goes with "s42" and "m42". A copy taken halfway
  // through an update would show as a mismatch.
  std::thread writer([&] {
    for (int i = 0; !stop; i = (i + 1) % 100)
      update_upload_progress(i, "m" + std::to_string(i), "s" + std::to_string(i));
  });
  for (int n = 0; n < 20000; ++n) {
    SyncProgress p = sync_progress(SyncDirection::Upload);
    ASSERT_EQ(p.stage, "s" + std::to_string(p.percent));
    ASSERT_EQ(p.message, "m" + std::to_string(p.percent));
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace tavrin
