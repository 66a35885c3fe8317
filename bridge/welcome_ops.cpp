/*
 * Answers recent topics and welcome chips exactly as chat/welcome.h gives them.
 */
#include "bridge/api.h"
#include "chat/welcome.h"

namespace tavrin {

Json Api::get_recent_topics() { return recent_topics(); }

Json Api::get_welcome_chips() { return welcome_chips(); }

}  // namespace tavrin
