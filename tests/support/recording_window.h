#pragma once
// A Window that records every script it is asked to run, in order, instead
// of running it in a page. Safe from any thread.

#include "base/window.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::test {

class RecordingWindow : public Window {
 public:
  void eval(const std::string& script) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      scripts_.push_back(script);
      hook = on_eval_;
    }
    cv_.notify_all();
    if (hook) hook(script);
  }
  std::optional<std::string> choose_folder() override { return std::nullopt; }

  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
  }
  // Called on the pushing thread after each script was recorded.
  void set_on_eval(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    on_eval_ = std::move(hook);
  }
  // Waits until a recorded script equals `script` (the reply's end: "finishBot()").
  bool wait_for_script(const std::string& script,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& s : scripts_)
        if (s == script) return true;
      return false;
    });
  }
  // Waits until `n` scripts were recorded.
  bool wait_for_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return scripts_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> scripts_;
  std::function<void(const std::string&)> on_eval_;
};

}  // namespace tavrin::test
