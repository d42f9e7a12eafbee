#pragma once
// A title for export tests: its own guest address space and a title runtime whose state has the
// kernel block, an object table, a function dispatcher over the test image (support/guest_image.h),
// a thread registry and a started kernel dispatcher; optionally a host-folder file system over a
// temporary folder. Start runs a test body on a KernelThread of that title, where a CallExport
// calls exports through their `__imp__` entries with that thread's handles, KTHREAD and stack.
//
//   TestTitle title;
//   title.Run([&](CallExport& call) { EXPECT_EQ(call(__imp__KeTlsAlloc), 0u); });
//
// EXPECT_* works inside a body; an ASSERT_* ends only the body. Every thread a body starts through
// the title's exports is the test's to end; the destructor ends the title's dispatcher and waits
// for the threads still registered.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/types.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/title_runtime.h"
#include "ppc/context.h"
#include "support/call_export.h"

namespace kiv::filesystem {
class IFileSystem;
}
namespace kiv::host {
class HostFileSystem;
}

namespace kiv::kernel {
class Dispatcher;
class FunctionDispatcher;
class GuestAddressSpace;
class ObjectTable;
class ThreadRegistry;
}  // namespace kiv::kernel

namespace kiv::test {

struct TestTitleOptions {
  // A HostFileSystem whose game device ("\Device\Cdrom0", "game:", "d:") is folder()/game,
  // writable; folder() is removed with the title.
  bool host_file_system = false;
  // TLS slots of the title process, as an executable's TLS header gives them (rounded up to a
  // multiple of 4, at most 256); 0, an executable without one, leaves the process without slots.
  u32 tls_slots = 0;
};

class TestTitle {
 public:
  using Body = std::function<void(CallExport& call)>;

  explicit TestTitle(TestTitleOptions options = {});
  ~TestTitle();
  TestTitle(const TestTitle&) = delete;
  TestTitle& operator=(const TestTitle&) = delete;

  kernel::TitleRuntime& runtime() noexcept { return *runtime_; }
  kernel::TitleState& state() noexcept { return runtime_->GetState(); }
  kernel::GuestAddressSpace& space() noexcept { return *space_; }
  u8* membase() const noexcept;
  kernel::ObjectTable& objects() noexcept { return *objects_; }
  kernel::ThreadRegistry& threads() noexcept { return *threads_; }
  kernel::FunctionDispatcher& functions() noexcept { return *functions_; }
  kernel::Dispatcher& dispatcher() noexcept { return *dispatcher_; }
  // The kernel block (title process at +0x188, system process at +0x1E8, TLS lock at +0x250).
  u32 kernel_block() const noexcept;
  u32 title_process() const noexcept { return kernel_block() + kernel::kTitleProcessOffset; }
  u32 system_process() const noexcept { return kernel_block() + 0x1E8; }
  // Null without TestTitleOptions::host_file_system.
  host::HostFileSystem* file_system() noexcept { return file_system_.get(); }
  const std::filesystem::path& folder() const noexcept { return folder_; }

  // Zeroed guest memory from the system heap, freed with the address space.
  u32 Alloc(u32 size, u32 alignment = 32);
  // Binds a guest function at the next free address of the image's code and returns that address.
  u32 BindFunction(ppc::PPCFunc* function);

  // Starts a guest KernelThread of the title (stack, PCR, KTHREAD, TLS, the title process) whose
  // start routine runs `body` with a CallExport bound to itself; returns the thread's handle, 0 when
  // it did not start. `creation_flags` 1 starts it suspended. The routine is bound at the image's
  // first code address.
  u32 Start(Body body, u32 creation_flags = 0);
  // Waits for the thread behind the handle to end and closes the handle.
  void Join(u32 handle);
  // Start and Join.
  void Run(Body body);

 private:
  TestTitleOptions options_;
  std::filesystem::path folder_;
  std::unique_ptr<kernel::GuestAddressSpace> space_;
  std::unique_ptr<kernel::TitleRuntime> runtime_;
  std::unique_ptr<kernel::ObjectTable> objects_;
  std::unique_ptr<kernel::FunctionDispatcher> functions_;
  std::unique_ptr<kernel::ThreadRegistry> threads_;
  std::unique_ptr<kernel::Dispatcher> dispatcher_;
  std::unique_ptr<host::HostFileSystem> file_system_;
  std::atomic<u32> next_function_{0};
  u32 body_routine_ = 0;
};

}  // namespace kiv::test
