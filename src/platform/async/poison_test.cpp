/*
 * Checks which exceptions poison the lock: one that leaves a guard's scope does, one already
 * unwinding when the guard is taken does not.
 */
#include "platform/async/poison.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace platform::async {
namespace {

TEST(PoisonMutex, AHolderThatThrowsPoisonsEveryLaterLock) {
  PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
  }
  EXPECT_FALSE(m.poisoned());
  EXPECT_THROW(
      {
        auto g = m.lock();
        **g = 3;
        throw std::runtime_error("mid-update");
      },
      std::runtime_error);
  EXPECT_TRUE(m.poisoned());
  EXPECT_FALSE(m.lock().has_value());
  // The lock itself was released: another thread gets the refusal rather than a hang.
  bool refused = false;
  // `refused` needs no atomic: join() orders the thread's write before the read below.
  std::thread([&] { refused = !m.lock().has_value(); }).join();
  EXPECT_TRUE(refused);
}

TEST(PoisonMutex, AnExceptionAlreadyInFlightWhenLockingDoesNotPoison) {
  PoisonMutex<int> m;
  // The destructor locks during unwinding, so the guard counts one uncaught exception on entry and
  // still one on exit: 1 > 1 is false.
  struct LocksWhileUnwinding {
    PoisonMutex<int>& m;
    ~LocksWhileUnwinding() {
      auto g = m.lock();
      if (g) **g = 7;
    }
  };
  try {
    LocksWhileUnwinding l{m};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
  EXPECT_EQ(**m.lock(), 7);
}

}  // namespace
}  // namespace platform::async
