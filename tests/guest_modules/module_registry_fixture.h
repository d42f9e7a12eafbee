#pragma once
// A title over a real address space, object table and function dispatcher, with its game folder a
// temporary host folder mounted as "game:", and the module registry its kernel state would build.
// Modules are XEX images written into the folder by the XEX builder.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "host/standins/file_system_factory.h"
#include "host/standins/host_file_system.h"
#include "host/standins/xex_builder.h"
#include "kernel/kernel_services.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/modules/module_object.h"
#include "kernel/modules/module_registry.h"
#include "kernel/objects/object_table.h"
#include "kernel/title_runtime.h"

namespace kiv::test {

// A DLL of three 64 KiB pages at `base`: code from +0x10000 (entry point there), read-only data at
// +0x20000 holding its export table (ordinal n at +0x10040 + 16 * (n - 1)) and the slots of its
// imports from +0x20100.
inline host::XexBuilder DllImage(u32 base, u32 export_count, std::vector<host::XexImportLibrary> imports = {}) {
  host::XexBuilder builder;
  builder.module_flags = 0x08;
  builder.base_address = base;
  builder.entry_point = base + 0x10000;
  builder.sections.push_back({".text", 0x10000, std::vector<u8>(0x200, 0x60), 0, 0x60000020});
  std::vector<u8> rdata(0x200, 0);
  if (export_count) {
    builder.export_table_address = base + 0x20000;
    StoreBE<u32>(rdata.data() + 32, base >> 16);
    StoreBE<u32>(rdata.data() + 36, export_count);
    StoreBE<u32>(rdata.data() + 40, 1);
    for (u32 i = 0; i < export_count; ++i) StoreBE<u32>(rdata.data() + 44 + 4 * i, 0x10040 + 16 * i);
  }
  builder.sections.push_back({".rdata", 0x20000, std::move(rdata), 0, 0x40000040});
  builder.imports = std::move(imports);
  return builder;
}

// An import library of `name` binding `ordinal` through a value slot and a call thunk at `slot`.
inline host::XexImportLibrary ImportOf(std::string name, u32 slot, u16 ordinal) {
  return {std::move(name), {0, 0x20000000, 0x20000000}, {{slot, 0, ordinal}, {slot + 4, 1, ordinal}}};
}

class ModuleRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv-modules-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::filesystem::create_directories(folder_ / "game" / "lib");
    ASSERT_TRUE(files_.MountTitle(folder_ / "game", {}, false));
    ASSERT_TRUE(space_.Initialize());
    table_.emplace(&space_);
    dispatcher_.emplace(&space_);
    runtime_.GetState().SetObjectTable(&*table_);
    runtime_.GetState().SetFunctionDispatcher(&*dispatcher_);
    runtime_.GetState().SetFileSystem(&files_);
    kernel::KernelServicesRecord().file_system_factory = &factory_;
    kernel::KernelServicesRecord().valid = true;
    registry_.emplace(runtime_, *table_);
    runtime_.GetState().SetModuleRegistry(&*registry_);
  }
  void TearDown() override {
    if (registry_) registry_->UnloadAllModules();
    registry_.reset();
    runtime_.GetState().SetModuleRegistry(nullptr);
    kernel::KernelServicesRecord().valid = false;
    kernel::KernelServicesRecord().file_system_factory = nullptr;
    table_.reset();
    runtime_.GetState().SetObjectTable(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  void WriteFile(const std::string& relative, const std::vector<u8>& bytes) {
    std::ofstream(folder_ / "game" / relative, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The title executable: a module object at game:\default.xex with no image of its own.
  void SetExecutable() {
    const u32 handle = kernel::ModuleObject::CreateUserModule(runtime_);
    ASSERT_NE(handle, 0u);
    Module(handle)->SetPath("\\Device\\Cdrom0\\default.xex");
    registry_->SetExecutableModule(handle);
    ASSERT_TRUE(table_->CloseHandle(handle));
  }
  kernel::ModuleObject* Module(u32 handle) {
    pin_ = table_->LookupByHandle(handle);
    return pin_ ? pin_->As<kernel::ModuleObject>() : nullptr;
  }
  u16 LoadCount(u32 handle) {
    kernel::ModuleObject* module = Module(handle);
    return module ? LoadBE<u16>(membase() + module->GetLoaderEntry() + kernel::ModuleObject::kEntryLoadCountOffset) : 0;
  }
  size_t ObjectCount() { return table_->GetAllObjects().size(); }
  u8* membase() { return space_.GetVirtualMembase(); }

  log::CaptureSink sink_;
  std::filesystem::path folder_;
  host::HostFileSystem files_;
  host::HostFileSystemFactory factory_;
  kernel::GuestAddressSpace space_;
  std::optional<kernel::ObjectTable> table_;
  std::optional<kernel::FunctionDispatcher> dispatcher_;
  kernel::TitleRuntime runtime_{&space_};
  std::optional<kernel::ModuleRegistry> registry_;
  kernel::ObjectPin pin_;
};

}  // namespace kiv::test
