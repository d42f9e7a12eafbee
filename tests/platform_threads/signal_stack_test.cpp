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
#ifndef KIV_SANITIZER_BUILD
    // A sanitizer runtime installs its own (smaller) stack per thread, which is kept.
    EXPECT_GE(first.ss_size, 64u * 1024u);
#endif
    ASSERT_TRUE(kiv::platform::EnsureAlternateSignalStack());
    stack_t second{};
    ASSERT_EQ(sigaltstack(nullptr, &second), 0);
    EXPECT_EQ(first.ss_sp, second.ss_sp);
  }).join();
}

}  // namespace
