// A 64 MiB host file read through a guest file object in 64 KiB reads against pread of the same file
// into the same guest buffer, the file cached and the two interleaved (goal: within 1.2x, and no
// block-allocator allocation per read, which the allocs_per_read counter shows).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "base/capture_sink.h"
#include "base/memory/block_allocator.h"
#include "host/standins/host_file_system.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/file_object.h"
#include "kernel/title_runtime.h"
#include "paired_measure.h"

namespace {

using namespace kiv;
using namespace kiv::kernel;

constexpr u32 kFileSize = 64u << 20;
constexpr u32 kReadSize = 64u << 10;
// 64 MiB in 64 KiB reads gives 1,024 reads, after which the offsets on both sides start again at
// zero.
constexpr u32 kReadsPerFile = kFileSize / kReadSize;

std::atomic<u64> g_blocks{0};
void CountBlocks(const memory::detail::BlockCall& call) noexcept {
  if (call.op == memory::detail::BlockCall::Op::kNew) g_blocks.fetch_add(1, std::memory_order_relaxed);
}

// Set-up can stop at several points, so the benchmark checks the file object, the descriptor and
// the buffer address before it uses any of them.
struct Setup {
  log::CaptureSink quiet;
  std::filesystem::path folder;
  GuestAddressSpace space;
  std::unique_ptr<TitleRuntime> runtime;
  host::HostFileSystem file_system;
  std::unique_ptr<FileObject> file;
  int fd = -1;
  u32 buffer = 0;

  Setup() {
    char pattern[] = "/tmp/kiv-bench-file-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    folder = pattern;
    std::vector<u8> chunk(kReadSize);
    const int out = ::open((folder / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (u32 i = 0; i < kReadsPerFile; ++i) {
      // One byte is set in each 4 KiB page of the chunk. Since j is a multiple of 4096, its low
      // eight bits are zero and the stored byte is the low byte of i: for i = 1 and j = 4096, 4097
      // becomes 1.
      for (u32 j = 0; j < kReadSize; j += 4096) chunk[j] = static_cast<u8>(i + j);
      if (::write(out, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    }
    ::close(out);
    space.Initialize();
    runtime = std::make_unique<TitleRuntime>(&space);
    // The read buffer is guest memory aligned to 4 KiB. A zero address counts as failure and makes
    // the benchmark skip.
    buffer = space.SystemHeapAlloc(kReadSize, 4096, 1);
    if (!file_system.MountTitle(folder, {}, false)) return;
    auto opened = file_system.OpenFile("game:\\big.bin", {1, 0x80000000u, false, true});
    if (!opened) return;
    file = std::make_unique<FileObject>(std::move(opened->file), true);
    // The baseline has its own descriptor on the same file, so both sides are served from the same
    // cached pages.
    fd = ::open((folder / "big.bin").c_str(), O_RDONLY);
    // Bring the file into the page cache before timing.
    for (u32 i = 0; i < kReadsPerFile; ++i) {
      // Reading into the guest buffer itself also touches its pages, so their first-use faults
      // fall outside the timing.
      if (::pread(fd, space.GetVirtualMembase() + buffer, kReadSize, off_t{i} * kReadSize) < 0) break;
    }
  }
  ~Setup() {
    // The file object and the descriptor are closed before the folder beneath them is removed.
    file.reset();
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

void BM_FileObjectReadAgainstPread(benchmark::State& state) {
  static Setup* setup = new Setup();  // kept for the whole run
  if (!setup->file || setup->fd < 0 || setup->buffer == 0) {
    state.SkipWithError("no file to read");
    return;
  }
  // This is the host address of the guest buffer that the file object is given, so both sides copy
  // to the same memory.
  u8* host = setup->space.GetVirtualMembase() + setup->buffer;
  u64 reads = 0;
  g_blocks.store(0);
  auto* previous = memory::detail::SetBlockObserver(&CountBlocks);
  kiv::bench::MeasurePair(
      state,
      [&](int i) {
        u32 n = 0;
        setup->file->Read(*setup->runtime, setup->buffer, kReadSize, u64(i % kReadsPerFile) * kReadSize, &n, 0, true);
        benchmark::DoNotOptimize(n);
        ++reads;
      },
      [&](int i) {
        benchmark::DoNotOptimize(::pread(setup->fd, host, kReadSize, off_t(i % kReadsPerFile) * kReadSize));
      },
      kReadsPerFile);
  memory::detail::SetBlockObserver(previous);
  state.counters["allocs_per_read"] = reads ? static_cast<double>(g_blocks.load()) / reads : 0;
  // Only the file object's reads are counted in the bytes processed; the pread side adds nothing
  // to them.
  state.SetBytesProcessed(static_cast<int64_t>(reads) * kReadSize);
}
BENCHMARK(BM_FileObjectReadAgainstPread)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
