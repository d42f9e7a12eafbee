#pragma once
// Guest file objects (object kind 4): an open file or folder of the title's file system. The object
// keeps the position that the console's file calls use, moves bytes between the file and guest
// memory (virtual or physical), enumerates folders into the guest's directory record, signals its
// completion event when a transfer ends, and posts completion records to the ports it is bound to.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/event.h"
#include "base/types.h"
#include "kernel/objects/opened_file.h"
#include "kiv/filesystem.h"

namespace kiv::kernel {

class IObjectTable;
class TitleRuntime;
struct IONotification;

class KIV_EXPORT FileObject final : public IOpenedFile {
 public:
  static constexpr u64 kCurrentPosition = ~0ull;
  // A scatter read's offset that means "the offset itself" for every chunk.
  static constexpr u64 kScatterFixedOffset = ~0ull - 1;
  static constexpr u32 kDirectoryRecordSize = 64;  // the X_FILE_DIRECTORY_INFORMATION before its name

  FileObject(std::unique_ptr<filesystem::IFile> file, bool synchronous);
  ~FileObject() override;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  u32 Read(TitleRuntime& runtime, u32 buffer, u32 length, u64 offset, u32* transferred, u32 apc_context, bool notify);
  u32 ReadScatter(TitleRuntime& runtime, u32 page_array, u32 length, u64 offset, u32* transferred, u32 apc_context);
  u32 Write(TitleRuntime& runtime, u32 buffer, u32 length, u64 offset, u32* transferred, u32 apc_context);
  u32 QueryDirectory(TitleRuntime& runtime, u8* record, u64 buffer_length, std::string_view pattern, bool restart);
  u32 SetLength(u64 length);
  u32 SetAllocation(u64 allocation);
  u32 Rename(filesystem::IFileSystem& file_system, std::string_view new_path, bool replace, FileObject* target_directory);
  u64 GetPosition();
  void SetPosition(u64 position);
  void RegisterIOCompletionPort(TitleRuntime& runtime, u32 completion_key, u32 port_handle);

  // IOpenedFile, with the runtime the object table gave the file.
  u32 Read(u32 buffer, u32 length, u64 offset, u32* transferred, u32 apc_context, bool notify) override;
  u32 Write(u32 buffer, u32 length, u64 offset, u32* transferred, u32 apc_context) override;
  u64 Seek(s64 offset, SeekOrigin origin) override;
  u32 SetLengthToPosition() override;
  void SetFindPattern(std::string_view pattern) override;
  std::optional<filesystem::FileStat> FindNext() override;
  u64 GetSize() override;
  std::string GetAbsolutePath() override;

  filesystem::IFile* GetFile() const noexcept { return file_.get(); }
  bool IsSynchronous() const noexcept { return synchronous_; }
  void SetRuntime(TitleRuntime* runtime) noexcept { runtime_ = runtime; }
  TitleRuntime* GetRuntime() const noexcept { return runtime_; }
  // Auto-reset; set when a transfer completes. What a guest wait on the file waits for.
  platform::Event* GetWaitHandle() const noexcept { return completion_event_.get(); }

 private:
  struct PortBinding {
    u32 completion_key;
    u32 port_handle;
  };
  u32 ReadLocked(TitleRuntime& runtime, u32 buffer, u32 length, u64 offset, u32* bytes);
  void SetFindPatternLocked(std::string_view pattern);
  void PostToPorts(u32 apc_context, u32 status, u32 information);
  // Posts, stores the count and sets the event: how every transfer that notifies ends.
  void Complete(u32 apc_context, u32 status, u32 bytes, u32* transferred);

  std::unique_ptr<filesystem::IFile> file_;
  std::unique_ptr<platform::Event> completion_event_;
  std::mutex file_mutex_;
  std::mutex port_mutex_;
  std::vector<PortBinding> port_bindings_;
  IObjectTable* object_table_ = nullptr;
  std::unique_ptr<filesystem::IFileSearch> find_state_;
  bool synchronous_;
  TitleRuntime* runtime_ = nullptr;
  u64 position_ = 0;
};

}  // namespace kiv::kernel
