#pragma once
// General settings (app_config) and API configurations (api_configs), and the
// chat client built from them. Loaders run once at start-up on the main
// thread; savers run on page-call threads. None takes sessions_lock.

#include "store/json.h"

#include <vector>

namespace tavrin {

// Reads the settings into the values (failure printed and absorbed), then
// builds the client (its failure reaches the caller).
void load_settings();
// Writes the five settings keys in one transaction; failure printed and absorbed.
void save_settings();
// Replaces `client` with one built from base_url and api_key.
void rebuild_chat_client();
void load_api_configs();
void seed_default_api_config();
// Takes base_url, api_key and model from cfg (each required), then rebuilds the client.
void apply_api_config(const Json& cfg);
// Replaces every row of api_configs; false (printed) on failure, table unchanged.
bool store_api_configs(const Json& configs);

}  // namespace tavrin
