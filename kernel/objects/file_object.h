#pragma once
// Guest file objects (object kind 4): an open file of the title's file system. This minimal form
// holds the file and the completion event that guest waits on a file use; reads, writes, seeks,
// directory queries and completion-port postings come with the file-object work, which replaces
// this file.
#include <memory>

#include "base/platform/event.h"
#include "base/types.h"
#include "kiv/filesystem.h"

namespace kiv::kernel {

class TitleRuntime;

class KIV_EXPORT FileObject {
 public:
  FileObject(std::unique_ptr<filesystem::IFile> file, bool synchronous);
  virtual ~FileObject();
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  filesystem::IFile* GetFile() const noexcept { return file_.get(); }
  bool IsSynchronous() const noexcept { return synchronous_; }
  void SetRuntime(TitleRuntime* runtime) noexcept { runtime_ = runtime; }
  TitleRuntime* GetRuntime() const noexcept { return runtime_; }
  // Signalled when a transfer completes; what a guest wait on the file waits for.
  platform::Event* GetWaitHandle() const noexcept { return completion_event_.get(); }

 private:
  std::unique_ptr<filesystem::IFile> file_;
  bool synchronous_;
  TitleRuntime* runtime_ = nullptr;
  std::unique_ptr<platform::Event> completion_event_;
};

}  // namespace kiv::kernel
