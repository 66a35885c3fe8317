#pragma once
// Scripts run in a page from C++, for GUI tests and page benches.

#include "base/json.h"

#include <chrono>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace tavrin::test {

// Evaluates `expr` in the page of `view` (awaited when it is a promise) and
// answers its JSON value; the default main loop is pumped meanwhile, so
// something must keep it waking up for `timeout` to count. GUI thread.
// Throws when the script fails, times out or gives no JSON.
Json run_script(WebKitWebView* view, const std::string& expr, std::chrono::milliseconds timeout);

}  // namespace tavrin::test
