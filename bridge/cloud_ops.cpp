// The cloud dialog: account, backup and restore, progress, version, links.

#include "bridge/api.h"
#include "cloud/account.h"
#include "cloud/progress.h"
#include "cloud/sync.h"
#include "cloud/version.h"
#include "generated/version.h"

namespace tavrin {

// The tavrin:: prefix is needed here and in the other forwarders of the same name: inside a
// member, the bare name finds the member first, so the call would recurse without end.
Json Api::cloud_register(const std::string& username, const std::string& password) {
  return tavrin::cloud_register(username, password);
}

Json Api::cloud_login(const std::string& username, const std::string& password) {
  return tavrin::cloud_login(username, password);
}

Json Api::cloud_logout() { return tavrin::cloud_logout(); }

Json Api::cloud_get_status() { return tavrin::cloud_get_status(); }

Json Api::cloud_info() { return tavrin::cloud_info(); }

Json Api::cloud_set_server(const std::string& url) { return tavrin::cloud_set_server(url); }

Json Api::cloud_upload() { return tavrin::cloud_upload(); }

Json Api::cloud_download() { return tavrin::cloud_download(); }

// Just the exact text "download" picks the download record. "upload", an empty text or "Download"
// all give the upload record, so no direction is refused.
Json Api::get_sync_progress(const std::string& direction) {
  return sync_progress_json(direction == "download" ? SyncDirection::Download : SyncDirection::Upload);
}

std::string Api::get_app_version() { return APP_VERSION; }

Json Api::check_update() { return tavrin::check_update(); }

bool Api::open_url(const std::string& url) { return tavrin::open_url(url); }

}  // namespace tavrin
