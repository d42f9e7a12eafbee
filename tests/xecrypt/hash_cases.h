/*
 * Puts five hash algorithms into one table, so that a test can loop over them and make the same
 * calls for each. A row pairs the guest functions with the OpenSSL digest that supplies the
 * expected value, and adds the sizes needed to allocate a record and look inside it. HashCases
 * builds a new vector on each call, so tests share no state through it.
 */
#pragma once
// The hash exports as the tests drive them: the four guest entries, the OpenSSL digest they must
// equal, and their record geometry.
#include <vector>

#include "openssl_oracle.h"
#include "xecrypt_fixture.h"

KIV_DECLARE_IMP(XeCryptShaInit);
KIV_DECLARE_IMP(XeCryptShaUpdate);
KIV_DECLARE_IMP(XeCryptShaFinal);
KIV_DECLARE_IMP(XeCryptSha);
KIV_DECLARE_IMP(XeCryptSha256Init);
KIV_DECLARE_IMP(XeCryptSha256Update);
KIV_DECLARE_IMP(XeCryptSha256Final);
KIV_DECLARE_IMP(XeCryptSha256);
KIV_DECLARE_IMP(XeCryptSha384Init);
KIV_DECLARE_IMP(XeCryptSha384Update);
KIV_DECLARE_IMP(XeCryptSha384Final);
KIV_DECLARE_IMP(XeCryptSha384);
KIV_DECLARE_IMP(XeCryptSha512Init);
KIV_DECLARE_IMP(XeCryptSha512Update);
KIV_DECLARE_IMP(XeCryptSha512Final);
KIV_DECLARE_IMP(XeCryptSha512);
KIV_DECLARE_IMP(XeCryptMd5Init);
KIV_DECLARE_IMP(XeCryptMd5Update);
KIV_DECLARE_IMP(XeCryptMd5Final);
KIV_DECLARE_IMP(XeCryptMd5);

namespace kiv::test {

struct HashCase {
  const char* name;
  ppc::PPCFunc* init;
  ppc::PPCFunc* update;
  ppc::PPCFunc* final;
  ppc::PPCFunc* one_shot;
  const EVP_MD* (*md)();
  u32 digest_size;
  // In the rows below this is buffer_offset + block_size: 24 + 64 = 88 for SHA-1 and 72 + 128 =
  // 200 for SHA-512.
  u32 record_size;
  u32 block_size;
  u32 buffer_offset;
};

inline std::vector<HashCase> HashCases() {
  // Rows are filled by position and the last four fields are all u32, so swapped numbers would
  // still compile. SHA-384 has the same record geometry as SHA-512 and differs in its 48-byte
  // digest.
  return {
      {"SHA-1", KIV_XECRYPT_ENTRY(XeCryptShaInit), KIV_XECRYPT_ENTRY(XeCryptShaUpdate),
       KIV_XECRYPT_ENTRY(XeCryptShaFinal), KIV_XECRYPT_ENTRY(XeCryptSha), EVP_sha1, 20, 88, 64, 24},
      {"SHA-256", KIV_XECRYPT_ENTRY(XeCryptSha256Init), KIV_XECRYPT_ENTRY(XeCryptSha256Update),
       KIV_XECRYPT_ENTRY(XeCryptSha256Final), KIV_XECRYPT_ENTRY(XeCryptSha256), EVP_sha256, 32, 100, 64, 36},
      {"SHA-384", KIV_XECRYPT_ENTRY(XeCryptSha384Init), KIV_XECRYPT_ENTRY(XeCryptSha384Update),
       KIV_XECRYPT_ENTRY(XeCryptSha384Final), KIV_XECRYPT_ENTRY(XeCryptSha384), EVP_sha384, 48, 200, 128, 72},
      {"SHA-512", KIV_XECRYPT_ENTRY(XeCryptSha512Init), KIV_XECRYPT_ENTRY(XeCryptSha512Update),
       KIV_XECRYPT_ENTRY(XeCryptSha512Final), KIV_XECRYPT_ENTRY(XeCryptSha512), EVP_sha512, 64, 200, 128, 72},
      {"MD5", KIV_XECRYPT_ENTRY(XeCryptMd5Init), KIV_XECRYPT_ENTRY(XeCryptMd5Update),
       KIV_XECRYPT_ENTRY(XeCryptMd5Final), KIV_XECRYPT_ENTRY(XeCryptMd5), EVP_md5, 16, 84, 64, 20},
  };
}

}  // namespace kiv::test
