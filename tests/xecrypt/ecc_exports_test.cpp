// XeCryptEccGetCurveParameters: the address of a curve-parameter word of the title's kernel block,
// and the two answers that need no runtime.
#include <gtest/gtest.h>

#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"
#include "xecrypt/cipher_entries.h"
#include "xecrypt/xecrypt_fixture.h"

namespace kiv::test {
namespace {

class EccExports : public XeCryptFixture {
 protected:
  // Calls on a thread of its own, bound to the given runtime (or to none).
  u64 CallOnThread(kernel::TitleRuntime* runtime, u64 index, u32 out) {
    kernel::ThreadState thread(2, kArena + kArenaSize - 0x1000, 0, &space_, runtime);
    kernel::ThreadState* previous = kernel::ThreadState::Get();
    kernel::ThreadState::Bind(&thread);
    ppc::PPCContext& ctx = *thread.GetContext();
    ctx.r3 = index;
    ctx.r4 = out;
    KIV_IMP(XeCryptEccGetCurveParameters)(ctx, space_.GetVirtualMembase());
    kernel::ThreadState::Bind(previous);
    return ctx.r3;
  }
};

TEST_F(EccExports, AnIndexGivesItsWordOfTheKernelBlock) {
  kernel::TitleRuntime runtime(&space_);
  const u32 block = Alloc(672, 0);
  runtime.GetState().SetKernelBlockAddress(block);
  const u32 out = Alloc(4, 0xCC);
  for (u32 index : {0u, 3u, 14u}) {
    EXPECT_EQ(CallOnThread(&runtime, 0xFFFFFFFF00000000ull | index, out), 0u);
    EXPECT_EQ(Load32(out), block + 612 + 4 * index);
  }
}

TEST_F(EccExports, AMissingOutputOrAnIndexAboveFourteenNeedsNoRuntime) {
  const u32 out = Alloc(4, 0xCC);
  EXPECT_EQ(CallOnThread(nullptr, 15, out), 4u);
  EXPECT_EQ(Load32(out), 0u);
  for (u32 index : {0u, 3u, 15u}) EXPECT_EQ(CallOnThread(nullptr, index, 0), 1u);
  EXPECT_EQ(CallOnThread(nullptr, 15, kReadOnlyPage), 1u);
}

TEST_F(EccExports, AnIndexWithoutARuntimeStopsTheProcess) {
  const u32 out = Alloc(4, 0xCC);
  EXPECT_DEATH(CallOnThread(nullptr, 3, out), "which has no runtime");
}

}  // namespace
}  // namespace kiv::test
