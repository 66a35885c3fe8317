#include "base/guarded.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tavrin {
namespace {

// The value has no way out but with_locked: no getter, no copy, no pointer.
static_assert(!std::is_copy_constructible_v<Guarded<int>>);
static_assert(!std::is_copy_assignable_v<Guarded<int>>);
template <typename G>
concept HandsOutItsValue = requires(G& g) { g.get(); } || requires(G& g) { g.value_; } || requires(G& g) { *g; } ||
                           requires(G& g) { static_cast<int&>(g); };
static_assert(HandsOutItsValue<std::optional<int>>);  // the check does see a way out
static_assert(!HandsOutItsValue<Guarded<int>>);
// The const overload hands out a const reference only.
static_assert(std::is_same_v<decltype(std::declval<const Guarded<int>&>().with_locked([](auto& v) -> auto& { return v; })),
                             const int&>);

// A lock that records whether it is held, so a test can see it from inside fn.
struct WatchedMutex {
  static inline int held = 0;
  static inline int taken = 0;
  void lock() {
    ++held;
    ++taken;
  }
  void unlock() { --held; }
};

TEST(Guarded, RunsTheFunctionWithTheLockHeldAndAnswersItsResult) {
  WatchedMutex::held = 0;
  WatchedMutex::taken = 0;
  Guarded<std::string, WatchedMutex> name{"alpha"};
  const size_t length = name.with_locked([](std::string& v) {
    EXPECT_EQ(WatchedMutex::held, 1);
    v += "-beta";
    return v.size();
  });
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(WatchedMutex::held, 0);

  const auto& read_only = name;
  const std::string copy = read_only.with_locked([](const std::string& v) {
    EXPECT_EQ(WatchedMutex::held, 1);
    return v;
  });
  EXPECT_EQ(copy, "alpha-beta");
  EXPECT_EQ(WatchedMutex::held, 0);
  EXPECT_EQ(WatchedMutex::taken, 2);
}

TEST(Guarded, ReleasesTheLockWhenTheFunctionThrows) {
  Guarded<int> value{1};
  EXPECT_THROW(value.with_locked([](int&) -> int { throw std::runtime_error("no"); }), std::runtime_error);
  // A lock left held would make this wait for ever.
  EXPECT_EQ(value.with_locked([](int& v) { return ++v; }), 2);
}

TEST(Guarded, ARecursiveMutexLetsTheFunctionComeBackIn) {
  Guarded<std::vector<int>, std::recursive_mutex> list;
  list.with_locked([&](std::vector<int>& outer) {
    outer.push_back(1);
    list.with_locked([](std::vector<int>& inner) { inner.push_back(2); });
  });
  EXPECT_EQ(list.with_locked([](const std::vector<int>& v) { return v; }), (std::vector<int>{1, 2}));
}

TEST(Guarded, KeepsConcurrentUpdatesWhole) {
  // A read, a pause point and a write: without the lock, updates get lost.
  Guarded<long> counter{0};
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i)
        counter.with_locked([](long& v) {
          const long seen = v;
          std::this_thread::yield();
          v = seen + 1;
        });
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter.with_locked([](long v) { return v; }), long{THREADS} * ROUNDS);
}

}  // namespace
}  // namespace tavrin
