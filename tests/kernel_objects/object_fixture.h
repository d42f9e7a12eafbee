#pragma once
// An object table over a real guest address space, guest memory for title-built objects, counted
// host-only objects, and a guest-thread binding for the calling host thread.
#include <atomic>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "base/endian.h"
#include "base/platform/thread.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"

namespace kiv::test {
using namespace kiv::kernel;

// A host-only object that counts its destruction and carries an id the tests check.
struct Counted final : IInterface {
  Counted(std::atomic<int>* destroyed, u32 id) : destroyed(destroyed), id(id) {}
  ~Counted() override { destroyed->fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int>* destroyed;
  u32 id;
};

inline std::unique_ptr<KernelObject> MakeCounted(std::atomic<int>& destroyed, u32 id = 0) {
  return KernelObject::Make<HostOnlyObject>(std::make_unique<Counted>(&destroyed, id));
}

inline u32 CountedID(const ObjectPin& pin) {
  IInterface* host = pin ? pin->As<IInterface>() : nullptr;
  return host ? static_cast<Counted*>(host)->id : 0xFFFFFFFF;
}

// Binds a guest thread state to the calling host thread while it lives: id `thread_id`, handle
// `handle`, and a processor control region whose KTHREAD word names `kthread`.
class GuestThreadBinding {
 public:
  GuestThreadBinding(GuestAddressSpace& space, u32 thread_id, u32 handle, u32 kthread = 0)
      : previous_handle_(platform::GetCallerThreadID()) {
    u32 pcr = 0;
    if (kthread != 0) {
      pcr = space.SystemHeapAlloc(0x200, 32, 1);
      StoreBE<u32>(space.GetVirtualMembase() + pcr + 0x100, kthread);
    }
    state_ = std::make_unique<ThreadState>(thread_id, 0, pcr, &space, nullptr);
    ThreadState::Bind(state_.get());
    platform::SetCallerThreadID(handle);
  }
  ~GuestThreadBinding() {
    ThreadState::Bind(nullptr);
    platform::SetCallerThreadID(previous_handle_);
  }
  ThreadState& state() { return *state_; }

 private:
  std::unique_ptr<ThreadState> state_;
  u32 previous_handle_;
};

class ObjectTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    table_.emplace(&space_);
  }
  void TearDown() override { table_.reset(); }

  ObjectTable& table() { return *table_; }
  u8* membase() { return space_.GetVirtualMembase(); }
  // A zeroed guest block for a record the title builds itself.
  u32 GuestBlock(u32 size) { return space_.SystemHeapAlloc(size, 32, 1); }

  // Destructions of counted objects; outlives the table, which may destroy the last of them.
  std::atomic<int> destroyed{0};
  GuestAddressSpace space_;
  std::optional<ObjectTable> table_;
  TitleRuntime runtime_{&space_};
};

}  // namespace kiv::test
