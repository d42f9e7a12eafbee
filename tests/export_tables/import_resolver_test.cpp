// The run-time import resolver against a fake module registry.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/thread.h"
#include "kernel/modules/import_resolver.h"
#include "kernel/modules/import_source.h"
#include "support/call_export.h"

namespace kiv::kernel {
namespace {

void FunctionA(ppc::PPCContext&, u8*) {}
void FunctionB(ppc::PPCContext&, u8*) {}

// Stands for the module registry: a map of (library, ordinal) to host function and a generation that
// the test advances as a load or unload would.
class FakeRegistry final : public ModuleImportSource {
 public:
  FakeRegistry() { PublishModuleImportSource(this); }
  ~FakeRegistry() override { WithdrawModuleImportSource(this); }

  void Export(std::string library, u16 ordinal, ppc::PPCFunc* function) {
    std::lock_guard lock(mutex_);
    exports_[{std::move(library), ordinal}] = function;
  }
  void LoadOrUnloadModule() { AdvanceGeneration(); }
  int resolutions() const { return resolutions_.load(); }

  ppc::PPCFunc* ResolveImport(std::string_view library, u16 ordinal) override {
    ++resolutions_;
    std::lock_guard lock(mutex_);
    auto it = exports_.find({std::string(library), ordinal});
    return it == exports_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, u16>, ppc::PPCFunc*> exports_;
  std::atomic<int> resolutions_{0};
};

TEST(ResolveModuleImport, CachesTheFunctionUntilTheGenerationChanges) {
  test::CallExport thread;  // binds a guest thread state for the duration of calls
  ThreadState::Bind(&thread.thread());
  FakeRegistry registry;
  registry.Export("libfoo", 7, &FunctionA);
  ModuleImport import{"libfoo", 7, nullptr, 0};

  EXPECT_EQ(ResolveModuleImport(import), &FunctionA);
  EXPECT_EQ(registry.resolutions(), 1);
  EXPECT_EQ(import.function, &FunctionA);
  EXPECT_EQ(import.generation, registry.Generation());

  EXPECT_EQ(ResolveModuleImport(import), &FunctionA);
  EXPECT_EQ(ResolveModuleImport(import), &FunctionA);
  EXPECT_EQ(registry.resolutions(), 1);

  // A module set change: the next call through the same record resolves again.
  registry.Export("libfoo", 7, &FunctionB);
  registry.LoadOrUnloadModule();
  EXPECT_EQ(ResolveModuleImport(import), &FunctionB);
  EXPECT_EQ(registry.resolutions(), 2);
  EXPECT_EQ(import.generation, registry.Generation());
  EXPECT_EQ(ResolveModuleImport(import), &FunctionB);
  EXPECT_EQ(registry.resolutions(), 2);
  ThreadState::Bind(nullptr);
}

TEST(ResolveModuleImport, AStaleRecordWithTheRightGenerationButNoFunctionResolves) {
  test::CallExport thread;
  ThreadState::Bind(&thread.thread());
  FakeRegistry registry;
  registry.Export("libfoo", 1, &FunctionA);
  ModuleImport import{"libfoo", 1, nullptr, registry.Generation()};
  EXPECT_EQ(ResolveModuleImport(import), &FunctionA);
  EXPECT_EQ(registry.resolutions(), 1);
  ThreadState::Bind(nullptr);
}

void ResolveFromUnknownLibrary() {
  test::CallExport thread;
  ThreadState::Bind(&thread.thread());
  FakeRegistry registry;
  registry.Export("libfoo", 7, &FunctionA);
  ModuleImport import{"libbar", 7, nullptr, 0};
  ResolveModuleImport(import);
}

void ResolveWithoutRegistry() {
  test::CallExport thread;
  ThreadState::Bind(&thread.thread());
  ModuleImport import{"xboxkrnl", 3, nullptr, 0};
  ResolveModuleImport(import);
}

void ResolveWithoutThreadState() {
  FakeRegistry registry;
  registry.Export("libfoo", 7, &FunctionA);
  ModuleImport import{"libfoo", 7, nullptr, 0};
  ResolveModuleImport(import);
}

void ResolveWithoutRuntime() {
  kernel::ThreadState state(1, 0x80000, 0, nullptr, nullptr);
  ThreadState::Bind(&state);
  FakeRegistry registry;
  registry.Export("libfoo", 7, &FunctionA);
  ModuleImport import{"libfoo", 7, nullptr, 0};
  ResolveModuleImport(import);
}

// The message names the caller by the module's own id of the thread (the guest thread handle on
// guest threads), not by the host's.
void ResolveOnAThreadWithAGuestHandleButNoState() {
  platform::SetCallerThreadID(0xF8000010);
  ResolveWithoutThreadState();
}

TEST(ResolveModuleImportDeathTest, TheNoRuntimeStopNamesTheCallersThreadID) {
  EXPECT_DEATH(ResolveOnAThreadWithAGuestHandleButNoState(), "called on thread 0xF8000010, which has no runtime");
}

TEST(ResolveModuleImportDeathTest, AnUnresolvableImportEndsTheProcess) {
  EXPECT_DEATH(ResolveFromUnknownLibrary(), "F \\[cpu\\] Unresolved import of ordinal 7 from libbar");
}

TEST(ResolveModuleImportDeathTest, WithoutARegistryNothingResolves) {
  EXPECT_DEATH(ResolveWithoutRegistry(), "Unresolved import of ordinal 3 from xboxkrnl");
}

TEST(ResolveModuleImportDeathTest, AHostThreadWithoutAGuestThreadStateStops) {
  EXPECT_DEATH(ResolveWithoutThreadState(), "F \\[system\\] GetCurrent\\(\\) called on thread 0x[0-9A-F]+, which has no runtime");
  EXPECT_DEATH(ResolveWithoutRuntime(), "GetCurrent\\(\\) called on thread 0x[0-9A-F]+, which has no runtime");
}

TEST(ResolveModuleImport, WithdrawingAnotherRegistryLeavesThePublishedOne) {
  FakeRegistry registry;
  FakeRegistry* other = reinterpret_cast<FakeRegistry*>(0x10);
  WithdrawModuleImportSource(other);
  EXPECT_EQ(CurrentModuleImportSource(), &registry);
}

// Readers on one record while modules come and go: every answer is one of the functions the
// registry gave at some point, and the cache never hands out a half-written pair. Run under TSan.
TEST(ResolveModuleImportThreads, ConcurrentReadersAndGenerationChanges) {
  FakeRegistry registry;
  registry.Export("libfoo", 9, &FunctionA);
  ModuleImport import{"libfoo", 9, nullptr, 0};
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> running{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      test::CallExport thread;
      ThreadState::Bind(&thread.thread());
      bool counted = false;
      while (!done.load(std::memory_order_relaxed)) {
        ppc::PPCFunc* f = ResolveModuleImport(import);
        if (f != &FunctionA && f != &FunctionB) ++bad;
        if (!counted) counted = (++running, true);
      }
      ThreadState::Bind(nullptr);
    });
  }
  // On a loaded machine the readers may start late: the generations change while all of them read.
  while (running.load() < 4) std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) {
    registry.Export("libfoo", 9, i % 2 ? &FunctionA : &FunctionB);
    registry.LoadOrUnloadModule();
    std::this_thread::yield();
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(registry.resolutions(), 1);
}

}  // namespace
}  // namespace kiv::kernel
