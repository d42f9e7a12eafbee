// The checks and layout of PowerPC ELF executables: synthetic files for each rule, and a title the
// cross compiler built, compared with what the cross readelf and nm say of it.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/endian.h"
#include "kernel/modules/elf_image.h"
#include "kernel/modules/symbol_map.h"

namespace kiv::kernel {
namespace {

// One program header entry for MakeElf to write. The defaults give a loadable segment (type 1)
// aligned to 0x1000, so a case lists the leading fields and adds a sixth value only to change the
// alignment.
struct Segment {
  u32 type = 1, offset = 0, address = 0, file_size = 0, memory_size = 0, alignment = 0x1000;
};

// A 32-bit big-endian PowerPC executable: header, program headers at 52, then `payload` bytes.
std::vector<u8> MakeElf(const std::vector<Segment>& segments, size_t payload = 0x2000) {
  // Zero-filled, so header fields not stored below, such as the segment flags at ph + 24, read as
  // 0. Segment offsets count from the start of the file, not of the payload: with two segments the
  // payload begins at 52 + 64 = 116.
  std::vector<u8> f(52 + 32 * segments.size() + payload, 0);
  u8* p = f.data();
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the E
  // would become part of the escape.
  std::memcpy(p, "\x7F" "ELF", 4);
  p[4] = 1;  // 32-bit
  p[5] = 2;  // big-endian
  p[6] = 1;
  StoreBE<u16>(p + 16, 2);   // executable
  StoreBE<u16>(p + 18, 20);  // PowerPC
  StoreBE<u32>(p + 20, 1);
  // The entry point is non-zero even with no segments, so a case that breaks another field is not
  // refused for a missing entry.
  StoreBE<u32>(p + 24, 0x82000100);
  // Stored even when there are no segments, which keeps an empty table (count 0) distinct from a
  // file without a program header (offset 0).
  StoreBE<u32>(p + 28, 52);
  StoreBE<u16>(p + 40, 52);
  StoreBE<u16>(p + 42, 32);
  StoreBE<u16>(p + 44, static_cast<u16>(segments.size()));
  for (size_t i = 0; i < segments.size(); ++i) {
    u8* ph = p + 52 + 32 * i;
    const Segment& s = segments[i];
    StoreBE<u32>(ph, s.type);
    StoreBE<u32>(ph + 4, s.offset);
    StoreBE<u32>(ph + 8, s.address);
    // The physical address repeats the virtual one.
    StoreBE<u32>(ph + 12, s.address);
    StoreBE<u32>(ph + 16, s.file_size);
    StoreBE<u32>(ph + 20, s.memory_size);
    StoreBE<u32>(ph + 28, s.alignment);
  }
  return f;
}

TEST(ElfImageTest, TwoSegmentsGiveBaseAndSize) {
  const auto file = MakeElf({{1, 0, 0x82000000, 0x1000, 0x1000}, {4, 0, 0, 0, 0}, {1, 0x1000, 0x82010000, 0x200, 0x800}});
  auto layout = ParseElfImage(file);
  ASSERT_TRUE(layout.has_value()) << layout.error().message;
  EXPECT_EQ(layout->base_address, 0x82000000u);
  // The highest end is 0x82010000 + 0x800 = 0x82010800, less the base 0x82000000. The memory size
  // counts here, not the 0x200 bytes held in the file.
  EXPECT_EQ(layout->image_size, 0x10800u);
  EXPECT_EQ(layout->entry_point, 0x82000100u);
  ASSERT_EQ(layout->segments.size(), 2u);  // the note segment is skipped
  EXPECT_EQ(layout->segments[1].memory_size, 0x800u);
  EXPECT_EQ(layout->header.size(), 52u);
  EXPECT_EQ(std::memcmp(layout->header.data(), file.data(), 52), 0);
}

TEST(ElfImageTest, NoProgramHeadersLoadsEmpty) {
  auto layout = ParseElfImage(MakeElf({}));
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->base_address, 0u);
  EXPECT_EQ(layout->image_size, 0u);
}

TEST(ElfImageTest, NotAnElfFileIsRefusedSilently) {
  std::vector<u8> file = MakeElf({});
  file[1] = 'X';
  auto bad_magic = ParseElfImage(file);
  ASSERT_FALSE(bad_magic.has_value());
  EXPECT_TRUE(bad_magic.error().not_elf);
  // One byte short of the 52-byte header. The temporary vector lives until the end of the full
  // expression, so the span stays valid during the call.
  auto short_file = ParseElfImage(std::span<const u8>(MakeElf({}).data(), 51));
  ASSERT_FALSE(short_file.has_value());
  EXPECT_TRUE(short_file.error().not_elf);
}

// Each case starts from a well-formed file and breaks one rule, either through its segment list or
// by patching header bytes. The message is compared in full, so a check that fires too early shows
// up as the wrong text.
TEST(ElfImageTest, Rejections) {
  struct Case {
    const char* what;
    std::vector<Segment> segments;
    // Patches the finished file; nullptr makes an empty function, which the loop skips.
    std::function<void(std::vector<u8>&)> change;
    const char* message;
  } cases[] = {
      {"64-bit", {}, [](auto& f) { f[4] = 2; }, "ELF: Could not load ELF because it isn't a 32 bit file!"},
      {"position-independent", {}, [](auto& f) { StoreBE<u16>(f.data() + 16, 3); },
       "ELF: Could not load ELF because it isn't executable!"},
      {"x86", {}, [](auto& f) { StoreBE<u16>(f.data() + 18, 3); },
       "ELF: Could not load ELF because target machine is not PPC! (target: 3)"},
      {"no program header", {}, [](auto& f) { StoreBE<u32>(f.data() + 28, 0); }, "ELF: File doesn't have a program header!"},
      {"no entry", {}, [](auto& f) { StoreBE<u32>(f.data() + 24, 0); }, "ELF: Executable has no entry point!"},
      {"header size small", {}, [](auto& f) { StoreBE<u16>(f.data() + 40, 51); }, "ELF: The ELF header size is invalid!"},
      {"header size past the file", {}, [](auto& f) { StoreBE<u16>(f.data() + 40, 0xFFFF); },
       "ELF: The ELF header size is invalid!"},
      {"entry size", {}, [](auto& f) { StoreBE<u16>(f.data() + 42, 56); },
       "ELF: The program header entries have an unsupported size!"},
      {"table past the file", {}, [](auto& f) { StoreBE<u16>(f.data() + 44, 0x1000); },
       "ELF: The program header table is outside the file!"},
      {"table offset wraps in 32 bits", {}, [](auto& f) {
         // One 32-byte entry here ends at 0x100000010, which in 32 bits is 0x10 and would seem to
         // lie inside the file.
         StoreBE<u32>(f.data() + 28, 0xFFFFFFF0);
         // The empty segment list left the count at 0, so one entry is declared to give the table
         // a length.
         StoreBE<u16>(f.data() + 44, 1);
       }, "ELF: The program header table is outside the file!"},
      {"file size above memory size", {{1, 0, 0x82000000, 0x200, 0x100}}, nullptr,
       "ELF: A segment lies outside the file or the address range!"},
      {"data past the file", {{1, 0x1000, 0x82000000, 0x2000, 0x2000}}, nullptr,
       "ELF: A segment lies outside the file or the address range!"},
      {"file range wraps in 32 bits", {{1, 0xFFFFF000, 0x82000000, 0x2000, 0x2000}}, nullptr,
       "ELF: A segment lies outside the file or the address range!"},
      {"one byte past the guest range", {{1, 0, 0x9FFFF000, 0, 0x1001}}, nullptr,
       "ELF: A segment lies outside the file or the address range!"},
      {"address range wraps in 32 bits", {{1, 0, 0x90000000, 0, 0x80000000}}, nullptr,
       "ELF: A segment lies outside the file or the address range!"},
      {"alignment 0x3000", {{1, 0, 0x82000000, 0x100, 0x100, 0x3000}}, nullptr,
       "ELF: A segment alignment is not a power of 2!"},
      {"empty segment at the limit", {{1, 0, 0xA0000000, 0, 0}}, nullptr,
       "ELF: Segment address 0xA0000000 is outside the guest address range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> file = MakeElf(c.segments);
    if (c.change) c.change(file);
    auto layout = ParseElfImage(file);
    ASSERT_FALSE(layout.has_value());
    // The magic is intact in these files, so the refusal must carry a message instead of the
    // not_elf mark.
    EXPECT_FALSE(layout.error().not_elf);
    EXPECT_EQ(layout.error().message, c.message);
  }
  // A segment ending exactly at the limit, and a dynamic segment, are accepted; alignment 0 reads as 1.
  auto at_limit = ParseElfImage(MakeElf({{1, 0, 0x9FFFF000, 0x100, 0x1000, 0}, {2, 0, 0x9FFFF800, 0, 0x10}}));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_EQ(at_limit->segments.size(), 2u);
  EXPECT_EQ(at_limit->segments[0].alignment, 1u);
  // The first segment ends at 0x9FFFF000 + 0x1000 = 0xA0000000, the limit itself; the second lies
  // inside it and adds nothing to the size.
  EXPECT_EQ(at_limit->image_size, 0x1000u);
}

#ifdef KIV_PPC_TITLE
// Gives an empty string when the file cannot be opened, so callers check for content. Binary mode
// keeps the ELF bytes unchanged.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct ReadelfLoad {
  u32 offset, address, file_size, memory_size, alignment;
};

// The LOAD lines of `readelf -lW`.
std::vector<ReadelfLoad> LoadSegmentsOf(const std::string& listing) {
  std::vector<ReadelfLoad> loads;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    unsigned offset, vaddr, paddr, filesz, memsz, align;
    char flags[8];
    // Other lines of the listing fail to match all six fields and are skipped. The flags may
    // contain a blank, as in "R E", where %7s takes just the R; the alignment is therefore read
    // from the last column instead.
    if (std::sscanf(line.c_str(), " LOAD %x %x %x %x %x %7s", &offset, &vaddr, &paddr, &filesz, &memsz, flags) == 6) {
      const size_t last = line.find_last_of(' ');
      align = static_cast<unsigned>(std::stoul(line.substr(last + 1), nullptr, 16));
      loads.push_back({offset, vaddr, filesz, memsz, align});
    }
  }
  return loads;
}
#endif

TEST(ElfImageTest, CrossBuiltTitleMatchesTheCrossTools) {
#ifndef KIV_PPC_TITLE
  GTEST_SKIP() << "the PowerPC cross tools were not found when the build was configured";
#else
  const std::string elf = ReadText(KIV_PPC_TITLE);
  ASSERT_FALSE(elf.empty());
  auto layout = ParseElfImage(std::span(reinterpret_cast<const u8*>(elf.data()), elf.size()));
  ASSERT_TRUE(layout.has_value()) << layout.error().message;

  const auto loads = LoadSegmentsOf(ReadText(std::string(KIV_PPC_TITLE) + ".segments"));
  ASSERT_GE(loads.size(), 2u);
  // Fatal on mismatch, since the loop below indexes both lists together. ParseElfImage also keeps
  // dynamic segments, so the counts agree only for a title without one.
  ASSERT_EQ(layout->segments.size(), loads.size());
  // 64-bit, so that a segment's address plus its size cannot wrap.
  u64 lowest = UINT64_MAX, highest = 0;
  for (size_t i = 0; i < loads.size(); ++i) {
    EXPECT_EQ(layout->segments[i].offset, loads[i].offset);
    EXPECT_EQ(layout->segments[i].address, loads[i].address);
    EXPECT_EQ(layout->segments[i].file_size, loads[i].file_size);
    EXPECT_EQ(layout->segments[i].memory_size, loads[i].memory_size);
    EXPECT_EQ(layout->segments[i].alignment, loads[i].alignment);
    lowest = std::min<u64>(lowest, loads[i].address);
    highest = std::max<u64>(highest, u64{loads[i].address} + loads[i].memory_size);
  }
  EXPECT_EQ(layout->base_address, 0x82000000u);
  EXPECT_EQ(layout->base_address, lowest);
  EXPECT_EQ(layout->image_size, highest - lowest);

  auto symbols = ParseNmMap(std::string(KIV_PPC_TITLE) + ".map", {});
  ASSERT_TRUE(symbols.has_value()) << symbols.error().message;
  bool found_start = false;
  for (const BinarySymbol& s : *symbols) {
    if (s.name == "_start") {
      found_start = true;
      // Ties the nm listing to the ELF header: both must give the same start address.
      EXPECT_EQ(s.address, layout->entry_point);
      EXPECT_EQ(s.kind, BinarySymbol::kFunction);
    }
    if (s.kind == BinarySymbol::kFunction) {
      bool inside = false;
      for (const ElfSegment& seg : layout->segments) {
        // The end is exclusive: a function at address + memory_size belongs to no part of this
        // segment.
        inside |= s.address >= seg.address && u64{s.address} < u64{seg.address} + seg.memory_size;
      }
      EXPECT_TRUE(inside) << s.name;
    }
  }
  EXPECT_TRUE(found_start);
  // Each data symbol of the title is there with its kind.
  for (const char* name : {"table", "counter", "banner"}) {
    bool found = false;
    // The name and the kind must match on the same symbol; a function of that name would not
    // count.
    for (const BinarySymbol& s : *symbols) found |= s.name == name && s.kind == BinarySymbol::kData;
    EXPECT_TRUE(found) << name;
  }
#endif
}

}  // namespace
}  // namespace kiv::kernel
