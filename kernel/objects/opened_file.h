#pragma once
// The face of a guest file object that the other SDK modules use: transfers with the file's own
// title runtime, the position, directory enumeration, the size and the absolute path.
#include <optional>
#include <string>
#include <string_view>

#include "base/types.h"
#include "kiv/filesystem.h"

namespace kiv::kernel {

enum class SeekOrigin : u8 { kBegin = 0, kCurrent = 1, kEnd = 2 };

class IOpenedFile {
 public:
  virtual ~IOpenedFile() = default;
  virtual u32 Read(u32 buffer, u32 length, u64 offset, u32* transferred, u32 apc_context, bool notify) = 0;
  virtual u32 Write(u32 buffer, u32 length, u64 offset, u32* transferred, u32 apc_context) = 0;
  virtual u64 Seek(s64 offset, SeekOrigin origin) = 0;
  virtual u32 SetLengthToPosition() = 0;
  virtual void SetFindPattern(std::string_view pattern) = 0;
  virtual std::optional<filesystem::FileStat> FindNext() = 0;
  virtual u64 GetSize() = 0;
  virtual std::string GetAbsolutePath() = 0;
};

}  // namespace kiv::kernel
