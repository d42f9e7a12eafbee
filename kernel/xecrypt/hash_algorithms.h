#pragma once
// One description per hash of the XeCrypt exports: its guest record, host context, the count units
// of each, its digest size and its primitives. The export templates and the record conversion work
// from these.
#include "base/types.h"
#include "kernel/xecrypt/hmac_md5.h"
#include "kernel/xecrypt/hmac_sha1.h"
#include "kernel/xecrypt/md5.h"
#include "kernel/xecrypt/sha1.h"
#include "kernel/xecrypt/sha256.h"
#include "kernel/xecrypt/sha512.h"
#include "kernel/xecrypt/state_records.h"

namespace kiv::kernel::xecrypt {

struct Sha1Algorithm {
  using Record = XeCryptShaState;
  using Context = Sha1Context;
  static constexpr u32 kDigestSize = kSha1DigestSize;
  static u32 ContextCount(u32 bytes) noexcept { return bytes; }
  static u32 RecordCount(u32 bytes) noexcept { return bytes; }
  static constexpr auto Init = &Sha1Init;
  static constexpr auto Update = &Sha1Update;
  static constexpr auto Final = &Sha1Final;
  static constexpr auto Digest = &Sha1Digest;
};

// The context counts bits in 32 bits: a stored byte count always stays below 2^29.
struct Sha256Algorithm {
  using Record = XeCryptSha256State;
  using Context = Sha256Context;
  static constexpr u32 kDigestSize = kSha256DigestSize;
  static u32 ContextCount(u32 bytes) noexcept { return bytes * 8; }
  static u32 RecordCount(u32 bits) noexcept { return bits / 8; }
  static constexpr auto Init = &Sha256Init;
  static constexpr auto Update = &Sha256Update;
  static constexpr auto Final = &Sha256Final;
  static constexpr auto Digest = &Sha256Digest;
};

// SHA-384 and SHA-512 share the record and the update; the record keeps the low 32 bits of the
// byte count.
struct Sha512Algorithm {
  using Record = XeCryptSha512State;
  using Context = Sha512Context;
  static constexpr u32 kDigestSize = kSha512DigestSize;
  static u64 ContextCount(u32 bytes) noexcept { return u64{bytes} * 8; }
  static u32 RecordCount(u64 bits) noexcept { return static_cast<u32>(bits / 8); }
  static constexpr auto Init = &Sha512Init;
  static constexpr auto Update = &Sha512Update;
  static constexpr auto Final = &Sha512Final;
  static constexpr auto Digest = &Sha512Digest;
};

struct Sha384Algorithm : Sha512Algorithm {
  static constexpr u32 kDigestSize = kSha384DigestSize;
  static constexpr auto Init = &Sha384Init;
  static constexpr auto Update = &Sha384Update;
  static constexpr auto Final = &Sha384Final;
  static constexpr auto Digest = &Sha384Digest;
};

struct Md5Algorithm {
  using Record = XeCryptMd5State;
  using Context = Md5Context;
  static constexpr u32 kDigestSize = kMd5DigestSize;
  static u32 ContextCount(u32 bytes) noexcept { return bytes; }
  static u32 RecordCount(u32 bytes) noexcept { return bytes; }
  static constexpr auto Init = &Md5Init;
  static constexpr auto Update = &Md5Update;
  static constexpr auto Final = &Md5Final;
  static constexpr auto Digest = &Md5Digest;
};

struct HmacSha1Algorithm {
  using Hash = Sha1Algorithm;
  using Record = XeCryptHmacShaState;
  using Context = HmacSha1Context;
  static constexpr u32 kMacSize = kSha1DigestSize;
  static constexpr auto Init = &HmacSha1Init;
  static constexpr auto Update = &HmacSha1Update;
  static constexpr auto Final = &HmacSha1Final;
  static constexpr auto Digest = &HmacSha1Digest;
};

struct HmacMd5Algorithm {
  using Hash = Md5Algorithm;
  using Record = XeCryptHmacMd5State;
  using Context = HmacMd5Context;
  static constexpr u32 kMacSize = kMd5DigestSize;
  static constexpr auto Init = &HmacMd5Init;
  static constexpr auto Update = &HmacMd5Update;
  static constexpr auto Final = &HmacMd5Final;
  static constexpr auto Digest = &HmacMd5Digest;
};

}  // namespace kiv::kernel::xecrypt
