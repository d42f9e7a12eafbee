// The XEX loader over arbitrary files: opening, placing the image at its base, copying it into
// guest memory, recording its imports, protecting its pages by its descriptors and answering export
// look-ups, then unloading. Nothing a file says reaches outside its own image: after the unload
// every heap holds exactly the pages it held before. Images claiming more than 64 MiB are skipped
// (their zeroed pending copy alone would pass the fuzzer's memory limit), and so are images based in
// the physical views, whose fixed allocations the page heaps do not give back (a fault of theirs,
// not of the loader's).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/standins/file_system_factory.h"
#include "host/standins/xex_image.h"
#include "kernel/kernel_services.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/modules/xex_module.h"
#include "kernel/title_runtime.h"
#include "support/fuzz_support.h"

namespace kiv::kernel {
namespace {

using fuzz::Check;

constexpr u32 kHeapAddresses[] = {0x00000000, 0x40000000, 0x80000000, 0x90000000, 0xA0000000, 0xC0000000, 0xE0000000};
constexpr u64 kLargestImage = 64ull << 20;

std::array<u32, std::size(kHeapAddresses)> UnreservedPages(GuestAddressSpace& space) {
  std::array<u32, std::size(kHeapAddresses)> pages{};
  for (size_t i = 0; i < pages.size(); ++i) pages[i] = space.LookupHeap(kHeapAddresses[i])->GetUnreservedPageCount();
  return pages;
}

constexpr u32 kKeyImageBaseAddress = 0x00010201;

bool Fits(const GuestAddressSpace& space, const filesystem::IXEXImage& image) {
  const u32 base = image.GetOptHeaderValue(kKeyImageBaseAddress).value_or(image.GetLoaderInfo().load_address);
  if (space.GetPhysicalAddress(base) != 0xFFFFFFFF) return false;
  u64 pages = 0;
  for (const filesystem::XEXPageDescriptor& descriptor : image.GetLoaderInfo().page_descriptors) pages += descriptor.page_count;
  return pages * 0x10000 <= kLargestImage;
}

}  // namespace
}  // namespace kiv::kernel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  using namespace kiv::kernel;
  GuestAddressSpace& space = fuzz::AddressSpace();
  static FunctionDispatcher dispatcher(&space);
  static TitleRuntime runtime(&space);
  static host::HostFileSystemFactory factory;
  static const bool attached = [] {
    runtime.GetState().SetFunctionDispatcher(&dispatcher);
    KernelServicesRecord().file_system_factory = &factory;
    KernelServicesRecord().valid = true;
    return true;
  }();
  (void)attached;

  {
    auto image = host::OpenXEXImage({data, size});
    if (!image || !Fits(space, **image)) return 0;
  }
  const auto before = UnreservedPages(space);
  {
    XEXModule module(&dispatcher, runtime);
    if (module.Load("title", "game:\\title.xex", data, size) && module.LoadContinue()) {
      Check(module.IsLoaded() && module.GetPendingImage().empty(), "continued");
      for (u16 ordinal : {u16{0}, u16{1}, u16{2}, u16{0x7FFF}, u16{0xFFFF}}) (void)module.GetExportAddress(ordinal);
      for (std::string_view name : {"", "DllMain", "XapiThreadStartup"}) (void)module.GetExportAddress(name);
      Check(module.LoadContinue(), "a second continue");
    }
    Check(module.Unload() && module.Unload(), "unload twice");
  }
  Check(UnreservedPages(space) == before, "the heaps hold the pages they held before the load");
  return 0;
}
