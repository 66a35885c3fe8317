#pragma once
// Calls a page-facing method of Api by name with positional JSON arguments.
// Only the methods in the table can be called: nothing internal, not
// set_window. Runs on the calling (bridge) thread.

#include "base/json.h"
#include "bridge/page_answer.h"

#include <string>

namespace tavrin {

class Api;

// Answers the method's result (null for a method without result), as the
// bridge sends it. Throws PageError for an unknown method or arguments of
// the wrong type, and lets the method's own failures through; the bridge
// turns both into a rejected promise carrying the exception's text.
PageAnswer answer_page_call(Api& api, const std::string& method, const Json& params);

// The same answer as a value, for callers that look into it.
Json dispatch_page_call(Api& api, const std::string& method, const Json& params);

// True when `method` can be called from the page.
bool is_page_method(const std::string& method);

}  // namespace tavrin
