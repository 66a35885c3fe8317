#pragma once
// General settings (app_config) and API configurations (api_configs), and the
// chat client built from them. Loaders run once at start-up on the main
// thread; savers run on page-call threads. None takes the session list's lock.

#include "base/json.h"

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

// The settings dialog. The values under the page's keys (BASE_URL, API_KEY,
// MODEL, SYSTEM_MESSAGE, THEME_MODE). Any thread; never fails.
Json settings_values();
// Takes the keys present, stores them, rebuilds the chat client and renews
// every session's system message. Never throws: false (printed) on failure.
bool save_settings_values(const Json& config);
// The API configuration records, in store order.
Json api_config_list();
// Stores the whole list and applies its active record. Never throws: false
// (printed) on failure.
bool save_api_config_list(const Json& configs);

}  // namespace tavrin
