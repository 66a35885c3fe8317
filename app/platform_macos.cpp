// macOS: the locale from the preferred system languages, and the Dock and
// window icon through AppKit (reached through the Objective-C runtime).
#include "app/platform.h"

#include "app/webview_window.h"
#include "app/platform_logic.h"

#include <gtk/gtk.h>
#include <gdk/gdkquartz.h>
#include <mach-o/dyld.h>
#include <objc/message.h>
#include <objc/runtime.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

// Passed to the spawned command so that it inherits this process's environment.
extern char** environ;

namespace tavrin {

namespace {

// Runs a command and answers its standard output; throws when it cannot be
// started or runs longer than `timeout`. The exit status is not examined.
std::string run_captured(const char* const argv[], std::chrono::milliseconds timeout) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // A child another thread spawns meanwhile must not hold the pipe open.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in this order: the pipe must be copied to descriptor 1 before its
  // original is closed. The copy does not inherit close-on-exec, so the command keeps its output.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds the write end, read would never report the end of the output.
  close(fds[1]);
  // posix_spawnp returns its error number directly; no child exists here, so only the read end is
  // left to close.
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error(std::string("无法运行 ") + argv[0]);
  }
  std::string out;
  // One deadline covers both reading the output and waiting for the exit. The steady clock keeps
  // it unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as expired.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    // Going round again recomputes the time left, so interruptions cannot stretch the timeout.
    if (ready < 0) continue;
    if (ready == 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    // Zero means the command closed its output; an error also ends reading, and what was collected
    // so far is kept.
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  // A command that closed its output but keeps running still gets only the
  // time that is left.
  int status = 0;
  while (!timed_out) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    // Stops once the child is reaped or can no longer be waited for; an interrupted call is
    // repeated.
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    usleep(10000);
  }
  if (timed_out) {
    // SIGKILL cannot be ignored, so the blocking waitpid that follows can reap the child instead
    // of leaving a zombie. The output collected so far is dropped.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    throw std::runtime_error(std::string("命令 ") + argv[0] + " 超时 (5 秒)");
  }
  return out;
}

SEL sel(const char* name) { return sel_registerName(name); }
// A class object serves as the receiver of class messages. An unknown class gives nil, and
// messages to nil do nothing.
id cls(const char* name) { return reinterpret_cast<id>(objc_getClass(name)); }

}  // namespace

std::filesystem::path program_folder() {
  uint32_t size = 0;
  // With no room offered, this call only stores the needed size; the second call fills the buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  // The size counts the terminating NUL, which must not become part of the path.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return std::filesystem::path(buffer).parent_path();
}

void fix_locale() {
  try {
    const char* const argv[] = {"defaults", "read", "-g", "AppleLanguages", nullptr};
    std::string output = run_captured(argv, std::chrono::seconds(5));
    auto choice = choose_locale(output);
    // Without a choice the inherited locale variables stay as they are.
    if (!choice) return;
    setenv("LANG", choice->locale.c_str(), 1);
    // LC_ALL outranks LANG and the single LC_ variables, so an inherited one cannot override the
    // choice. The last argument replaces existing values.
    setenv("LC_ALL", choice->locale.c_str(), 1);
    std::printf("%s\n", locale_message(*choice).c_str());
  } catch (const std::exception& e) {
    std::printf("[locale] 语言检测失败（忽略）: %s\n", e.what());
  }
}

void set_windows_app_id() {}

void set_window_icon(WebViewWindow& win) {
  auto path = program_folder() / "app_icon.png";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    // In a bundle the program sits in Contents/MacOS, so its parent's sibling Resources holds the
    // icon. The file is only looked for to choose the message.
    auto icns = program_folder().parent_path() / "Resources" / "Tavrin.icns";
    if (std::filesystem::is_regular_file(icns, ec))
      std::printf("[Icon] 使用 bundle 中的 .icns 图标（Dock 图标已由系统自动设置）\n");
    else
      std::printf("[Icon] macOS 图标文件未找到（非致命，Dock 图标已由系统自动设置）\n");
    return;
  }
  // AppKit wants the main thread, which runs the GUI loop.
  WebViewWindow* target = &win;
  // Held by value in the closure, which may run after this function has returned. run_on_gui drops
  // the closure if the window is gone, so target is valid when used.
  std::string file = path.string();
  win.run_on_gui([target, file]() {
    try {
      using MsgId = id (*)(id, SEL);
      using MsgIdId = id (*)(id, SEL, id);
      using MsgIdStr = id (*)(id, SEL, const char*);
      using MsgBoolSel = BOOL (*)(id, SEL, SEL);
      using MsgVoidId = void (*)(id, SEL, id);
      // objc_msgSend has to be called through a pointer of the method's exact signature, or
      // arguments and results may be passed wrongly.
      id text = reinterpret_cast<MsgIdStr>(objc_msgSend)(cls("NSString"), sel("stringWithUTF8String:"),
                                                         file.c_str());
      id image = reinterpret_cast<MsgId>(objc_msgSend)(cls("NSImage"), sel("alloc"));
      // An initialiser may return another object than it was given, or nil when the file cannot be
      // read, so its result replaces the allocated one.
      image = reinterpret_cast<MsgIdId>(objc_msgSend)(image, sel("initWithContentsOfFile:"), text);
      if (!image) {
        std::printf("[Icon] 无法加载 macOS 图标文件\n");
        return;
      }
      id app = reinterpret_cast<MsgId>(objc_msgSend)(cls("NSApplication"), sel("sharedApplication"));
      reinterpret_cast<MsgVoidId>(objc_msgSend)(app, sel("setApplicationIconImage:"), image);
      GdkWindow* gdk_window = gtk_widget_get_window(target->native_window());
      // The GTK widget has no GDK window until it is realised; then only the Dock icon is set.
      if (gdk_window) {
        id ns_window = reinterpret_cast<id>(gdk_quartz_window_get_nswindow(gdk_window));
        // Sending a message the window does not implement would raise an Objective-C exception,
        // hence the question first.
        if (ns_window &&
            reinterpret_cast<MsgBoolSel>(objc_msgSend)(ns_window, sel("respondsToSelector:"),
                                                       sel("setRepresentedImage:")))
          reinterpret_cast<MsgVoidId>(objc_msgSend)(ns_window, sel("setRepresentedImage:"), image);
      }
      std::printf("[Icon] macOS 图标设置成功 (Dock + 窗口)\n");
    } catch (const std::exception& e) {
      std::printf("[Icon] macOS 设置图标失败: %s\n", e.what());
    }
  });
}

}  // namespace tavrin
