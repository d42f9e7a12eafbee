/*
 * Reads a byte range of a regular file into a vector, or reports why it could not. The range is
 * fixed from the size that fstat gives, then filled by a pread loop.
 */
#include "base/platform/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/scope_guard.h"

namespace kiv::platform {

std::expected<std::vector<u8>, Error> ReadHostFile(const std::filesystem::path& file, u64 offset, u64 length) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // A path that leads through something other than a directory (ENOTDIR) counts as a missing
    // file too.
    const u8 code = (error == ENOENT || error == ENOTDIR) ? 10 : 1;
    return std::unexpected(Error(code, fmt::format("cannot open {}: {}", file.string(), std::strerror(error))));
  }
  ScopeGuard close_file([fd] { ::close(fd); });
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(Error(1, fmt::format("cannot read {}: not a regular file", file.string())));
  }
  const u64 size = static_cast<u64>(info.st_size);
  // For a file of 100 bytes, offset 90 with length 20 reads 10 bytes, and offset 150 gives an
  // empty vector, not an error.
  const u64 start = offset < size ? offset : size;
  const u64 available = size - start;
  const u64 wanted = (length == 0 || length > available) ? available : length;
  std::vector<u8> bytes(static_cast<size_t>(wanted));
  u64 done = 0;
  while (done < wanted) {
    const ssize_t n = ::pread(fd, bytes.data() + done, static_cast<size_t>(wanted - done),
                              static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero is the end of the file before `wanted` bytes came; the bytes read so far are dropped.
    if (n <= 0) {
      return std::unexpected(Error(1, fmt::format("cannot read {}: {}", file.string(), n < 0 ? std::strerror(errno) : "file shrank")));
    }
    done += static_cast<u64>(n);
  }
  return bytes;
}

}  // namespace kiv::platform
