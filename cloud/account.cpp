/*
 * Keeps the login token and user name as one pair in state(), obtains it from the cloud service
 * and carries it across restarts. Registration and login share one request routine that sets the
 * pair and then saves it; logout sets an empty pair and saves that. Saving reads the pair back
 * from memory, so it has to be set first. At start-up the pair is rebuilt from the credential
 * store, the app_config rows and whatever memory already holds. The calls that reach the service
 * turn exceptions into an answer with ok false.
 */
#include "cloud/account.h"

#include "cloud/credential_store.h"
#include "cloud/http.h"
#include "store/db.h"
#include "base/diag.h"
#include "store/state.h"

#include <mutex>

namespace tavrin {

namespace {

// Held for every read or write of the pair as a whole. It is released before any disk, credential
// store or network work, because callers copy the pair out first.
std::mutex& account_mutex() {
  static auto* m = new std::mutex();  // never destroyed: workers may outlive main
  return *m;
}

// Blanks go first, then slashes, since trailing blanks would hide the slashes. "  host//  " gives
// b = 2 and e = 7, so substr(2, 6) is "host//" and the result is "host". Blank input or a lone "/"
// gives an empty string, which cloud_set_server takes as "keep the old address".
std::string strip_server_url(const std::string& url) {
  const char* ws = " \t\n\r\f\v";
  size_t b = url.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = url.find_last_not_of(ws);
  std::string out = url.substr(b, e - b + 1);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Shared by registration and login; prefix only marks the error text. An answer without a truthy
// ok goes back unchanged, so the service's own error reaches the caller and the stored account
// stays as it was.
Json account_request(const std::string& path, const std::string& username,
                     const std::string& password, const std::string& prefix) {
  try {
    Json body = Json::object();
    body["username"] = username;
    body["password"] = password;
    Json answer = parse_cloud_answer(cloud_request(cloud_json_post(path, body, std::chrono::seconds(15))).body);
    if (!answer.is_object()) throw std::runtime_error("服务器的回答不是 JSON 对象");
    if (json_truthy(answer.value("ok", Json()))) {
      // Both members are checked before either is used, so a half-filled answer cannot replace the
      // current account. A login answer without a token ends as the error "登录失败: 'token'".
      for (const char* key : {"token", "username"}) {
        auto it = answer.find(key);
        if (it == answer.end()) throw std::runtime_error(std::string("'") + key + "'");
        if (!it->is_string()) throw std::runtime_error(std::string("'") + key + "' 不是文本");
      }
      set_cloud_account(answer["token"].get<std::string>(), answer["username"].get<std::string>());
      // Does not throw, so a login still succeeds when the token cannot be stored.
      save_cloud_token();
    }
    return answer;
  } catch (const std::exception& e) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = prefix + e.what();
    return out;
  }
}

}  // namespace

void set_cloud_account(const std::string& token, const std::string& username) {
  std::lock_guard lock(account_mutex());
  state().cloud_token.set(token);
  // The name lives exactly as long as the token: without one nobody is logged in.
  state().cloud_username.set(token.empty() ? std::string() : username);
}

CloudAccount cloud_account() {
  std::lock_guard lock(account_mutex());
  return {state().cloud_token.get(), state().cloud_username.get()};
}

// Plain joining: path must bring its own leading "/", because cloud_set_server strips it from the
// end of the address.
std::string cloud_endpoint(const std::string& path) { return state().cloud_server_url.get() + path; }

// Only builds the request; the caller sends it. The address is fixed here, so a later change of
// server does not affect it.
CloudRequest cloud_json_post(const std::string& path, const Json& body, std::chrono::seconds timeout) {
  CloudRequest req;
  req.method = "POST";
  req.url = cloud_endpoint(path);
  req.headers["Content-Type"] = "application/json";
  req.body = json_text(body, NonAscii::Escape);
  req.timeout = timeout;
  return req;
}

// Accepts any JSON value; a caller that needs an object has to test for one.
Json parse_cloud_answer(const std::string& body) {
  auto parsed = parse_lenient_json(body);
  if (!parsed) throw std::runtime_error("服务器的回答不是有效的 JSON");
  return std::move(*parsed);
}

// The two stores are written in separate try blocks, so a failure in the first does not skip the
// second.
void save_cloud_token() {
  CloudAccount acc = cloud_account();
  // A token that cannot go to the credential store stays in memory only; the
  // user name row is still written so that a logout always lands.
  try {
    auto store = credential_store();
    // An empty token means logged out: the entry is removed rather than stored as an empty secret.
    if (acc.token.empty())
      store->remove();
    else
      store->store(acc.token);
  } catch (const std::exception& e) {
    print_line(std::string("[Cloud] 保存 token 失败: ") + e.what());
  }
  try {
    DbOperation op;
    // The token row is always blanked, whatever happened above, so a token found there by
    // load_cloud_token does not stay in the database.
    op.exec("INSERT OR REPLACE INTO app_config (key, value) VALUES (?, ?)", {"CLOUD_TOKEN", ""});
    op.exec("INSERT OR REPLACE INTO app_config (key, value) VALUES (?, ?)",
            {"CLOUD_USERNAME", acc.username});
    op.commit();
  } catch (const std::exception& e) {
    print_line(std::string("[Cloud] 保存 token 失败: ") + e.what());
  }
}

void load_cloud_token() {
  try {
    std::string row_token;
    // Optional, to tell a missing row (keep the name in memory) from a row holding an empty name
    // (take it).
    std::optional<std::string> row_username;
    {
      // The scope ends the database operation before the credential store, which may block, is
      // asked and before save_cloud_token begins its own operation.
      DbOperation op;
      auto rows = op.query(
          "SELECT key, value FROM app_config WHERE key IN ('CLOUD_TOKEN', 'CLOUD_USERNAME')");
      for (const Json& row : rows) {
        std::string key = json_str(row, "key");
        if (key == "CLOUD_TOKEN") row_token = json_str(row, "value");
        if (key == "CLOUD_USERNAME") row_username = json_str(row, "value");
      }
    }
    std::optional<std::string> stored;
    try {
      stored = credential_store()->read();
    } catch (const std::exception& e) {
      // An unreachable store is not the end of loading: stored stays empty and the choice below
      // falls back to the row or to memory.
      print_line(std::string("[Cloud] 加载 token 失败: ") + e.what());
    }
    CloudAccount acc = cloud_account();
    // Order of preference: credential store, then database row, then memory. With "A" in the store
    // and "B" in the row, "A" wins, and the save below writes "A" back and blanks the row.
    std::string token = stored && !stored->empty() ? *stored : (row_token.empty() ? acc.token : row_token);
    // If no source had a token, this drops the name too, even when the row holds one.
    set_cloud_account(token, row_username ? *row_username : acc.username);
    // A token left in the database (older version, restored backup) moves
    // to the credential store and leaves the database.
    if (!row_token.empty()) save_cloud_token();
  } catch (const std::exception& e) {
    print_line(std::string("[Cloud] 加载 token 失败: ") + e.what());
  }
}

Json cloud_register(const std::string& username, const std::string& password) {
  return account_request("/api/register", username, password, "注册失败: ");
}

Json cloud_login(const std::string& username, const std::string& password) {
  return account_request("/api/login", username, password, "登录失败: ");
}

Json cloud_logout() {
  set_cloud_account("", "");
  save_cloud_token();
  Json out = Json::object();
  out["ok"] = true;
  out["message"] = "已退出登录";
  return out;
}

Json cloud_get_status() {
  CloudAccount acc = cloud_account();
  Json out = Json::object();
  out["logged_in"] = !acc.token.empty();
  out["username"] = acc.username;
  out["server_url"] = state().cloud_server_url.get();
  return out;
}

Json cloud_info() {
  // One copy of the token serves both the test and the header, so a logout in between cannot send
  // an empty token.
  std::string token = cloud_account().token;
  Json out = Json::object();
  if (token.empty()) {
    out["ok"] = false;
    out["error"] = "未登录";
    return out;
  }
  try {
    CloudRequest req;
    req.url = cloud_endpoint("/api/info");
    req.headers["X-Auth-Token"] = token;
    req.timeout = std::chrono::seconds(15);
    return parse_cloud_answer(cloud_request(req).body);
  } catch (const std::exception& e) {
    out["ok"] = false;
    out["error"] = std::string("获取云端信息失败: ") + e.what();
    return out;
  }
}

Json cloud_set_server(const std::string& url) {
  std::string stripped = strip_server_url(url);
  if (!stripped.empty()) state().cloud_server_url.set(stripped);
  Json out = Json::object();
  out["ok"] = true;
  // Reports the address now in force, which after empty input is the previous one.
  out["server_url"] = state().cloud_server_url.get();
  return out;
}

}  // namespace tavrin
