// Closing handles in teardown: whatever the table does, nothing escapes and the failure is logged.
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "kernel/log_categories.h"
#include "kernel/objects/close_handle.h"
#include "kernel/objects/object_table_interface.h"

namespace kiv::kernel {
namespace {

using ::testing::Return;
using ::testing::Throw;

// Checks that CloseHandleNoThrow turns each outcome of a table's CloseHandle into at most one log
// message and lets no exception out. The mock implements the whole table interface so that it can
// be created, but just CloseHandle is given behaviour. The expectations tie one handle value to
// each outcome: success, a returned error, a standard exception and a thrown type unrelated to
// std::exception. The loop then closes those handles one by one and compares the captured message.
class MockObjectTable : public IObjectTable {
 public:
  MOCK_METHOD((std::expected<u32, Error>), Insert, (std::unique_ptr<KernelObject>, InsertParams), (override));
  MOCK_METHOD((std::expected<u32, Error>), Create, (std::unique_ptr<KernelObject>, u32, u32), (override));
  MOCK_METHOD(ObjectBlock, AllocObjectBlock, (u32, ObjectKind, bool), (override));
  MOCK_METHOD((std::expected<u32, Error>), CreateEvent, (bool, bool), (override));
  MOCK_METHOD((std::expected<u32, Error>), InsertHostObject, (HostOnlyObject, InsertParams), (override));
  MOCK_METHOD((std::expected<u32, Error>), CreateFileObject, (std::unique_ptr<filesystem::IFile>, bool), (override));
  MOCK_METHOD((std::expected<u32, Error>), DuplicateHandle, (u32), (override));
  MOCK_METHOD((std::expected<u32, Error>), CreateHandle, (KernelObject*), (override));
  MOCK_METHOD((std::expected<void, Error>), CloseHandle, (u32), (override));
  MOCK_METHOD((std::expected<void, Error>), ReferenceObject, (KernelObject*), (override));
  MOCK_METHOD((std::expected<void, Error>), DereferenceObject, (KernelObject*), (override));
  MOCK_METHOD(ObjectPin, LookupByAddress, (u32), (override));
  MOCK_METHOD(ObjectPin, LookupByHandle, (u32), (override));
  MOCK_METHOD(std::vector<ObjectPin>, GetAllObjects, (), (override));
  MOCK_METHOD((std::expected<void, Error>), AddName, (std::string_view, u32), (override));
  MOCK_METHOD((std::expected<u32, Error>), OpenByName, (std::string_view), (override));
  MOCK_METHOD(ObjectPin, GetOrCreateGuestObject, (u32, u32), (override));
  MOCK_METHOD(void, ForgetGuestObject, (u32), (override));
};

TEST(CloseHandleNoThrowTest, RefusalsAndExceptionsAreLoggedAndSwallowed) {
  // Not derived from std::exception, so it gets past a handler for that type and needs a
  // catch-all, which has no message text to log.
  struct ThrowsInt {};
  MockObjectTable table;
  // A default-constructed expected<void, Error> means success. WillOnce also fixes the number of
  // calls at one, so a retry would fail the test.
  EXPECT_CALL(table, CloseHandle(0xF8000004)).WillOnce(Return(std::expected<void, Error>()));
  EXPECT_CALL(table, CloseHandle(0xF8000008))
      .WillOnce(Return(std::unexpected(Error(6, "NT status C0000008", 0xC0000008))));
  EXPECT_CALL(table, CloseHandle(0xF800000C)).WillOnce(Throw(std::runtime_error("table torn down")));
  EXPECT_CALL(table, CloseHandle(0xF8000010)).WillOnce(Throw(ThrowsInt{}));

  const struct {
    u32 handle;
    // The category handed to the function, kept apart from logged_on because the two can differ:
    // the refusal passes the kernel category yet is logged on "system". The exceptions follow the
    // category passed in, "kernel" in one case and "system" in the other.
    const log::LogCategory& category;
    const char* logged_on;
    u8 level;
    const char* text;  // null: nothing is logged
  } cases[] = {
      {0xF8000004, g_kernel_log, "", 0, nullptr},
      // A refusal always warns on "system"; an exception is the caller's failed teardown step.
      {0xF8000008, g_kernel_log, "system", log::kWarning, "Handle F8000008 did not close, NT status C0000008"},
      {0xF800000C, g_kernel_log, "kernel", log::kError, "teardown step failed, table torn down"},
      {0xF8000010, g_system_log, "system", log::kError, "teardown step failed, unknown exception"},
  };
  for (const auto& c : cases) {
    // A new sink for each case keeps earlier messages out of the count.
    log::CaptureSink sink;
    // An exception escaping from here would fail the test, so no separate check for it is needed.
    CloseHandleNoThrow(c.category, table, c.handle);
    if (!c.text) {
      EXPECT_TRUE(sink.Messages().empty());
      continue;
    }
    // Asserted and not just expected, because indexing an empty list below would be undefined.
    ASSERT_EQ(sink.Messages().size(), 1u) << c.text;
    EXPECT_EQ(sink.Messages()[0].text, c.text);
    EXPECT_EQ(sink.Messages()[0].level, c.level);
    EXPECT_EQ(sink.Messages()[0].category, c.logged_on);
  }
}

}  // namespace
}  // namespace kiv::kernel
