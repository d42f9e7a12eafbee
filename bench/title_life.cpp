// A title's life as a host drives it, against the raw work it cannot do without, in the same run.
//
// Time: Load + Launch until the title's entry takes a steady_clock stamp, plus Unload, against
// creating, initialising and destroying a bare guest address space and creating and joining two
// host threads with the guest threads' 16 MiB host stacks. Goal: within 5x.
//
// Memory: the growth of the resident set (VmRSS, which holds RssShmem, the guest pages) from before
// Load to the entry's stamp, against a bare space's initialisation plus touching as many guest bytes
// as the function table, the filled guest stacks and the image hold. Goal: within 3x.
//
// The title is the bench's own, shaped as the first sample: an executable written by the XEX
// builder with the sample's layout and its two kernel imports, and a translated entry that stamps
// the clock. The module runs behind the host's stand-ins, with its categories at notices and above
// and a sink that drops them, as a host not tracing the load would run it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "base/log.h"
#include "dropping_log_sink.h"
#include "host/standins/file_system_factory.h"
#include "host/standins/interface_map.h"
#include "host/standins/logger.h"
#include "host/standins/settings_registry.h"
#include "host/standins/sibling_modules.h"
#include "host/standins/xex_builder.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/heap_types.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/title_runtime.h"
#include "kiv/interface.h"
#include "kiv/kernel_control.h"
#include "ppc/image.h"

extern "C" void* KiVCreateInterface(const char* name, std::uint32_t version);

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

constexpr u32 kImageBase = 0x82000000;
constexpr u32 kImageSize = 0x20000;
constexpr u32 kCodeRVA = 0x1000;
constexpr u32 kCodeSize = 0x1000;
constexpr u32 kDataRVA = 0x10000;
constexpr u32 kEntry = kImageBase + kCodeRVA;
constexpr u32 kStubThunk = kEntry + 0x10;
constexpr u32 kVersionSlot = kImageBase + kDataRVA + 0x10;
constexpr u32 kStubSlot = kImageBase + kDataRVA + 0x20;
constexpr u32 kMainStackSize = 0x40000;

// The guest bytes a title of this shape must touch: its function table (8 bytes per instruction
// plus the two thunk reserves, zeroed), the stacks of its two guest threads (Kernel Dispatch and
// Main XThread, filled at creation) and its image.
constexpr u64 kFunctionTableBytes = u64{kCodeSize} * 2 + 2 * 0x10000;
constexpr u64 kStackBytes = kernel::Dispatcher::kDispatchStackSize + kMainStackSize;
constexpr u64 kTouchedBytes = kFunctionTableBytes + kStackBytes + kImageSize;

// The entry's stamp, and whether it holds the title until the memory reading is taken.
std::atomic<Clock::rep> g_stamp{0};
std::atomic<bool> g_hold{false};
std::atomic<bool> g_released{false};

void TitleEntry(ppc::PPCContext& ctx, u8*) {
  g_stamp.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  g_stamp.notify_all();
  if (g_hold.load(std::memory_order_acquire)) g_released.wait(false, std::memory_order_acquire);
  ctx.r3 = 0;
}

void StubThunk(ppc::PPCContext&, u8*) {}

const ppc::PPCFunctionMapping kMappings[] = {{kEntry, &TitleEntry}, {kStubThunk, &StubThunk}, {0, nullptr}};

ppc::PPCImage TitleImage() {
  ppc::PPCImage image;
  image.code_start = kImageBase + kCodeRVA;
  image.code_size = kCodeSize;
  image.image_start = kImageBase;
  image.image_size = kImageSize;
  image.mappings = kMappings;
  return image;
}

std::vector<u8> TitleExecutable() {
  host::XexBuilder builder;
  builder.base_address = kImageBase;
  builder.entry_point = kEntry;
  builder.stack_size = kMainStackSize;
  builder.title_id = 0x4B560001;
  std::vector<u8> code(kCodeSize, 0);
  for (u32 at : {0u, kStubThunk - kEntry}) {
    const u8 blr[] = {0x4E, 0x80, 0x00, 0x20};
    std::memcpy(code.data() + at, blr, sizeof(blr));
  }
  builder.sections.push_back({".text", kCodeRVA, code, 0, 0x60000020});
  builder.sections.push_back({".data", kDataRVA, std::vector<u8>(0x100, 0), 0, 0xC0000040});
  host::XexImportLibrary kernel{"xboxkrnl.exe"};
  kernel.records.push_back({kVersionSlot, 0, 344});  // XboxKrnlVersion
  kernel.records.push_back({kStubSlot, 0, 5});       // DumpGetRawDumpInfo, a stub
  kernel.records.push_back({kStubThunk, 1, 5});
  builder.imports.push_back(kernel);
  return builder.Build();
}

std::filesystem::path g_game;
void RemoveGame() {
  std::error_code error;
  std::filesystem::remove_all(g_game, error);
}

// The host, attached and started once for the whole run, with one runtime for the title.
struct Host {
  bench::DroppingLogSink sink;
  host::SettingsRegistry registry;
  host::Logger logger;
  host::HostFileSystemFactory file_systems;
  host::InterfaceMap interfaces;
  host::InterfaceMap controls;
  host::StandinSiblings siblings;
  ppc::PPCImage image = TitleImage();
  std::unique_ptr<kernel::TitleRuntime> runtime;
  bool ready = false;

  Host() {
    log::SetSink(&sink);
    char pattern[] = "/tmp/kiv-bench-title-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    g_game = pattern;
    std::atexit(RemoveGame);
    const std::vector<u8> file = TitleExecutable();
    std::ofstream(g_game / "default.xex", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

    interfaces.Add<ISettingsRegistry>(&registry);
    interfaces.Add<ILogger>(&logger);
    interfaces.Add<filesystem::IFileSystemFactory>(&file_systems);
    controls.Add<ISettingsRegistryControl>(&registry);
    siblings.Offer(interfaces, controls);
    auto* module = static_cast<IModule*>(KiVCreateInterface(IModule::kInterfaceName.data(), IModule::kInterfaceVersion));
    if (!module || !module->Attach(interfaces)) return;
    for (const std::string& category : logger.Registered()) logger.SetMinimumLevel(category, log::kNotice);
    auto* control = static_cast<kernel::IKernelControl*>(
        module->QueryInterface(kernel::IKernelControl::kInterfaceName, kernel::IKernelControl::kInterfaceVersion));
    if (!control) return;
    control->SetControls(&controls);
    if (!registry.Set("title", "game_root", g_game.string()) || !registry.Set("title", "entry", "default.xex") ||
        !module->Start()) {
      return;
    }
    runtime = std::make_unique<kernel::TitleRuntime>(image);
    // One untimed life first: the process's lasting threads and first-use state start here.
    ready = Run([](Clock::time_point) {}) != 0;
  }

  // One life: Load, Launch, the entry's stamp (`at_stamp` runs then, with the title held when
  // g_hold is set), the title's end and Unload. The Load-to-stamp plus Unload time in ns; 0 when a
  // step failed.
  template <typename AtStamp>
  double Run(AtStamp&& at_stamp) {
    g_stamp.store(0);
    g_released.store(false);
    const Clock::time_point start = Clock::now();
    if (!runtime->Load()) return 0;
    std::promise<void> exited;
    ScopeGuard guard = runtime->OnTitleExit([&](kernel::TitleExitReason) {
      // A title that ended without its stamp wakes the wait below too.
      Clock::rep none = 0;
      g_stamp.compare_exchange_strong(none, -1);
      g_stamp.notify_all();
      exited.set_value();
    });
    if (!runtime->Launch()) {
      guard.Reset();
      runtime->Unload();
      return 0;
    }
    g_stamp.wait(0, std::memory_order_acquire);
    const Clock::rep stamped = g_stamp.load(std::memory_order_acquire);
    const Clock::time_point stamp{Clock::duration{stamped}};
    at_stamp(stamp);
    g_released.store(true, std::memory_order_release);
    g_released.notify_all();
    exited.get_future().wait();
    guard.Reset();
    const Clock::time_point unload = Clock::now();
    runtime->Unload();
    const Clock::time_point end = Clock::now();
    if (stamped == -1) return 0;
    return std::chrono::duration<double, std::nano>((stamp - start) + (end - unload)).count();
  }
};

Host& GetHost() {
  static Host* host = new Host;  // kept for the whole run, as a host keeps its module
  return *host;
}

void* Idle(void*) { return nullptr; }

void BM_TitleLifeAgainstSpaceAndTwoThreads(benchmark::State& state) {
  Host& host = GetHost();
  if (!host.ready) {
    state.SkipWithError("the title did not run");
    return;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kernel::KernelThread::kHostStackSize);
  double ours_ns = 0, baseline_ns = 0;
  for (auto _ : state) {
    const double ours = host.Run([](Clock::time_point) {});
    if (ours == 0) {
      state.SkipWithError("the title did not run");
      break;
    }
    const Clock::time_point t0 = Clock::now();
    {
      auto space = std::make_unique<kernel::GuestAddressSpace>();
      if (!space->Initialize()) {
        state.SkipWithError("no address space");
        break;
      }
    }
    pthread_t threads[2];
    for (pthread_t& thread : threads) pthread_create(&thread, &attributes, Idle, nullptr);
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    const double baseline = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    ours_ns += ours;
    baseline_ns += baseline;
    state.SetIterationTime(ours / 1e9);
  }
  pthread_attr_destroy(&attributes);
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["ours_ms"] = ours_ns / n / 1e6;
  state.counters["baseline_ms"] = baseline_ns / n / 1e6;
  state.counters["ratio"] = baseline_ns > 0 ? ours_ns / baseline_ns : 0;
}
BENCHMARK(BM_TitleLifeAgainstSpaceAndTwoThreads)->UseManualTime()->Unit(benchmark::kMillisecond);

// The resident-set fields of /proc/self/status, in KiB.
struct Resident {
  long rss = 0, anon = 0, file = 0, shmem = 0;
  static Resident Read() {
    Resident r;
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return r;
    char line[256];
    while (std::fgets(line, sizeof(line), status)) {
      std::sscanf(line, "VmRSS: %ld", &r.rss);
      std::sscanf(line, "RssAnon: %ld", &r.anon);
      std::sscanf(line, "RssFile: %ld", &r.file);
      std::sscanf(line, "RssShmem: %ld", &r.shmem);
    }
    std::fclose(status);
    return r;
  }
  Resident operator-(const Resident& o) const { return {rss - o.rss, anon - o.anon, file - o.file, shmem - o.shmem}; }
};

// Freed heap pages go back to the system before each reading, so a life's allocations count again.
Resident Settled() {
  ::malloc_trim(0);
  return Resident::Read();
}

void BM_TitleResidentGrowthAgainstTouchedSpace(benchmark::State& state) {
  Host& host = GetHost();
  if (!host.ready) {
    state.SkipWithError("the title did not run");
    return;
  }
  Resident ours_total, baseline_total;
  for (auto _ : state) {
    const Resident before = Settled();
    Resident after;
    g_hold.store(true);
    const double ran = host.Run([&](Clock::time_point) { after = Resident::Read(); });
    g_hold.store(false);
    if (ran == 0) {
      state.SkipWithError("the title did not run");
      break;
    }
    const Resident ours = after - before;

    const Resident bare = Settled();
    Resident touched;
    {
      auto space = std::make_unique<kernel::GuestAddressSpace>();
      constexpr u32 kBase = 0x40000000;
      constexpr u32 kRegion = (kTouchedBytes + 0xFFFF) & ~u64{0xFFFF};
      if (!space->Initialize() ||
          !space->LookupHeap(kBase)->AllocFixed(kBase, kRegion, 0x10000, kernel::kAllocReserve | kernel::kAllocCommit,
                                                kernel::kProtectRead | kernel::kProtectWrite)) {
        state.SkipWithError("no address space");
        break;
      }
      std::memset(space->GetVirtualMembase() + kBase, 0xBE, kTouchedBytes);
      touched = Resident::Read();
    }
    const Resident baseline = touched - bare;
    ours_total = {ours_total.rss + ours.rss, ours_total.anon + ours.anon, ours_total.file + ours.file,
                  ours_total.shmem + ours.shmem};
    baseline_total = {baseline_total.rss + baseline.rss, baseline_total.anon + baseline.anon,
                      baseline_total.file + baseline.file, baseline_total.shmem + baseline.shmem};
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["ours_kib"] = ours_total.rss / n;
  state.counters["ours_anon_kib"] = ours_total.anon / n;
  state.counters["ours_shmem_kib"] = ours_total.shmem / n;
  state.counters["ours_file_kib"] = ours_total.file / n;
  state.counters["baseline_kib"] = baseline_total.rss / n;
  state.counters["baseline_shmem_kib"] = baseline_total.shmem / n;
  state.counters["touched_kib"] = static_cast<double>(kTouchedBytes) / 1024;
  state.counters["ratio"] = baseline_total.rss > 0 ? static_cast<double>(ours_total.rss) / baseline_total.rss : 0;
}
BENCHMARK(BM_TitleResidentGrowthAgainstTouchedSpace)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
