// The guest function table against a raw array index, and the dispatcher's GetFunction against a
// recursive mutex in front of an unordered_map find.
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "dropping_log_sink.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "paired_measure.h"

namespace {
using namespace kiv;
using namespace kiv::kernel;

// The code range, 0x82010000 to 0x82050000, lies inside the image, which ends at 0x82100000. The
// 4,096 functions sit 16 bytes apart and so take up the first 0x10000 bytes of the code range.
constexpr u32 kImageBase = 0x82000000;
constexpr u32 kImageSize = 0x100000;
constexpr u32 kCodeBase = 0x82010000;
constexpr u32 kCodeSize = 0x40000;
constexpr u32 kFunctions = 4096;

void Body(ppc::PPCContext&, u8*) {}

struct Fixture {
  // The function table has to be set up before SetFunction fills it, and the address space before
  // either. The map receives the same addresses, so both look-ups in BM_GetFunction find an entry
  // for each key.
  Fixture() {
    space.Initialize();
    dispatcher.InitializeFunctionTable(kCodeBase, kCodeSize, kImageBase, kImageSize, true);
    for (u32 i = 0; i < kFunctions; ++i) {
      dispatcher.SetFunction(kCodeBase + 16 * i, &Body);
      map.emplace(kCodeBase + 16 * i, &Body);
    }
    // The plain array has one slot per 4-byte instruction, 65,536 in all, so a code offset divided
    // by 4 is its index.
    raw.assign(kCodeSize / 4, &Body);
  }
  GuestAddressSpace space;
  FunctionDispatcher dispatcher{&space};
  std::vector<ppc::PPCFunc*> raw;
  std::recursive_mutex lock;
  std::unordered_map<u32, ppc::PPCFunc*> map;
};

Fixture& GetFixture() {
  static Fixture* fixture = [] {
    // The sink goes in before the fixture is built, so that messages logged during construction
    // are dropped too.
    bench::DropLogMessages();
    return new Fixture;
  }();
  return *fixture;
}

// What translated code does for an indirect call: the table entry at image end + 2 × offset.
void BM_GuestFunctionTableLoad(benchmark::State& state) {
  Fixture& f = GetFixture();
  const u8* table = f.space.GetVirtualMembase() + kImageBase + kImageSize;
  ppc::PPCFunc* const* raw = f.raw.data();
  bench::MeasurePair(
      state,
      [&](int i) {
        const u32 offset = (static_cast<u32>(i) * 16) % kCodeSize;
        ppc::PPCFunc* function;
        // An 8-byte pointer for each 4-byte instruction gives the factor of two: offset 16 is read
        // at byte 32, the fifth entry, just as the baseline reads raw[4]. The pointer is only
        // loaded, never called.
        std::memcpy(&function, table + 2 * u64{offset}, sizeof(function));
        benchmark::DoNotOptimize(function);
      },
      [&](int i) {
        const u32 offset = (static_cast<u32>(i) * 16) % kCodeSize;
        benchmark::DoNotOptimize(raw[offset / 4]);
      });
}
BENCHMARK(BM_GuestFunctionTableLoad);

void BM_GetFunction(benchmark::State& state) {
  Fixture& f = GetFixture();
  bench::MeasurePair(
      state,
      [&](int i) { benchmark::DoNotOptimize(f.dispatcher.GetFunction(kCodeBase + 16 * (static_cast<u32>(i) % kFunctions))); },
      [&](int i) {
        // The guard is held until the lambda returns, so the baseline's time covers locking, the
        // find and unlocking.
        std::lock_guard lock(f.lock);
        auto it = f.map.find(kCodeBase + 16 * (static_cast<u32>(i) % kFunctions));
        benchmark::DoNotOptimize(it == f.map.end() ? nullptr : it->second);
      });
}
BENCHMARK(BM_GetFunction);

}  // namespace

BENCHMARK_MAIN();
