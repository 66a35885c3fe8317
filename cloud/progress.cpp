/*
 * Holds the latest upload and download progress in memory behind one shared lock. Updates pass
 * through set_record, and readers get copies through sync_progress, which the JSON form builds on.
 */
#include "cloud/progress.h"

#include "base/guarded.h"

namespace tavrin {

namespace {

struct ProgressRecords {
  SyncProgress upload;
  SyncProgress download;

  // Anything but Download selects the upload record.
  SyncProgress& of(SyncDirection direction) { return direction == SyncDirection::Download ? download : upload; }
};

Guarded<ProgressRecords>& progress_records() {
  static auto* records = new Guarded<ProgressRecords>();  // never destroyed: upload threads may outlive main
  return *records;
}

void set_record(SyncDirection direction, int percent, const std::string& message,
                const std::string& stage) {
  // All three fields change under one hold of the lock. The percentage is stored as given, without
  // a range check.
  progress_records().with_locked([&](ProgressRecords& records) {
    SyncProgress& rec = records.of(direction);
    rec.stage = stage;
    rec.percent = percent;
    rec.message = message;
  });
}

}  // namespace

void update_upload_progress(int percent, const std::string& message, const std::string& stage) {
  set_record(SyncDirection::Upload, percent, message, stage);
}

void update_download_progress(int percent, const std::string& message, const std::string& stage) {
  set_record(SyncDirection::Download, percent, message, stage);
}

SyncProgress sync_progress(SyncDirection direction) {
  // The lambda returns by value, so the copy is made while the lock is held.
  return progress_records().with_locked([&](ProgressRecords& records) { return records.of(direction); });
}

Json sync_progress_json(SyncDirection direction) {
  // Working from a copy keeps the JSON building outside the lock.
  SyncProgress copy = sync_progress(direction);
  Json out = Json::object();
  out["stage"] = copy.stage;
  out["percent"] = copy.percent;
  out["message"] = copy.message;
  return out;
}

}  // namespace tavrin

