#pragma once
// Detached work that a caller may wait for with a limit and then abandon.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrin {

class Completion {
 public:
  void mark_done() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // True when the work ended within `limit`.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Runs `work` on a detached thread; nothing escapes it. Throws when the
// thread cannot be started.
inline std::shared_ptr<Completion> start_detached(std::function<void()> work) {
  auto done = std::make_shared<Completion>();
  std::thread([done, work = std::move(work)] {
    try {
      work();
    } catch (...) {
    }
    done->mark_done();
  }).detach();
  return done;
}

}  // namespace tavrin
