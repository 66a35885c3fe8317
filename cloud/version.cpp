/*
 * Asks the cloud service for the latest version and opens links with the system's opener.
 * check_update fetches the answer, compares its version text with APP_VERSION through
 * version_is_newer and builds the reply; failures become an {ok: false, error} object. open_url
 * likewise turns an exception into a printed line and false.
 */
#include "cloud/version.h"

#include "cloud/account.h"
#include "cloud/http.h"
#include "base/diag.h"
#include "store/state.h"

#include <stdexcept>

namespace tavrin {

namespace {

// Member of the answer when present, else the fallback; passed on unconverted.
Json member_or(const Json& answer, const char* key, Json fallback) {
  // A member that is present but null is returned as null; the fallback covers absence alone.
  auto it = answer.find(key);
  return it == answer.end() ? fallback : *it;
}

}  // namespace

// True when current sorts strictly before latest, so equal texts give false. From "0.1.9" to
// "0.2.0" the third character decides, '1' against '2'; "0.1" sorts before "0.1.1" because a
// prefix comes first.
bool version_is_newer(const std::string& latest, const std::string& current) {
  // UTF-8 byte order is code point order.
  return std::lexicographical_compare(
      current.begin(), current.end(), latest.begin(), latest.end(),
      [](char a, char b) { return static_cast<unsigned char>(a) < static_cast<unsigned char>(b); });
}

Json check_update() {
  try {
    CloudRequest req;
    req.url = cloud_endpoint("/api/version");
    req.timeout = std::chrono::seconds(10);
    Json answer = parse_cloud_answer(cloud_request(req).body);
    if (!answer.is_object()) throw std::runtime_error("服务器的回答不是 JSON 对象");
    // A missing ok counts as a refusal and gets a fixed text, not the service's own words.
    if (!json_truthy(answer.value("ok", Json()))) {
      Json out = Json::object();
      out["ok"] = false;
      out["error"] = "服务器返回错误";
      return out;
    }
    Json latest = member_or(answer, "latest_version", "");
    // Checked before the conversion below, so a null or a number is reported with a clear message
    // by the catch block.
    if (!latest.is_string()) throw std::runtime_error("latest_version 不是文本");
    Json out = Json::object();
    out["ok"] = true;
    out["latest_version"] = latest;
    out["current_version"] = APP_VERSION;
    out["has_update"] = version_is_newer(latest.get<std::string>(), APP_VERSION);
    out["download_url"] = member_or(answer, "download_url", "");
    out["release_notes"] = member_or(answer, "release_notes", "");
    out["force_update"] = member_or(answer, "force_update", false);
    out["hint"] = member_or(answer, "current_version_hint", "");
    return out;
  } catch (const std::exception& e) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::string("检查更新失败: ") + e.what();
    return out;
  }
}

bool open_url(const std::string& url) {
  try {
    open_with_system_opener(url);
    return true;
  } catch (const std::exception& e) {
    print_line(std::string("[open_url] 打开链接失败: ") + e.what());
    return false;
  }
}

}  // namespace tavrin
