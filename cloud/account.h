#pragma once
// The cloud account: the token and user name pair, kept across restarts
// (token in the credential store, user name in app_config).

#include "cloud/http.h"
#include "base/json.h"

#include <chrono>
#include <string>

namespace tavrin {

// Replaces cloud_token and cloud_username together; readers of cloud_account()
// never see one of an old pair with one of a new one. An empty token empties
// the name as well. Any thread.
void set_cloud_account(const std::string& token, const std::string& username);
struct CloudAccount {
  std::string token;
  std::string username;
};
CloudAccount cloud_account();

// Stores the current pair. Never throws: a failure is printed.
void save_cloud_token();
// Start-up: loads the stored pair. Never throws: a failure is printed.
void load_cloud_token();

// The full address of an endpoint: cloud_server_url as it is now, then path.
std::string cloud_endpoint(const std::string& path);
// A POST of `body` as JSON (non-ASCII escaped) to the endpoint `path`.
CloudRequest cloud_json_post(const std::string& path, const Json& body, std::chrono::seconds timeout);

// Decodes a whole answer body as UTF-8 JSON; throws std::runtime_error.
Json parse_cloud_answer(const std::string& body);

// The account calls of the cloud dialog. register and login may wait up to
// 15 s for the cloud service, as may cloud_info; a failure is an
// {ok: false, error} answer, never an exception. Any thread.
Json cloud_register(const std::string& username, const std::string& password);
Json cloud_login(const std::string& username, const std::string& password);
Json cloud_logout();
// {logged_in, username, server_url}
Json cloud_get_status();
Json cloud_info();
// Takes the trimmed address (without a trailing "/") unless it is empty.
Json cloud_set_server(const std::string& url);

}  // namespace tavrin
