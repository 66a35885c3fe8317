/*
 * Reaches the macOS pasteboard by sending Objective-C messages from C++. Each objc_msgSend is cast
 * to the exact signature of the method called, since arguments and results are passed according to
 * it. Both native functions open an AutoreleasePool before the first message and leave no
 * Objective-C object in use after it drains. system_clipboard_ops hands them out and keeps the
 * default run for the fallback commands.
 */
#ifdef __APPLE__

#include "base/clipboard.h"

#include <stdexcept>
#include <string>

#include <objc/message.h>
#include <objc/runtime.h>

// AppKit's pasteboard through the Objective-C runtime, so that this file stays C++.
extern "C" id const NSStringPboardType;
extern "C" void* objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void*);

namespace tavrin {

namespace {

// Being a destructor, the drain also happens when one of the functions throws.
struct AutoreleasePool {
  void* pool = objc_autoreleasePoolPush();
  ~AutoreleasePool() { objc_autoreleasePoolPop(pool); }
};

id general_pasteboard() {
  Class cls = objc_getClass("NSPasteboard");
  if (!cls) throw std::runtime_error("NSPasteboard 不可用");
  id board = reinterpret_cast<id (*)(Class, SEL)>(objc_msgSend)(cls, sel_registerName("generalPasteboard"));
  if (!board) throw std::runtime_error("generalPasteboard 返回 nil");
  return board;
}

void native_copy(const std::string& text) {
  AutoreleasePool pool;
  id board = general_pasteboard();
  Class string_class = objc_getClass("NSString");
  id value = reinterpret_cast<id (*)(Class, SEL, const void*, unsigned long, unsigned long)>(objc_msgSend)(
      string_class, sel_registerName("stringWithBytes:length:encoding:"), text.data(), text.size(),
      4 /* NSUTF8StringEncoding */);
  // Bytes that are not valid UTF-8 give nil. Checking before clearContents leaves the previous
  // clipboard content in place on this failure.
  if (!value) throw std::runtime_error("文本无法转换为 NSString");
  reinterpret_cast<long (*)(id, SEL)>(objc_msgSend)(board, sel_registerName("clearContents"));
  reinterpret_cast<bool (*)(id, SEL, id, id)>(objc_msgSend)(board, sel_registerName("setString:forType:"), value,
                                                             NSStringPboardType);
}

std::optional<std::string> native_paste() {
  AutoreleasePool pool;
  id board = general_pasteboard();
  id value = reinterpret_cast<id (*)(id, SEL, id)>(objc_msgSend)(board, sel_registerName("stringForType:"),
                                                                 NSStringPboardType);
  if (!value) return std::nullopt;
  const char* utf8 = reinterpret_cast<const char* (*)(id, SEL)>(objc_msgSend)(value, sel_registerName("UTF8String"));
  // The buffer belongs to the autoreleased string, so it is copied before the pool drains.
  return std::string(utf8 ? utf8 : "");
}

}  // namespace

ClipboardOps system_clipboard_ops() {
  ClipboardOps ops;
  ops.native_copy = native_copy;
  ops.native_paste = native_paste;
  return ops;
}

}  // namespace tavrin

#endif  // __APPLE__
