/*
 * Runs one command to its end on Windows, feeding it optional input and collecting its output
 * within a time limit. run_command creates the pipes, builds one quoted command line and starts
 * the process suspended, so that it joins a job object before it executes anything. Two threads
 * then serve the pipes while the calling thread waits, because a full pipe would otherwise stall
 * the child. The job is terminated before the threads are joined, since a leftover process holding
 * a pipe end could keep them blocked.
 */
#ifdef _WIN32

#include "base/child_process.h"

#include <algorithm>
#include <thread>

#include <windows.h>

namespace tavrin {

namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  // This first call only measures. The explicit length means no terminator is counted, and empty
  // text has returned already because the function rejects a zero length.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// One argument as CommandLineToArgvW reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // An odd count makes the quote literal: n backslashes and a quote need 2n + 1, so one
      // backslash before a quote becomes three.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

std::string last_error_text(const char* what) { return std::string(what) + ": 错误 " + std::to_string(GetLastError()); }

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset(HANDLE n = nullptr) {
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, the other calls leave null; neither may
    // be closed.
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = n;
  }
};

}  // namespace

CommandResult run_command(const CommandRequest& req) {
  using Status = CommandResult::Status;
  CommandResult result;
  if (req.argv.empty()) {
    result.error = "空命令";
    return result;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul, in_read, in_write, out_read, out_write;
  nul.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr));
  if (req.input && !CreatePipe(&in_read.h, &in_write.h, &inherit, 0)) {
    result.error = last_error_text("CreatePipe");
    return result;
  }
  if (req.output == ChildStream::Capture && !CreatePipe(&out_read.h, &out_write.h, &inherit, 0)) {
    result.error = last_error_text("CreatePipe");
    return result;
  }
  // Our own ends must not reach the child: holding the write end of its own input, it would never
  // see that input end.
  if (in_write.h) SetHandleInformation(in_write.h, HANDLE_FLAG_INHERIT, 0);
  if (out_read.h) SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);

  auto pick = [&](ChildStream mode, DWORD own) -> HANDLE {
    if (mode == ChildStream::Inherit) return GetStdHandle(own);
    if (mode == ChildStream::Capture && own == STD_OUTPUT_HANDLE) return out_write.h;
    return nul.h;
  };
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = req.input ? in_read.h : nul.h;
  si.hStdOutput = pick(req.output, STD_OUTPUT_HANDLE);
  si.hStdError = pick(req.errors, STD_ERROR_HANDLE);

  std::wstring line;
  for (const auto& a : req.argv) append_quoted(line, widen(a));
  Handle job;
  job.reset(CreateJobObjectW(nullptr, nullptr));
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_SUSPENDED | (req.hide_window ? CREATE_NO_WINDOW : 0);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi)) {
    DWORD err = GetLastError();
    result.status = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? Status::NotFound : Status::Failed;
    result.error = req.argv[0] + ": 错误 " + std::to_string(err);
    return result;
  }
  Handle process, thread;
  process.reset(pi.hProcess);
  thread.reset(pi.hThread);
  if (job.h) AssignProcessToJobObject(job.h, process.h);
  ResumeThread(thread.h);
  // The child has its own copies by now. While out_write stayed open here, ReadFile would never
  // report the end of the output.
  in_read.reset();
  out_write.reset();

  std::thread writer, reader;
  if (req.input) {
    HANDLE h = in_write.h;
    // The writer thread owns the handle from here and closes it after the last byte, which ends
    // the child's input; clearing the field prevents a second close.
    in_write.h = nullptr;
    writer = std::thread([h, &req] {
      DWORD done = 0;
      size_t written = 0;
      // Writes go out in pieces of at most 1 MiB, and a child that closes its input early makes
      // WriteFile fail, which ends the loop.
      while (written < req.input->size() &&
             WriteFile(h, req.input->data() + written,
                       static_cast<DWORD>(std::min<size_t>(req.input->size() - written, 1 << 20)), &done, nullptr))
        written += done;
      CloseHandle(h);
    });
  }
  if (out_read.h) {
    reader = std::thread([&] {
      char buffer[65536];
      DWORD got = 0;
      while (ReadFile(out_read.h, buffer, sizeof buffer, &got, nullptr) && got > 0) result.output.append(buffer, got);
    });
  }
  DWORD wait = WaitForSingleObject(process.h, static_cast<DWORD>(req.timeout.count()));
  if (wait != WAIT_OBJECT_0) {
    if (job.h) TerminateJobObject(job.h, 1);
    // Covers the case where no job could be created.
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, INFINITE);
    result.status = Status::TimedOut;
    result.error = "命令超时（" + std::to_string(req.timeout.count() / 1000) + " 秒）: " + req.argv[0];
  } else {
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    result.status = Status::Exited;
    result.exit_code = static_cast<int>(code);
  }
  // Anything the command left running holds no pipe of ours beyond this.
  if (job.h) TerminateJobObject(job.h, 1);
  if (writer.joinable()) writer.join();
  if (reader.joinable()) reader.join();
  return result;
}

}  // namespace tavrin

#endif  // _WIN32
