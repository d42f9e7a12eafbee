/*
 * Wraps one host descriptor as a guest-visible file or folder and translates between host and
 * guest conventions for times, sizes, error codes and directory listings. Data calls use the
 * descriptor directly with explicit offsets, so no shared file position exists. The mutex guards
 * only what can change after opening: the location, the delete flag and the lazily made view. A
 * folder search takes a snapshot of matching names through ListFolder, and HostFileSearch then
 * stats each name as it hands it out. Host failures reach callers as an Error built by HostError.
 */
#include "host/standins/host_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/string/case_fold.h"
#include "host/standins/find_pattern.h"
#include "host/standins/file_status.h"
#include "host/standins/guest_path.h"

namespace kiv::host {
namespace fs = std::filesystem;

log::LogCategory g_file_system_log{"filesystem", "the host-folder file system"};

namespace {

constexpr u64 kFileTimeUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns units since 1601
// Matches the 8 sectors of 512 bytes that QueryVolume reports; change them together, or rounded
// file sizes and volume unit counts stop agreeing.
constexpr u64 kAllocationUnit = 4096;
constexpr u16 kAttributeDirectory = 0x10;
constexpr u16 kAttributeNormal = 0x80;

// Inverse of FileTimeFromHost. Times at or before 1970 become zero, which keeps the unsigned
// subtraction from wrapping. For example 116444736010000005 leaves 10000005 units, giving 1 second
// and 5 * 100 = 500 ns.
struct timespec HostTimeFromFile(u64 time) {
  struct timespec ts {};
  if (time <= kFileTimeUnixEpoch) return ts;
  time -= kFileTimeUnixEpoch;
  ts.tv_sec = static_cast<time_t>(time / 10'000'000);
  ts.tv_nsec = static_cast<long>(time % 10'000'000 * 100);
  return ts;
}

Error ReadOnly() { return FileError(1, "the file is not open for writing", kStatusAccessDenied); }

}  // namespace

// Maps an errno value to a guest status and a smaller error code, keeping the host's text in the
// message. Anything not listed falls back to code 1 with kStatusUnsuccessful, so add a case when a
// caller must tell a new failure apart.
Error HostError(int error_number, std::string_view what) {
  u32 status = kStatusUnsuccessful;
  u8 code = 1;
  switch (error_number) {
    case ENOENT: status = kStatusObjectNameNotFound; code = 10; break;
    case ENOTDIR: status = kStatusObjectPathNotFound; code = 10; break;
    case EACCES: case EPERM: case EROFS: status = kStatusAccessDenied; break;
    case EEXIST: status = kStatusObjectNameCollision; code = kErrorExists; break;
    case ENOSPC: case EDQUOT: status = kStatusDiskFull; break;
    case EISDIR: status = kStatusFileIsADirectory; break;
    case ENOTEMPTY: status = kStatusDirectoryNotEmpty; break;
    case ENAMETOOLONG: case ELOOP: status = kStatusObjectNameInvalid; code = 2; break;
    case EFAULT: status = kStatusAccessViolation; code = 2; break;
    case EXDEV: status = kStatusNotSameDevice; break;
    default: break;
  }
  return FileError(code, std::string(what) + ": " + std::strerror(error_number), status);
}

// Seconds before 1970 are clamped to the epoch, since a negative value would wrap when cast to
// unsigned. Nanoseconds are cut to whole 100 ns units, so 1 s and 550 ns gives the epoch plus
// 10000005.
u64 FileTimeFromHost(const struct timespec& time) noexcept {
  if (time.tv_sec < 0) return kFileTimeUnixEpoch;
  return kFileTimeUnixEpoch + static_cast<u64>(time.tv_sec) * 10'000'000 + static_cast<u64>(time.tv_nsec) / 100;
}

filesystem::FileStat StatHostEntry(const HostMount& mount, const std::vector<std::string>& components,
                                   const fs::path& host_path, const struct stat& st) {
  filesystem::FileStat out;
  // A mount's root has no components, and calling back() on an empty vector is undefined, so the
  // root gets an empty name.
  out.name = components.empty() ? std::string() : components.back();
  out.path = FormatGuestPath(mount.device, components);
  out.absolute_path = host_path.string();
  const bool directory = S_ISDIR(st.st_mode);
  out.attributes = directory ? kAttributeDirectory : kAttributeNormal;
  out.size = directory ? 0 : static_cast<u64>(st.st_size);
  // Rounds up to whole allocation units: 5000 bytes gives (5000 + 4095) / 4096 = 2 units, or 8192.
  // An empty file and a folder stay at 0.
  out.allocation_size = (out.size + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
  // struct stat holds no portable creation time, so the inode's status-change time is reported; it
  // moves when the entry's metadata or data changes.
  out.creation_time = FileTimeFromHost(st.st_ctim);
  out.last_access_time = FileTimeFromHost(st.st_atim);
  out.last_write_time = FileTimeFromHost(st.st_mtim);
  return out;
}

HostFile::HostFile(int fd, std::shared_ptr<const HostMount> mount, HostLocation location, bool directory, bool writable)
    : fd_(fd), mount_(std::move(mount)), directory_(directory), writable_(writable), location_(std::move(location)) {}

// Ends the life of any span handed out by MapView. Deletion goes by path, using the location last
// set by Moved, so a file renamed while open is deleted under its new name. A folder is removed
// only if it is empty; failure can only be logged, as a destructor has no result to return.
HostFile::~HostFile() {
  if (view_) ::munmap(view_, view_size_);
  ::close(fd_);
  if (delete_on_close_) {
    const int result = directory_ ? ::rmdir(location_.host_path.c_str()) : ::unlink(location_.host_path.c_str());
    if (result != 0) {
      log::Write(g_file_system_log, log::kWarning, "file system: {} not deleted on close, {}",
                 location_.host_path.string(), std::strerror(errno));
    }
  }
}

// Returns a copy made under the lock, because Moved may replace the location while the caller
// still works with the result.
std::vector<std::string> HostFile::Components() const {
  std::lock_guard lock(mutex_);
  return location_.components;
}
fs::path HostFile::HostPath() const {
  std::lock_guard lock(mutex_);
  return location_.host_path;
}
// Called after a successful rename, so that later Stat, Search and delete-on-close calls use the
// new place. The descriptor needs no change, as it follows the file and not its name.
void HostFile::Moved(HostLocation location) {
  std::lock_guard lock(mutex_);
  location_ = std::move(location);
}

filesystem::FileStat HostFile::Stat() {
  struct stat st {};
  ::fstat(fd_, &st);
  std::lock_guard lock(mutex_);
  return StatHostEntry(*mount_, location_.components, location_.host_path, st);
}

filesystem::FileVolumeInfo HostFile::QueryVolume() {
  filesystem::FileVolumeInfo info;
  info.file_system_name = "FATX";
  info.maximum_component_length = static_cast<u32>(kMaxGuestNameLength);
  info.sectors_per_allocation_unit = 8;
  info.bytes_per_sector = 512;
  struct statvfs vfs {};
  if (::fstatvfs(fd_, &vfs) == 0) {
    // Converts host blocks to guest units and caps the count at 32 bits, so a huge host disk shows
    // as full-range instead of wrapping. 1000 blocks of 1024 bytes become 1024000 / 4096 = 250
    // units.
    auto units = [&](u64 blocks) {
      return static_cast<u32>(std::min<u64>(blocks * vfs.f_frsize / kAllocationUnit, 0xFFFFFFFFu));
    };
    info.total_allocation_units = units(vfs.f_blocks);
    info.available_allocation_units = units(vfs.f_bavail);
  }
  return info;
}

// Loops until the buffer is full or the file ends, because pread may return fewer bytes than
// asked. Reading at or past the end succeeds with 0. An error partway through returns the error
// and drops the count so far.
std::expected<std::size_t, Error> HostFile::Read(std::span<std::uint8_t> buffer, std::uint64_t offset) {
  if (directory_) return std::unexpected(FileError(2, "a folder has no data", kStatusFileIsADirectory));
  std::size_t done = 0;
  while (done < buffer.size()) {
    const u64 at = offset + done;
    // Checked before the cast, since a larger value would turn into a negative off_t.
    if (at > static_cast<u64>(INT64_MAX)) break;  // past any host file's end
    const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(HostError(errno, "read"));
    }
    if (n == 0) break;  // the end of the file: a short count
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Repeats pwrite until the whole buffer is stored, so success means a full count. If a later round
// fails, bytes from earlier rounds stay in the file although only the error is returned.
std::expected<std::size_t, Error> HostFile::Write(std::span<const std::uint8_t> buffer, std::uint64_t offset) {
  if (directory_) return std::unexpected(FileError(2, "a folder has no data", kStatusFileIsADirectory));
  if (!writable_) return std::unexpected(ReadOnly());
  std::size_t done = 0;
  while (done < buffer.size()) {
    const u64 at = offset + done;
    if (at > static_cast<u64>(INT64_MAX)) return std::unexpected(FileError(2, "write past the largest offset", kStatusDiskFull));
    const ssize_t n = ::pwrite(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(HostError(errno, "write"));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<void, Error> HostFile::SetLength(std::uint64_t length) {
  if (directory_) return std::unexpected(FileError(2, "a folder has no length", kStatusFileIsADirectory));
  if (!writable_) return std::unexpected(ReadOnly());
  if (length > static_cast<u64>(INT64_MAX)) return std::unexpected(FileError(2, "length too large", kStatusDiskFull));
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return std::unexpected(HostError(errno, "truncate"));
  return {};
}

std::expected<void, Error> HostFile::Flush() {
  // Files not open for writing, and folders, have nothing of their own to flush and succeed
  // without a host call.
  if (writable_ && !directory_ && ::fdatasync(fd_) != 0) return std::unexpected(HostError(errno, "flush"));
  return {};
}

std::expected<void, Error> HostFile::SetAttributes(std::uint32_t) {
  // The host keeps no console attributes; a writable file accepts them and keeps none.
  if (!writable_) return std::unexpected(ReadOnly());
  return {};
}

std::expected<void, Error> HostFile::SetTimes(std::optional<std::uint64_t>, std::optional<std::uint64_t> access,
                                              std::optional<std::uint64_t> write) {
  if (!writable_) return std::unexpected(ReadOnly());
  // The host cannot set a creation time; the other two are set when given.
  struct timespec times[2];
  // UTIME_OMIT tells futimens to leave that timestamp as it is, so an absent argument does not
  // reset it.
  times[0] = access ? HostTimeFromFile(*access) : timespec{0, UTIME_OMIT};
  times[1] = write ? HostTimeFromFile(*write) : timespec{0, UTIME_OMIT};
  if (::futimens(fd_, times) != 0) return std::unexpected(HostError(errno, "set times"));
  return {};
}

// A request on a file that is not writable is dropped silently, as there is no result to report it
// through. Passing false withdraws an earlier request.
void HostFile::SetDeleteOnClose(bool value) {
  std::lock_guard lock(mutex_);
  delete_on_close_ = value && writable_;
}

// Maps the file on the first call and returns the same view afterwards. The length is fixed by
// that first call, so data appended later lies outside the span. The span is valid only while this
// object lives.
std::optional<std::span<const std::uint8_t>> HostFile::MapView() {
  if (directory_) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!view_) {
    struct stat st {};
    // mmap rejects a zero length, so an empty file has no view. Nothing is stored on failure, and
    // a later call tries again.
    if (::fstat(fd_, &st) != 0 || st.st_size <= 0) return std::nullopt;
    void* view = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (view == MAP_FAILED) return std::nullopt;
    view_ = view;
    view_size_ = static_cast<std::size_t>(st.st_size);
  }
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(view_), view_size_);
}

namespace {

// The entries of a folder (and of its overlay folder, whose entries win) that match a pattern,
// sorted by name; each is stated when it is reached.
class HostFileSearch final : public filesystem::IFileSearch {
 public:
  struct Entry {
    std::string name;
    fs::path host_path;
  };
  HostFileSearch(std::shared_ptr<const HostMount> mount, std::vector<std::string> components, std::vector<Entry> entries)
      : mount_(std::move(mount)), components_(std::move(components)), entries_(std::move(entries)) {}

  // Skips names that can no longer be stated, so one vanished entry does not end the search. With
  // a, b and c listed and b since deleted, the second call returns c and GetIndex gives 2, its
  // position in the listing.
  std::optional<filesystem::FileStat> Next() override {
    while (next_ < entries_.size()) {
      const Entry& entry = entries_[next_++];
      struct stat st;
      if (::stat(entry.host_path.c_str(), &st) != 0) continue;  // gone since the listing
      current_ = static_cast<u32>(next_ - 1);
      // The name is lent to the folder's components just long enough to build the entry's guest
      // path, then removed so the next entry starts from the folder again.
      components_.push_back(entry.name);
      auto stat = StatHostEntry(*mount_, components_, entry.host_path, st);
      components_.pop_back();
      return stat;
    }
    return std::nullopt;
  }
  void Restart() override {
    next_ = 0;
    current_ = 0;
  }
  std::uint32_t GetIndex() const override { return current_; }

 private:
  std::shared_ptr<const HostMount> mount_;
  std::vector<std::string> components_;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
  u32 current_ = 0;
};

// Appends to what is already in out and skips names found there, ignoring case, so the folder
// listed first wins. apply_hidden also marks which folder this is: true for the mount's root,
// false for the overlay, whose entries are not checked against the hidden names. An iteration
// error ends the listing early with what was gathered.
void ListFolder(const HostMount& mount, const fs::path& folder, const std::vector<std::string>& components,
                std::string_view pattern, bool apply_hidden, std::vector<HostFileSearch::Entry>& out) {
  std::error_code ec;
  std::vector<std::string> child = components;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!MatchFindPattern(pattern, name)) continue;
    child.push_back(name);
    const bool hidden = apply_hidden && IsHidden(mount, child);
    child.pop_back();
    if (hidden) continue;
    const bool taken = std::any_of(out.begin(), out.end(), [&](const auto& e) { return string::utf8_equal_case(e.name, name); });
    if (taken) continue;
    // A host link is listed only when it stays inside the folder tree it belongs to.
    std::error_code link_ec;
    if (it->is_symlink(link_ec)) {
      // canonical fails for a dangling link, which is then left out as well.
      fs::path target = fs::canonical(it->path(), link_ec);
      const fs::path& root = apply_hidden ? mount.root : mount.overlay;
      if (link_ec || !IsInside(root, target)) continue;
    }
    out.push_back({std::move(name), it->path()});
  }
}

}  // namespace

std::expected<std::unique_ptr<filesystem::IFileSearch>, Error> HostFile::Search(std::string_view pattern) {
  if (!directory_) return std::unexpected(FileError(2, "only a folder can be searched", kStatusNotADirectory));
  // Components takes the mutex itself, so Search must not hold it here: std::mutex cannot be
  // locked twice by one thread.
  const std::vector<std::string> components = Components();
  std::vector<HostFileSearch::Entry> entries;
  // The overlay goes first because ListFolder keeps the earlier of two equal names. A folder may
  // exist on one side only; a side that is absent or cannot be walked adds nothing.
  if (!mount_->overlay.empty()) {
    auto over = WalkHostFolder(mount_->overlay, components);
    if (over && over->exists) ListFolder(*mount_, over->host_path, components, pattern, false, entries);
  }
  if (auto base = WalkHostFolder(mount_->root, components); base && base->exists) {
    ListFolder(*mount_, base->host_path, components, pattern, true, entries);
  }
  // Directory order is unspecified on the host, so sorting gives a repeatable result. The
  // comparison is by byte value, which puts "Zed" before "abc".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return std::make_unique<HostFileSearch>(mount_, components, std::move(entries));
}

}  // namespace kiv::host
