#pragma once
// Plain-text clipboard: the system's own clipboard functions where there are
// any (Windows, macOS), else or after them the clipboard commands. Every
// outcome is one "[Clipboard] " line on standard output. Any thread.

#include "base/child_process.h"
#include "base/host_system.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

inline constexpr std::chrono::milliseconds CLIPBOARD_COMMAND_TIMEOUT{10000};

struct ClipboardOps {
  // The system's own clipboard; empty where there is none. Both throw with
  // the failure's text. native_paste answers nullopt when the clipboard holds
  // no text (on Windows it prints "[Clipboard] OpenClipboard 失败" itself and
  // answers nullopt when the clipboard cannot be opened).
  std::function<void(const std::string& text)> native_copy;
  std::function<std::optional<std::string>()> native_paste;
  std::function<CommandResult(const CommandRequest&)> run = run_command;
};

// The ops of the system the program runs on (one file per system).
ClipboardOps system_clipboard_ops();

// The copy and paste commands tried in order on Linux and other systems.
const std::vector<std::vector<std::string>>& linux_copy_commands();
const std::vector<std::vector<std::string>>& linux_paste_commands();

// True when the text was put on the clipboard. Never throws.
bool copy_text(HostSystem system, const std::string& text, const ClipboardOps& ops);
// The clipboard's text; "" when there is none or reading failed. Never throws.
std::string paste_text(HostSystem system, const ClipboardOps& ops);

// UTF-16LE bytes of a UTF-8 text (invalid bytes become U+FFFD; characters
// beyond the BMP become surrogate pairs), without terminator.
std::string utf16le_bytes(const std::string& utf8);
// What Windows' "clip" reads: the byte-order mark FF FE, then the UTF-16LE text.
std::string clip_command_input(const std::string& text);
// UTF-8 of UTF-16 code units; unpaired surrogates become U+FFFD.
std::string utf8_from_utf16(const std::u16string& units);

}  // namespace tavrin
