/*
 * Copies and pastes plain text along a path chosen per system, reaching the clipboard only through
 * the ClipboardOps passed in. Windows and macOS try the native function first; when it throws,
 * copying falls back to a command on both, pasting only on macOS. Linux walks a list of commands
 * until one succeeds. The helpers may throw, and copy_text and paste_text turn that into a printed
 * line and false or an empty string. The UTF-16 conversions at the end let clipboard text pass
 * between UTF-8 and the form Windows uses.
 */
#include "base/clipboard.h"

#include "base/diag.h"
#include "base/json.h"

#include <stdexcept>

namespace tavrin {

namespace {

using Status = CommandResult::Status;

void say(const std::string& text) { print_line("[Clipboard] " + text); }

// An exited command is described by its code, because run_command fills error only for the other
// outcomes.
std::string failure_text(const std::string& command, const CommandResult& r) {
  if (r.status == Status::Exited) return command + " 退出码 " + std::to_string(r.exit_code);
  return r.error;
}

bool succeeded(const CommandResult& r) { return r.status == Status::Exited && r.exit_code == 0; }

std::string checked_utf8(std::string bytes) {
  // Sanitizing changes nothing in valid text, so a difference means invalid bytes; the paste then
  // fails instead of returning altered text.
  if (sanitize_utf8(bytes) != bytes) throw std::runtime_error("剪贴板内容不是有效的 UTF-8 文本");
  return bytes;
}

// A command that starts but fails (no display, a Wayland session without X)
// is no copy: the next command gets its turn, and only when none succeeds is
// the answer false, so that the page uses its own clipboard instead.
bool copy_linux(const std::string& text, const ClipboardOps& ops) {
  bool any_started = false;
  std::string last_failure;
  for (const auto& argv : linux_copy_commands()) {
    // The copy commands leave a process behind that owns the selection; it
    // must not hold any pipe of ours open.
    CommandResult r = ops.run({argv, text, ChildStream::Null, ChildStream::Null, CLIPBOARD_COMMAND_TIMEOUT});
    // A command that is not installed leaves any_started alone, which keeps "none found" apart
    // from "found but failed" after the loop.
    if (r.status == Status::NotFound) continue;
    any_started = true;
    if (succeeded(r)) return true;
    last_failure = failure_text(argv[0], r);
  }
  if (!any_started) {
    say("Linux: 未找到 xclip/xsel/wl-copy");
    return false;
  }
  // copy_text catches this, prints it and answers false. Only the failure of the last command that
  // started is kept.
  throw std::runtime_error(last_failure);
}

std::string paste_linux(const ClipboardOps& ops) {
  bool any_started = false;
  std::string last_failure;
  for (const auto& argv : linux_paste_commands()) {
    CommandResult r =
        ops.run({argv, std::nullopt, ChildStream::Capture, ChildStream::Inherit, CLIPBOARD_COMMAND_TIMEOUT});
    if (r.status == Status::NotFound) continue;
    any_started = true;
    if (succeeded(r)) return checked_utf8(std::move(r.output));
    last_failure = failure_text(argv[0], r);
  }
  // With none of the commands installed the answer is empty and, unlike when copying, no line is
  // printed.
  if (!any_started) return {};
  throw std::runtime_error(last_failure);
}

bool copy_windows(const std::string& text, const ClipboardOps& ops) {
  try {
    ops.native_copy(text);
    say("Windows 剪贴板 API 复制成功");
    return true;
  } catch (const std::exception& e) {
    say(std::string("Windows 剪贴板 API 失败，改用 clip 命令: ") + e.what());
  }
  try {
    CommandRequest request{{"clip"}, clip_command_input(text), ChildStream::Null, ChildStream::Null,
                           CLIPBOARD_COMMAND_TIMEOUT};
    request.hide_window = true;
    CommandResult r = ops.run(request);
    if (!succeeded(r)) throw std::runtime_error(failure_text("clip", r));
    return true;
  } catch (const std::exception& e) {
    say(std::string("clip 命令失败: ") + e.what());
    return false;
  }
}

std::string paste_windows(const ClipboardOps& ops) {
  try {
    std::optional<std::string> text = ops.native_paste();
    // No text, or a clipboard that could not be opened: either way the result is empty and the
    // success line is skipped.
    if (!text) return {};
    say("Windows 剪贴板 API 粘贴成功");
    return *text;
  } catch (const std::exception& e) {
    say(std::string("Windows 剪贴板 API 粘贴失败: ") + e.what());
    return {};
  }
}

bool copy_macos(const std::string& text, const ClipboardOps& ops) {
  try {
    ops.native_copy(text);
    say("macOS NSPasteboard 复制成功");
    return true;
  } catch (const std::exception& e) {
    say(std::string("macOS NSPasteboard 失败，改用 pbcopy: ") + e.what());
  }
  CommandResult r =
      ops.run({{"pbcopy"}, text, ChildStream::Inherit, ChildStream::Inherit, CLIPBOARD_COMMAND_TIMEOUT});
  if (!succeeded(r)) throw std::runtime_error(failure_text("pbcopy", r));
  say("macOS pbcopy 复制成功");
  return true;
}

std::string paste_macos(const ClipboardOps& ops) {
  try {
    std::optional<std::string> text = ops.native_paste();
    say("macOS NSPasteboard 粘贴成功");
    // A clipboard without text gives an empty string here; pbpaste is tried only after an
    // exception.
    return text.value_or(std::string());
  } catch (const std::exception& e) {
    say(std::string("macOS NSPasteboard 粘贴失败，改用 pbpaste: ") + e.what());
  }
  CommandResult r =
      ops.run({{"pbpaste"}, std::nullopt, ChildStream::Capture, ChildStream::Inherit, CLIPBOARD_COMMAND_TIMEOUT});
  if (!succeeded(r)) throw std::runtime_error(failure_text("pbpaste", r));
  return checked_utf8(std::move(r.output));
}

// Low byte first: 0xD83D is stored as 3D D8.
void append_utf16le(std::string& out, char32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

}  // namespace

const std::vector<std::vector<std::string>>& linux_copy_commands() {
  static const std::vector<std::vector<std::string>> commands = {
      {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}, {"wl-copy"}};
  return commands;
}

const std::vector<std::vector<std::string>>& linux_paste_commands() {
  // wl-paste would add a line feed the clipboard does not hold.
  static const std::vector<std::vector<std::string>> commands = {
      {"xclip", "-selection", "clipboard", "-o"}, {"xsel", "--clipboard", "--output"}, {"wl-paste", "--no-newline"}};
  return commands;
}

bool copy_text(HostSystem system, const std::string& text, const ClipboardOps& ops) {
  try {
    switch (system) {
      case HostSystem::Windows: return copy_windows(text, ops);
      case HostSystem::Darwin: return copy_macos(text, ops);
      case HostSystem::Linux: return copy_linux(text, ops);
    }
    // Reached only for a value outside the three cases; the handler below reports it like any
    // other failure.
    throw std::logic_error("unknown system");
  } catch (...) {
    say("复制最终失败: " + error_text(std::current_exception()));
    return false;
  }
}

std::string paste_text(HostSystem system, const ClipboardOps& ops) {
  try {
    switch (system) {
      case HostSystem::Windows: return paste_windows(ops);
      case HostSystem::Darwin: return paste_macos(ops);
      case HostSystem::Linux: return paste_linux(ops);
    }
    throw std::logic_error("unknown system");
  } catch (...) {
    say("粘贴最终失败: " + error_text(std::current_exception()));
    return {};
  }
}

std::string utf16le_bytes(const std::string& utf8) {
  // The loop below takes lengths from the lead bytes without validating them, so invalid input has
  // to be replaced first.
  const std::string text = sanitize_utf8(utf8);
  std::string out;
  // Twice the UTF-8 size is enough: one byte becomes two, two or three bytes become two, and four
  // stay four.
  out.reserve(text.size() * 2);
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many continuation bytes follow; its remaining low bits start the
    // code point and each continuation byte adds six more.
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    if (c >= 0x10000) {
      // For U+1F600 the remainder is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower
      // ten, 0x200, give 0xDE00.
      c -= 0x10000;
      append_utf16le(out, 0xD800 + (c >> 10));
      append_utf16le(out, 0xDC00 + (c & 0x3FF));
    } else {
      append_utf16le(out, c);
    }
  }
  return out;
}

std::string clip_command_input(const std::string& text) { return "\xFF\xFE" + utf16le_bytes(text); }

std::string utf8_from_utf16(const std::u16string& units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // The reverse of the split above: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The extra step then passes over the second half.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace tavrin
