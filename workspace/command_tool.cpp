#include "base/child_process.h"
#include "store/state.h"
#include "base/text.h"
#include "workspace/tools.h"

#include <chrono>
#include <mutex>
#include <optional>

namespace tavrin {

namespace {

using namespace std::chrono_literals;

constexpr int64_t TIMEOUT_CAP = 7200;
constexpr auto POLL_INTERVAL = 200ms;
constexpr auto KILL_WAIT = 5000ms;
constexpr size_t CUT_ABOVE = 8000, CUT_HEAD = 4000, CUT_TAIL = 2000;
// A "line" that never ends is handed on in pieces of this size, so a command
// printing without line breaks cannot fill the memory.
constexpr size_t MAX_LINE_BYTES = 64 * 1024;
constexpr const char* CUT_MARKER = "\n\n…（输出过长，已截断）…\n\n";
constexpr const char* STOPPED = "[已停止] 用户取消了命令执行";

// The last `count` code points of a UTF-8 text.
std::string utf8_suffix(const std::string& text, size_t count) {
  size_t n = 0;
  for (size_t i = text.size(); i-- > 0;) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++n == count) return text.substr(i);
  }
  return text;
}

// What the reply can show of the output: the first 8000 characters and the
// last 2000, whatever the command prints while it runs.
class Collected {
 public:
  void add(const std::string& line) {
    const size_t n = utf8_length(line);
    if (total_ < CUT_ABOVE) head_ += utf8_prefix(line, CUT_ABOVE - total_);
    total_ += n;
    tail_ += line;
    if (++since_trim_ >= 64 || tail_.size() > 64 * 1024) {
      tail_ = utf8_suffix(tail_, CUT_TAIL);
      since_trim_ = 0;
    }
  }
  std::string text() const {
    if (total_ <= CUT_ABOVE) return head_;
    return utf8_prefix(head_, CUT_HEAD) + CUT_MARKER + utf8_suffix(tail_, CUT_TAIL);
  }

 private:
  std::string head_, tail_;
  size_t total_ = 0, since_trim_ = 0;
};

// Lines of the command's output, read with a bounded wait; bytes that do not
// yet make a line stay for the next call, so none is lost.
class LineReader {
 public:
  explicit LineReader(RunningCommand& proc) : proc_(proc) {}
  enum class Got { Line, Silent, End };

  Got next(std::string& line, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (take_line(line)) return Got::Line;
      if (closed_) return Got::End;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Got::Silent;
      if (proc_.read(pending_, left) == RunningCommand::Read::Closed) closed_ = true;
    }
  }

  // Whatever is left that did not make a line yet.
  std::string rest() {
    std::string line;
    if (!pending_.empty()) emit(line, pending_.size(), pending_.size(), false);
    return line;
  }

 private:
  bool take_line(std::string& line) {
    size_t end = pending_.find_first_of("\r\n");
    if (end != std::string::npos) {
      size_t next = end + 1;
      if (pending_[end] == '\r') {
        if (next == pending_.size() && !closed_) return false;  // maybe CR LF
        if (next < pending_.size() && pending_[next] == '\n') ++next;
      }
      emit(line, end, next, true);
      return true;
    }
    if (pending_.size() >= MAX_LINE_BYTES) {
      size_t cut = MAX_LINE_BYTES;
      while (cut > 0 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) --cut;
      emit(line, cut, cut, false);
      return true;
    }
    if (closed_ && !pending_.empty()) {
      emit(line, pending_.size(), pending_.size(), false);
      return true;
    }
    return false;
  }

  void emit(std::string& line, size_t end, size_t next, bool feed) {
    line = sanitize_utf8(std::string_view(pending_).substr(0, end));
    if (feed) line += '\n';
    pending_.erase(0, next);
  }

  RunningCommand& proc_;
  std::string pending_;
  bool closed_ = false;
};

bool blank(const std::string& text) { return strip_unicode_space(text).empty(); }

std::string stopped_reply(const Collected& out) {
  std::string text = out.text();
  return blank(text) ? std::string(STOPPED) : text + "\n" + STOPPED;
}

void kill_and_wait(RunningCommand& proc) {
  proc.kill_group();
  if (!proc.wait(KILL_WAIT)) throw std::runtime_error("命令被终止后 5 秒内仍未结束");
}

}  // namespace

std::string cut_command_output(const std::string& text) {
  if (utf8_length(text) <= CUT_ABOVE) return text;
  return utf8_prefix(text, CUT_HEAD) + CUT_MARKER + utf8_suffix(text, CUT_TAIL);
}

std::string wk_run_command(const std::string& workspace, const Json& args) {
  // Argument step.
  std::string command;
  if (args.contains("command")) {
    if (!args["command"].is_string()) throw ToolArgumentError("参数 command 必须是字符串");
    command = args["command"].get<std::string>();
  }
  int64_t timeout = args.contains("timeout") ? tool_whole_number(args["timeout"], "timeout") : 60;
  timeout = std::min(timeout, TIMEOUT_CAP);
  // A huge negative time-out must not wrap around into a long one.
  const int64_t timeout_ms = timeout > 0 ? timeout * 1000 : 0;
  if (blank(command)) return "[错误] 命令为空";

  try {
    if (command.find('\0') != std::string::npos) throw std::runtime_error("命令中含有空字符");
    RunningCommand proc({"/bin/sh", "-c", command}, workspace);
    LineReader reader(proc);
    Collected out;
    int64_t elapsed_ms = 0;
    std::string line;
    for (;;) {
      if (std::shared_ptr<StopEvent> stop = current_stop_event(); stop && stop->is_set()) {
        kill_and_wait(proc);
        return stopped_reply(out);
      }
      if (elapsed_ms >= timeout_ms) {
        kill_and_wait(proc);
        std::string text = out.text();
        std::string note = "[超时] 命令执行超过 " + std::to_string(timeout) + " 秒";
        return blank(text) ? note : text + "\n" + note;
      }
      LineReader::Got got = reader.next(line, POLL_INTERVAL);
      if (got == LineReader::Got::Line) {
        out.add(line);
      } else if (got == LineReader::Got::Silent) {
        // The shell has ended and what it left running keeps the output
        // open but silent: the command is done.
        if (proc.exit_code()) {
          out.add(reader.rest());
          break;
        }
        elapsed_ms += POLL_INTERVAL.count();
      } else {
        // Output closed: wait for the end with the same stop and time-out
        // checks instead of spinning.
        if (proc.wait(POLL_INTERVAL)) break;
        elapsed_ms += POLL_INTERVAL.count();
      }
    }
    std::optional<int> code = proc.wait(KILL_WAIT);
    if (!code) throw std::runtime_error("命令在 5 秒内未结束");
    std::string text = out.text();
    return (blank(text) ? std::string("(无输出)") : text) + "\n[退出码: " + std::to_string(*code) + "]";
  } catch (const std::exception& e) {
    return std::string("[错误] ") + e.what();
  }
}

}  // namespace tavrin
