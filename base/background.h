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

// Starts `work` on a detached thread and waits for it, testing `cancelled`
// (when given) right after the start and after every wait of at most `poll`.
template <typename T>
BackgroundResult<T> run_in_background(std::function<T()> work, const std::function<bool()>& cancelled,
                                      std::chrono::milliseconds poll = std::chrono::milliseconds(300)) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)]() mutable {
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
  } catch (...) {
    return {};
  }

  std::unique_lock lock(shared->mutex);
  while (!shared->done) {
    lock.unlock();
    if (cancelled && cancelled()) return {BackgroundOutcome::Cancelled, std::nullopt};
    lock.lock();
    shared->cv.wait_for(lock, poll, [&] { return shared->done; });
  }
  if (!shared->value) return {};
  return {BackgroundOutcome::Done, std::move(shared->value)};
}

}  // namespace tavrin
