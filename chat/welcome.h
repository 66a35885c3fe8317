#pragma once
// The welcome screen: recent topics and the suggestions made from them.

#include "base/json.h"

namespace tavrin {

// {title, preview} of the last user message of each of the ten most recently
// updated sessions that have one. Holds the session list while it reads;
// a session whose messages cannot be read is printed and left out.
Json recent_topics();

// Six to nine suggestion texts asked of the chat service from the recent
// topics; waits for one completion with no lock held. An empty list when
// there are no topics or anything fails (printed). Never throws.
Json welcome_chips();

}  // namespace tavrin
