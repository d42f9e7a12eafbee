// The xboxkrnl.exe kernel module: its 24 bound variables with their contents, the 11 never bound,
// the command line the settings give, and the time stamp the timer keeps current.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/endian.h"
#include "kernel/kernel_services.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/export_tables.h"
#include "kernel/modules/module_object.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/object_table.h"
#include "kernel/settings.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/critical_sections.h"
#include "kernel/xboxkrnl/xboxkrnl_module.h"

namespace kiv::kernel {
namespace {

// Creates the kernel module on a bare address space and object table, then inspects the guest
// memory behind its variables. Inputs such as the kernel block and the command line are put in
// place before the module is created, and a pin keeps the new module alive while a test uses its
// raw pointer. The later tests follow the repeating timer the module owns: it advances the uptime
// word, and it must stop when the module is destroyed or another timer replaces it.
constexpr u32 kKernelBlockSize = 672;

class XboxkrnlModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    table_.emplace(&space_);
    runtime_.GetState().SetObjectTable(&*table_);
    KernelServicesRecord().settings = &settings_;
    KernelServicesRecord().valid = true;
  }
  // The pin is dropped before the table that holds its object, and the shared records stop
  // pointing at fixture members before those members are destroyed.
  void TearDown() override {
    pin_ = {};
    table_.reset();
    runtime_.GetState().SetObjectTable(nullptr);
    KernelServicesRecord().valid = false;
    KernelServicesRecord().settings = nullptr;
  }
  // A kernel block as the title state lays it out: the ten object-type records tagged at +24 and
  // the boot-enumeration event at 0x254.
  u32 MakeKernelBlock() {
    const u32 block = space_.SystemHeapAlloc(kKernelBlockSize, 32, 1);
    const char* tags[] = {"Thrd", "Evnt", "Muta", "Sema", "Timr", "IoCp", "IoDv", "IoFl", "ObDr", "ObSl"};
    // Records are 28 bytes long, with the tag in the last four: record 3 has its tag at 3 * 28 +
    // 24 = 108. The zeros the tests expect elsewhere come from the heap's own allocation.
    for (u32 i = 0; i < 10; ++i) std::memcpy(Host(block + 28 * i + 24), tags[i], 4);
    Host(block + 0x254)[0] = 1;
    StoreBE<u32>(Host(block + 0x258), 1);
    runtime_.GetState().SetKernelBlockAddress(block);
    return block;
  }
  void SetCommandLine(std::string_view arguments) {
    ASSERT_TRUE(settings_.command_line.Parse(arguments));
    settings_.command_line.Commit();
  }
  // Returns null when creation or lookup fails. The pointer is good while pin_ holds the module,
  // and another call replaces that pin.
  ModuleObject* Create() {
    const u32 handle = xboxkrnl::CreateXboxkrnlModule(runtime_);
    if (!handle) return nullptr;
    pin_ = table_->LookupByHandle(handle);
    return pin_ ? pin_->As<ModuleObject>() : nullptr;
  }
  u8* Host(u32 address) { return space_.GetVirtualMembase() + address; }
  std::vector<u8> Bytes(u32 address, u32 size) { return {Host(address), Host(address) + size}; }

  KernelSettings settings_;
  GuestAddressSpace space_;
  std::optional<ObjectTable> table_;
  TitleRuntime runtime_{&space_};
  ObjectPin pin_;
};

// Pads with zeros up to size; the text must not be longer than that.
std::vector<u8> Text(std::string_view text, u32 size) {
  std::vector<u8> bytes(size, 0);
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

std::vector<u8> Tag(const char* tag) {
  std::vector<u8> bytes(28, 0);
  std::memcpy(bytes.data() + 24, tag, 4);
  return bytes;
}

TEST_F(XboxkrnlModuleTest, BindsTwentyFourVariablesWithTheirContents) {
  const u32 block = MakeKernelBlock();
  ModuleObject* module = Create();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetName(), "xboxkrnl");
  EXPECT_EQ(module->GetPath(), "xe:\\xboxkrnl.exe");

  // These two values mark rows that have no block offset. They cannot clash with a real one, as
  // the block is just 672 bytes long.
  constexpr u32 kAllocated = 0xFFFFFFFF;
  constexpr u32 kPhysical = 0xFFFFFFFE;
  std::vector<u8> calibration_lock(28, 0);
  calibration_lock[0] = 1;
  calibration_lock[1] = 40;
  std::fill_n(calibration_lock.begin() + 0x10, 4, 0xFF);
  const std::vector<u8> boot_event = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  // Contents are guest bytes, so words read big-endian: 00 00 01 F4 is 500.
  const struct Row {
    u16 ordinal;
    std::string_view name;
    u32 where;  // kernel-block offset, or allocated from the system heap (physical for video)
    std::vector<u8> contents;
  } rows[] = {
      {89, "KeDebugMonitorData", kAllocated, {0, 0, 0, 0}},
      {614, "KeCertMonitorData", kAllocated, {0, 0, 0, 0}},
      {342, "XboxHardwareInfo", kAllocated, {0, 0, 0, 0x20, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {12, "ExConsoleGameRegion", kAllocated, {0xFF, 0xFF, 0xFF, 0xFF}},
      {403, "XexExecutableModuleHandle", kAllocated, {0, 0, 0, 0}},
      {431, "ExLoadedImageName", kAllocated, std::vector<u8>(256, 0)},
      {430, "ExLoadedCommandLine", kAllocated, Text("\"default.xex\"", 1024)},
      {344, "XboxKrnlVersion", kAllocated, {0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00}},
      {173, "KeTimeStampBundle", kAllocated, std::vector<u8>(16, 0)},  // the uptime word follows
      {446, "VdGlobalDevice", kPhysical, {0, 0, 0, 0}},
      {447, "VdGlobalXamDevice", kPhysical, {0, 0, 0, 0}},
      {448, "VdGpuClockInMHz", kPhysical, {0, 0, 0x01, 0xF4}},
      {449, "VdHSIOCalibrationLock", kPhysical, calibration_lock},
      {27, "ExThreadObjectType", 0, Tag("Thrd")},
      {14, "ExEventObjectType", 28, Tag("Evnt")},
      {18, "ExMutantObjectType", 56, Tag("Muta")},
      {23, "ExSemaphoreObjectType", 84, Tag("Sema")},
      {28, "ExTimerObjectType", 112, Tag("Timr")},
      {54, "IoCompletionObjectType", 140, Tag("IoCp")},
      {58, "IoDeviceObjectType", 168, Tag("IoDv")},
      {62, "IoFileObjectType", 196, Tag("IoFl")},
      {262, "ObDirectoryObjectType", 224, Tag("ObDr")},
      {274, "ObSymbolicLinkObjectType", 252, Tag("ObSl")},
      {731, "UsbdBootEnumerationDoneEvent", 596, boot_event},
  };
  // Nine from the system heap, four physical and eleven inside the kernel block.
  ASSERT_EQ(std::size(rows), 24u);

  struct Block {
    u32 address, size;
  };
  std::vector<Block> allocations;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ExportEntry* entry = FindByOrdinal(ExportModule::kXboxkrnl, row.ordinal);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, row.name);
    EXPECT_FALSE(entry->IsFunction());
    const u32 address = module->GetVariableAddress(row.ordinal);
    ASSERT_NE(address, 0u);
    // Import binding takes the same address, whoever the caller.
    EXPECT_EQ(module->GetExportAddress(row.ordinal, 0x82000000), address);
    if (row.where == kAllocated || row.where == kPhysical) {
      EXPECT_EQ(address % 32, 0u);
      // Comparing two truth values checks both directions: video variables must have a physical
      // address, and the other allocated ones must not.
      EXPECT_EQ(space_.GetPhysicalAddress(address) != 0xFFFFFFFF, row.where == kPhysical);
      allocations.push_back({address, static_cast<u32>(row.contents.size())});
    } else {
      EXPECT_EQ(address, block + row.where);
    }
    EXPECT_EQ(Bytes(address, static_cast<u32>(row.contents.size())), row.contents);
  }
  // No two allocated variables overlap.
  std::sort(allocations.begin(), allocations.end(), [](const Block& a, const Block& b) { return a.address < b.address; });
  // After sorting by address, comparing neighbours is enough. Touching ranges are allowed.
  for (size_t i = 1; i < allocations.size(); ++i) {
    EXPECT_LE(allocations[i - 1].address + allocations[i - 1].size, allocations[i].address);
  }

  // Every other variable of the export table stays unbound: an import of it reads the marker.
  const std::set<u16> never_bound = {181, 203, 343, 604, 619, 621, 622, 683, 732, 753, 837};
  size_t variables = 0;
  for (const ExportEntry& entry : GetExports(ExportModule::kXboxkrnl)) {
    if (entry.IsFunction()) continue;
    ++variables;
    const bool listed = std::any_of(std::begin(rows), std::end(rows), [&](const Row& row) { return row.ordinal == entry.ordinal; });
    // Not-equal on two truth values demands that an ordinal be in exactly one of the two lists, so
    // 24 bound and 11 unbound make up the 35 counted below.
    EXPECT_NE(listed, never_bound.contains(entry.ordinal)) << entry.name;
    if (never_bound.contains(entry.ordinal)) {
      EXPECT_EQ(module->GetVariableAddress(entry.ordinal), 0u) << entry.name;
      EXPECT_EQ(module->GetExportAddress(entry.ordinal, 0x82000000), 0u) << entry.name;
    }
  }
  EXPECT_EQ(variables, 35u);
}

TEST_F(XboxkrnlModuleTest, WithoutAKernelBlockTheObjectTypesStayUnbound) {
  ModuleObject* module = Create();
  ASSERT_NE(module, nullptr);
  // All eleven of these live in the kernel block, so without one they have no address. The time
  // stamp has its own allocation and stays bound.
  for (u16 ordinal : {27, 14, 18, 23, 28, 54, 58, 62, 262, 274, 731}) EXPECT_EQ(module->GetVariableAddress(ordinal), 0u);
  EXPECT_NE(module->GetVariableAddress(xboxkrnl::kKeTimeStampBundle), 0u);
}

TEST_F(XboxkrnlModuleTest, TheCommandLineBufferHoldsTheArgumentsSetting) {
  const struct {
    // The quoted name and the space take 14 characters, so 764 arguments make 778 and 765 make
    // 779, the two sides of the step from 1024 to 2048. The size is also the length compared, zero
    // padding included.
    std::string arguments;
    u32 size;
  } cases[] = {{"-fast -w", 1024}, {std::string(764, 'a'), 1024}, {std::string(765, 'b'), 2048}};
  for (const auto& c : cases) {
    SetCommandLine(c.arguments);
    ModuleObject* module = Create();
    ASSERT_NE(module, nullptr);
    const u32 address = module->GetVariableAddress(xboxkrnl::kExLoadedCommandLine);
    ASSERT_NE(address, 0u);
    EXPECT_EQ(Bytes(address, c.size), Text("\"default.xex\" " + c.arguments, c.size)) << c.arguments.size();
  }
}

TEST_F(XboxkrnlModuleTest, TheTimeStampAdvancesWhileTheModuleLives) {
  ModuleObject* module = Create();
  ASSERT_NE(module, nullptr);
  const u32 bundle = module->GetVariableAddress(xboxkrnl::kKeTimeStampBundle);
  ASSERT_NE(bundle, 0u);
  // The timer writes this word while the test reads it, so it is loaded atomically and in guest
  // byte order.
  const auto* uptime = reinterpret_cast<const be<u32>*>(Host(bundle + xboxkrnl::kTimeStampBundleUptimeOffset));
  const u32 first = uptime->atomic_load();
  // The word was read before the clock, so the clock cannot be behind it.
  EXPECT_LE(first, Clock::GetGuestUptimeMillis());
  // The timer runs every millisecond; give a loaded machine a generous bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop also ends at the deadline, in which case the comparison after it fails.
  while (uptime->atomic_load() == first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const u32 later = uptime->atomic_load();
  EXPECT_GT(later, first);
  EXPECT_LE(later, Clock::GetGuestUptimeMillis());
  // The timer must leave the words around the uptime alone.
  EXPECT_EQ(Bytes(bundle, 16), std::vector<u8>(16, 0));
  EXPECT_EQ(LoadBE<u32>(Host(bundle + 0x14)), 0u);

  // Destroying the module disarms the timer: the word stops changing.
  const u32 handle = LoadBE<u32>(Host(module->GetLoaderEntry() + ModuleObject::kEntryHandleOffset));
  // With the pin still held, closing the handle would not destroy the module.
  pin_ = {};
  ASSERT_TRUE(table_->CloseHandle(handle));
  const u32 stopped = uptime->atomic_load();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(uptime->atomic_load(), stopped);
}

TEST_F(XboxkrnlModuleTest, ANewTimerDisarmsTheOneBefore) {
  ModuleObject* module = Create();
  ASSERT_NE(module, nullptr);
  // The callbacks capture these counters by reference, so the last timer is cleared at the end,
  // before they go out of scope.
  std::atomic<int> first{0}, second{0};
  const auto wait_for = [](std::atomic<int>& count, int at_least) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count.load() < at_least && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return count.load() >= at_least;
  };
  module->SetKernelTimer(platform::HighResolutionTimer::CreateRepeating(std::chrono::milliseconds(1), [&] { ++first; }));
  // Two ticks show that the timer repeats before it is replaced.
  ASSERT_TRUE(wait_for(first, 2));
  // Storing the next timer returns only once the previous one can run no more.
  module->SetKernelTimer(platform::HighResolutionTimer::CreateRepeating(std::chrono::milliseconds(1), [&] { ++second; }));
  const int stopped = first.load();
  // Three ticks of the new timer give a leftover tick of the old one time to show up in the count
  // below.
  ASSERT_TRUE(wait_for(second, 3));
  EXPECT_EQ(first.load(), stopped);
  module->SetKernelTimer(nullptr);
}

}  // namespace
}  // namespace kiv::kernel
