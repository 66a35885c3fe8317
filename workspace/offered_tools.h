#pragma once
// The built-in tools as the chat engine sees them: one tool provider that
// offers the five descriptions of `ZURED_TOOLS` and runs each call through
// `_zured_dispatch`. `_collect_all_tools_with_zured` (chat/tools.h) offers
// them only while a working folder is set.

#include "base/json.h"

#include <set>
#include <string>

namespace tavrin {

// Creates `ZURED_TOOLS` (an independent copy of the built-in table) and
// `ZURED_TOOL_NAMES` (its five names) and registers the built-in provider,
// replacing any earlier one. Called by the start-up sequence before any
// reply can start; any thread.
void _init_zured_tools();

}  // namespace tavrin
