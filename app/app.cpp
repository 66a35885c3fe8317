#include "app/app.h"

#include "app/main_window.h"
#include "app/startup.h"
#include "cloud/version.h"
#include "base/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

namespace tavrin {

// Started from a desktop the program may have no standard streams; bind the
// closed ones to the null device so diagnostics never land in a file that
// happens to take descriptor 1 or 2.
void bind_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
}

namespace {

[[noreturn]] void end_process(int status) {
  // MCP servers and the command tool's commands run in process groups of
  // their own: left alone, a server that ignores its closed input or a
  // command still running would outlive the program.
  end_all_child_groups(CHILD_EXIT_GRACE);
  remove_opened_temp_files();
  // Detached workers may still use process-wide state: skip static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int run_application() {
  bind_missing_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  watch_quit_signals();
  try {
    initialize();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "启动失败: %s\n", e.what());
    end_process(1);
  } catch (...) {
    std::fprintf(stderr, "启动失败: 未知错误\n");
    end_process(1);
  }
  try {
    app_main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "主窗口运行失败: %s\n", e.what());
    end_process(1);
  } catch (...) {
    std::fprintf(stderr, "主窗口运行失败: 未知错误\n");
    end_process(1);
  }
  end_process(0);
}

}  // namespace tavrin
