#pragma once
// General settings (app_config) and API configurations (api_configs), and the
// chat client built from them. Loaders run once at start-up on the main
// thread; savers run on page-call threads. None takes sessions_lock.

#include "base/json.h"

#include <vector>

namespace tavrin {

// Reads the settings into the values (failure printed and absorbed), then
// builds the client (its failure reaches the caller).
void _load_config();
// Writes the five settings keys in one transaction; failure printed and absorbed.
void _save_config();
// Replaces `client` with one built from BASE_URL and API_KEY.
void _init_client();
void _load_api_configs();
void _init_default_api_config();
// Takes base_url, api_key and model from cfg (each required), then rebuilds the client.
void _set_active_api(const Json& cfg);
// Replaces every row of api_configs; false (printed) on failure, table unchanged.
bool _save_api_configs_to_db(const Json& configs);

}  // namespace tavrin
