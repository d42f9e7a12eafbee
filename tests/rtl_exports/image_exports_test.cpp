// RtlImageNtHeader and RtlImageXexHeaderField through their guest entries, and the
// exception-support exports that only report themselves.
#include <gtest/gtest.h>

#include <vector>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "host/standins/xex_builder.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/heap_types.h"
#include "support/guest_arena_fixture.h"

KIV_DECLARE_IMP(RtlImageNtHeader);
KIV_DECLARE_IMP(RtlImageXexHeaderField);
KIV_DECLARE_IMP(RtlCaptureContext);
KIV_DECLARE_IMP(RtlUnwind);
KIV_DECLARE_IMP(__C_specific_handler);

namespace kiv::test {
namespace {

using ImageExports = GuestArenaFixture;

// A DOS stub with e_lfanew = offset and, when sign is set, "PE\0\0" there.
std::vector<u8> PeImage(u32 offset, u32 size, bool sign = true) {
  std::vector<u8> image(size, 0);
  image[0] = 'M';
  image[1] = 'Z';
  for (int i = 0; i < 4; ++i) image[0x3C + i] = static_cast<u8>(offset >> (8 * i));
  if (sign && offset + 4 <= size) {
    image[offset] = 'P';
    image[offset + 1] = 'E';
  }
  return image;
}

TEST_F(ImageExports, NtHeaderFindsThePeSignature) {
  const u32 image = Place(PeImage(0x80, 0x100));
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageNtHeader), {image}), image + 0x80);
  struct Case {
    const char* what;
    std::vector<u8> bytes;
  } refused[] = {
      {"no MZ", [] { auto i = PeImage(0x80, 0x100); i[1] = 'X'; return i; }()},
      {"no PE", PeImage(0x80, 0x100, false)},
      {"PE not followed by two zeros", [] { auto i = PeImage(0x80, 0x100); i[0x83] = 1; return i; }()},
      {"e_lfanew 0x10000000", PeImage(0x10000000, 0x100)},
      {"e_lfanew past the arena", PeImage(0x0FFFFFFF, 0x100)},
  };
  for (const auto& c : refused) EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageNtHeader), {Place(c.bytes)}), 0u) << c.what;
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageNtHeader), {0}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageNtHeader), {kNoAccessPage}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageNtHeader), {0xFFFFFFF0u}), 0u);
  // The signature may sit in the read-only page; the offset may be 0 (MZ where PE would be: refused).
  const u32 near_end = kReadOnlyPage - 0x40;
  Write(near_end, PeImage(0x40, 0x40, false));
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageNtHeader), {near_end}), 0u) << "0xA5 bytes are no signature";
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageNtHeader), {Place(PeImage(0, 0x40, false))}), 0u);
}

// An XEX header: magic, flags, length at +8, count at +20, then {key, value} pairs.
class XexHeader {
 public:
  explicit XexHeader(u32 length) : bytes_(length, 0) { Word(0, 0x58455832); Word(8, length); }
  XexHeader& Entry(u32 key, u32 value) {
    const u32 i = count_++;
    Word(20, count_);
    Word(24 + 8 * i, key);
    Word(28 + 8 * i, value);
    return *this;
  }
  XexHeader& Word(u32 offset, u32 value) {
    StoreBE<u32>(bytes_.data() + offset, value);
    return *this;
  }
  const std::vector<u8>& bytes() const { return bytes_; }

 private:
  std::vector<u8> bytes_;
  u32 count_ = 0;
};

TEST_F(ImageExports, XexHeaderFieldByKeyKind) {
  XexHeader header(0x100);
  header.Entry(0x00010100, 0x82000000).Entry(0x00010001, 0x00123456).Entry(0x000183FF, 0x60).Entry(0x00020200, 0x44);
  const u32 at = Place(header.bytes());
  struct Case {
    u32 key;
    u32 result;
  } cases[] = {
      {0x00010100, 0x82000000},  // low byte 0: the value
      {0x00010001, at + 24 + 8 + 4},  // low byte 1: the address of the value word
      {0x000183FF, at + 0x60},  // other: header + value
      {0x00020200, 0x44},
      {0x00030000, 0},  // absent
  };
  for (const auto& c : cases) EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {at, c.key}), c.result) << std::hex << c.key;
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {0, 0x00010100}), 0u);
}

TEST_F(ImageExports, XexHeaderFieldTrustsOnlyTheCheckedSpan) {
  // A length word of 0xFFFFFFFF: the span fails its check, nothing is searched.
  XexHeader huge(0x40);
  huge.Entry(0x00010100, 7).Word(8, 0xFFFFFFFF);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {Place(huge.bytes()), 0x00010100}), 0u);
  // A length below the directory's start.
  XexHeader small(0x40);
  small.Entry(0x00010100, 7).Word(8, 20);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {Place(small.bytes()), 0x00010100}), 0u);
  // A count past the span: entries beyond the length are not read, even when present.
  XexHeader cut(0x28);
  cut.Entry(0x00010100, 1);
  const u32 at = Place(cut.bytes());
  StoreBE<u32>(Host(at + 20), 2);
  StoreBE<u32>(Host(at + 0x28), 0x00020200);
  StoreBE<u32>(Host(at + 0x2C), 9);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {at, 0x00010100}), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {at, 0x00020200}), 0u);
  // A header that runs into the no-access page, and one that lies in it.
  XexHeader edge(0x40);
  edge.Entry(0x00010100, 5).Word(8, 0x80);
  kernel::BaseHeap* heap = space_.LookupHeap(kReadOnlyPage);
  ASSERT_TRUE(heap->Protect(kReadOnlyPage, kPageSize, kernel::kProtectRead | kernel::kProtectWrite));
  Write(kNoAccessPage - 0x40, edge.bytes());
  ASSERT_TRUE(heap->Protect(kReadOnlyPage, kPageSize, kernel::kProtectRead));
  EXPECT_EQ(LoadBE<u32>(Host(kNoAccessPage - 0x40 + 24)), 0x00010100u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {kNoAccessPage - 0x40, 0x00010100}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {kNoAccessPage, 0x00010100}), 0u);
}

// The header copy of an image that the XEX writer built: the directory index of each key is looked
// up in the bytes, so the expected addresses do not depend on the writer's order.
TEST_F(ImageExports, XexHeaderFieldOnABuiltImage) {
  host::XexBuilder builder;
  builder.entry_point = 0x82010010;
  builder.stack_size = 0x40000;
  builder.sections = {{".text", 0x10000, std::vector<u8>(0x100, 0x60), 0, 0x60000020}};
  builder.resources = {{"RES1", 0x82030000, 0x100}};
  builder.extra_headers = {{0x00010201, 0x82000000, {}}};
  const std::vector<u8> file = builder.Build();
  const u32 length = LoadBE<u32>(file.data() + 8);
  ASSERT_LE(length, file.size());
  const u32 at = Place(std::span<const u8>(file.data(), length));
  const auto directory_value = [&](u32 key) -> u32 {
    const u32 count = LoadBE<u32>(file.data() + 20);
    for (u32 i = 0; i < count; ++i) {
      if (LoadBE<u32>(file.data() + 24 + 8 * i) == key) return at + 24 + 8 * i + 4;
    }
    ADD_FAILURE() << "no key " << std::hex << key;
    return 0;
  };
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {at, 0x00010100}), 0x82010010u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {at, 0x00020200}), 0x40000u);
  const u32 word = directory_value(0x00010201);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {at, 0x00010201}), word);
  EXPECT_EQ(Load32(word), 0x82000000u);
  const u32 resources = static_cast<u32>(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {at, 0x000002FF}));
  EXPECT_EQ(resources, at + Load32(directory_value(0x000002FF)));
  EXPECT_EQ(Load32(resources), 4u + 16u) << "the resource header: its size, then one entry";
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {at, 0x00030000}), 0u);
  // A length word of 0xFFFFFFFF: nothing is read past the checked span, the answer is 0.
  Store32(at + 8, 0xFFFFFFFF);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlImageXexHeaderField), {at, 0x00010100}), 0u);
}

TEST_F(ImageExports, ExceptionSupportReportsEveryCallAndKeepsRegisters) {
  log::CaptureSink sink;
  struct Case {
    ppc::PPCFunc* entry;
    const char* text;
  } cases[] = {
      {KIV_EXPORT_ENTRY(RtlCaptureContext), "unimplemented: RtlCaptureContext"},
      {KIV_EXPORT_ENTRY(RtlUnwind), "unimplemented: RtlUnwind"},
      {KIV_EXPORT_ENTRY(__C_specific_handler), "unimplemented: __C_specific_handler"},
  };
  for (const auto& c : cases) {
    Call(c.entry, {0x11, 0x22, 0x33});
    const ppc::PPCContext before = context();
    Call(c.entry, {});
    EXPECT_EQ(std::memcmp(&before, &context(), sizeof(before)), 0) << c.text;
    EXPECT_EQ(sink.Count(c.text), 2u) << c.text;
  }
  for (const auto& m : sink.Messages()) {
    EXPECT_EQ(m.category, "kernel");
    EXPECT_EQ(m.level, log::kWarning);
  }
}

}  // namespace
}  // namespace kiv::test
