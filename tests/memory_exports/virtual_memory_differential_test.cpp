// A bounded random sequence of the four virtual-memory exports over a window of each virtual heap,
// against the reference heap model plus the exports' own rules: the status, the words written
// back, the region record and the page bytes (a pattern survives a commit over it, fresh pages read
// zero). Bases are fixed, aligned or not; sizes may have bit 31 set; types and protects are drawn
// from valid and invalid values alike.
#include <random>
#include <vector>

#include "base/capture_sink.h"
#include "kernel/xboxkrnl/memory_protection.h"
#include "memory_export_fixture.h"
#include "support/heap_model.h"

// Drives the four exports with random arguments and repeats each accepted operation on a
// HeapModel, which predicts status and page state. A step draws a range, picks an operation and
// compares the status and words, stopping early where the arguments are refused. The shadow bytes
// carry page contents from step to step: queries plant them, commits clear or keep them, and
// check_bytes compares them after a commit. Model and heap must see the same successful operations
// in the same order, or later steps disagree.
KIV_DECLARE_IMP(NtAllocateVirtualMemory);
KIV_DECLARE_IMP(NtFreeVirtualMemory);
KIV_DECLARE_IMP(NtQueryVirtualMemory);
KIV_DECLARE_IMP(NtProtectVirtualMemory);

namespace kiv::test {
namespace {

using kernel::xboxkrnl::GuestProtectFromNT;
using kernel::xboxkrnl::IsValidNTProtect;
using kernel::xboxkrnl::IsWritableNTProtect;
using kernel::xboxkrnl::NTProtectFromGuest;

// One stretch of a virtual heap for the test to work in, counted in pages of that heap, so the
// byte size depends on the heap's page size.
struct Window {
  u32 base;
  u32 pages;
};

class VirtualMemoryDifferentialTest : public MemoryExportTest, public ::testing::WithParamInterface<Window> {};

// Takes a 64-bit value so that base + size and the added page - 1 cannot wrap. With 4 KiB pages
// 0x10002800 becomes 0x10003000, and an exact multiple stays as it is.
u32 RoundUp(u64 value, u32 page) { return static_cast<u32>((value + page - 1) / page * page); }

TEST_P(VirtualMemoryDifferentialTest, MatchesTheHeapModelAndTheExportRules) {
  Run([&] {
    const Window window = GetParam();
    log::CaptureSink quiet;  // refused operations are logged by the heap
    const u32 page = space().LookupHeap(window.base)->GetPageSize();
    const u32 window_end = window.base + window.pages * page;
    HeapModel model(window.base, window.pages * page, page);
    // The byte each page's first and last byte should hold.
    std::vector<u8> shadow(window.pages, 0);
    // The seed depends only on the window, so a failing step comes up again on the next run, while
    // the two windows get different sequences.
    std::mt19937 rng(0xD1FF0000u + window.base);
    // Gives 0 to n - 1, and n must not be 0. A plain remainder keeps the draws the same across
    // standard libraries, which a library distribution would not promise.
    const auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
    // Repeated entries raise the odds of useful calls. 0x4000 and 0x81000 are refused; 0x80000 is
    // the reset that only rounds.
    const u32 types[] = {0x2000, 0x1000, 0x3000, 0x3000, 0x803000, 0x801000, 0x80000, 0x81000, 0x4000, 0x103000};
    const u32 protects[] = {4, 4, 2, 0x40, 0x20, 1, 6, 0x101, 0x84};
    // The record starts at word 8, clear of the three in/out words, so a query cannot overwrite
    // them.
    const u32 base_word = word(0), size_word = word(1), old_word = word(2), record = word(8);
    u8* const membase = space().GetVirtualMembase();

    // A range [base, base + size) inside the window, its base aligned or not.
    const auto draw_range = [&](u32* base, u32* size) {
      const u32 first = pick(window.pages);
      const u32 count = 1 + pick(std::min<u32>(8, window.pages - first));
      *base = window.base + first * page + (pick(3) == 0 ? pick(page) : 0);
      // The span runs from the possibly unaligned base to the end of the last page. With 4 KiB
      // pages, first 2, count 3 and offset 0x800, it is 0x5000 - 0x2800 = 0x2800; cutting 0x300
      // leaves 0x2500.
      const u32 span = window.base + (first + count) * page - *base;
      // A cut that would use up the whole span is dropped below, so the size is at least 1 and the
      // range still ends inside the window.
      const u32 short_by = pick(2) ? pick(page) : 0;
      *size = span > short_by ? span - short_by : span;
    };
    const auto page_index = [&](u32 address) { return (address - window.base) / page; };
    const auto check_bytes = [&](u32 first, u32 count, const char* what) {
      for (u32 i = first; i < first + count; ++i) {
        const ModelPage& p = model.pages()[i];
        // Pages that are not committed or that the host cannot access are skipped, as reading them
        // would fault.
        if (!p.committed || model.host_access(i) == 0) continue;
        const u8* bytes = membase + window.base + i * page;
        ASSERT_EQ(bytes[0], shadow[i]) << what << " page " << i;
        ASSERT_EQ(bytes[page - 1], shadow[i]) << what << " page " << i;
      }
    };

    for (int step = 0; step < 600; ++step) {
      SCOPED_TRACE(step);
      u32 base = 0, size = 0;
      draw_range(&base, &size);
      const u32 start = base / page * page;
      // Rounds the end up and the start down separately: 0x800 + 0x1000 bytes touch two 4 KiB
      // pages although the size is one page.
      const u32 length = RoundUp(u64{base} + size, page) - start;
      const u32 first = page_index(start), count = length / page;
      switch (pick(5)) {
        case 0:
        case 1: {  // allocate
          const u32 type = types[pick(std::size(types))];
          const u32 protect = protects[pick(std::size(protects))];
          const u32 size_value = pick(4) == 0 ? 0u - size : size;  // bit 31 stands for the negation
          Store(base_word, base);
          Store(size_word, size_value);
          const u32 status = Call(KIV_IMP(NtAllocateVirtualMemory), {base_word, size_word, type, protect, 0});
          // The first mask holds the refused bits, the second demands reserve, commit or reset,
          // and the last forbids combining reset with others. Type is judged before protect, so a
          // call with both wrong expects the type's status.
          const bool type_ok = (type & 0x9F67CFFF) == 0 && (type & 0x83000) != 0 &&
                               !((type & 0x80000) && (type & 0x60903000));
          if (!type_ok) {
            ASSERT_EQ(status, 0xC000000Du);
            break;
          }
          if (!IsValidNTProtect(protect)) {
            ASSERT_EQ(status, 0xC0000045u);
            break;
          }
          // Reset reports the rounded range and changes nothing, so the model is not touched.
          if (type & 0x80000) {
            ASSERT_EQ(status, 0u);
            ASSERT_EQ(Load(base_word), start);
            ASSERT_EQ(Load(size_word), length);
            break;
          }
          const u32 allocation_type = ((type & 0x2000) ? 1 : 0) | ((type & 0x1000) ? 6 : 0);
          // Has to be read before the model's AllocFixed, which marks these pages committed and
          // would hide which ones were fresh.
          std::vector<bool> was_committed(count);
          for (u32 i = 0; i < count; ++i) was_committed[i] = model.pages()[first + i].committed;
          const bool ok = model.AllocFixed(start, length, page, allocation_type, GuestProtectFromNT(protect));
          if (!ok) {
            ASSERT_EQ(status, 0xC0000017u);
            // A refused allocation leaves the unrounded base in the word.
            ASSERT_EQ(Load(base_word), base);
            break;
          }
          ASSERT_EQ(status, 0u);
          ASSERT_EQ(Load(base_word), start);
          ASSERT_EQ(Load(size_word), length) << std::hex << base << " " << size << " " << size_value << " " << type;
          // Only a commit without 0x800000 clears pages, and only those not committed before.
          // Otherwise the shadow keeps its old byte, so contents must survive a decommit followed
          // by a no-zero commit.
          if ((type & 0x1000) && !(type & 0x800000)) {
            for (u32 i = 0; i < count; ++i) {
              if (!was_committed[i]) shadow[first + i] = 0;
            }
          }
          check_bytes(first, count, "after a commit");
          break;
        }
        case 2: {  // free
          const bool release = pick(2) == 0;
          const u32 size_value = pick(4) == 0 ? 0 : size;
          Store(base_word, base);
          Store(size_word, size_value);
          const u32 status = Call(KIV_IMP(NtFreeVirtualMemory), {base_word, size_word, release ? 0x8000u : 0x4000u, 0});
          if (!release) {
            // A decommit of size 0 succeeds without effect, so the model is left out.
            if (size_value == 0) {
              ASSERT_EQ(status, 0u);
              break;
            }
            ASSERT_TRUE(model.Decommit(start, length));
            ASSERT_EQ(status, 0u);
            ASSERT_EQ(Load(base_word), start);
            ASSERT_EQ(Load(size_word), length);
          } else if (size_value != 0) {
            // The model gets the raw base and size here, whereas a successful export writes back
            // the rounded pair.
            const bool ok = model.ReleaseRange(base, size_value);
            ASSERT_EQ(status, ok ? 0u : 0xC0000001u);
            if (ok) {
              ASSERT_EQ(Load(base_word), start);
              ASSERT_EQ(Load(size_word), length);
            }
          } else {
            u32 released = 0;
            // Size 0 means the whole region, whose size the caller learns from the size word.
            const bool ok = model.Release(base, &released);
            ASSERT_EQ(status, ok ? 0u : 0xC0000001u);
            if (ok) {
              ASSERT_EQ(Load(base_word), base);
              ASSERT_EQ(Load(size_word), released);
            }
          }
          break;
        }
        case 3: {  // protect
          const u32 protect = protects[pick(std::size(protects))];
          Store(base_word, base);
          Store(size_word, size);
          // A filler that the export must replace with the old protect on success.
          Store(old_word, 0xEEEEEEEE);
          const u32 status = Call(KIV_IMP(NtProtectVirtualMemory), {base_word, size_word, protect, old_word, 0});
          if (!IsValidNTProtect(protect)) {
            ASSERT_EQ(status, 0xC0000045u);
            break;
          }
          u32 old = 0;
          const bool ok = model.Protect(start, length, GuestProtectFromNT(protect), &old);
          ASSERT_EQ(status, ok ? 0u : 0xC0000022u);
          if (ok) {
            ASSERT_EQ(Load(base_word), start);
            ASSERT_EQ(Load(size_word), length);
            ASSERT_EQ(Load(old_word), NTProtectFromGuest(old));
          }
          break;
        }
        default: {  // query, then a fresh pattern on a writable committed page
          const u32 address = base;
          ASSERT_EQ(Call(KIV_IMP(NtQueryVirtualMemory), {address, record, 0}), 0u);
          const ModelRegion region = model.Query(address, 0);
          ASSERT_EQ(Load(record + 0x00), address);
          ASSERT_EQ(Load(record + 0x04), region.allocation_base);
          ASSERT_EQ(Load(record + 0x08), NTProtectFromGuest(region.allocation_protect));
          // The model knows nothing beyond its window, while a free run in the real heap may go on
          // past it. The size is therefore compared only for allocated regions and for free runs
          // that end inside the window.
          if (region.state != 0 || page_index(address) * page + region.region_size < window.pages * page) {
            ASSERT_EQ(Load(record + 0x0C), region.region_size);
          }
          ASSERT_EQ(Load(record + 0x10), region.state == 3 ? 0x1000u : region.state == 1 ? 0x2000u : 0x10000u);
          ASSERT_EQ(Load(record + 0x14), NTProtectFromGuest(region.protect));
          ASSERT_EQ(Load(record + 0x18), 0x20000u);
          const u32 i = page_index(address);
          // Host access 3 means the page can be written; planting bytes in any other page would
          // fault.
          if (model.pages()[i].committed && model.host_access(i) == 3) {
            // The value runs from 1 to 255, never 0, so a page that should have been cleared
            // cannot pass by chance.
            shadow[i] = static_cast<u8>(1 + pick(255));
            u8* bytes = membase + window.base + i * page;
            bytes[0] = bytes[page - 1] = shadow[i];
          }
          break;
        }
      }
      ASSERT_LE(start + length, window_end);
    }
  });
}

// The first window has 96 pages of 4 KiB (0x60000 bytes), the second 48 pages of 64 KiB (0x300000
// bytes), so rounding is tried at both page sizes.
INSTANTIATE_TEST_SUITE_P(BothVirtualHeaps, VirtualMemoryDifferentialTest,
                         ::testing::Values(Window{0x10000000, 96}, Window{0x50000000, 48}));

}  // namespace
}  // namespace kiv::test
