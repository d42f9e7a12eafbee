// NtReadFile, NtReadFileScatter and NtWriteFile: the handle checks, offsets, and the completion of
// every combination of event, APC routine and outcome, with the APCs run in a later alertable wait.
#include "file_exports_fixture.h"

#include "base/capture_sink.h"
#include "kernel/objects/event_object.h"
#include "kernel/objects/semaphore_object.h"

namespace kiv::test {
namespace {

// Drives the read, scatter read and write exports through one helper against a file whose errors
// the tests can set, and compares status, status block, event and APC with what each outcome
// should leave. The fixture opens the file and prepares one buffer, which the scatter array also
// points into, so the same memory checks serve the different operations. APCs are only queued by a
// transfer, so an alertable wait must come between the call and the look at APCRuns. Refusals are
// checked through untouched sentinels and the file's read and write counters.
enum class Op { kRead, kScatter, kWrite };
// A warning still completes the request, while an error does not: the status block, event and APC
// depend on that difference, not on whether the status is zero.
enum class Outcome { kSuccess, kWarning, kError };

class TransferTest : public FileExportsTest {
 protected:
  void SetUp() override {
    FileExportsTest::SetUp();
    handle_ = OpenFault(&file_);
    // The buffer spans three pages and the scatter array names the first two, so a scatter read in
    // these tests may cover at most 0x2000 bytes.
    buffer_ = space().SystemHeapAlloc(0x3000, 4096, 1);
    segments_ = Record(8);
    Store(segments_, buffer_);
    Store(segments_ + 4, buffer_ + 0x1000);
    // The fill marks bytes that no transfer has reached; the scatter test looks for it just after
    // the last byte read.
    std::memset(Host(buffer_), 0x22, 0x3000);
  }
  void TearDown() override {
    // The handle is closed first, while the base fixture is still set up.
    Close(handle_);
    FileExportsTest::TearDown();
  }
  ppc::PPCFunc* Export(Op op) {
    return op == Op::kRead ? &KIV_IMP(NtReadFile) : op == Op::kScatter ? &KIV_IMP(NtReadFileScatter) : &KIV_IMP(NtWriteFile);
  }
  // A scatter read takes the address of the segment array where the others take the buffer itself.
  // An offset_record of 0 passes no offset, and the transfer then starts at the file's current
  // position.
  u32 Transfer(Op op, u32 file, u32 event, u32 routine, u32 context, u32 iosb, u32 length, u32 offset_record) {
    const u32 buffer = op == Op::kScatter ? segments_ : buffer_;
    return static_cast<u32>(Call(Export(op), {file, event, routine, context, iosb, buffer, length, offset_record}));
  }
  u32 Offset(u64 value) {
    const u32 record = Record(8);
    Store<u64>(record, value);
    return record;
  }

  FaultFile* file_ = nullptr;
  u32 handle_ = 0;
  u32 buffer_ = 0;
  u32 segments_ = 0;
};

TEST_F(TransferTest, EveryEventRoutineAndOutcomeCompletesAsTheConsoleDoes) {
  Run([&] {
    const u32 routine = APCRoutine();
    for (Op op : {Op::kRead, Op::kScatter, Op::kWrite}) {
      for (bool with_event : {false, true}) {
        // The three routines are none, one made only of low bits, and a real one with a low bit
        // set. Clearing the low bits turns 3 into no routine, so only the last may be queued.
        for (u32 apc : {0u, 3u, routine | 2u}) {
          for (Outcome outcome : {Outcome::kSuccess, Outcome::kWarning, Outcome::kError}) {
            SCOPED_TRACE(::testing::Message() << "op " << int(op) << " event " << with_event << " apc " << apc
                                            << " outcome " << int(outcome));
            const std::optional<Error> error =
                outcome == Outcome::kSuccess ? std::nullopt
                : outcome == Outcome::kWarning ? std::optional(Error(6, "warning", 0x80000005))
                                               : std::optional(Error(1, "device", 0xC0000185));
            // Both errors are set in each round, so one left by the previous outcome cannot leak
            // into a success round.
            file_->read_error = file_->write_error = error;
            const u32 event = with_event ? *table().CreateEvent(true, false) : 0;
            const u32 iosb = SentinelStatusBlock();
            // A fresh context for each round ties a recorded run to the transfer that queued it.
            const u32 context = Record(4);
            APCRuns().clear();
            u32 status = 0;
            // 0x1800 bytes are one and a half pages, which makes the scatter read use both of its
            // segments.
            status = Transfer(op, handle_, event, apc, context, iosb, 0x1800, Offset(0x10));
            AlertableWait();
            const u32 expected_status = outcome == Outcome::kSuccess ? 0u : error->status;
            EXPECT_EQ(status, expected_status);
            const bool completes = outcome != Outcome::kError;
            // A warning reports no bytes, and for an error this value is not used because the
            // block must stay untouched.
            const u32 expected_bytes = outcome == Outcome::kSuccess ? 0x1800u : 0u;
            if (completes) {
              EXPECT_EQ(Load(iosb), expected_status);
              // A warning read of the first chunk ends the scatter read with what it had.
              if (!(op == Op::kScatter && outcome == Outcome::kWarning)) {
                EXPECT_EQ(Load(iosb + 4), expected_bytes);
              }
            } else {
              // After an error neither word of the block is written, so a caller has only the
              // returned status to go by.
              EXPECT_EQ(Load(iosb), kSentinel);
              EXPECT_EQ(Load(iosb + 4), kSentinel);
            }
            const bool queued = completes && apc == (routine | 2u);
            const std::vector<APCRun> runs = queued ? std::vector<APCRun>{{context, iosb, 0}} : std::vector<APCRun>{};
            EXPECT_EQ(APCRuns(), runs);
            if (with_event) {
              u32 type = 0, signalled = 0;
              table().LookupByHandle(event)->As<EventObject>()->Query(&type, &signalled);
              // The event follows completion, so a warning signals it and an error leaves it as it
              // was created.
              EXPECT_EQ(signalled, completes ? 1u : 0u);
              Close(event);
            }
          }
        }
      }
    }
    file_->read_error = std::nullopt;
  });
}

TEST_F(TransferTest, ReadsLandAtTheOffsetOrTheCurrentPosition) {
  Run([&] {
    // Each byte holds the low eight bits of its own offset, so the data read shows where it came
    // from: offset 0x110 gives 0x10.
    for (size_t i = 0; i < file_->bytes.size(); ++i) file_->bytes[i] = static_cast<u8>(i);
    const u32 iosb = SentinelStatusBlock();
    ASSERT_EQ(Transfer(Op::kRead, handle_, 0, 0, 0, iosb, 16, Offset(0x100)), 0u);
    EXPECT_EQ(Host(buffer_)[0], 0x00);
    EXPECT_EQ(Host(buffer_)[15], 0x0F);
    EXPECT_EQ(Load(iosb + 4), 16u);
    ASSERT_EQ(Transfer(Op::kRead, handle_, 0, 0, 0, iosb, 4, 0), 0u);  // from the position after the last read
    // The read of 16 bytes at 0x100 left the position at 0x110, and the read without an offset
    // went on from there.
    EXPECT_EQ(Host(buffer_)[0], 0x10);
    // The scatter array is one word per page of the length.
    ASSERT_EQ(Transfer(Op::kScatter, handle_, 0, 0, 0, iosb, 0x1001, Offset(0x201)), 0u);
    // The first segment takes 0x1000 bytes from offset 0x201, and the one byte left over goes to
    // the second segment.
    EXPECT_EQ(Load(iosb + 4), 0x1001u);
    EXPECT_EQ(Host(buffer_)[0], 0x01);
    EXPECT_EQ(Host(buffer_ + 0x1000)[0], 0x01);  // file offset 0x1201
    // The byte after the last one read still has the fill from SetUp, so the second segment was
    // not written beyond its share.
    EXPECT_EQ(Host(buffer_ + 0x1000)[1], 0x22);
    // Writes go to the file at their offset.
    std::memset(Host(buffer_), 0x77, 8);
    ASSERT_EQ(Transfer(Op::kWrite, handle_, 0, 0, 0, iosb, 8, Offset(0x2000)), 0u);
    // Eight bytes written at 0x2000 end at 0x2008, which becomes the file's size.
    EXPECT_EQ(file_->bytes.size(), 0x2008u);
    EXPECT_EQ(file_->bytes[0x2007], 0x77);
  });
}

TEST_F(TransferTest, BadHandlesReadNothing) {
  Run([&] {
    // A semaphore is a valid handle of the wrong type. For transfers that gives the same
    // 0xC0000008 as a handle that names nothing, not a type mismatch status.
    const u32 semaphore = *table().Insert(KernelObject::Make<SemaphoreObject>(0, 1), {});
    const u32 event = *table().CreateEvent(true, false);
    for (Op op : {Op::kRead, Op::kScatter, Op::kWrite}) {
      const u32 iosb = SentinelStatusBlock();
      EXPECT_EQ(Transfer(op, handle_, semaphore, 0, 0, iosb, 16, 0), 0xC0000008u);  // the event names a semaphore
      EXPECT_EQ(Transfer(op, handle_, 0x12345678, 0, 0, iosb, 16, 0), 0xC0000008u);
      EXPECT_EQ(Transfer(op, semaphore, event, 0, 0, iosb, 16, 0), 0xC0000008u);  // the file names a semaphore
      EXPECT_EQ(Transfer(op, 0, 0, 0, 0, iosb, 16, 0), 0xC0000008u);
      EXPECT_EQ(Load(iosb), kSentinel);
    }
    // The handles are checked before the file is touched, so neither counter has moved for any of
    // the three operations.
    EXPECT_EQ(file_->reads + file_->writes, 0);
    u32 type = 0, signalled = 0;
    table().LookupByHandle(event)->As<EventObject>()->Query(&type, &signalled);
    // A valid event passed with a bad file handle must not be signalled, or a waiter would take
    // the transfer as finished.
    EXPECT_EQ(signalled, 0u);
    Close(semaphore);
    Close(event);
  });
}

TEST_F(TransferTest, RangesOutsideGuestMemoryAreRefusedBeforeTheTransfer) {
  Run([&] {
    const u32 iosb = SentinelStatusBlock();
    const u32 unmapped = 0x10;
    for (Op op : {Op::kRead, Op::kScatter, Op::kWrite}) {
      EXPECT_EQ(Transfer(op, handle_, 0, 0, 0, unmapped, 16, 0), 0xC0000005u);        // status block
      EXPECT_EQ(Transfer(op, handle_, 0, 0, 0, iosb, 16, unmapped), 0xC0000005u);      // byte offset
    }
    // A scatter array shorter than the length needs.
    const u32 last = records_ + kRecordsSize - 4;
    // The array starts at the last word of the records, but a length of 0x1001 covers two pages
    // and needs two words. The second word lies outside the records.
    EXPECT_EQ(static_cast<u32>(Call(&KIV_IMP(NtReadFileScatter), {handle_, 0, 0, 0, iosb, last, 0x1001, 0})), 0xC0000005u);
    EXPECT_EQ(Load(iosb), kSentinel);
    // The refusals come before any transfer, so bad addresses cannot cause a read or write whose
    // result could not be reported.
    EXPECT_EQ(file_->reads + file_->writes, 0);
  });
}

TEST_F(TransferTest, ReadsAreTraced) {
  Run([&] {
    log::CaptureSink sink;
    const u32 iosb = SentinelStatusBlock();
    ASSERT_EQ(Transfer(Op::kRead, handle_, 0, 0, 0x40, iosb, 16, Offset(0x20)), 0u);
    // Handles, addresses and the length are logged in hexadecimal but the offset in decimal, so
    // 0x20 appears as 32.
    EXPECT_TRUE(sink.Contains(fmt::format(
        "NtReadFile handle={:#x} event=0x0 apc=0x0 apc_ctx=0x40 iosb={:#x} buf={:#x} len=0x10 offset=32", handle_, iosb,
        buffer_)));
    EXPECT_TRUE(sink.Contains("NtReadFile -> 0x0 (sync=false, iosb_status=0x0, iosb_info=16, ev_signaled=false, "
                              "apc_requested=false, apc_queued=false)"));
    EXPECT_EQ(Transfer(Op::kRead, 0, 0, 2, 0, iosb, 16, 0), 0xC0000008u);
    // Without a file the closing line is the short form. A routine of 2 counts as requested
    // because the raw argument is not zero, though nothing is queued.
    EXPECT_TRUE(sink.Contains("NtReadFile -> 0xc0000008 (apc_requested=true, apc_queued=false)"));
    // With a file but an event handle that names no event, the closing form, the block read back.
    EXPECT_EQ(Transfer(Op::kRead, handle_, handle_, 0, 0, iosb, 16, 0), 0xC0000008u);
    // The 0x0 and 16 come from the first read, which used the same status block; the refused call
    // wrote nothing over them. A fresh sentinel block here would change the expected text.
    EXPECT_TRUE(sink.Contains("NtReadFile -> 0xc0000008 (sync=false, iosb_status=0x0, iosb_info=16, ev_signaled=false, "
                              "apc_requested=false, apc_queued=false)"));
  });
}

}  // namespace
}  // namespace kiv::test
