#include "base/platform/signal_stack.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(SignalStack, InstalledOncePerThreadAndKeptAcrossCalls) {
  std::thread([] {
    ASSERT_TRUE(kiv::platform::EnsureAlternateSignalStack());
    stack_t first{};
    ASSERT_EQ(sigaltstack(nullptr, &first), 0);
    EXPECT_FALSE(first.ss_flags & SS_DISABLE);
    EXPECT_GE(first.ss_size, 64u * 1024u);
    ASSERT_TRUE(kiv::platform::EnsureAlternateSignalStack());
    stack_t second{};
    ASSERT_EQ(sigaltstack(nullptr, &second), 0);
    EXPECT_EQ(first.ss_sp, second.ss_sp);
  }).join();
}

}  // namespace
