#pragma once
// The built-in tools as the chat engine sees them: one tool provider that
// offers the five descriptions of the built-in table and runs each call through
// `run_builtin_tool`. `collect_offered_tools` (chat/tools.h) offers
// them only while a working folder is set.

#include "base/json.h"

#include <set>
#include <string>

namespace tavrin {

// Makes an independent copy of the built-in table and its five names and
// registers the built-in provider,
// replacing any earlier one. Called by the start-up sequence before any
// reply can start; any thread.
void register_builtin_tools();

}  // namespace tavrin
