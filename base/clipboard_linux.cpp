#if !defined(_WIN32) && !defined(__APPLE__)

#include "base/clipboard.h"

namespace tavrin {

// Linux and the other Unix systems have no clipboard of their own here: the
// X11 and Wayland commands are all there is.
ClipboardOps system_clipboard_ops() { return ClipboardOps{}; }

}  // namespace tavrin

#endif
