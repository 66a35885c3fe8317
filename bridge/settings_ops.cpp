/*
 * Forwards the page's reads and writes of settings and API configs unchanged; a save answers the
 * callee's bool.
 */
#include "bridge/api.h"
#include "store/settings.h"

namespace tavrin {

Json Api::get_config() { return settings_values(); }

bool Api::save_config(const Json& config) { return save_settings_values(config); }

Json Api::get_api_configs() { return api_config_list(); }

bool Api::save_api_configs(const Json& configs) { return save_api_config_list(configs); }

}  // namespace tavrin
