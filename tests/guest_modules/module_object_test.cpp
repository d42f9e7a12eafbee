// Module objects: creation with their loader entries and names, per-caller thunks of a kernel
// module and their invalidation, variables, and the XEX optional-header queries over built images,
// a copy of the header in guest memory among them.
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "host/standins/file_system_factory.h"
#include "host/standins/xex_builder.h"
#include "host/standins/xex_image.h"
#include "kernel/kernel_services.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/modules/module_object.h"
#include "kernel/memory/guest_range.h"
#include "kernel/modules/xex_header_queries.h"
#include "kernel/modules/xex_module.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/object_table.h"
#include "kernel/title_runtime.h"
#include "support/guest_image.h"

namespace kiv::kernel {
namespace {

using test::kCodeBase;
using test::kCodeSize;
using test::kImageBase;
using test::kImageSize;

// The second caller is registered with a code size of 0x10000, so 0x88010000 + 0x10000 is where
// its thunks begin.
constexpr u32 kLibraryCode = 0x88010000;  // a second calling module, its thunks from 0x88020000

// Gives each test a fresh address space, object table and function dispatcher, and links them
// through the runtime's state, which holds plain pointers to them. The members are declared in
// dependency order: runtime_ is built from the address of space_, so space_ has to come before it,
// and sink_ near the top is listening before the others are constructed.
class ModuleObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    table_.emplace(&space_);
    dispatcher_.emplace(&space_);
    // The state takes the addresses of the objects inside the two optionals, so both must be
    // emplaced before this point, and emplacing one again would leave a need to set its pointer
    // again.
    runtime_.GetState().SetObjectTable(&*table_);
    runtime_.GetState().SetFunctionDispatcher(&*dispatcher_);
    // The services record outlives a single test, so TearDown has to undo both fields. The factory
    // is filled in before the record is marked valid, and TearDown withdraws them in the opposite
    // order.
    KernelServicesRecord().file_system_factory = &factory_;
    KernelServicesRecord().valid = true;
  }
  void TearDown() override {
    KernelServicesRecord().valid = false;
    KernelServicesRecord().file_system_factory = nullptr;
    table_.reset();
    runtime_.GetState().SetObjectTable(nullptr);
  }
  // Looks the handle up and keeps the result in pin_, the only pin the fixture has. Each call
  // replaces the previous pin, so tests that go back to an earlier module look it up again by
  // handle. A handle the table does not know gives null.
  ModuleObject* Module(u32 handle) {
    pin_ = table_->LookupByHandle(handle);
    return pin_ ? pin_->As<ModuleObject>() : nullptr;
  }
  // Registers the two code ranges that count as callers: the title's, whose thunks start at
  // kCodeBase + kCodeSize, and the library's, whose thunks start at 0x88020000. Thunk requests
  // from an address outside both ranges give 0, so the tests that ask for exports call this first.
  bool RegisterCallers() {
    return dispatcher_->InitializeFunctionTable(kCodeBase, kCodeSize, kImageBase, kImageSize, true) &&
           dispatcher_->InitializeFunctionTable(kLibraryCode, 0x10000, 0x88000000, 0x10000, false);
  }
  // Host address of guest address 0; adding a guest address to it gives the host pointer for that
  // guest byte.
  u8* membase() { return space_.GetVirtualMembase(); }

  log::CaptureSink sink_;
  host::HostFileSystemFactory factory_;
  GuestAddressSpace space_;
  std::optional<ObjectTable> table_;
  std::optional<FunctionDispatcher> dispatcher_;
  TitleRuntime runtime_{&space_};
  ObjectPin pin_;
};

TEST_F(ModuleObjectTest, KernelModulesAreNamedByTheirBaseNameAndCarryTheirHandle) {
  const u32 handle = ModuleObject::CreateKernelModule(runtime_, "xe:\\xbdm.xex");
  ASSERT_NE(handle, 0u);
  ModuleObject* module = Module(handle);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetType(), ModuleType::kKernel);
  // The name drops both the device prefix and the extension, while the path keeps the text exactly
  // as passed.
  EXPECT_EQ(module->GetName(), "xbdm");
  EXPECT_EQ(module->GetPath(), "xe:\\xbdm.xex");
  ASSERT_NE(module->GetLoaderEntry(), 0u);
  const u8* entry = membase() + module->GetLoaderEntry();
  // The handle sits in guest memory in big-endian order. HandleFromHModule only reads that word,
  // while FromHModule also checks it against the object table, which is why it needs the runtime.
  EXPECT_EQ(LoadBE<u32>(entry + ModuleObject::kEntryHandleOffset), handle);
  EXPECT_EQ(ModuleObject::HandleFromHModule(entry), handle);
  EXPECT_EQ(ModuleObject::FromHModule(runtime_, entry), handle);

  // An entry naming an object of another kind, or nothing, gives 0.
  std::vector<u8> fake(ModuleObject::kLoaderEntrySize, 0);
  // The event has a valid handle in the same table, so only a check of the object's kind can
  // reject it. The second value, 0xF8FFFFF0, fails at the lookup already.
  const std::expected<u32, Error> event = table_->CreateEvent(true, false);
  ASSERT_TRUE(event);
  StoreBE<u32>(fake.data() + ModuleObject::kEntryHandleOffset, *event);
  EXPECT_EQ(ModuleObject::FromHModule(runtime_, fake.data()), 0u);
  StoreBE<u32>(fake.data() + ModuleObject::kEntryHandleOffset, 0xF8FFFFF0);
  EXPECT_EQ(ModuleObject::FromHModule(runtime_, fake.data()), 0u);

  // A name matches, whatever its case, if it equals the base name, the file name or the full path.
  // Parts of these do not match: "xe:\\xbdm" is the path without its extension, and "xbd" is only
  // the start of the base name.
  const struct {
    std::string_view name;
    bool named;
  } cases[] = {
      {"xbdm", true},          {"XBDM", true},       {"xbdm.xex", true}, {"XBDM.XEX", true},
      {"xe:\\xbdm.xex", true}, {"XE:\\XbDm.XeX", true}, {"xbdm.exe", false}, {"xe:\\xbdm", false},
      {"", false},             {"xbd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(module->IsNamed(c.name), c.named) << c.name;

  const u32 user = ModuleObject::CreateUserModule(runtime_);
  ASSERT_NE(user, 0u);
  EXPECT_EQ(Module(user)->GetType(), ModuleType::kUser);
  EXPECT_EQ(LoadBE<u32>(membase() + Module(user)->GetLoaderEntry() + ModuleObject::kEntryHandleOffset), user);
}

TEST_F(ModuleObjectTest, NoObjectTableGivesNoModule) {
  // The table is taken away after SetUp, so creation has nowhere to register the object and
  // reports this with handle 0.
  runtime_.GetState().SetObjectTable(nullptr);
  EXPECT_EQ(ModuleObject::CreateKernelModule(runtime_, "xe:\\xboxkrnl.exe"), 0u);
}

TEST_F(ModuleObjectTest, EachCallingModuleGetsItsOwnThunkUntilItsRangeIsInvalidated) {
  ASSERT_TRUE(RegisterCallers());
  ModuleObject* kernel = Module(ModuleObject::CreateKernelModule(runtime_, "xe:\\xboxkrnl.exe"));
  ASSERT_NE(kernel, nullptr);
  constexpr u16 kDbgBreakPoint = 1;

  // The second argument is the address the request comes from. The first request allocates at the
  // start of the title's thunk range, 0x82050000, right after its code.
  const u32 title_thunk = kernel->GetExportAddress(kDbgBreakPoint, kCodeBase + 8);
  EXPECT_EQ(title_thunk, kCodeBase + kCodeSize);
  EXPECT_TRUE(sink_.Contains("GetProcAddressByOrdinal: DbgBreakPoint (0001) in xboxkrnl -> thunk at 82050000"));
  // The cache goes by the calling module and not by the exact address: kCodeBase + 0x100 gets the
  // thunk made for kCodeBase + 8, and the log says "cached" instead of "at".
  EXPECT_EQ(kernel->GetExportAddress(kDbgBreakPoint, kCodeBase + 0x100), title_thunk);
  EXPECT_TRUE(sink_.Contains("GetProcAddressByOrdinal: DbgBreakPoint (0001) in xboxkrnl -> cached thunk 82050000"));
  EXPECT_NE(dispatcher_->GetFunction(title_thunk), nullptr);

  // The same export asked for from the library needs a second thunk in the library's own range.
  // Thunks lie 4 bytes apart, so ordinal 2 below gets 0x88020004.
  const u32 library_thunk = kernel->GetExportAddress(kDbgBreakPoint, kLibraryCode + 4);
  EXPECT_EQ(library_thunk, 0x88020000u);
  EXPECT_EQ(kernel->GetExportAddress(kDbgBreakPoint, kLibraryCode + 12), library_thunk);
  // Another ordinal from the same caller is a thunk of its own.
  EXPECT_EQ(kernel->GetExportAddress(2, kLibraryCode + 4), 0x88020004u);

  // The library's thunk range goes away: its next request allocates afresh, the title keeps its own.
  kernel->InvalidateThunkCache(0x88020000, 0x88030000);
  // Invalidation drops the cached entries but does not rewind the allocation. 0x88020000 and
  // 0x88020004 have been handed out, so the next thunk is at 0x88020008 and not back at the start
  // of the range.
  EXPECT_EQ(kernel->GetExportAddress(kDbgBreakPoint, kLibraryCode + 4), 0x88020008u);
  EXPECT_EQ(kernel->GetExportAddress(kDbgBreakPoint, kCodeBase + 8), title_thunk);

  // A caller in no module gets nothing.
  EXPECT_EQ(kernel->GetExportAddress(kDbgBreakPoint, 0x90000000), 0u);
  EXPECT_TRUE(sink_.Contains("GetProcAddressByOrdinal: function DbgBreakPoint (0001) in xboxkrnl - no thunk available"));
}

TEST_F(ModuleObjectTest, KernelVariablesAndUnknownOrdinals) {
  ASSERT_TRUE(RegisterCallers());
  ModuleObject* kernel = Module(ModuleObject::CreateKernelModule(runtime_, "xe:\\xboxkrnl.exe"));
  ASSERT_NE(kernel, nullptr);
  constexpr u16 kExConsoleGameRegion = 12;
  // A variable has no thunk: its export address is whatever SetVariableAddress stored, and 0 until
  // then. The caller plays no part, so even caller address 0, which lies in no module, gets the
  // same answer below.
  EXPECT_EQ(kernel->GetExportAddress(kExConsoleGameRegion, kCodeBase), 0u);
  EXPECT_TRUE(sink_.Contains("GetProcAddressByOrdinal: ExConsoleGameRegion (000C) -> variable at 00000000"));
  kernel->SetVariableAddress(kExConsoleGameRegion, 0x80001230);
  EXPECT_EQ(kernel->GetExportAddress(kExConsoleGameRegion, kCodeBase), 0x80001230u);
  EXPECT_EQ(kernel->GetExportAddress(kExConsoleGameRegion, 0), 0x80001230u);

  // An ordinal missing from the export table and a lookup by name both give 0, and only the log
  // message tells the two cases apart.
  EXPECT_EQ(kernel->GetExportAddress(0xFFF, kCodeBase), 0u);
  EXPECT_TRUE(sink_.Contains("GetProcAddressByOrdinal: ordinal 0FFF not found in xboxkrnl"));
  EXPECT_EQ(kernel->GetExportAddress("DbgBreakPoint"), 0u);
  EXPECT_TRUE(sink_.Contains("GetExportAddress by name is not implemented for kernel modules"));
}

TEST_F(ModuleObjectTest, SlotsOfModulesWithoutAnXEXImage) {
  ModuleObject* kernel = Module(ModuleObject::CreateKernelModule(runtime_, "xe:\\xam.xex"));
  ASSERT_NE(kernel, nullptr);
  // The outputs start non-zero so that a cleared value can be told from an untouched one: out goes
  // in as 7 and must come back as 0 although the call fails.
  u32 address = 1, size = 1, out = 7;
  void* data = nullptr;
  EXPECT_EQ(kernel->GetSection("data", &address, &size), 0xC0000001u);
  EXPECT_EQ(kernel->GetTitleID(), 0u);
  EXPECT_TRUE(kernel->GetAlternateTitleIDs().empty());
  EXPECT_EQ(kernel->GetOptHeader(XEXHeaderKey::kEntryPoint, &data), 0xC0000001u);
  EXPECT_EQ(kernel->GetOptHeaderGuestAddress(XEXHeaderKey::kEntryPoint, &out), 0xC0000001u);
  EXPECT_EQ(out, 0u);
  // This lookup moves pin_ to the user module, so the kernel pointer is not used from here on.
  ModuleObject* user = Module(ModuleObject::CreateUserModule(runtime_));
  ASSERT_NE(user, nullptr);
  // A user module with nothing loaded answers 0xC0000225 where the kernel module answered
  // 0xC0000001. Its Unload also fails, unlike a repeated Unload after a successful load, which
  // returns 0.
  EXPECT_EQ(user->GetSection("data", &address, &size), 0xC0000225u);
  EXPECT_EQ(user->Unload(), 0xC0000001u);
}

TEST_F(ModuleObjectTest, UnknownMagicIsRefused) {
  ModuleObject* user = Module(ModuleObject::CreateUserModule(runtime_));
  ASSERT_NE(user, nullptr);
  // The first four bytes, read as a big-endian word, are the 58455833 in the log message. The load
  // stops there, so the image kind stays kNone.
  const u8 xex3[8] = {'X', 'E', 'X', '3', 0, 0, 0, 0};
  EXPECT_EQ(user->LoadFromMemory(xex3, sizeof(xex3)), 0xC0000002u);
  EXPECT_TRUE(sink_.Contains("Unknown module magic 58455833"));
  EXPECT_EQ(user->GetImageKind(), ModuleImageKind::kNone);
}

std::unique_ptr<filesystem::IXEXImage> Open(const std::vector<u8>& file) {
  auto image = host::OpenXEXImage(file);
  EXPECT_TRUE(image) << image.error().message;
  return image ? std::move(*image) : nullptr;
}

// A small title whose headers are read but whose image is never loaded, so it does not matter that
// the entry point lies below its only section. It has no resources, and no stack size is set; the
// tests below rely on both being absent.
host::XexBuilder TitleWithSection() {
  host::XexBuilder builder;
  builder.entry_point = 0x82000400;
  builder.title_id = 0x4D5307E6;
  builder.sections.push_back({".text", 0x1000, std::vector<u8>(0x100, 0x60), 0, 0x60000000});
  return builder;
}

TEST(XEXHeaderQueriesTest, ResourcesByName) {
  host::XexBuilder builder = TitleWithSection();
  builder.resources = {{"4D5307E6", 0x82100000, 0x2000}, {"data", 0x82200000, 0x10}};
  const auto image = Open(builder.Build());
  ASSERT_NE(image, nullptr);
  // Names must match in full. "4D5307E6" fills all eight bytes of the name field and so has no
  // terminator, and "4D5307E6x" shows that the ninth character counts and is not cut off before
  // comparing. "dat" and "data2" cover a prefix and an extension of a name that exists.
  const struct {
    std::string_view name;
    u32 status, address, size;
  } cases[] = {
      {"4D5307E6", 0, 0x82100000, 0x2000}, {"data", 0, 0x82200000, 0x10}, {"dat", 0xC0000225, 0, 0},
      {"data2", 0xC0000225, 0, 0},         {"", 0xC0000225, 0, 0},        {"4D5307E6x", 0xC0000225, 0, 0},
  };
  for (const auto& c : cases) {
    u32 address = 0, size = 0;
    EXPECT_EQ(FindXEXResource(*image, c.name, &address, &size), c.status) << c.name;
    EXPECT_EQ(address, c.address) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
  }
  // An image with no resource header at all gives the same status as a name that is not found.
  const auto bare = Open(TitleWithSection().Build());
  u32 address = 0, size = 0;
  EXPECT_EQ(FindXEXResource(*bare, "data", &address, &size), 0xC0000225u);
}

// A resource header written by hand: its length word, then entries.
std::vector<u8> ResourceData(u32 length, std::initializer_list<std::string_view> names) {
  // Each entry takes 16 bytes: the name in the first 8, the address at +8 and the size at +12.
  // Names must be at most 8 bytes long, since the address is written right behind them. Two names
  // give 4 + 32 = 36 bytes.
  std::vector<u8> data(4 + 16 * names.size(), 0);
  // The length is stored as given and not worked out from the names, so a test can make it
  // disagree with the data that really follows.
  StoreBE<u32>(data.data(), length);
  size_t i = 0;
  for (std::string_view name : names) {
    std::memcpy(data.data() + 4 + 16 * i, name.data(), name.size());
    StoreBE<u32>(data.data() + 4 + 16 * i + 8, 0x82300000 + static_cast<u32>(i));
    StoreBE<u32>(data.data() + 4 + 16 * i + 12, 0x40);
    ++i;
  }
  return data;
}

// An image whose header is only a resource header, as another reader might hand it over unchecked.
class ResourceOnlyImage final : public filesystem::IXEXImage {
 public:
  explicit ResourceOnlyImage(std::vector<u8> header) : header_(std::move(header)) {}
  const u8* GetHeader() const override { return header_.data(); }
  // The size reported here is the true size of the bytes. FindOptHeader returns a bare pointer, so
  // this is the only bound a reader has when the length word is wrong.
  filesystem::XEXDataInfo GetDataInfo() const override { return {header_.data(), static_cast<u32>(header_.size())}; }
  std::optional<u32> GetOptHeaderValue(u32) const override { return std::nullopt; }
  const filesystem::XEXLoaderInfo& GetLoaderInfo() const override { return loader_; }
  std::span<const filesystem::XEXImportLibrary> GetImportLibraries() const override { return {}; }
  bool IsPatch() const override { return false; }
  u8 GetKeyKind() const override { return 0; }
  std::expected<void, Error> Decode(std::span<const u8>, std::span<u8>) const override { return {}; }
  std::expected<std::unique_ptr<filesystem::IXEXImage>, Error> PatchHeaders(const filesystem::IXEXImage&) const override {
    return std::unexpected(Error{});
  }
  std::expected<void, Error> ApplyDelta(const filesystem::IXEXImage&, std::span<u8>) const override { return {}; }
  // Only key 0x2FF is answered, with the very start of the header, so the length word is at offset
  // 0 and the whole header belongs to the resource data.
  const u8* FindOptHeader(u32 key) const override { return key == 0x2FF ? header_.data() : nullptr; }
  std::span<const u32> GetAlternateTitleIDs() const override { return {}; }

 private:
  std::vector<u8> header_;
  filesystem::XEXLoaderInfo loader_;
};

TEST(XEXHeaderQueriesTest, ResourceLengthsTheHeaderCannotHoldAreCut) {
  // The length word counts itself, so it holds (length - 4) / 16 entries: 20 gives one, which
  // hides "b" although its bytes are there. A length of 2 would wrap around if 4 were simply
  // subtracted from it. With 0xFFFFFFF0 the 36 bytes of the header are the limit, which leaves
  // both entries reachable.
  const struct {
    const char* label;
    u32 length;
    std::string_view wanted;
    u32 status;
  } cases[] = {
      {"length below 4 means no entries", 2, "a", 0xC0000225},
      {"length 4 holds no entry", 4, "a", 0xC0000225},
      {"length 20 holds the first entry only", 20, "b", 0xC0000225},
      {"length past the header still finds what lies inside", 0xFFFFFFF0, "b", 0},
      {"and stops at the header's end", 0xFFFFFFF0, "zz", 0xC0000225},
  };
  for (const auto& c : cases) {
    const ResourceOnlyImage image(ResourceData(c.length, {"a", "b"}));
    u32 address = 0, size = 0;
    EXPECT_EQ(FindXEXResource(image, c.wanted, &address, &size), c.status) << c.label;
  }
  // A header too short for the length word.
  const ResourceOnlyImage stub(std::vector<u8>{0, 0});
  u32 address = 0, size = 0;
  EXPECT_EQ(FindXEXResource(stub, "a", &address, &size), 0xC0000225u);
}

TEST(XEXHeaderQueriesTest, TitleIDAndHostHeaders) {
  const auto image = Open(TitleWithSection().Build());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ReadXEXTitleID(*image), 0x4D5307E6u);
  host::XexBuilder untitled = TitleWithSection();
  untitled.title_id.reset();
  EXPECT_EQ(ReadXEXTitleID(*Open(untitled.Build())), 0u);

  void* out = nullptr;
  // For this key the value itself is stored in the pointer variable, so out must not be
  // dereferenced. The memcpy takes its first four bytes, which are the low half on a little-endian
  // host.
  ASSERT_EQ(ReadXEXOptHeader(*image, XEXHeaderKey::kEntryPoint, &out), 0u);
  u32 entry = 0;
  std::memcpy(&entry, &out, sizeof(entry));
  EXPECT_EQ(entry, 0x82000400u);
  // For the image base, out points at the value word inside the header, which is still big-endian.
  // For the execution info it points at the data block, with the title ID at +12.
  ASSERT_EQ(ReadXEXOptHeader(*image, XEXHeaderKey::kImageBaseAddress, &out), 0u);
  EXPECT_EQ(LoadBE<u32>(out), 0x82000000u);
  ASSERT_EQ(ReadXEXOptHeader(*image, XEXHeaderKey::kExecutionInfo, &out), 0u);
  EXPECT_EQ(LoadBE<u32>(static_cast<u8*>(out) + 12), 0x4D5307E6u);
  EXPECT_EQ(ReadXEXOptHeader(*image, XEXHeaderKey::kDefaultStackSize, &out), 0xC0000225u);
}

TEST_F(ModuleObjectTest, HeaderGuestAddressesInAllThreeKeyForms) {
  const auto image = Open(TitleWithSection().Build());
  ASSERT_NE(image, nullptr);
  const filesystem::XEXDataInfo info = image->GetDataInfo();
  // The queries need a header that lies in guest memory, because what they return are guest
  // addresses computed from the address of this copy.
  const u32 copy = space_.SystemHeapAlloc(info.header_length, 32, 1);
  ASSERT_NE(copy, 0u);
  std::memcpy(membase() + copy, info.header, info.header_length);
  const std::span<const u8> header(membase() + copy, info.header_length);

  u32 out = 0;
  ASSERT_EQ(ResolveXEXOptHeaderAddress(factory_, header, copy, XEXHeaderKey::kEntryPoint, &out), 0u);
  EXPECT_EQ(out, 0x82000400u);  // form 0: the value itself
  ASSERT_EQ(ResolveXEXOptHeaderAddress(factory_, header, copy, XEXHeaderKey::kImageBaseAddress, &out), 0u);
  // Form 1: the value word's address inside the directory, not the value.
  EXPECT_GT(out, copy + 24);
  // The directory starts at +24, and the word at +20 counts its entries of 8 bytes, a key followed
  // by its value. The result must therefore lie inside that range, with the key 0x00010201 in the
  // word just before it.
  EXPECT_LT(out, copy + 24 + 8 * LoadBE<u32>(membase() + copy + 20));
  EXPECT_EQ(LoadBE<u32>(membase() + out), 0x82000000u);
  EXPECT_EQ(LoadBE<u32>(membase() + out - 4), 0x00010201u);
  ASSERT_EQ(ResolveXEXOptHeaderAddress(factory_, header, copy, XEXHeaderKey::kExecutionInfo, &out), 0u);
  EXPECT_EQ(LoadBE<u32>(membase() + out + 12), 0x4D5307E6u);  // other forms: the data
  EXPECT_EQ(ResolveXEXOptHeaderAddress(factory_, header, copy, XEXHeaderKey::kResourceInfo, &out), 0xC0000225u);

  // The static form reads the same copy by its host address.
  ASSERT_EQ(ModuleObject::GetOptHeader(&space_, membase() + copy, XEXHeaderKey::kImageBaseAddress, &out), 0u);
  EXPECT_EQ(LoadBE<u32>(membase() + out), 0x82000000u);
  // A length word the guest rewrote past mapped memory fails cleanly instead of reading past it.
  StoreBE<u32>(membase() + copy + 8, 0x7FFFFFF0);
  // The static form is given no size and has to take it from the word at +8, so that word decides
  // whether the range can be read at all. On failure out is cleared; it held an address from the
  // call before.
  EXPECT_EQ(ModuleObject::GetOptHeader(&space_, membase() + copy, XEXHeaderKey::kEntryPoint, &out), 0xC0000001u);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(ModuleObject::GetOptHeader(&space_, nullptr, XEXHeaderKey::kEntryPoint, &out), 0xC0000001u);
}

host::XexBuilder TitleWithImports() {
  host::XexBuilder builder;
  builder.entry_point = 0x82010000;
  builder.stack_size = 0x40000;
  builder.title_id = 0x4D5307E6;
  builder.sections.push_back({".text", 0x10000, std::vector<u8>(0x100, 0x60), 0, 0x60000000});
  builder.sections.push_back({".data", 0x20000, std::vector<u8>(0x20, 0), 0x1000, 0xC0000000});
  builder.resources = {{"4D5307E6", 0x82100000, 0x2000}};
  // Each record is an address, a kind and an ordinal. Kind 0 is a value slot and kind 1 a thunk,
  // so the two records for ordinal 1 describe one import, and ordinal 12 has a value slot only.
  // All three addresses lie in .data, which starts at 0x82020000.
  builder.imports.push_back({"xboxkrnl.exe", {0, 0x20000000, 0x20000000},
                             {{0x82020000, 0, 12}, {0x82020004, 1, 1}, {0x82020008, 0, 1}}});
  return builder;
}

TEST_F(ModuleObjectTest, AnXEXLoadsIsContinuedOnceAndFillsItsLoaderEntry) {
  const std::vector<u8> file = TitleWithImports().Build();
  const u32 handle = ModuleObject::CreateUserModule(runtime_);
  ModuleObject* module = Module(handle);
  ASSERT_NE(module, nullptr);
  module->SetPath("game:\\default.xex");
  // 0x103 means the image is accepted but still has to be continued. ContinueXEX completes it, and
  // a second call returns 0 without making another header copy.
  ASSERT_EQ(module->LoadFromMemory(file.data(), file.size()), 0x103u);
  ASSERT_NE(module->GetXEX(), nullptr);
  ASSERT_EQ(module->ContinueXEX(), 0u);
  const u32 header_copy = module->GetHeaderCopy();
  ASSERT_NE(header_copy, 0u);
  EXPECT_EQ(module->ContinueXEX(), 0u);
  EXPECT_EQ(module->GetHeaderCopy(), header_copy);

  const u8* entry = membase() + module->GetLoaderEntry();
  // The offsets are plain numbers, so these checks hold the layout of the loader entry itself and
  // would notice a field that moved.
  EXPECT_EQ(LoadBE<u32>(entry + 28), 0x82000000u);
  EXPECT_EQ(LoadBE<u32>(entry + 56), module->GetXEX()->GetImage()->GetLoaderInfo().image_size);
  EXPECT_EQ(LoadBE<u32>(entry + 60), 0x82010000u);
  EXPECT_EQ(LoadBE<u16>(entry + 64), 1u);
  EXPECT_EQ(LoadBE<u32>(entry + 72), handle);
  EXPECT_EQ(LoadBE<u32>(entry + 88), header_copy);
  EXPECT_EQ(module->GetEntryPoint(), 0x82010000u);
  EXPECT_EQ(module->GetDefaultStackSize(), 0x40000u);
  EXPECT_FALSE(module->IsDLL());

  // The image is in place, its code read-only and its data writable.
  EXPECT_EQ(membase()[0x82010000], 0x60);
  EXPECT_FALSE(CheckGuestRange(space_, 0x82010000, 4, GuestAccess::kWrite));
  EXPECT_TRUE(CheckGuestRange(space_, 0x82020000, 4, GuestAccess::kWrite));
  ASSERT_EQ(module->GetGuestModule()->GetBinarySections().size(), 2u);
  EXPECT_EQ(module->GetGuestModule()->GetBinarySections()[0].address, 0x82010000u);
  EXPECT_TRUE(module->GetGuestModule()->GetBinarySections()[0].executable);
  EXPECT_TRUE(module->GetGuestModule()->GetBinarySections()[1].writable);

  // Imports are recorded by ordinal; with no exporter serving the title the slots stay as written.
  const auto& libraries = module->GetXEX()->GetImportLibraries();
  ASSERT_EQ(libraries.size(), 1u);
  // Three records in the file become two imports, ordered by ordinal: 12 comes first in the file
  // but second here.
  ASSERT_EQ(libraries[0].imports.size(), 2u);
  EXPECT_EQ(libraries[0].imports[0].ordinal, 1u);
  EXPECT_EQ(libraries[0].imports[0].thunk_address, 0x82020004u);
  EXPECT_EQ(libraries[0].imports[0].value_address, 0x82020008u);
  EXPECT_EQ(libraries[0].imports[1].ordinal, 12u);
  EXPECT_EQ(libraries[0].imports[1].value_address, 0x82020000u);
  EXPECT_EQ(LoadBE<u32>(membase() + 0x82020000), 12u);
  EXPECT_TRUE(sink_.Contains("created symbols for import library xboxkrnl.exe with 2 imports"));
  const auto symbols = module->GetGuestModule()->GetBinarySymbols();
  ASSERT_EQ(symbols.size(), 2u);
  // An import symbol is named after the library without its extension, then "@" and the ordinal.
  // It sits at the thunk if the import has one.
  EXPECT_EQ(symbols[0].name, "xboxkrnl@1");
  EXPECT_EQ(symbols[0].address, 0x82020004u);
  EXPECT_EQ(symbols[1].name, "xboxkrnl@12");

  // The slots answer from the image and from its header copy.
  u32 address = 0, size = 0, out = 0;
  EXPECT_EQ(module->GetSection("4D5307E6", &address, &size), 0u);
  EXPECT_EQ(address, 0x82100000u);
  EXPECT_EQ(module->GetTitleID(), 0x4D5307E6u);
  ASSERT_EQ(module->GetOptHeaderGuestAddress(XEXHeaderKey::kImageBaseAddress, &out), 0u);
  EXPECT_GT(out, header_copy);
  EXPECT_EQ(LoadBE<u32>(membase() + out), 0x82000000u);
  // A rewritten length word in the copy changes nothing: the copy's own size bounds the search.
  StoreBE<u32>(membase() + header_copy + 8, 0xFFFFFFFF);
  // This differs from the static form, which depends on the length word in guest memory and fails
  // once that word is rewritten.
  EXPECT_EQ(module->GetOptHeaderGuestAddress(XEXHeaderKey::kEntryPoint, &out), 0u);
  EXPECT_EQ(out, 0x82010000u);

  // A second image over the same range is refused until the first is unloaded.
  ModuleObject* second = Module(ModuleObject::CreateUserModule(runtime_));
  ASSERT_NE(second, nullptr);
  // The range in the message ends at 82030000, exclusive, since the image takes 0x30000 bytes from
  // 0x82000000. The refusal has to come before anything is written or released, as the checks on
  // the first module's memory show.
  EXPECT_EQ(second->LoadFromMemory(file.data(), file.size()), 0xC0000001u);
  EXPECT_TRUE(sink_.Contains("XEX image range 82000000-82030000 is in use, the module holding it must be unloaded first."));
  // The refused load left the first module's range alone.
  EXPECT_EQ(membase()[0x82010000], 0x60);
  EXPECT_TRUE(CheckGuestRange(space_, 0x82020000, 4, GuestAccess::kWrite));
  // pin_ moved to the second module above, so the first is looked up again by its handle before it
  // is unloaded.
  ModuleObject* first = Module(handle);
  EXPECT_EQ(first->Unload(), 0u);
  EXPECT_EQ(first->Unload(), 0u);
  ModuleObject* third = Module(ModuleObject::CreateUserModule(runtime_));
  EXPECT_EQ(third->LoadFromMemory(file.data(), file.size()), 0x103u);
}

}  // namespace
}  // namespace kiv::kernel
