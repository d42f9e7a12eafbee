/*
 * Builds a small guest title piece by piece, each piece taking raw pointers to earlier ones, and
 * takes it down in an order that keeps those pointers usable. A test body is a host callable,
 * which a guest register cannot carry, so it waits in a process-wide map and only its key travels
 * as the thread's start context. One shared guest routine takes the body out again on the new
 * thread and runs it there.
 */
#include "support/test_title.h"

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <gtest/gtest.h>

#include "base/endian.h"
#include "host/standins/host_file_system.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/guest_stack.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "support/guest_image.h"

namespace kiv::test {
namespace {

constexpr u32 kKernelBlockSize = 0x2A0;
constexpr u32 kSystemProcessOffset = 0x1E8;
constexpr u32 kIdleProcessOffset = 0x128;
constexpr u32 kThreadStackSize = 0x20000;

// The kernel block as the kernel state writes it: the object-type records, the process blocks of
// the idle, title and system processes, the TLS lock and the fixed tables.
u32 WriteKernelBlock(kernel::GuestAddressSpace& space, u32 tls_slots) {
  const u32 block = space.SystemHeapAlloc(kKernelBlockSize, 32, 1);
  if (block == 0) std::abort();
  u8* const membase = space.GetVirtualMembase();
  u8* const at = membase + block;
  std::memset(at, 0, kKernelBlockSize);
  // Ten 28-byte records with the tag at offset 24 end at 280 = 0x118, where the next field starts.
  // Only four characters of each tag are copied, without the terminator.
  static constexpr char kTags[10][5] = {"Thrd", "Evnt", "Muta", "Sema", "Timr", "IoCp", "IoDv", "IoFl", "ObDr", "ObSl"};
  for (u32 i = 0; i < 10; ++i) std::memcpy(at + 28 * i + 24, kTags[i], 4);
  at[0x118] = 1;
  StoreBE<u32>(at + 0x11C, 1);
  // Both links hold the guest address of the list head itself, which is how an empty circular list
  // looks.
  StoreBE<u32>(at + 0x120, block + 0x120);
  StoreBE<u32>(at + 0x124, block + 0x120);
  struct Process {
    u32 offset, quantum;
    u8 bytes[4];
    u16 slot_size;
    u8 type;
    u32 bitmap0;
  };
  // The title's slot size and bitmap are zero here because they depend on `tls_slots` and are
  // filled in after the loop.
  static constexpr Process kProcesses[] = {{kIdleProcessOffset, 127, {0, 0, 0, 6}, 128, 0, 0},
                                           {kernel::kTitleProcessOffset, 60, {0, 0, 0, 6}, 0, 1, 0},
                                           {kSystemProcessOffset, 60, {2, 5, 9, 6}, 128, 2, 0xFFFFFFFF}};
  for (const Process& process : kProcesses) {
    u8* const p = at + process.offset;
    const u32 guest = block + process.offset;
    StoreBE<u32>(p + 0x04, guest + 0x04);
    StoreBE<u32>(p + 0x08, guest + 0x04);
    StoreBE<u32>(p + 0x0C, process.quantum);
    std::memcpy(p + 0x18, process.bytes, 4);
    StoreBE<u32>(p + 0x1C, 0x10000);
    StoreBE<u16>(p + 0x2C, process.slot_size);
    p[0x2F] = process.type;
    StoreBE<u32>(p + 0x30, process.bitmap0);
    StoreBE<u32>(p + 0x54, guest + 0x54);
    StoreBE<u32>(p + 0x58, guest + 0x54);
  }
  // The executable's TLS header: its slots, free.
  const u32 slots = kernel::RoundTLSSlotCount(tls_slots);
  u8* const title = at + kernel::kTitleProcessOffset;
  StoreBE<u16>(title + 0x2C, static_cast<u16>(4 * slots));
  // A set bit is a free slot, counted from the top bit of each byte: slot 9 is bit 0x40 of the
  // byte at 0x31. The maximum of 256 slots fills 0x30 to 0x4F, just short of the list head at
  // 0x54.
  for (u32 slot = 0; slot < slots; ++slot) title[0x30 + slot / 8] |= static_cast<u8>(0x80u >> (slot % 8));
  at[0x254] = 1;
  StoreBE<u32>(at + 0x258, 1);
  // Fifteen words from 0x264 end exactly at 0x2A0, the block size, so a longer table needs a
  // larger block.
  for (u32 i = 0; i < 15; ++i) StoreBE<u32>(at + 0x264 + 4 * i, 0x80000000u + i);
  return block;
}

// The bodies of started threads, by the start context their guest start routine receives.
std::mutex g_bodies_mutex;
std::unordered_map<u32, TestTitle::Body> g_bodies;
u32 g_next_body = 0;

u32 KeepBody(TestTitle::Body body) {
  std::lock_guard lock(g_bodies_mutex);
  const u32 key = ++g_next_body;
  g_bodies.emplace(key, std::move(body));
  return key;
}

// Extracting the entry means a body is handed out once. An unknown key gives an empty function,
// which the start routine checks for.
TestTitle::Body TakeBody(u32 key) {
  std::lock_guard lock(g_bodies_mutex);
  auto node = g_bodies.extract(key);
  return node ? std::move(node.mapped()) : TestTitle::Body{};
}

// The guest start routine of every test thread: r3 names its body.
void RunTestBody(ppc::PPCContext& ctx, u8*) {
  // r3 carries the argument in and the result out, so the key is read before r3 is cleared.
  TestTitle::Body body = TakeBody(static_cast<u32>(ctx.r3));
  ctx.r3 = 0;
  if (!body) return;
  CallExport call(*kernel::KernelThread::GetCallingThread());
  body(call);
}

}  // namespace

TestTitle::TestTitle(TestTitleOptions options) : options_(options) {
  space_ = std::make_unique<kernel::GuestAddressSpace>();
  if (!space_->Initialize()) std::abort();
  runtime_ = std::make_unique<kernel::TitleRuntime>(space_.get());
  kernel::TitleState& title = state();
  title.SetKernelBlockAddress(WriteKernelBlock(*space_, options_.tls_slots));
  objects_ = std::make_unique<kernel::ObjectTable>(space_.get());
  title.SetObjectTable(objects_.get());
  functions_ = std::make_unique<kernel::FunctionDispatcher>(space_.get());
  if (!functions_->InitializeFunctionTable(kCodeBase, kCodeSize, kImageBase, kImageSize, true)) std::abort();
  title.SetFunctionDispatcher(functions_.get());
  // This is the first binding, so it gets kCodeBase itself; functions bound by tests follow from
  // kCodeBase + 4.
  body_routine_ = BindFunction(&RunTestBody);
  threads_ = std::make_unique<kernel::ThreadRegistry>(runtime_.get(), objects_.get());
  title.SetThreadRegistry(threads_.get());
  dispatcher_ = std::make_unique<kernel::Dispatcher>(runtime_.get());
  title.SetDispatcher(dispatcher_.get());
  dispatcher_->Start();
  if (options_.host_file_system) {
    char pattern[] = "/tmp/kiv-title-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array.
    if (::mkdtemp(pattern) == nullptr) std::abort();
    folder_ = pattern;
    std::filesystem::create_directories(folder_ / "game");
    file_system_ = std::make_unique<host::HostFileSystem>();
    if (!file_system_->MountTitle(folder_ / "game", folder_ / "update", true)) std::abort();
    title.SetFileSystem(file_system_.get());
  }
}

TestTitle::~TestTitle() {
  kernel::TitleState& title = state();
  // The dispatcher is stopped while the state still points to it, and the pointer is cleared
  // before the object goes.
  dispatcher_->Stop();
  title.SetDispatcher(nullptr);
  dispatcher_.reset();
  // Fibers the bodies left, as the title's teardown disposes of them.
  threads_->DestroyFibers();
  // Handles the test left open go first: a thread's object calls back into the registry.
  objects_->Clear();
  // The registry holds a raw pointer to the object table, so it is destroyed first. The state
  // keeps naming it until its destructor has finished.
  threads_.reset();
  title.SetThreadRegistry(nullptr);
  objects_.reset();
  title.SetObjectTable(nullptr);
  title.SetFunctionDispatcher(nullptr);
  functions_.reset();
  if (file_system_) {
    title.SetFileSystem(nullptr);
    file_system_->Shutdown();
    file_system_.reset();
    // With an error code, a file system error during removal is dropped instead of thrown out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  runtime_.reset();
  space_.reset();
}

u8* TestTitle::membase() const noexcept { return space_->GetVirtualMembase(); }

u32 TestTitle::kernel_block() const noexcept { return runtime_->GetState().GetKernelBlockAddress(); }

u32 TestTitle::Alloc(u32 size, u32 alignment) {
  const u32 address = space_->SystemHeapAlloc(size, alignment, 1);
  EXPECT_NE(address, 0u) << "guest allocation of " << size << " bytes";
  // A failed allocation is reported but does not end the test, so address 0 must be skipped here
  // or the start of guest memory would be cleared.
  if (address != 0) std::memset(membase() + address, 0, size);
  return address;
}

// The atomic counter gives each caller its own address even when several threads bind at once;
// relaxed order is enough because only uniqueness matters. Addresses are not reused.
u32 TestTitle::BindFunction(ppc::PPCFunc* function) {
  // Translated functions sit on 4-byte instruction boundaries.
  const u32 address = kCodeBase + 4 * next_function_.fetch_add(1, std::memory_order_relaxed);
  EXPECT_LT(address, kCodeBase + kCodeSize);
  EXPECT_TRUE(functions_->SetFunction(address, function));
  return address;
}

u32 TestTitle::Start(Body body, u32 creation_flags) {
  // The body is stored before the thread starts, since the thread may look for it before
  // StartThread returns.
  const u32 key = KeepBody(std::move(body));
  auto thread = std::make_unique<kernel::KernelThread>(*runtime_, kThreadStackSize, 0, body_routine_, key,
                                                       creation_flags, true, false, 0);
  auto handle = threads_->StartThread(std::move(thread));
  EXPECT_TRUE(handle) << (handle ? "" : handle.error().message);
  // A thread that did not start will not collect its body, so it is removed here along with
  // whatever it captured.
  if (!handle) TakeBody(key);
  return handle.value_or(0);
}

void TestTitle::Join(u32 handle) {
  // Start returns 0 after reporting its own failure, so Run adds no second one.
  if (handle == 0) return;
  EXPECT_EQ(threads_->WaitForObject(handle, 0, 0, 0, nullptr), 0u);
  EXPECT_TRUE(objects_->CloseHandle(handle));
}

void TestTitle::Run(Body body) { Join(Start(std::move(body))); }

}  // namespace kiv::test
