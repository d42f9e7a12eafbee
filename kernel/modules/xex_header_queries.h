#pragma once
// Reading a module's XEX optional headers: its named resource sections, its title ID, a header's
// host data, and a header's guest address inside a copy of the XEX header in guest memory. Every
// read stays inside the header bytes it is given, whatever lengths the header claims.
#include <span>
#include <string_view>

#include "base/types.h"
#include "kernel/modules/loaded_module.h"
#include "kiv/filesystem.h"

namespace kiv::kernel {

class GuestAddressSpace;

// The resource entry named `name`: 0 with its address and size, or 0xC0000225 when the image has no
// resource header, it holds no entries or none has the name.
u32 FindXEXResource(const filesystem::IXEXImage& image, std::string_view name, u32* address, u32* size);
// The title ID of the execution header, 0 without one.
u32 ReadXEXTitleID(const filesystem::IXEXImage& image);
// For form 0 the value into *out (as a u32), else the host address of the data into *out;
// 0xC0000225 when the header is absent.
u32 ReadXEXOptHeader(const filesystem::IXEXImage& image, XEXHeaderKey key, void** out);
// The key's result for the header bytes `header`, which lie at guest address `header_address`: for
// form 1 the guest address of the directory's value word, for form 0 the value, else the guest
// address of the data. 0xC0000225 when the key is absent.
u32 ResolveXEXOptHeaderAddress(filesystem::IFileSystemFactory& factory, std::span<const u8> header,
                               u32 header_address, XEXHeaderKey key, u32* out);

}  // namespace kiv::kernel
