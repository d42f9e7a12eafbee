// Loading a 16 MiB uncompressed XEX onto fresh guest pages (opened and viewed through the host file
// system, decoded into a pending image zeroed once, copied into the guest and protected by its page
// descriptors) against, in the same run, the raw work it stands for: reading the same file into a
// fresh buffer, copying it into a fresh memfd-backed mapping of the image's size and making the same
// mprotect calls. The unload and the baseline's unmapping are not timed. Goal: within 2x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/capture_sink.h"
#include "host/standins/file_system_factory.h"
#include "host/standins/host_file_system.h"
#include "host/standins/xex_builder.h"
#include "kernel/kernel_services.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/modules/xex_module.h"
#include "kernel/title_runtime.h"

namespace {

using namespace kiv;
using namespace kiv::kernel;

constexpr u32 kHalf = 8u << 20;  // 8 MiB of code, then 8 MiB of data

// The setup lives for the whole run; its 16 MiB file goes when the program exits.
std::filesystem::path g_folder;
void RemoveFolder() {
  std::error_code ec;
  std::filesystem::remove_all(g_folder, ec);
}

struct Setup {
  log::CaptureSink quiet;
  std::filesystem::path folder;
  GuestAddressSpace space;
  std::optional<FunctionDispatcher> dispatcher;
  std::unique_ptr<TitleRuntime> runtime;
  host::HostFileSystemFactory factory;
  host::HostFileSystem file_system;
  std::vector<std::pair<u32, u32>> descriptors;  // {kind, pages} as the builder derives them
  u32 page_size = 0;
  size_t file_size = 0;
  u32 image_size = 0;
  bool ready = false;

  Setup() {
    char pattern[] = "/tmp/kiv-bench-xex-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    folder = pattern;
    g_folder = folder;
    std::atexit(RemoveFolder);
    host::XexBuilder builder;
    builder.entry_point = 0x82010000;
    std::vector<u8> code(kHalf), data(kHalf);
    for (u32 i = 0; i < kHalf; ++i) {
      code[i] = static_cast<u8>(i * 7 + 1);
      data[i] = static_cast<u8>(i * 13 + 5);
    }
    builder.sections.push_back({".text", 0x10000, std::move(code), 0, 0x60000000});
    builder.sections.push_back({".data", 0x10000 + kHalf, std::move(data), 0, 0xC0000000});
    const std::vector<u8> file = builder.Build();
    file_size = file.size();
    const int out = ::open((folder / "big.xex").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool written = out >= 0 && ::write(out, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    if (out >= 0) ::close(out);
    if (!written || !space.Initialize()) return;
    dispatcher.emplace(&space);
    runtime = std::make_unique<TitleRuntime>(&space);
    runtime->GetState().SetFunctionDispatcher(&*dispatcher);
    KernelServicesRecord().file_system_factory = &factory;
    KernelServicesRecord().valid = true;
    if (!file_system.MountTitle(folder, {}, false)) return;
    auto image = factory.OpenXEXImage(file);
    if (!image) return;
    for (const auto& d : (*image)->GetLoaderInfo().page_descriptors) descriptors.emplace_back(d.kind, d.page_count);
    page_size = builder.EffectivePageSize();
    image_size = (*image)->GetLoaderInfo().image_size;
    ready = true;
  }
};

// Ours: open, view, load, continue. The module comes back for the untimed unload.
std::unique_ptr<XEXModule> LoadOurs(Setup& setup) {
  auto opened = setup.file_system.OpenFile("game:\\big.xex", {1, 0x80000000u, false, true});
  if (!opened) return nullptr;
  const auto view = opened->file->MapView();
  if (!view) return nullptr;
  auto module = std::make_unique<XEXModule>(&*setup.dispatcher, *setup.runtime);
  if (!module->Load("big", "game:\\big.xex", view->data(), view->size()) || !module->LoadContinue()) return nullptr;
  return module;
}

// The baseline: read, copy into a fresh memfd mapping, protect by the same descriptors.
void* LoadBaseline(Setup& setup, int memfd) {
  const int fd = ::open((setup.folder / "big.xex").c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  std::unique_ptr<u8[]> buffer(new u8[setup.file_size]);
  const ssize_t got = ::read(fd, buffer.get(), setup.file_size);
  ::close(fd);
  if (got != static_cast<ssize_t>(setup.file_size)) return nullptr;
  void* mapping = ::mmap(nullptr, setup.image_size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (mapping == MAP_FAILED) return nullptr;
  const size_t header = setup.file_size - setup.image_size;
  std::memcpy(mapping, buffer.get() + header, setup.image_size);
  u8* at = static_cast<u8*>(mapping);
  for (const auto& [kind, pages] : setup.descriptors) {
    const size_t bytes = size_t{pages} * setup.page_size;
    if (kind == 1 || kind == 3) ::mprotect(at, bytes, PROT_READ);
    if (kind == 2) ::mprotect(at, bytes, PROT_READ | PROT_WRITE);
    at += bytes;
  }
  return mapping;
}

void BM_XEXLoadAgainstReadCopyProtect(benchmark::State& state) {
  static Setup* setup = new Setup();  // kept for the whole run
  if (!setup->ready) {
    state.SkipWithError("no image to load");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double ours_ns = 0, baseline_ns = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::unique_ptr<XEXModule> module = LoadOurs(*setup);
    const auto t1 = Clock::now();
    if (!module) {
      state.SkipWithError("the image did not load");
      return;
    }
    const int memfd = ::memfd_create("kiv-bench-image", 0);
    if (memfd < 0 || ::ftruncate(memfd, setup->image_size) != 0) {
      state.SkipWithError("no memfd");
      return;
    }
    const auto t2 = Clock::now();
    void* mapping = LoadBaseline(*setup, memfd);
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(mapping);
    if (!mapping) {
      state.SkipWithError("the baseline did not load");
      return;
    }
    // Untimed: the unload, the unmapping, and the closing of the memfd. The guest range's backing
    // pages go back to the system first, so the next load lands on fresh pages as the baseline does.
    u8* guest = setup->space.GetVirtualMembase() + module->GetBaseAddress();
    ::mprotect(guest, setup->image_size, PROT_READ | PROT_WRITE);
    ::madvise(guest, setup->image_size, MADV_REMOVE);
    module->Unload();
    ::munmap(mapping, setup->image_size);
    ::close(memfd);
    ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    baseline_ns += std::chrono::duration<double, std::nano>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_ns / n / 1e6;
  state.counters["baseline_ms"] = baseline_ns / n / 1e6;
  state.counters["ratio"] = baseline_ns > 0 ? ours_ns / baseline_ns : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * setup->image_size);
}
BENCHMARK(BM_XEXLoadAgainstReadCopyProtect)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
