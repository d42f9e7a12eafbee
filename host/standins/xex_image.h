#pragma once
// The file-system stand-in's XEX2 reader: unencrypted images, stored uncompressed or with the basic
// (zero-run) compression, holding a PowerPC PE image. Encrypted, normally compressed and delta-patched
// images open but answer "unsupported" where they would need decoding; the stand-in holds no keys. A
// malformed image is refused with an error that says what is wrong.
#include <expected>
#include <memory>
#include <span>

#include "base/types.h"
#include "kiv/filesystem.h"

namespace kiv::host {

std::expected<std::unique_ptr<filesystem::IXEXImage>, Error> OpenXEXImage(std::span<const u8> bytes);

// The section table and exception directory of the PE image at the start of a decoded XEX image.
std::expected<filesystem::PEInfo, Error> ReadPEInfo(std::span<const u8> image);

// The directory entry of the key in a raw XEX header; entries past the span are not read.
filesystem::OptionalHeaderMatch FindOptionalHeader(std::span<const u8> header, u32 key) noexcept;

}  // namespace kiv::host
