// OpenSSL keeps an error queue and a random generator per thread and frees them when the thread
// ends. The shared run time's threads would live until exit, past the leak check, so the run time
// is shut down once every test has run.
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"

namespace {

class JoinTheRunTime : public ::testing::Environment {
 public:
  void TearDown() override { platform::async::Runtime::shared().shutdown(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new JoinTheRunTime());

}  // namespace
