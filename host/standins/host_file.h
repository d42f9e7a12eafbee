#pragma once
// An open file or folder of the host-folder file system: a host descriptor under its mount, with the
// guest path it was opened by. Reads and writes go straight to pread/pwrite at the given offset.
#include <filesystem>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "host/standins/host_mount.h"
#include "kiv/filesystem.h"

namespace kiv::host {

extern log::LogCategory g_file_system_log;

// The guest's 100 ns units since 1601 from a host time.
u64 FileTimeFromHost(const struct timespec& time) noexcept;

class HostFile final : public filesystem::IFile {
 public:
  HostFile(int fd, std::shared_ptr<const HostMount> mount, HostLocation location, bool directory, bool writable);
  ~HostFile() override;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  filesystem::FileStat Stat() override;
  void Refresh() override {}
  filesystem::FileVolumeInfo QueryVolume() override;
  std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buffer, std::uint64_t offset) override;
  std::expected<std::size_t, Error> Write(std::span<const std::uint8_t> buffer, std::uint64_t offset) override;
  std::expected<void, Error> SetLength(std::uint64_t length) override;
  std::expected<void, Error> Flush() override;
  std::expected<void, Error> SetAttributes(std::uint32_t attributes) override;
  std::expected<void, Error> SetTimes(std::optional<std::uint64_t> creation, std::optional<std::uint64_t> access,
                                      std::optional<std::uint64_t> write) override;
  void SetDeleteOnClose(bool value) override;
  std::expected<std::unique_ptr<filesystem::IFileSearch>, Error> Search(std::string_view pattern) override;
  std::optional<std::span<const std::uint8_t>> MapView() override;

  const std::shared_ptr<const HostMount>& Mount() const noexcept { return mount_; }
  bool IsDirectory() const noexcept { return directory_; }
  bool IsWritable() const noexcept { return writable_; }
  // The guest components and host path, which a rename changes.
  std::vector<std::string> Components() const;
  std::filesystem::path HostPath() const;
  void Moved(HostLocation location);

 private:
  const int fd_;
  const std::shared_ptr<const HostMount> mount_;
  const bool directory_;
  const bool writable_;
  mutable std::mutex mutex_;  // the location, the delete flag and the view
  HostLocation location_;
  bool delete_on_close_ = false;
  void* view_ = nullptr;
  std::size_t view_size_ = 0;
};

// The FileStat of a host entry seen through a mount.
filesystem::FileStat StatHostEntry(const HostMount& mount, const std::vector<std::string>& components,
                                   const std::filesystem::path& host_path, const struct stat& st);

}  // namespace kiv::host
