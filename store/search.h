#pragma once
// Search by keyword, case folded: session titles first, then the newest
// stored messages of each session.

#include "base/json.h"

#include <string>

namespace tavrin {

// At most 20 results {id, title, preview, match_type}; an empty list for a
// blank keyword. Holds the session list while it scans; throws on a
// storage failure.
Json search_sessions(const std::string& keyword);

}  // namespace tavrin
