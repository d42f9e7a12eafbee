/*
 * Turns guest paths into host paths and carries out opens, renames, removals and status queries on
 * them. A path is parsed into a device and components, the device picks a mount, and the
 * components are resolved within it to a location that may or may not exist yet; Open then decides
 * what to do and builds a HostFile. Mounts are shared and replaced rather than edited, so open
 * files keep the one they started with. The shared mutex covers just the mount list and link
 * table, and the methods that lock it must not be called with it held.
 */
#include "host/standins/host_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "host/standins/file_status.h"

namespace kiv::host {
namespace fs = std::filesystem;
namespace {

constexpr u32 kStatusInvalidParameter = 0xC000000Du;
// Access bits that need a descriptor open for writing: write data, append data, generic write.
constexpr u32 kWriteDataAccess = 0x2u | 0x4u | 0x40000000u;

// Open rejects values above kOverwriteIf, so that one must remain the highest.
enum Disposition : u8 { kSupersede = 0, kOpen = 1, kCreate = 2, kOpenIf = 3, kOverwrite = 4, kOverwriteIf = 5 };
// Reported in the open result, so the caller can tell whether the file was found, made or emptied.
enum Action : u8 { kSuperseded = 0, kOpened = 1, kCreated = 2, kOverwritten = 3 };

bool EqualFold(std::string_view a, std::string_view b) { return string::utf8_equal_case(a, b); }

Error NotFound(const std::string& what) { return FileError(10, what + " does not exist", kStatusObjectNameNotFound); }

// Gives null for an IFile of another implementation; callers check for that before using the
// result.
HostFile* AsHostFile(filesystem::IFile& file) { return dynamic_cast<HostFile*>(&file); }

}  // namespace

// Resolves the folder to an absolute path without links, then swaps it in for any mount of the
// same device, ignoring case, so a device has at most one mount. The host is consulted before the
// lock is taken. The new mount starts without overlay or hidden names, so SetOverlay has to follow
// a remount of the game device.
std::expected<void, Error> HostFileSystem::Mount(std::string_view device, const fs::path& folder, bool writable) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(root, ec)) {
    return std::unexpected(FileError(10, "the folder " + folder.string() + " does not exist", kStatusObjectPathNotFound));
  }
  auto mount = std::make_shared<HostMount>();
  mount->device = std::string(device);
  mount->root = std::move(root);
  mount->writable = writable;
  std::unique_lock lock(mutex_);
  std::erase_if(mounts_, [&](const auto& m) { return EqualFold(m->device, device); });
  mounts_.push_back(std::move(mount));
  return {};
}

// A missing game folder is an error, while a missing update folder is only logged. The update
// device is mounted read-only whatever writable says. Mount and CreateLink each take the lock
// themselves, so it is not held here.
std::expected<void, Error> HostFileSystem::MountTitle(const fs::path& game, const fs::path& update, bool writable) {
  if (auto mounted = Mount(kGameDevice, game, writable); !mounted) return mounted;
  CreateLink("game:", kGameDevice);
  CreateLink("d:", kGameDevice);
  std::error_code ec;
  if (!update.empty() && fs::is_directory(update, ec)) {
    if (auto mounted = Mount(kUpdateDevice, update, false); !mounted) return mounted;
    CreateLink("update:", kUpdateDevice);
  } else if (!update.empty()) {
    log::Write(g_file_system_log, log::kNotice, "file system: no update folder at {}", update.string());
  }
  return {};
}

// Acts only on a mounted game device, so it must come after MountTitle. An empty, missing or
// non-folder mods path clears the overlay, but the hidden names are still replaced.
void HostFileSystem::SetOverlay(const fs::path& mods, std::vector<std::string> hidden) {
  std::error_code ec;
  fs::path overlay = mods.empty() ? fs::path() : fs::canonical(mods, ec);
  if (ec || (!overlay.empty() && !fs::is_directory(overlay, ec))) overlay.clear();
  std::unique_lock lock(mutex_);
  for (auto& mount : mounts_) {
    if (!EqualFold(mount->device, kGameDevice)) continue;
    // Open files keep the mount they were opened under; new opens see the overlay.
    auto replaced = std::make_shared<HostMount>(*mount);
    replaced->overlay = overlay;
    replaced->hidden = std::move(hidden);
    mount = std::move(replaced);
    // Stopping at the first match is enough, since Mount keeps one mount per device; hidden has
    // also been moved from by now.
    return;
  }
}

// Files still open are unaffected, as each holds its own reference to its mount.
void HostFileSystem::Shutdown() {
  std::unique_lock lock(mutex_);
  mounts_.clear();
  links_.clear();
}

// Looks up a single step and returns the stored target as a copy, since the table entry may change
// once the lock is released.
std::optional<std::string> HostFileSystem::ResolveLink(std::string_view link) {
  std::shared_lock lock(mutex_);
  auto it = links_.find(link);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

void HostFileSystem::CreateLink(std::string_view link, std::string_view target) {
  std::unique_lock lock(mutex_);
  // Keys compare without regard to case, so "D:" replaces the target of "d:". The target is not
  // checked here.
  links_.insert_or_assign(std::string(link), std::string(target));
}

void HostFileSystem::DeleteLink(std::string_view link) {
  std::unique_lock lock(mutex_);
  if (auto it = links_.find(link); it != links_.end()) links_.erase(it);
}

// Takes no lock: the caller must hold mutex_. The returned pointer keeps the mount alive after the
// lock is released.
std::shared_ptr<const HostMount> HostFileSystem::FindMount(std::string_view device) const {
  for (const auto& mount : mounts_) {
    if (EqualFold(mount->device, device)) return mount;
  }
  return nullptr;
}

// Holds one shared lock for the whole parse, so devices and links are seen in a single consistent
// state. The link lambda reads links_ directly instead of calling ResolveLink, which would lock
// the same mutex again on this thread.
std::expected<GuestPath, Error> HostFileSystem::Parse(std::string_view path) const {
  std::shared_lock lock(mutex_);
  auto find_device = [this](std::string_view text) -> std::optional<DeviceMatch> {
    std::optional<DeviceMatch> best;
    for (const auto& mount : mounts_) {
      const std::size_t n = mount->device.size();
      if (text.size() < n || !EqualFold(text.substr(0, n), mount->device)) continue;
      // A device must end at a separator or at the end of the text: "\Device\Cdrom0\a.bin" has one
      // at index 14 and matches, while "\Device\Cdrom01" does not.
      if (text.size() > n && text[n] != '\\' && text[n] != '/') continue;
      // The longest device wins, so one mounted beneath another's path is chosen over the outer
      // one, whatever the mount order.
      if (!best || n > best->length) best = DeviceMatch{mount->device, n};
    }
    return best;
  };
  auto resolve_link = [this](std::string_view link) -> std::optional<std::string> {
    auto it = links_.find(link);
    if (it == links_.end()) return std::nullopt;
    return it->second;
  };
  return ParseGuestPath(path, find_device, resolve_link);
}

std::expected<HostFileSystem::Resolved, Error> HostFileSystem::Resolve(std::shared_ptr<const HostMount> mount,
                                                                       const std::vector<std::string>& components) const {
  auto location = ResolveInMount(*mount, components);
  if (!location) return std::unexpected(location.error());
  return Resolved{std::move(mount), std::move(*location)};
}

// A location that does not exist yet is still a success, with exists false; callers decide whether
// that is an error, because Open may create it.
std::expected<HostFileSystem::Resolved, Error> HostFileSystem::ResolvePath(std::string_view path) const {
  auto parsed = Parse(path);
  if (!parsed) return std::unexpected(parsed.error());
  std::shared_ptr<const HostMount> mount;
  {
    std::shared_lock lock(mutex_);
    mount = FindMount(parsed->device);
  }
  // Parse released its lock before this lookup, so the device may have been unmounted in between.
  if (!mount) return std::unexpected(FileError(10, "the device is gone", kStatusObjectPathNotFound));
  return Resolve(std::move(mount), parsed->components);
}

std::expected<filesystem::FileStat, Error> HostFileSystem::Stat(std::string_view path) {
  auto resolved = ResolvePath(path);
  if (!resolved) return std::unexpected(resolved.error());
  if (!resolved->location.exists) return std::unexpected(NotFound(std::string(path)));
  struct stat st;
  if (::stat(resolved->location.host_path.c_str(), &st) != 0) return std::unexpected(HostError(errno, "stat"));
  return StatHostEntry(*resolved->mount, resolved->location.components, resolved->location.host_path, st);
}

std::expected<filesystem::FileOpenResult, Error> HostFileSystem::OpenFile(std::string_view path,
                                                                          const filesystem::FileOpenRequest& request) {
  auto resolved = ResolvePath(path);
  if (!resolved) return std::unexpected(resolved.error());
  return Open(std::move(*resolved), request);
}

// Extends the folder's current components and resolves them again under the folder's own mount. A
// folder opened before SetOverlay therefore keeps its earlier view, and a renamed folder is
// followed to its new place.
std::expected<filesystem::FileOpenResult, Error> HostFileSystem::OpenFileAt(filesystem::IFile& directory,
                                                                            std::string_view relative_path,
                                                                            const filesystem::FileOpenRequest& request) {
  HostFile* base = AsHostFile(directory);
  if (!base || !base->IsDirectory()) {
    return std::unexpected(FileError(2, "the root of a relative open is not a folder", kStatusNotADirectory));
  }
  if (relative_path.size() > kMaxGuestPathLength) {
    return std::unexpected(FileError(2, "the path is too long", kStatusObjectNameInvalid));
  }
  std::vector<std::string> components = base->Components();
  if (auto appended = AppendGuestComponents(components, relative_path); !appended) return std::unexpected(appended.error());
  auto resolved = Resolve(base->Mount(), components);
  if (!resolved) return std::unexpected(resolved.error());
  return Open(std::move(*resolved), request);
}

// Settles the outcome first and touches the host last: existence and disposition choose between
// opening, emptying and creating, then the writable check runs, and only after that is anything
// created or truncated.
std::expected<filesystem::FileOpenResult, Error> HostFileSystem::Open(Resolved resolved,
                                                                      const filesystem::FileOpenRequest& request) {
  const u8 disposition = request.create_disposition;
  if (disposition > kOverwriteIf) return std::unexpected(FileError(2, "bad create disposition", kStatusInvalidParameter));
  const HostMount& mount = *resolved.mount;
  HostLocation& location = resolved.location;
  const std::string name = FormatGuestPath(mount.device, location.components);
  // An overlay entry is read-only even when the mount itself is writable.
  const bool writable_mount = mount.writable && !location.from_overlay;

  bool directory = request.directory;
  bool create = false, truncate = false;
  u8 action = kOpened;
  if (location.exists) {
    struct stat st;
    if (::stat(location.host_path.c_str(), &st) != 0) return std::unexpected(HostError(errno, "stat"));
    const bool is_directory = S_ISDIR(st.st_mode);
    if (request.non_directory && is_directory) {
      return std::unexpected(FileError(2, name + " is a folder", kStatusFileIsADirectory));
    }
    if (request.directory && !is_directory) {
      return std::unexpected(FileError(2, name + " is not a folder", kStatusNotADirectory));
    }
    // For an existing entry the host decides whether it is a folder; the request's flag matters
    // only when creating.
    directory = is_directory;
    switch (disposition) {
      case kCreate:
        return std::unexpected(FileError(kErrorExists, name + " exists", kStatusObjectNameCollision));
      // Folders have no data to empty, so these dispositions simply open them and report kOpened.
      case kSupersede: case kOverwrite: case kOverwriteIf:
        if (!directory) {
          truncate = true;
          action = disposition == kSupersede ? kSuperseded : kOverwritten;
        }
        break;
      default: break;
    }
  } else {
    if (disposition == kOpen || disposition == kOverwrite) return std::unexpected(NotFound(name));
    // The mount's root cannot be created, even when the disposition allows creating.
    if (location.components.empty()) return std::unexpected(NotFound(name));
    create = true;
    action = kCreated;
  }

  // Write access to a folder is not counted, so a folder on a read-only mount opens even when
  // write bits are requested. For a file there, access 0x2 alone is refused below, whatever the
  // disposition.
  const bool write_data = (request.desired_access & kWriteDataAccess) != 0 && !directory;
  if ((create || truncate || write_data) && !writable_mount) {
    return std::unexpected(FileError(1, name + " is on a read-only folder", kStatusAccessDenied));
  }

  int fd;
  if (directory) {
    if (create && ::mkdir(location.host_path.c_str(), 0755) != 0) return std::unexpected(HostError(errno, "create folder"));
    // The host does not allow a folder to be opened for writing, so its descriptor is read-only
    // even on a writable mount.
    fd = ::open(location.host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  } else {
    // Uses O_RDWR and not O_WRONLY because Read and MapView share this descriptor. O_NOFOLLOW
    // refuses a link as the last component.
    int flags = O_CLOEXEC | O_NOFOLLOW | (write_data || truncate || (create && writable_mount) ? O_RDWR : O_RDONLY);
    // O_EXCL makes the open fail if the file has appeared since it was resolved, instead of
    // opening another's file and reporting it as created.
    if (create) flags |= O_CREAT | O_EXCL;
    if (truncate) flags |= O_TRUNC;
    fd = ::open(location.host_path.c_str(), flags, 0644);
  }
  if (fd < 0) return std::unexpected(HostError(errno, "open " + name));
  const bool descriptor_writable = !directory && writable_mount && (write_data || truncate || create);
  location.exists = true;
  filesystem::FileOpenResult result;
  // For a folder, writable means that its mount allows changes, which HostFile needs for setting
  // times and delete-on-close. An existing file opened without write access counts as not
  // writable, even on a writable mount.
  result.file = std::make_unique<HostFile>(fd, std::move(resolved.mount), std::move(location), directory,
                                           descriptor_writable || (directory && writable_mount));
  result.action = action;
  return result;
}

// Builds the target's mount and components in one of three ways: from the given folder, from a
// full guest path, or from the source's own folder. It then checks device and write permission,
// looks the target up, renames on the host and tells the source its new location.
std::expected<void, Error> HostFileSystem::RenameFile(filesystem::IFile& file, std::string_view new_path, bool replace,
                                                      filesystem::IFile* target_directory) {
  HostFile* source = AsHostFile(file);
  if (!source) return std::unexpected(FileError(2, "not a file of this file system", kStatusNotSupported));
  std::shared_ptr<const HostMount> mount;
  std::vector<std::string> components;
  if (target_directory) {
    HostFile* base = AsHostFile(*target_directory);
    if (!base || !base->IsDirectory()) {
      return std::unexpected(FileError(2, "the rename's folder is not a folder", kStatusNotADirectory));
    }
    mount = base->Mount();
    components = base->Components();
  } else if (new_path.starts_with('\\') || new_path.substr(0, new_path.find_first_of("\\/")).ends_with(':')) {
    auto parsed = Parse(new_path);
    if (!parsed) return std::unexpected(parsed.error());
    std::shared_lock lock(mutex_);
    mount = FindMount(parsed->device);
    components = std::move(parsed->components);
    // The parsed components are already complete, so clearing the name skips the append step
    // below.
    new_path = {};
  } else {
    // A bare name renames within the file's own folder.
    mount = source->Mount();
    components = source->Components();
    if (!components.empty()) components.pop_back();
  }
  if (!new_path.empty()) {
    if (new_path.size() > kMaxGuestPathLength) return std::unexpected(FileError(2, "the path is too long", kStatusObjectNameInvalid));
    if (auto appended = AppendGuestComponents(components, new_path); !appended) return std::unexpected(appended.error());
  }
  // Compares device names and not mount pointers, because SetOverlay puts a new mount object in
  // place for the same device. A null mount means the device was unmounted after parsing.
  if (!mount || !EqualFold(mount->device, source->Mount()->device)) {
    return std::unexpected(FileError(2, "a rename cannot move between devices", kStatusNotSameDevice));
  }
  if (components.empty()) return std::unexpected(FileError(2, "a rename needs a name", kStatusObjectNameInvalid));
  // A source that came from the overlay lies outside the root and is refused here.
  if (!mount->writable || !IsInside(mount->root, source->HostPath())) {
    return std::unexpected(FileError(1, "the file is on a read-only folder", kStatusAccessDenied));
  }
  // Walks the mount's root alone, so the overlay and the hidden names play no part in whether the
  // target exists.
  auto target = WalkHostFolder(mount->root, components);
  if (!target) return std::unexpected(target.error());
  const fs::path from = source->HostPath();
  const bool same_entry = target->exists && target->host_path == from;  // a change of case only
  fs::path to;
  if (target->exists && !same_entry) {
    if (!replace) {
      return std::unexpected(FileError(kErrorExists, FormatGuestPath(mount->device, components) + " exists",
                                       kStatusObjectNameCollision));
    }
    to = target->host_path;  // replaced under the host's spelling, so no second entry differs only in case
  } else {
    // Uses the caller's spelling for the last name, both on the host and in the guest components.
    // This is what makes renaming "save.bin" to "SAVE.bin" take effect.
    to = target->host_path.parent_path() / components.back();
    target->components.back() = components.back();
  }
  // If the target was absent, RENAME_NOREPLACE makes the host refuse when one has appeared since
  // the walk, rather than overwrite it. Identical paths skip the call and succeed.
  const unsigned flags = target->exists ? 0 : RENAME_NOREPLACE;
  if (from != to && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
    return std::unexpected(HostError(errno, "rename"));
  }
  target->host_path = std::move(to);
  target->exists = true;
  // Must follow the host rename and the two updates above, as the location is moved out of target
  // here. Delete-on-close then acts on the new name.
  source->Moved(std::move(*target));
  return {};
}

std::expected<void, Error> HostFileSystem::RemoveDirectory(std::string_view path) {
  auto resolved = ResolvePath(path);
  if (!resolved) return std::unexpected(resolved.error());
  const std::shared_ptr<const HostMount>& mount = resolved->mount;
  const HostLocation& location = resolved->location;
  const std::string name = FormatGuestPath(mount->device, location.components);
  if (!location.exists) return std::unexpected(NotFound(name));
  // The mount's root is no folder of the title's to remove.
  if (!mount->writable || location.from_overlay || location.components.empty() ||
      !IsInside(mount->root, location.host_path)) {
    return std::unexpected(FileError(1, name + " is on a read-only folder", kStatusAccessDenied));
  }
  struct stat st;
  // lstat does not follow links, so a link to a folder is reported as not being one.
  if (::lstat(location.host_path.c_str(), &st) != 0) return std::unexpected(HostError(errno, "stat"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(FileError(2, name + " is not a folder", kStatusNotADirectory));
  // rmdir removes only empty folders; otherwise HostError passes on the host's reason, such as
  // kStatusDirectoryNotEmpty for ENOTEMPTY.
  if (::rmdir(location.host_path.c_str()) != 0) return std::unexpected(HostError(errno, "remove folder " + name));
  return {};
}

// Opens the source with kOpen, so a missing file is an error and is not created, then hands over
// to RenameFile. With no target folder given, a bare new name stays in the source's own folder.
// The temporary handle closes on return.
std::expected<void, Error> HostFileSystem::RenamePath(std::string_view existing_path, std::string_view new_path,
                                                      bool replace_existing) {
  filesystem::FileOpenRequest request;
  request.create_disposition = kOpen;
  auto opened = OpenFile(existing_path, request);
  if (!opened) return std::unexpected(opened.error());
  return RenameFile(*opened->file, new_path, replace_existing, nullptr);
}

}  // namespace kiv::host
