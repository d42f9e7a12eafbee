// NtReadFile of 4 KiB at explicit offsets, without an event or an APC, through its guest entry
// against FileObject::Read of the same object into the same buffer, the file cached and the two
// interleaved (goal: within 1.1x, and no block-allocator allocation per call, which the
// allocs_per_call counter shows).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "base/memory/block_allocator.h"
#include "host/standins/host_file_system.h"
#include "kernel/memory/address_space.h"
#include "kernel/log_categories.h"
#include "kernel/memory/heap_types.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/file_object.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"
#include "paired_measure.h"

KIV_DECLARE_IMP(NtReadFile);

namespace {

using namespace kiv;
using namespace kiv::kernel;

// 4 MiB in 4 KiB reads makes 1,024 reads per file. That count is also MeasurePair's last argument,
// and both sides wrap their offsets by it, so no read starts past the end.
constexpr u32 kFileSize = 4u << 20;
constexpr u32 kReadSize = 4096;
constexpr u32 kReadsPerFile = kFileSize / kReadSize;
constexpr u32 kGuestBase = 0x40000000;

std::atomic<u64> g_blocks{0};
// The observer sees every block call it is handed but counts only kNew, so other operations leave
// the figure alone. Relaxed order is enough because the counter guards no other data.
void CountBlocks(const memory::detail::BlockCall& call) noexcept {
  if (call.op == memory::detail::BlockCall::Op::kNew) g_blocks.fetch_add(1, std::memory_order_relaxed);
}

// Each failing step of the constructor returns early and leaves file null, which is the one sign
// of failure the benchmark tests. The address space is declared before the runtime, table and
// thread that are given its pointer, so it is destroyed after them.
struct Setup {
  log::CaptureSink quiet;
  std::filesystem::path folder;
  GuestAddressSpace space;
  std::unique_ptr<TitleRuntime> runtime;
  std::optional<ObjectTable> table;
  host::HostFileSystem file_system;
  std::unique_ptr<ThreadState> thread;
  FileObject* file = nullptr;
  u32 handle = 0;
  u32 buffer = kGuestBase;
  // The guest addresses share one 64 KiB block: the buffer fills offsets 0 to 0xFFF, the status
  // block starts at 0x2000, the 64-bit file offset at 0x2010, and the thread state is given
  // 0xF000. A larger kReadSize must not grow the buffer into the status block.
  u32 status_block = kGuestBase + 0x2000;
  u32 offset = kGuestBase + 0x2010;

  Setup() {
    // Per-call traces are off, as a host runs titles.
    g_kernel_log.SetLevelMask(g_kernel_log.level_mask.load() & ~(1u << log::kTrace));
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/kiv-bench-exports-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    folder = pattern;
    std::filesystem::create_directories(folder / "game");
    {
      // The inner scope closes the stream, which flushes all 1,024 chunks before the folder is
      // mounted and the file opened.
      std::ofstream out(folder / "game" / "data.bin", std::ios::binary);
      const std::string chunk(kReadSize, 'x');
      for (u32 i = 0; i < kReadsPerFile; ++i) out << chunk;
    }
    if (!space.Initialize()) return;
    if (!space.LookupHeap(kGuestBase)->AllocFixed(kGuestBase, 0x10000, 0x10000, kAllocReserve | kAllocCommit,
                                                  kProtectRead | kProtectWrite)) {
      return;
    }
    runtime = std::make_unique<TitleRuntime>(&space);
    table.emplace(&space);
    table->SetRuntime(runtime.get());
    if (!file_system.MountTitle(folder / "game", {}, false)) return;
    runtime->GetState().SetFileSystem(&file_system);
    thread = std::make_unique<ThreadState>(1, kGuestBase + 0xF000, 0, &space, runtime.get());
    ThreadState::Bind(thread.get());
    auto opened = file_system.OpenFile("game:\\data.bin", {1, 0x80000000u, false, true});
    if (!opened) return;
    auto created = table->CreateFileObject(std::move(opened->file), true);
    if (!created) return;
    handle = *created;
    // The export reaches the object through the handle and the baseline through this pointer, so
    // both time the same FileObject. The handle stays open during the measurement.
    file = table->LookupByHandle(handle)->As<FileObject>();
    for (u32 i = 0; i < kReadsPerFile; ++i) {
      u32 n = 0;
      file->Read(*runtime, buffer, kReadSize, u64{i} * kReadSize, &n, 0, false);  // into the page cache
    }
  }
  ~Setup() {
    ThreadState::Bind(nullptr);
    // Members die in reverse order, which would destroy the file system before the table. The
    // explicit reset makes the table go first, and before its backing folder is removed.
    table.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

void BM_NtReadFileAgainstFileObjectRead(benchmark::State& state) {
  // Google Benchmark may enter this function several times while it settles the iteration count.
  // The static pointer keeps the file and the guest set-up from being built again each time.
  static Setup* setup = new Setup();  // kept for the whole run
  if (!setup->file) {
    state.SkipWithError("no file to read");
    return;
  }
  ppc::PPCContext& ctx = *setup->thread->GetContext();
  u8* const membase = setup->space.GetVirtualMembase();
  u64 calls = 0;
  // The counter outlives a single entry, so it restarts here to match calls, which starts at zero
  // as well.
  g_blocks.store(0);
  auto* previous = memory::detail::SetBlockObserver(&CountBlocks);
  kiv::bench::MeasurePair(
      state,
      [&](int i) {
        // The export takes its offset from guest memory, so it is stored big-endian there before
        // each call. For i = 1025 the remainder is 1 and the offset 4096.
        StoreBE<u64>(membase + setup->offset, u64(i % kReadsPerFile) * kReadSize);
        // r3 to r10 carry the eight arguments in order, with zeros for the event and the APC. They
        // are loaded anew for each call because the result comes back in r3, over the handle.
        ctx.r3 = setup->handle, ctx.r4 = 0, ctx.r5 = 0, ctx.r6 = 0, ctx.r7 = setup->status_block;
        ctx.r8 = setup->buffer, ctx.r9 = kReadSize, ctx.r10 = setup->offset;
        KIV_IMP(NtReadFile)(ctx, membase);
        benchmark::DoNotOptimize(ctx.r3);
        ++calls;
      },
      [&](int i) {
        u32 n = 0;
        benchmark::DoNotOptimize(
            setup->file->Read(*setup->runtime, setup->buffer, kReadSize, u64(i % kReadsPerFile) * kReadSize, &n, 0, true));
      },
      kReadsPerFile);
  memory::detail::SetBlockObserver(previous);
  // The observer is installed across both sides, so a zero here means that the baseline reads did
  // not allocate either.
  state.counters["allocs_per_call"] = calls ? static_cast<double>(g_blocks.load()) / calls : 0;
}
BENCHMARK(BM_NtReadFileAgainstFileObjectRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
