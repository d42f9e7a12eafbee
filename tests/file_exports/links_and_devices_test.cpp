// Symbolic links opened and read through their exports, the device controls the kernel answers,
// device objects, and the exports that only report themselves.
#include "file_exports_fixture.h"

#include "base/capture_sink.h"
#include "kernel/objects/event_object.h"
#include "kernel/objects/semaphore_object.h"

namespace kiv::test {
namespace {

// Calls the link, device control and device creation exports with guest records, then checks the
// returned status together with what was left in guest memory. Output words and status blocks hold
// a sentinel before the call, so a refused call is seen to have written nothing as well as to have
// failed. In the loop over the answered controls an alertable wait follows the calls, because a
// queued routine appears in APCRuns only after such a wait. Handles and blocks that a test obtains
// are released before it ends.
class LinksAndDevicesTest : public FileExportsTest {
 protected:
  // The handle word is loaded whatever the status was, so after a refusal handle_out receives the
  // sentinel, not zero.
  u32 OpenLink(std::string_view name, u32* handle_out = nullptr) {
    const u32 handle = SentinelWord();
    const u32 status = static_cast<u32>(Call(&KIV_IMP(NtOpenSymbolicLinkObject), {handle, Attributes(name)}));
    if (handle_out) *handle_out = Load(handle);
    return status;
  }
  // The target through a record of `maximum` bytes: {status, length, bytes}.
  std::tuple<u32, u16, std::string> QueryLink(u32 handle, u16 maximum) {
    const u32 characters = Record(64);
    // The fill shows where the export stopped writing: with a maximum of 3, three target
    // characters are followed by 13 marks in the returned 16 bytes.
    std::memset(Host(characters), '#', 64);
    const u32 record = Record(8);
    // The length starts at a value that no test expects, so a length of 0 read back must have been
    // written by the export.
    Store<u16>(record, 0x7777);
    Store<u16>(record + 2, maximum);
    Store(record + 4, characters);
    const u32 status = static_cast<u32>(Call(&KIV_IMP(NtQuerySymbolicLinkObject), {handle, record}));
    // Only the first 16 bytes are returned, so a longer target has to be checked by its reported
    // length and its first 16 characters.
    return {status, Load<u16>(record), std::string(reinterpret_cast<char*>(Host(characters)), 16)};
  }
  // The handle must name a live event, because the result of the lookup is used directly.
  bool Signalled(u32 event) {
    u32 type = 0, state = 0;
    table().LookupByHandle(event)->As<EventObject>()->Query(&type, &state);
    return state != 0;
  }
};

TEST_F(LinksAndDevicesTest, LinksOpenByNameAndGiveTheirTargets) {
  Run([&] {
    recording_.CreateLink("cache:", "\\Device\\Harddisk0\\Cache0");
    u32 link = 0;
    ASSERT_EQ(OpenLink("\\??\\cache:", &link), 0u);
    EXPECT_EQ(recording_.names.back(), "cache:");
    const ObjectPin pin = table().LookupByHandle(link);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->GetKind(), ObjectKind::kSymbolicLink);
    EXPECT_EQ(pin->As<SymbolicLinkObject>()->GetLinkName(), "cache:");
    EXPECT_NE(pin->GetBodyAddress(), 0u);
    const std::string target = "\\Device\\Harddisk0\\Cache0";
    // A maximum of 0 is still a success: the length becomes 0 and no byte is written.
    EXPECT_EQ(QueryLink(link, 0), std::make_tuple(0u, u16{0}, std::string(16, '#')));
    // A short record truncates without an error, and the length reports the 3 bytes copied, not
    // the 24 of the whole target.
    EXPECT_EQ(QueryLink(link, 3), std::make_tuple(0u, u16{3}, "\\De" + std::string(13, '#')));
    auto [status, length, bytes] = QueryLink(link, 64);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(length, target.size());
    EXPECT_EQ(bytes, target.substr(0, 16));
    Close(link);
  });
}

TEST_F(LinksAndDevicesTest, RefusedLinksWriteNoHandle) {
  Run([&] {
    const u32 handle = SentinelWord();
    // An unknown name and a malformed one fail differently: 0xC0000034 for a name that is not
    // found, 0xC0000033 for one with a refused character such as the question mark.
    EXPECT_EQ(OpenLink("nothing:"), 0xC0000034u);
    EXPECT_EQ(OpenLink("game?:"), 0xC0000033u);
    EXPECT_EQ(OpenLink("..\\..\\outside"), 0xC0000034u);
    EXPECT_EQ(Call(&KIV_IMP(NtOpenSymbolicLinkObject), {handle, 0}), 0xC000000Du);
    EXPECT_EQ(Call(&KIV_IMP(NtOpenSymbolicLinkObject), {0, Attributes("game:")}), 0xC000000Du);
    EXPECT_EQ(Call(&KIV_IMP(NtOpenSymbolicLinkObject), {0x10, Attributes("game:")}), 0xC0000005u);
    // Of the calls above, only the one with null attributes was given this word. It must still
    // hold the sentinel here, as the check after the loop relies on that when no link could be
    // opened.
    EXPECT_EQ(Load(handle), kSentinel);
    // A full table: the status of the failure, nothing written, the block freed once.
    table().SetSlotLimitForTesting(table().GetSlotCount());
    std::vector<u32> links;
    const u32 game = Attributes("game:");
    u64 status = 0;
    while ((status = Call(&KIV_IMP(NtOpenSymbolicLinkObject), {handle, game})) == 0) links.push_back(Load(handle));
    // Any status in the error range will do, since the test does not depend on which code a full
    // table gives.
    EXPECT_GE(status, 0xC0000000u);
    EXPECT_EQ(Load(handle), links.empty() ? kSentinel : links.back());
    u32 link = 0;
    // The slot limit is not lifted again in this test, so the event and the link opened below need
    // free slots.
    for (u32 h : links) Close(h);
    // Query: no object, not a link, no record.
    const u32 event = *table().CreateEvent(true, false);
    EXPECT_EQ(std::get<0>(QueryLink(0x1234, 8)), 0xC0000008u);
    EXPECT_EQ(std::get<0>(QueryLink(event, 8)), 0xC0000024u);
    ASSERT_EQ(OpenLink("game:", &link), 0u);
    EXPECT_EQ(Call(&KIV_IMP(NtQuerySymbolicLinkObject), {link, 0}), 0xC000000Du);
    Close(link);
    Close(event);
  });
}

TEST_F(LinksAndDevicesTest, TheAnsweredDeviceControls) {
  Run([&] {
    const u32 file = Open("game:\\default.xex");
    const u32 event = *table().CreateEvent(true, false);
    const u32 routine = APCRoutine();
    const u32 output = Record(32);
    // The APC context is fixed at 0x77 and there is no input buffer, so a routine that ran can be
    // recognised by its first argument.
    auto control = [&](u32 handle, u32 event_handle, u32 apc, u32 iosb, u32 code, u32 out, u32 length) {
      return static_cast<u32>(
          Call(&KIV_IMP(NtDeviceIoControlFile), {handle, event_handle, apc, 0x77, iosb, code, 0, 0, out, length}));
    };
    // Each entry gives a control code, the smallest output length it accepts and the exact bytes
    // of its answer.
    const struct {
      u32 code, minimum;
      std::vector<u8> bytes;
    } answers[] = {
        {0x70000, 8, {0x00, 0x00, 0x07, 0xF8, 0x00, 0x00, 0x02, 0x00}},
        {0x74004, 16, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xF0, 0x00}},
    };
    for (const auto& a : answers) {
      SCOPED_TRACE(a.code);
      // The event was signalled and the routine ran in the previous round, so both traces are
      // cleared before the refusal is checked.
      table().LookupByHandle(event)->As<EventObject>()->Reset();
      APCRuns().clear();
      std::memset(Host(output), 0xEE, 32);
      u32 iosb = SentinelStatusBlock();
      // One byte short of the minimum, 7 for the first code and 15 for the second, is refused with
      // no status block, event or APC.
      EXPECT_EQ(control(file, event, routine | 3, iosb, a.code, output, a.minimum - 1), 0xC0000023u);
      EXPECT_EQ(Load(iosb), kSentinel);
      EXPECT_FALSE(Signalled(event));
      // A wrongly queued APC would run in this wait, so an empty list afterwards shows that none
      // was queued.
      AlertableWait();
      EXPECT_TRUE(APCRuns().empty());
      EXPECT_EQ(control(file, event, routine | 3, iosb, a.code, output, 32), 0u);
      EXPECT_EQ(std::vector<u8>(Host(output), Host(output) + a.minimum), a.bytes);
      // Although 32 bytes were offered, the answer ends at its minimum and the next byte keeps the
      // 0xEE fill.
      EXPECT_EQ(Host(output)[a.minimum], 0xEE);
      EXPECT_EQ(Load(iosb), 0u);
      EXPECT_EQ(Load(iosb + 4), a.minimum);
      EXPECT_TRUE(Signalled(event));
      AlertableWait();
      EXPECT_EQ(APCRuns(), (std::vector<APCRun>{{0x77, iosb, 0}}));  // the routine with its low bits cleared
    }
    log::CaptureSink sink;
    const u32 iosb = SentinelStatusBlock();
    // The refused calls from here on share one status block, so the single sentinel check after
    // them covers all five.
    EXPECT_EQ(control(file, event, 0, iosb, 0x12345, output, 32), 0xC000000Du);
    EXPECT_TRUE(sink.Contains("unimplemented: NtDeviceIoControlFile(0x12345)"));
    EXPECT_EQ(control(0x1234, 0, 0, iosb, 0x70000, output, 32), 0xC0000008u);
    // An event handle in the file's place exists but has the wrong type, which gives 0xC0000024
    // instead of the 0xC0000008 for a handle that names nothing.
    EXPECT_EQ(control(event, 0, 0, iosb, 0x70000, output, 32), 0xC0000024u);
    EXPECT_EQ(control(file, 0, 0, iosb, 0x70000, 0, 32), 0xC000000Du);
    EXPECT_EQ(control(file, 0, 0, iosb, 0x70000, 0x10, 32), 0xC0000005u);
    EXPECT_EQ(Load(iosb), kSentinel);
    // Another handle in the event's place is ignored.
    EXPECT_EQ(control(file, file, 0, iosb, 0x70000, output, 8), 0u);
    Close(event);
    Close(file);
  });
}

TEST_F(LinksAndDevicesTest, DeviceObjectsCarryTheirExtension) {
  Run([&] {
    // The sizes lie below, at and above 4096, the least extension block the test accepts: 16 must
    // still yield 4096 bytes, while 0x3000 must yield at least 0x3000.
    for (u32 size : {0u, 16u, 4096u, 0x3000u}) {
      const u32 out = SentinelWord();
      ASSERT_EQ(Call(&KIV_IMP(IoCreateDevice), {0, size, 0, 0x22, 0, out}), 0u);
      const u32 device = Load(out);
      ASSERT_NE(device, kSentinel);
      // The first nine words of the device are zero, apart from the one at 0x18, which holds the
      // extension's address.
      for (u32 i = 0; i < 36; i += 4) {
        if (i != 0x18) {
          EXPECT_EQ(Load(device + i), 0u) << i;
        }
      }
      const u32 extension = Load(device + 0x18);
      ASSERT_NE(extension, 0u);
      // The whole extension is the device's: a block of at least max(size, 4096) bytes.
      u32 block_size = 0;
      ASSERT_NE(space().LookupHeap(extension), nullptr);
      // Freeing the block is also how its real size is learned. The extension's address was read
      // from the device earlier, so the device can be freed last.
      space().SystemHeapFree(extension, &block_size);
      EXPECT_GE(block_size, std::max(size, 4096u));
      space().SystemHeapFree(device, nullptr);
    }
    EXPECT_EQ(Call(&KIV_IMP(IoCreateDevice), {0, 0, 0, 0, 0, 0}), 0xC000000Du);
    EXPECT_EQ(Call(&KIV_IMP(IoCreateDevice), {0, 0, 0, 0, 0, 0x10}), 0xC0000005u);
    const u32 out = SentinelWord();
    // This size is 16 bytes short of 4 GB, so rounding it up to a page in 32 bits would wrap to 0.
    // It must fail and leave the output word alone.
    EXPECT_EQ(Call(&KIV_IMP(IoCreateDevice), {0, 0xFFFFFFF0u, 0, 0, 0, out}), 0xC0000017u);
    EXPECT_EQ(Load(out), kSentinel);
  });
}

TEST_F(LinksAndDevicesTest, TheReportingExportsSucceedAndSaySo) {
  Run([&] {
    log::CaptureSink sink;
    EXPECT_EQ(Call(&KIV_IMP(IoDismountVolumeByFileHandle), {0xF8000010}), 0u);
    EXPECT_EQ(Call(&KIV_IMP(IoDismountVolumeByName), {0x1234}), 0u);
    EXPECT_EQ(Call(&KIV_IMP(IoSynchronousDeviceIoControlRequest), {0x70000, 1, 2}), 0u);
    EXPECT_EQ(Call(&KIV_IMP(StfsCreateDevice), {1, 2}), 0u);
    EXPECT_EQ(Call(&KIV_IMP(StfsControlDevice), {1, 0x42}), 0u);
    // The expected texts also fix which argument is logged: StfsControlDevice reports its second,
    // 0x42, not the 1 before it.
    for (const char* text : {"unimplemented: IoDismountVolumeByFileHandle(0xf8000010)", "unimplemented: IoDismountVolumeByName",
                             "unimplemented: IoSynchronousDeviceIoControlRequest(0x70000)",
                             "unimplemented: StfsCreateDevice", "unimplemented: StfsControlDevice(0x42)"}) {
      EXPECT_EQ(sink.Count(text), 1u) << text;
    }
  });
}

}  // namespace
}  // namespace kiv::test
