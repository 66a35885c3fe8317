#include "cloud/progress.h"

#include <mutex>

namespace tavrin {

namespace {

std::mutex progress_mutex;
SyncProgress upload_record;
SyncProgress download_record;

SyncProgress& record_for(SyncDirection direction) {
  return direction == SyncDirection::Download ? download_record : upload_record;
}

void set_record(SyncDirection direction, int percent, const std::string& message,
                const std::string& stage) {
  std::lock_guard<std::mutex> lock(progress_mutex);
  SyncProgress& rec = record_for(direction);
  rec.stage = stage;
  rec.percent = percent;
  rec.message = message;
}

}  // namespace

void update_upload_progress(int percent, const std::string& message, const std::string& stage) {
  set_record(SyncDirection::Upload, percent, message, stage);
}

void update_download_progress(int percent, const std::string& message, const std::string& stage) {
  set_record(SyncDirection::Download, percent, message, stage);
}

SyncProgress sync_progress(SyncDirection direction) {
  std::lock_guard<std::mutex> lock(progress_mutex);
  return record_for(direction);
}

Json sync_progress_json(SyncDirection direction) {
  SyncProgress copy = sync_progress(direction);
  Json out = Json::object();
  out["stage"] = copy.stage;
  out["percent"] = copy.percent;
  out["message"] = copy.message;
  return out;
}

}  // namespace tavrin

