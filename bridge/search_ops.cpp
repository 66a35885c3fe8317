/*
 * Forwards the page's search; `tavrin::` keeps the member from calling itself.
 */
#include "bridge/api.h"
#include "store/search.h"

namespace tavrin {

Json Api::search_sessions(const std::string& keyword) { return tavrin::search_sessions(keyword); }

}  // namespace tavrin
