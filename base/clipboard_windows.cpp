/*
 * Exchanges text with the Windows clipboard as CF_UNICODETEXT. native_copy fills its memory block
 * before opening the clipboard, so a failed allocation leaves the old content alone and the
 * clipboard is held only briefly. native_paste copies the units out of the locked block, then
 * converts them to UTF-8.
 */
#ifdef _WIN32

#include "base/clipboard.h"
#include "base/diag.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <windows.h>

namespace tavrin {

namespace {

void native_copy(const std::string& text) {
  std::string block = utf16le_bytes(text);
  // One UTF-16 zero unit, which ends CF_UNICODETEXT data.
  block.append(2, '\0');
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, block.size());
  if (!memory) throw std::runtime_error("GlobalAlloc 返回 NULL");
  void* locked = GlobalLock(memory);
  if (!locked) {
    GlobalFree(memory);
    throw std::runtime_error("GlobalLock 返回 NULL");
  }
  std::memcpy(locked, block.data(), block.size());
  GlobalUnlock(memory);
  if (!OpenClipboard(nullptr)) {
    // The clipboard has not taken the block yet, so it is still ours to free.
    GlobalFree(memory);
    throw std::runtime_error("OpenClipboard 失败");
  }
  EmptyClipboard();
  // From here the block belongs to the clipboard.
  SetClipboardData(CF_UNICODETEXT, memory);
  CloseClipboard();
}

std::optional<std::string> native_paste() {
  if (!OpenClipboard(nullptr)) {
    print_line("[Clipboard] OpenClipboard 失败");
    return std::nullopt;
  }
  struct Closer {
    ~Closer() { CloseClipboard(); }
  } closer;
  HANDLE handle = GetClipboardData(CF_UNICODETEXT);
  if (!handle) return std::nullopt;
  auto* units = static_cast<const char16_t*>(GlobalLock(handle));
  if (!units) return std::nullopt;
  std::u16string copy;
  // The copy allocates and may throw; the block must be unlocked before closer closes the
  // clipboard.
  try {
    copy = units;
  } catch (...) {
    GlobalUnlock(handle);
    throw;
  }
  GlobalUnlock(handle);
  return utf8_from_utf16(copy);
}

}  // namespace

ClipboardOps system_clipboard_ops() {
  ClipboardOps ops;
  ops.native_copy = native_copy;
  ops.native_paste = native_paste;
  return ops;
}

}  // namespace tavrin

#endif  // _WIN32
