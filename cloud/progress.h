#pragma once
// The two sync progress records (upload and download), one each for the whole
// process. Workers update them from their own threads; the page polls copies.
// An update and a copy exclude each other, so a copy never mixes two updates.

#include "base/json.h"

#include <string>

namespace tavrin {

enum class SyncDirection { Upload, Download };

struct SyncProgress {
  std::string stage = "idle";
  int percent = 0;
  std::string message;
};

// Sets all three members of the upload record.
void update_upload_progress(int percent, const std::string& message,
                            const std::string& stage = "uploading");
// Sets all three members of the download record.
void update_download_progress(int percent, const std::string& message,
                              const std::string& stage = "downloading");

// A copy of one record.
SyncProgress sync_progress(SyncDirection direction);
// The record as the page sees it: {"stage", "percent", "message"} in that order.
Json sync_progress_json(SyncDirection direction);

}  // namespace tavrin
