// The object-manager exports through their guest entries on guest threads of a test title: what
// each stores and returns over the kinds of objects, the once-only warnings, reference balance,
// handle duplication and close, threads by id, events and the title file system's links.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "host/standins/host_file_system.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/modules/module_object.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/notification_broadcaster.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/semaphore_object.h"
#include "support/test_title.h"

// Calls the object-manager exports on a title's guest threads while the host-side object table
// creates the objects and shows the effects. A test makes its handles through title_.objects(),
// hands title_.Run a lambda, and inside it calls an export, then reads the guest out word, the
// object's guest-held count or its handles. Out words are preset to 0xEEEEEEEE where the test must
// tell an untouched word from a stored one. Captured log messages show which refusals are warned
// about and how often. Run returns after the lambda has ended, so the lambdas can capture locals
// by reference.
KIV_DECLARE_IMP(ObOpenObjectByName);
KIV_DECLARE_IMP(ObOpenObjectByPointer);
KIV_DECLARE_IMP(ObLookupThreadByThreadId);
KIV_DECLARE_IMP(ObReferenceObjectByHandle);
KIV_DECLARE_IMP(ObReferenceObjectByName);
KIV_DECLARE_IMP(ObReferenceObject);
KIV_DECLARE_IMP(ObDereferenceObject);
KIV_DECLARE_IMP(ObCreateSymbolicLink);
KIV_DECLARE_IMP(ObDeleteSymbolicLink);
KIV_DECLARE_IMP(NtDuplicateObject);
KIV_DECLARE_IMP(NtClose);
KIV_DECLARE_IMP(NtQueryEvent);

namespace kiv::test {
namespace {

using kernel::KernelObject;
using kernel::KernelThread;
using kernel::ObjectKind;

// These are NTSTATUS codes as the exports return them; 0 is success.
constexpr u32 kInvalidHandle = 0xC0000008;
constexpr u32 kInvalidParameter = 0xC000000D;
constexpr u32 kTypeMismatch = 0xC0000024;
constexpr u32 kNameNotFound = 0xC0000034;
constexpr u32 kNotFound = 0xC0000225;
// This is the NT pseudo-handle -2 in 32 bits. It means whichever thread passes it, so it has to be
// used on the guest thread itself.
constexpr u32 kCurrentThread = 0xFFFFFFFE;

// Both tests that count this message pass a user module, so the 8 is that object's type number as
// the log prints it.
constexpr const char* kModuleWarning = "ObReferenceObjectByHandle on object type 8 with no guest body returns 0";

class ObjectManagerTest : public ::testing::Test {
 protected:
  // Keeps the low 32 bits of the result, the width of a status code.
  u32 Call(CallExport& call, ppc::PPCFunc* function, std::initializer_list<u64> args) {
    return static_cast<u32>(call(function, args));
  }
  // The handle must still be open, because the lookup's result is dereferenced at once; the same
  // goes for Held.
  u32 Body(u32 handle) { return title_.objects().LookupByHandle(handle)->GetBodyAddress(); }
  // Counts the references the guest took through the exports, apart from open handles: an event
  // with an open handle and no such reference gives 0.
  u32 Held(u32 handle) { return title_.objects().LookupByHandle(handle)->GetGuestHeldCount(); }
  u32 TypeRecord(ObjectKind kind) { return title_.state().GetObjectTypeAddress(kind); }
  // An X_ANSI_STRING for `text` at `record`, its bytes right behind it.
  void StoreAnsi(CallExport& call, u32 record, std::string_view text) {
    // Length and maximum length are equal and count no terminator, as none is stored:
    // "\BaseNamedObjects\Ready" gives 23 in both.
    call.Store<u16>(record, static_cast<u16>(text.size()));
    call.Store<u16>(record + 2, static_cast<u16>(text.size()));
    call.Store<u32>(record + 4, record + 8);
    std::memcpy(call.Host(record + 8), text.data(), text.size());
  }

  TestTitle title_;
};

// Each successful row takes one reference on its object, and the counts after the loop rely on
// exactly these rows. Adding or removing a row means adjusting those counts and the dereferences
// that follow.
TEST_F(ObjectManagerTest, ReferenceByHandleOverKindsAndTypeRecords) {
  const u32 event = title_.objects().CreateEvent(true, false).value();
  const u32 semaphore = title_.objects().Create(KernelObject::Make<kernel::SemaphoreObject>(0, 1), 0, 20).value();
  kernel::NotificationBroadcaster broadcaster(&title_.objects());
  const u32 listener = broadcaster.CreateListener(~u64{0}, 1).value();
  const u32 module = kernel::ModuleObject::CreateUserModule(title_.runtime());
  ASSERT_NE(module, 0u);
  log::CaptureSink sink;
  title_.Run([&](CallExport& call) {
    const u32 kthread = KernelThread::GetCallingThread()->GetGuestObject();
    const u32 own_handle = KernelThread::GetCallingThread()->GetHandle();
    const u32 out = call.base();
    // The last field is what the out word must hold after the call; 0xEEEEEEEE there means the
    // export must not write it.
    struct Case {
      const char* what;
      u32 handle, type, status, stored;
    };
    // A type of 0 accepts an object of another kind too, while a record of the wrong kind is
    // refused, except that the listener passes as an event. The module succeeds but stores 0,
    // having no body to point at. The own handle and the pseudo-handle lead to the same thread
    // object, so that object is referenced twice.
    const Case cases[] = {
        {"event with the event record", event, TypeRecord(ObjectKind::kEvent), 0, Body(event)},
        {"event with any type", event, 0, 0, Body(event)},
        {"semaphore with the event record", semaphore, TypeRecord(ObjectKind::kEvent), kTypeMismatch, 0xEEEEEEEE},
        {"semaphore with its own record", semaphore, TypeRecord(ObjectKind::kSemaphore), 0, Body(semaphore)},
        {"listener with the event record", listener, TypeRecord(ObjectKind::kEvent), 0, Body(listener)},
        {"module without a body", module, TypeRecord(ObjectKind::kEvent), 0, 0},
        {"own thread handle", own_handle, TypeRecord(ObjectKind::kThread), 0, kthread},
        {"the calling thread", kCurrentThread, 0, 0, kthread},
        {"a handle that names nothing", 0x12345678, 0, kInvalidHandle, 0xEEEEEEEE},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      call.Store<u32>(out, 0xEEEEEEEE);
      EXPECT_EQ(Call(call, KIV_IMP(ObReferenceObjectByHandle), {c.handle, c.type, out}), c.status);
      EXPECT_EQ(call.Load<u32>(out), c.stored);
    }
    EXPECT_NE(Body(listener), 0u);
    // Both event rows succeeded, which makes 2.
    EXPECT_EQ(Held(event), 2u);
    // Only the row with the semaphore's own record counts; the mismatch took no reference.
    EXPECT_EQ(Held(semaphore), 1u);
    // Without an out word.
    EXPECT_EQ(Call(call, KIV_IMP(ObReferenceObjectByHandle), {event, 0, 0}), 0u);
    // The reference is taken even though its address was stored nowhere, so three dereferences are
    // due: two from the table and this one.
    EXPECT_EQ(Held(event), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(call, KIV_IMP(ObDereferenceObject), {Body(event)}), 0u);
    EXPECT_EQ(Held(event), 0u);
    // This is the second call on the module. With one warning expected at the end, it also shows
    // that the warning is not repeated.
    EXPECT_EQ(Call(call, KIV_IMP(ObReferenceObjectByHandle), {module, 0, out}), 0u);
    // Every reference taken is given back: the thread's twice.
    for (u32 address : {Body(semaphore), Body(listener), kthread, kthread}) {
      EXPECT_EQ(Call(call, KIV_IMP(ObDereferenceObject), {address}), 0u);
    }
    EXPECT_EQ(Held(semaphore), 0u);
    EXPECT_EQ(Held(listener), 0u);
  });
  EXPECT_EQ(sink.Count(kModuleWarning), 1u);
}

// Eight threads make 20 calls each, so 160 calls compete for a single warning. A once-only check
// that was not atomic could let more than one through.
TEST_F(ObjectManagerTest, BodilessWarningOnceAcrossThreads) {
  const u32 module = kernel::ModuleObject::CreateUserModule(title_.runtime());
  log::CaptureSink sink;
  // The guest threads add to this concurrently, hence the atomic.
  std::atomic<u32> failures{0};
  std::vector<u32> threads;
  for (int i = 0; i < 8; ++i) {
    threads.push_back(title_.Start([&](CallExport& call) {
      for (int n = 0; n < 20; ++n) {
        if (call(KIV_IMP(ObReferenceObjectByHandle), {module, 0, call.base()}) != 0) failures.fetch_add(1);
      }
    }));
  }
  // All threads must have ended before the totals are read, and before the locals their lambdas
  // refer to go out of scope.
  for (u32 thread : threads) title_.Join(thread);
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(sink.Count(kModuleWarning), 1u);
}

TEST_F(ObjectManagerTest, DuplicateOverSourcesOptionsAndOutWords) {
  title_.Run([&](CallExport& call) {
    const u32 out = call.base();
    for (u32 options : {0u, 1u, 3u}) {
      for (bool with_out : {false, true}) {
        SCOPED_TRACE(testing::Message() << "options " << options << " out " << with_out);
        const u32 word = with_out ? out : 0;
        // A valid source.
        const u32 event = title_.objects().CreateEvent(false, false).value();
        // A new sink for each combination keeps the warning count below to this round's calls.
        log::CaptureSink sink;
        call.Store<u32>(out, 0xEEEEEEEE);
        EXPECT_EQ(Call(call, KIV_IMP(NtDuplicateObject), {event, word, options}), 0u);
        if (with_out) {
          const u32 copy = call.Load<u32>(out);
          EXPECT_NE(copy, event);
          EXPECT_TRUE(title_.objects().LookupByHandle(copy));
          EXPECT_EQ(Call(call, KIV_IMP(NtClose), {copy}), 0u);
        } else {
          // Without an out word the call still succeeds, and the preset word shows that nothing
          // was written to it.
          EXPECT_EQ(call.Load<u32>(out), 0xEEEEEEEEu);
        }
        // Only the value 1 closes the source. 3 has the same low bit set and still leaves it open,
        // so testing that bit alone would be wrong.
        EXPECT_EQ(static_cast<bool>(title_.objects().LookupByHandle(event)), options != 1);
        if (options != 1) {
          // With options 1 the source is already closed, and closing it again would return the
          // invalid-handle status.
          EXPECT_EQ(Call(call, KIV_IMP(NtClose), {event}), 0u);
        }
        // A source that names nothing.
        call.Store<u32>(out, 0xEEEEEEEE);
        EXPECT_EQ(Call(call, KIV_IMP(NtDuplicateObject), {0x12345678, word, options}), kInvalidHandle);
        // The bool factors pick one value: with an out word 0xFFFFFFFF * 1 + 0xEEEEEEEE * 0 is
        // 0xFFFFFFFF, without one it is the preset 0xEEEEEEEE. A failed duplication therefore
        // overwrites the out word instead of leaving it alone.
        EXPECT_EQ(call.Load<u32>(out), 0xFFFFFFFFu * with_out + 0xEEEEEEEEu * !with_out);
        size_t warned = 0;
        for (const auto& m : sink.Messages()) warned += m.text.starts_with("NtDuplicateObject: source handle 12345678 not closed, ");
        // The warning is about closing the source, so it is expected only for the option value
        // that closes it.
        EXPECT_EQ(warned, options == 1 ? 1u : 0u);
        // The calling thread's pseudo-handle (options 1 would close the thread's own handle, which
        // the title waits on).
        // Without an out word the copy could not be closed again.
        if (options == 1 || !with_out) continue;
        call.Store<u32>(out, 0xEEEEEEEE);
        EXPECT_EQ(Call(call, KIV_IMP(NtDuplicateObject), {kCurrentThread, word, options}), 0u);
        if (with_out) {
          const u32 copy = call.Load<u32>(out);
          // The copy is a real handle that the table can look up, unlike the pseudo-handle it was
          // made from.
          EXPECT_EQ(title_.objects().LookupByHandle(copy)->GetKind(), ObjectKind::kThread);
          EXPECT_EQ(Call(call, KIV_IMP(NtClose), {copy}), 0u);
        }
      }
    }
  });
}

TEST_F(ObjectManagerTest, CloseOfHandlesThatNameNothing) {
  title_.Run([&](CallExport& call) {
    const u32 event = title_.objects().CreateEvent(false, false).value();
    EXPECT_EQ(Call(call, KIV_IMP(NtClose), {event}), 0u);
    EXPECT_EQ(Call(call, KIV_IMP(NtClose), {event}), kInvalidHandle);
    EXPECT_EQ(Call(call, KIV_IMP(NtClose), {0}), kInvalidHandle);
    // All ones is also what a failed duplication leaves in the out word, so a title that closes it
    // unchecked gets a plain refusal.
    EXPECT_EQ(Call(call, KIV_IMP(NtClose), {0xFFFFFFFF}), kInvalidHandle);
  });
}

TEST_F(ObjectManagerTest, ReferenceAndDereferenceByAddress) {
  const u32 event = title_.objects().CreateEvent(false, false).value();
  log::CaptureSink sink;
  title_.Run([&](CallExport& call) {
    const u32 body = Body(event);
    // Cleared first, so that the body address found in r3 afterwards can only come from this call.
    call.context().r3 = 0;
    (void)call(KIV_IMP(ObReferenceObject), {body});
    EXPECT_EQ(call.context().r3, body) << "r3 stays as the guest passed it";
    (void)call(KIV_IMP(ObReferenceObject), {body});
    EXPECT_EQ(Held(event), 2u);
    EXPECT_EQ(Call(call, KIV_IMP(ObDereferenceObject), {body}), 0u);
    EXPECT_EQ(Call(call, KIV_IMP(ObDereferenceObject), {body}), 0u);
    EXPECT_EQ(Held(event), 0u);
    // A count of 0 refuses, warned with the error's message; still 0.
    EXPECT_EQ(Call(call, KIV_IMP(ObDereferenceObject), {body}), 0u);
    EXPECT_EQ(Held(event), 0u);
    // Addresses of no object: the reference warns once, the dereference every time.
    for (int i = 0; i < 2; ++i) {
      (void)call(KIV_IMP(ObReferenceObject), {0x40F00000});
      // The status is 0 here too, so the guest cannot tell the refusal from a release; only the
      // log shows it.
      EXPECT_EQ(Call(call, KIV_IMP(ObDereferenceObject), {0x40F00000}), 0u);
    }
  });
  size_t not_released = 0;
  // Matches the start of the message only, since the text after the comma is the error's own.
  for (const auto& m : sink.Messages()) not_released += m.text.starts_with(fmt::format("ObDereferenceObject: {:#x} not released, ", Body(event)));
  // Three dereferences met two references, so only the third is logged.
  EXPECT_EQ(not_released, 1u);
  EXPECT_EQ(sink.Count("ObReferenceObject: 0x40f00000 is not a registered object"), 1u);
  EXPECT_EQ(sink.Count("ObDereferenceObject: 0x40f00000 is not a registered object"), 2u);
}

TEST_F(ObjectManagerTest, LookupThreadByIdOnALiveAndAnEndedThread) {
  std::atomic<u32> ended_id{0};
  // This thread runs to its end before the next Run begins, so its id then belongs to an ended
  // thread.
  title_.Run([&](CallExport&) { ended_id = KernelThread::GetCallingThread()->GetThreadID(); });
  title_.Run([&](CallExport& call) {
    KernelThread* self = KernelThread::GetCallingThread();
    const u32 out = call.base();
    // The running thread may already be referenced, so the checks compare with this starting
    // count, not with 0.
    const u32 held = Held(self->GetHandle());
    EXPECT_EQ(Call(call, KIV_IMP(ObLookupThreadByThreadId), {self->GetThreadID(), out}), 0u);
    EXPECT_EQ(call.Load<u32>(out), self->GetGuestObject());
    EXPECT_EQ(Held(self->GetHandle()), held + 1);
    EXPECT_EQ(Call(call, KIV_IMP(ObDereferenceObject), {self->GetGuestObject()}), 0u);
    EXPECT_EQ(Held(self->GetHandle()), held);
    call.Store<u32>(out, 0xEEEEEEEE);
    EXPECT_EQ(Call(call, KIV_IMP(ObLookupThreadByThreadId), {ended_id.load(), out}), kNotFound);
    EXPECT_EQ(Call(call, KIV_IMP(ObLookupThreadByThreadId), {0xDEAD, out}), kNotFound);
    // Neither refused lookup touched the out word.
    EXPECT_EQ(call.Load<u32>(out), 0xEEEEEEEEu);
  });
}

TEST_F(ObjectManagerTest, QueryEventLeavesAnAutoResetEventSignalled) {
  const u32 auto_reset = title_.objects().CreateEvent(false, true).value();
  const u32 manual = title_.objects().CreateEvent(true, false).value();
  const u32 semaphore = title_.objects().Create(KernelObject::Make<kernel::SemaphoreObject>(0, 1), 0, 20).value();
  title_.Run([&](CallExport& call) {
    const u32 record = call.base();
    // Asked twice because a query that used up the signal, as a wait on an auto-reset event does,
    // would report 0 the second time.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(Call(call, KIV_IMP(NtQueryEvent), {auto_reset, record}), 0u);
      // The first word is the event's type, 1 for auto-reset and 0 for manual-reset; the second is
      // its state, 1 when signalled.
      EXPECT_EQ(call.Load<u32>(record), 1u);
      EXPECT_EQ(call.Load<u32>(record + 4), 1u);
    }
    ASSERT_EQ(Call(call, KIV_IMP(NtQueryEvent), {manual, record}), 0u);
    EXPECT_EQ(call.Load<u32>(record), 0u);
    EXPECT_EQ(call.Load<u32>(record + 4), 0u);
    // An object of the wrong kind gives the invalid-handle status here, not the type mismatch that
    // ObReferenceObjectByHandle returns.
    EXPECT_EQ(Call(call, KIV_IMP(NtQueryEvent), {semaphore, record}), kInvalidHandle);
    EXPECT_EQ(Call(call, KIV_IMP(NtQueryEvent), {0x12345678, record}), kInvalidHandle);
  });
}

TEST_F(ObjectManagerTest, OpenAndReferenceByName) {
  const u32 event = title_.objects().CreateEvent(true, false).value();
  ASSERT_TRUE(title_.objects().AddName("\\BaseNamedObjects\\Ready", event).has_value());
  title_.Run([&](CallExport& call) {
    const u32 attributes = call.base();
    // The name record takes 8 bytes plus 23 of text, so it ends at 0x5F, well below the out word
    // at 0x100.
    const u32 name = call.base() + 0x40;
    const u32 out = call.base() + 0x100;
    // The attributes hold the address of the name record at offset 4.
    call.Store<u32>(attributes + 4, name);
    StoreAnsi(call, name, "\\BaseNamedObjects\\Ready");
    // ObOpenObjectByName reads r3 and r6 only.
    ASSERT_EQ(Call(call, KIV_IMP(ObOpenObjectByName), {attributes, 0x1111, 0x2222, out}), 0u);
    const u32 opened = call.Load<u32>(out);
    // Opening gives a further handle to the same object, so the object pointers are compared, not
    // the handles.
    EXPECT_EQ(title_.objects().LookupByHandle(opened).get(), title_.objects().LookupByHandle(event).get());
    EXPECT_EQ(Call(call, KIV_IMP(NtClose), {opened}), 0u);
    EXPECT_EQ(Call(call, KIV_IMP(ObOpenObjectByName), {0, 0, 0, out}), kInvalidParameter);
    StoreAnsi(call, name, "\\BaseNamedObjects\\Other");
    EXPECT_EQ(Call(call, KIV_IMP(ObOpenObjectByName), {attributes, 0, 0, out}), kNameNotFound);

    // ObReferenceObjectByName: r3 name, r5 type, r7 out; its temporary handle is closed.
    const u32 text = call.base() + 0x200;
    // This export takes a plain C string, not an X_ANSI_STRING, so the terminator copied by strcpy
    // is needed.
    std::strcpy(reinterpret_cast<char*>(call.Host(text)), "\\BaseNamedObjects\\Ready");
    // Taken before the calls, so that a temporary handle left open by either the success or the
    // type mismatch would show as one more.
    const size_t handles = title_.objects().LookupByHandle(event)->GetHandles().size();
    ASSERT_EQ(Call(call, KIV_IMP(ObReferenceObjectByName),
                   {text, 0, TypeRecord(ObjectKind::kEvent), 0, out}),
              0u);
    EXPECT_EQ(call.Load<u32>(out), Body(event));
    EXPECT_EQ(title_.objects().LookupByHandle(event)->GetHandles().size(), handles);
    EXPECT_EQ(Held(event), 1u);
    EXPECT_EQ(Call(call, KIV_IMP(ObReferenceObjectByName), {text, 0, TypeRecord(ObjectKind::kSemaphore), 0, out}),
              kTypeMismatch);
    EXPECT_EQ(title_.objects().LookupByHandle(event)->GetHandles().size(), handles);
    std::strcpy(reinterpret_cast<char*>(call.Host(text)), "nothing");
    EXPECT_EQ(Call(call, KIV_IMP(ObReferenceObjectByName), {text, 0, 0, 0, out}), kNameNotFound);
    // An unreadable name address comes back to the guest as the access-violation status instead of
    // faulting the host.
    EXPECT_EQ(Call(call, KIV_IMP(ObReferenceObjectByName), {0x7F800000, 0, 0, 0, out}), 0xC0000005u);
  });
}

TEST_F(ObjectManagerTest, OpenByPointerAdoptsATitleBuiltEvent) {
  title_.Run([&](CallExport& call) {
    const u32 header = call.base() + 0x100;  // an X_DISPATCH_HEADER the title filled in itself
    call.Host(header)[0] = 1;                // synchronization event
    call.Store<u32>(header + 4, 1);          // signalled
    // Both links of the list head point at the head itself, which makes an empty wait list.
    call.Store<u32>(header + 8, header + 8);
    call.Store<u32>(header + 12, header + 8);
    const u32 out = call.base();
    ASSERT_EQ(Call(call, KIV_IMP(ObOpenObjectByPointer), {header, out}), 0u);
    const u32 handle = call.Load<u32>(out);
    EXPECT_EQ(title_.objects().LookupByHandle(handle)->GetKind(), ObjectKind::kEvent);
    EXPECT_EQ(Call(call, KIV_IMP(NtClose), {handle}), 0u);
    EXPECT_TRUE(title_.objects().LookupByAddress(header)) << "the adopted object stays";
    // Closing the last handle does not undo the adoption, so the object is dropped by hand before
    // the header's memory is used for anything else.
    title_.objects().ForgetGuestObject(header);

    call.Host(header + 0x40)[0] = 0x7F;  // no dispatcher type
    EXPECT_EQ(Call(call, KIV_IMP(ObOpenObjectByPointer), {header + 0x40, out}), 0xC0000001u);
  });
}

// These tests need a file system backed by real host files, which ObjectManagerTest's default
// title does not ask for.
class SymbolicLinkTest : public ::testing::Test {
 protected:
  TestTitle title_{{.host_file_system = true}};
};

TEST_F(SymbolicLinkTest, DosDeviceLinksAreMadeAgainAndDeleted) {
  title_.Run([&](CallExport& call) {
    const u32 link = call.base();
    const u32 target = call.base() + 0x100;
    // Writes the same record layout as ObjectManagerTest::StoreAnsi, a member this fixture does
    // not have.
    auto store = [&](u32 record, std::string_view text) {
      call.Store<u16>(record, static_cast<u16>(text.size()));
      call.Store<u16>(record + 2, static_cast<u16>(text.size()));
      call.Store<u32>(record + 4, record + 8);
      std::memcpy(call.Host(record + 8), text.data(), text.size());
    };
    store(link, " \\??\\D: ");
    store(target, "\\Device\\Cdrom0\\.\\");
    ASSERT_EQ(call(KIV_IMP(ObCreateSymbolicLink), {link, target}), 0u);
    EXPECT_EQ(title_.file_system()->ResolveLink("D:").value_or(""), "\\Device\\Cdrom0");
    EXPECT_EQ(call(KIV_IMP(ObCreateSymbolicLink), {link, target}), 0u) << "made again";
    // Deletion gets the same untrimmed record, so it has to reduce the name just as creation does.
    ASSERT_EQ(call(KIV_IMP(ObDeleteSymbolicLink), {link}), 0u);
    EXPECT_FALSE(title_.file_system()->ResolveLink("D:").has_value());

    // A target that climbs out stays at its start: it names nothing on the host.
    std::filesystem::create_directories(title_.folder() / "outside");
    // The file really exists, so the failed Stat calls below come from confinement and not from a
    // missing file.
    std::ofstream(title_.folder() / "outside" / "secret.txt") << "x";
    store(link, "\\??\\X:");
    // Three steps up from two components: the first drops Cdrom0, the second Device, and the third
    // has nothing left to drop, which leaves "\outside".
    store(target, "\\Device\\Cdrom0\\..\\..\\..\\outside");
    ASSERT_EQ(call(KIV_IMP(ObCreateSymbolicLink), {link, target}), 0u);
    EXPECT_EQ(title_.file_system()->ResolveLink("X:").value_or(""), "\\outside");
    EXPECT_FALSE(title_.file_system()->Stat("X:\\secret.txt").has_value());
    // Tries the same climb directly in a path, with no symbolic link made by the guest.
    EXPECT_FALSE(title_.file_system()->Stat("game:\\..\\outside\\secret.txt").has_value());

    EXPECT_EQ(call(KIV_IMP(ObCreateSymbolicLink), {0x7F800000, target}), 0xC0000005u);
  });
}

}  // namespace
}  // namespace kiv::test
