#pragma once
// The XeCrypt tests call the exports on a guest arena of their own (support/guest_arena_fixture.h).
#include "support/guest_arena_fixture.h"

namespace kiv::test {
using XeCryptFixture = GuestArenaFixture;
}  // namespace kiv::test

#define KIV_XECRYPT_ENTRY(name) KIV_EXPORT_ENTRY(name)
