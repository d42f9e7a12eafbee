// A title's variable imports from the xboxkrnl.exe module the title load creates: bound variables
// patch their slots with the variables' guest addresses, the never-bound ones read the marker.
#include <fmt/format.h>

#include <vector>

#include "kernel/settings.h"
#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "guest_modules/module_registry_fixture.h"

namespace kiv::kernel {
namespace {

// Loads a title that imports six kernel variables and reads back what the loader left in its
// import slots. The test first makes the kernel block, then the kernel module, then registers that
// module, and loads the title last, because each step uses the one before. Slot values are
// compared with the addresses the module itself reports, and the log lines are checked alongside
// them.
class XboxkrnlImportsTest : public test::ModuleRegistryTest {
 protected:
  void SetUp() override {
    test::ModuleRegistryTest::SetUp();
    KernelServicesRecord().settings = &settings_;
  }
  // The base teardown runs while the settings pointer is still set; the pointer is cleared before
  // the settings member is destroyed.
  void TearDown() override {
    test::ModuleRegistryTest::TearDown();
    KernelServicesRecord().settings = nullptr;
  }
  KernelSettings settings_;
};

TEST_F(XboxkrnlImportsTest, VariablesPatchTheirSlotsAndTheUnboundReadTheMarker) {
  const u32 block = space_.SystemHeapAlloc(672, 32, 1);
  // This has to precede the module's creation, since the object-type variables are bound to
  // addresses inside this block.
  runtime_.GetState().SetKernelBlockAddress(block);
  const u32 kernel = xboxkrnl::CreateXboxkrnlModule(runtime_);
  ASSERT_NE(kernel, 0u);
  ASSERT_TRUE(registry_->AddUserModule(kernel));

  constexpr u16 kExConsoleGameRegion = 12, kExThreadObjectType = 27, kKeTimeStampBundle = 173,
                kKiBugCheckData = 181, kVdHSIOCalibrationLock = 449, kXboxKrnlVersion4Digit = 837;
  host::XexBuilder title;
  title.entry_point = 0x82010000;
  title.sections.push_back({".text", 0x10000, std::vector<u8>(0x100, 0x60), 0, 0x60000020});
  title.sections.push_back({".idata", 0x20000, std::vector<u8>(0x100, 0), 0, 0x40000040});
  // Each record names a slot, a zero word and an ordinal. The slots lie four bytes apart at the
  // start of .idata: 0x82000000 + 0x20000 gives 0x82020000.
  title.imports.push_back({"xboxkrnl.exe",
                           {0, 0x20000000, 0x20000000},
                           {{0x82020000, 0, kExConsoleGameRegion},
                            {0x82020004, 0, kExThreadObjectType},
                            {0x82020008, 0, kKeTimeStampBundle},
                            {0x8202000C, 0, kKiBugCheckData},
                            {0x82020010, 0, kVdHSIOCalibrationLock},
                            {0x82020014, 0, kXboxKrnlVersion4Digit}}});
  WriteFile("default.xex", title.Build());
  const u32 handle = ModuleObject::CreateUserModule(runtime_);
  ASSERT_EQ(Module(handle)->LoadFromFile("game:\\default.xex"), 0u);

  ModuleObject* xboxkrnl = Module(kernel);
  ASSERT_NE(xboxkrnl, nullptr);
  const struct {
    u32 slot;
    u16 ordinal;
    const char* name;
    bool bound;
  } rows[] = {
      {0x82020000, kExConsoleGameRegion, "ExConsoleGameRegion", true},
      {0x82020004, kExThreadObjectType, "ExThreadObjectType", true},
      {0x82020008, kKeTimeStampBundle, "KeTimeStampBundle", true},
      {0x8202000C, kKiBugCheckData, "KiBugCheckData", false},
      {0x82020010, kVdHSIOCalibrationLock, "VdHSIOCalibrationLock", true},
      {0x82020014, kXboxKrnlVersion4Digit, "XboxKrnlVersion4Digit", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const u32 value = LoadBE<u32>(membase() + row.slot);
    if (row.bound) {
      // Zero means unbound, so it is ruled out first; otherwise a slot left at zero would match
      // it.
      const u32 address = xboxkrnl->GetVariableAddress(row.ordinal);
      ASSERT_NE(address, 0u);
      EXPECT_EQ(value, address);
      EXPECT_TRUE(sink_.Contains(fmt::format("Patched variable import xboxkrnl:{:#x} ({}) -> {:#x}", row.ordinal,
                                             row.name, address)));
    } else {
      EXPECT_EQ(value, UnboundVariableMarker(row.ordinal));
      EXPECT_TRUE(sink_.Contains(fmt::format("Variable import xboxkrnl:{:#x} ({}) not implemented", row.ordinal, row.name)));
    }
  }
  // A literal check, independent of the helper used above: ordinal 181 is 0xB5, which appears as
  // the second byte of the marker.
  EXPECT_EQ(LoadBE<u32>(membase() + 0x8202000C), 0xD0B5BEEFu);
  // Through its slot the title reads the region word and the thread object type of the kernel block.
  EXPECT_EQ(LoadBE<u32>(membase() + LoadBE<u32>(membase() + 0x82020000)), 0xFFFFFFFFu);
  // The thread record is the first in the block, at offset 0, so its address equals that of the
  // block.
  EXPECT_EQ(LoadBE<u32>(membase() + 0x82020004), block);
}

}  // namespace
}  // namespace kiv::kernel
