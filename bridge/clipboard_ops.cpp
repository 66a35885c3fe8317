/*
 * Passes the page's copy and paste on with the host's system and its clipboard commands.
 */
#include "base/clipboard.h"
#include "bridge/api.h"

namespace tavrin {

bool Api::copy_to_clipboard(const std::string& text) { return copy_text(host_system(), text, system_clipboard_ops()); }

std::string Api::paste_from_clipboard() { return paste_text(host_system(), system_clipboard_ops()); }

}  // namespace tavrin
