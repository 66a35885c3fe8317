#pragma once
// Run on a thread, deliver the result, poll a cancel flag: one helper for
// every place that waits for slow work it may have to give up on. The work
// runs on a detached thread; a caller that gives up abandons it, and whatever
// it yields later is dropped. Nothing escapes the thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tavrin {

enum class BackgroundOutcome {
  Done,       // the work answered `value`
  Failed,     // the work threw, or its thread could not start
  Cancelled,  // `cancelled` answered true before the work ended
};

template <typename T>
struct BackgroundResult {
  BackgroundOutcome outcome = BackgroundOutcome::Failed;
  std::optional<T> value;
};

// One piece of work running on a detached thread of its own.
template <typename T>
class BackgroundWork {
 public:
  // Starts `work`. Throws std::system_error when no thread can be started.
  explicit BackgroundWork(std::function<T()> work) : shared_(std::make_shared<Shared>()) {
    std::thread([shared = shared_, work = std::move(work)]() mutable {
      std::optional<T> value;
      try {
        value.emplace(work());
      } catch (...) {
      }
      try {
        std::lock_guard lock(shared->mutex);
        shared->value = std::move(value);
        shared->done = true;
      } catch (...) {
      }
      shared->cv.notify_all();
    }).detach();
  }

  // Waits at most `limit`; true when the work has ended, however it ended.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    return shared_->cv.wait_for(lock, limit, [this] { return shared_->done; });
  }

  // Waits for the end, testing `cancelled` (when given) right away and after
  // every wait of at most `poll`.
  BackgroundResult<T> wait(const std::function<bool()>& cancelled, std::chrono::milliseconds poll) {
    std::unique_lock lock(shared_->mutex);
    while (!shared_->done) {
      lock.unlock();
      if (cancelled && cancelled()) return {BackgroundOutcome::Cancelled, std::nullopt};
      lock.lock();
      shared_->cv.wait_for(lock, poll, [this] { return shared_->done; });
    }
    if (!shared_->value) return {};
    return {BackgroundOutcome::Done, std::move(shared_->value)};
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
  };
  std::shared_ptr<Shared> shared_;
};

// Starts `work` and waits for it as BackgroundWork::wait does; a thread that
// cannot start is a failure.
template <typename T>
BackgroundResult<T> run_in_background(std::function<T()> work, const std::function<bool()>& cancelled,
                                      std::chrono::milliseconds poll = std::chrono::milliseconds(300)) {
  std::optional<BackgroundWork<T>> running;
  try {
    running.emplace(std::move(work));
  } catch (...) {
    return {};
  }
  return running->wait(cancelled, poll);
}

}  // namespace tavrin
