// The AES and RSA exports, called through their guest entries on a real guest address space, against
// OpenSSL doing the same work (ratio = our time / OpenSSL's). Goals: CBC over 16 KiB and the
// schedule family with a 256-bit key at most 1.43 against EVP on a reused context; XeCryptAesEcb,
// which re-keys on every call, at most 1.43 against EVP re-keying for one block; RSA-2048 private at
// most 1.25 and public at most 1.6 against RSA_private_encrypt / RSA_public_encrypt without padding.
// The table path is printed beside AES_cbc_encrypt.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/endian.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/heap_types.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/thread_state.h"
#include "kernel/xecrypt/aes.h"
#include "kernel/xecrypt/aes_engine.h"
#include "paired_measure.h"

// Gives the guest exports and OpenSSL the same AES and RSA work and hands each pair to MeasurePair
// as two lambdas, the guest call first. Keys, records, inputs and outputs for the guest side are
// laid out in one arena beforehand, so the lambdas hold little but the calls under test. The guest
// and the RSA key are built on first use and shared from then on, while the other buffers are made
// anew on each run of a benchmark body. Nothing here compares the two outputs; the pairs are about
// time alone.
KIV_DECLARE_IMP(XeCryptAesKey);
KIV_DECLARE_IMP(XeCryptAesEcb);
KIV_DECLARE_IMP(XeCryptAesCbc);
KIV_DECLARE_IMP(XeCryptAesCreateKeySchedule);
KIV_DECLARE_IMP(XeCryptAesCbcEncrypt);
KIV_DECLARE_IMP(XeCryptAesCbcDecrypt);
KIV_DECLARE_IMP(XeCryptBnQwNeRsaPrvCrypt);
KIV_DECLARE_IMP(XeCryptBnQwNeRsaPubCrypt);

namespace {

using namespace kiv;

constexpr u32 kArena = 0x40000000;
constexpr u32 kArenaSize = 0x00400000;
// CBC without padding needs whole 16-byte blocks: 16384 / 16 = 1024 of them.
constexpr u32 kData = 16 * 1024;

// One guest space with a committed arena and a thread bound to it, for the whole program.
class Guest {
 public:
  // Aborts when the space or the arena cannot be had, as no benchmark here could go on without
  // them.
  Guest() {
    if (!space_.Initialize()) std::abort();
    kernel::BaseHeap* heap = space_.LookupHeap(kArena);
    if (!heap->AllocFixed(kArena, kArenaSize, 0x10000, kernel::kAllocReserve | kernel::kAllocCommit,
                          kernel::kProtectRead | kernel::kProtectWrite)) {
      std::abort();
    }
    // The address passed is 0x403FF000, one page below the arena's end and at the far end from
    // where Alloc starts handing out blocks.
    thread_ = std::make_unique<kernel::ThreadState>(1, kArena + kArenaSize - 0x1000, 0, &space_, nullptr);
    kernel::ThreadState::Bind(thread_.get());
  }
  u8* Host(u32 address) { return space_.GetVirtualMembase() + address; }
  // Hands out the arena from the bottom up and takes nothing back, so addresses stay valid for the
  // whole program and each run of a benchmark body uses up fresh space. Sizes round up to 64,
  // which keeps each block 64-byte aligned: 468 bytes take 512.
  u32 Alloc(u32 size) {
    u32 at = next_;
    next_ += (size + 63) & ~63u;
    return at;
  }
  // Enters an export as translated guest code would, with its arguments in registers from r3 up.
  // No result is returned; what the export produces is left in guest memory or the context.
  void Call(ppc::PPCFunc* function, std::initializer_list<u64> args) {
    ppc::PPCContext& ctx = *thread_->GetContext();
    size_t n = 0;
    // The first argument goes to r3 and the rest are indexed from r4, so n = 2 lands in r5. This
    // relies on r4 and the registers after it lying side by side in PPCContext.
    for (u64 a : args) (n == 0 ? ctx.r3 : (&ctx.r4)[n - 1]) = a, ++n;
    function(ctx, space_.GetVirtualMembase());
  }

 private:
  // Declared before thread_, which holds a pointer to it: members are destroyed in reverse order,
  // so the thread state goes first.
  kernel::GuestAddressSpace space_;
  std::unique_ptr<kernel::ThreadState> thread_;
  u32 next_ = kArena;
};

Guest& TheGuest() {
  static Guest guest;
  return guest;
}

// Makes repeatable bytes that differ by seed. 31 * i alone would repeat every 256 bytes; i >> 7
// shifts the run, so with seed 1 byte 0 is 1 and byte 256 is 3.
std::vector<u8> Pattern(size_t size, u8 seed) {
  std::vector<u8> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<u8>(seed + 31 * i + (i >> 7));
  return out;
}

u32 Place(const std::vector<u8>& bytes) {
  u32 at = TheGuest().Alloc(static_cast<u32>(bytes.size()));
  std::memcpy(TheGuest().Host(at), bytes.data(), bytes.size());
  return at;
}

// EVP CBC on a context keyed once, IV reset per call.
struct EvpCbc {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<u8> iv;
  EvpCbc(const EVP_CIPHER* cipher, const std::vector<u8>& key, bool encrypt) : iv(16, 7) {
    // The key is expanded here once, outside the timed calls. The IV of sevens matches the feed
    // bytes that the CBC benchmarks place in the guest.
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    // With padding on, a decrypting update would hold back its last block. Off, each update yields
    // the full length and Run needs no final call.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
  }
  ~EvpCbc() { EVP_CIPHER_CTX_free(ctx); }
  void Run(const u8* in, u8* out, int length) {
    int produced = 0;
    // Null cipher and key keep the ones already set and -1 keeps the direction, so only the IV is
    // reloaded.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1);
    EVP_CipherUpdate(ctx, out, &produced, in, length);
  }
};

// Both directions share one key record; the export picks by its sixth argument, 1 to encrypt and 0
// to decrypt.
void CbcPair(benchmark::State& state, bool encrypt) {
  Guest& g = TheGuest();
  const auto key = Pattern(16, 1);
  const u32 record = g.Alloc(352);
  g.Call(&KIV_IMP(XeCryptAesKey), {record, Place(key)});
  const u32 in = Place(Pattern(kData, 2));
  const u32 out = g.Alloc(kData);
  const u32 feed = Place(std::vector<u8>(16, 7));
  EvpCbc evp(EVP_aes_128_cbc(), key, encrypt);
  std::vector<u8> host_out(kData);
  bench::MeasurePair(
      state, [&](int) { g.Call(&KIV_IMP(XeCryptAesCbc), {record, in, kData, out, feed, encrypt ? 1u : 0u}); },
      [&](int) { evp.Run(g.Host(in), host_out.data(), kData); }, 16);
  // The 16 is the batch passed to MeasurePair and the two must change together: one iteration
  // counts 16 * 16384 = 262144 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * kData);
}

void BM_XeCryptAesCbcEncrypt16K(benchmark::State& state) { CbcPair(state, true); }
void BM_XeCryptAesCbcDecrypt16K(benchmark::State& state) { CbcPair(state, false); }

void SchedulePair(benchmark::State& state, bool encrypt) {
  Guest& g = TheGuest();
  const auto key = Pattern(32, 3);
  const u32 schedule = g.Alloc(468);
  // The key length is given in bytes: 32 for the 256-bit key that EVP_aes_256_cbc also takes.
  g.Call(&KIV_IMP(XeCryptAesCreateKeySchedule), {Place(key), 32, schedule});
  const u32 in = Place(Pattern(kData, 4));
  const u32 out = g.Alloc(kData);
  const u32 feed = Place(std::vector<u8>(16, 7));
  EvpCbc evp(EVP_aes_256_cbc(), key, encrypt);
  std::vector<u8> host_out(kData);
  // Here the direction lies in the choice of export, not in an argument, and the same schedule
  // serves both.
  ppc::PPCFunc* entry = encrypt ? &KIV_IMP(XeCryptAesCbcEncrypt) : &KIV_IMP(XeCryptAesCbcDecrypt);
  bench::MeasurePair(
      state, [&](int) { g.Call(entry, {schedule, in, kData, out, feed}); },
      [&](int) { evp.Run(g.Host(in), host_out.data(), kData); }, 16);
}

void BM_XeCryptAesScheduleCbcEncrypt256Key16K(benchmark::State& state) { SchedulePair(state, true); }
void BM_XeCryptAesScheduleCbcDecrypt256Key16K(benchmark::State& state) { SchedulePair(state, false); }

void BM_XeCryptAesEcbPerCall(benchmark::State& state) {
  Guest& g = TheGuest();
  const auto key = Pattern(16, 5);
  const u32 record = g.Alloc(352);
  g.Call(&KIV_IMP(XeCryptAesKey), {record, Place(key)});
  const u32 in = Place(Pattern(16, 6));
  const u32 out = g.Alloc(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  u8 host_out[16];
  bench::MeasurePair(
      state, [&](int) { g.Call(&KIV_IMP(XeCryptAesEcb), {record, in, out, 1}); },
      [&](int) {
        int produced = 0;
        // Passing the key inside the lambda makes OpenSSL expand it on each call, to match the
        // export.
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
        // Padding is left on, but an encrypting update gives out a full block at once and no final
        // call follows, so just 16 bytes reach host_out.
        EVP_EncryptUpdate(ctx, host_out, &produced, g.Host(in), 16);
        benchmark::DoNotOptimize(host_out);
      });
  EVP_CIPHER_CTX_free(ctx);
}

// The table path on its own beside OpenSSL's portable AES_cbc_encrypt (printed, no goal).
void BM_AesTableCbcEncrypt16K(benchmark::State& state) {
  const auto key = Pattern(16, 8);
  const auto data = Pattern(kData, 9);
  std::vector<u8> out(kData);
  // AES-128 runs ten rounds and needs eleven 16-byte round keys, 176 bytes; the engine is told the
  // same 10 below.
  u8 round_keys[176];
  kernel::xecrypt::AesExpandKeyTable(round_keys, key.data(), 128);
  AES_KEY openssl_key;
  AES_set_encrypt_key(key.data(), 128, &openssl_key);
  u8 feed[16] = {};
  u8 iv[16] = {};
  const auto& table = kernel::xecrypt::AesTableEngine();
  // The engine is given a count of blocks, 1024, where AES_cbc_encrypt takes bytes. Both work on
  // host memory, with no guest call.
  bench::MeasurePair(
      state, [&](int) { table.cbc_encrypt(round_keys, 10, data.data(), kData / 16, out.data(), feed); },
      [&](int) { AES_cbc_encrypt(data.data(), out.data(), kData, &openssl_key, iv, AES_ENCRYPT); }, 16);
}

// An RSA-2048 key and its XeCryptRsaKey record.
struct RsaSetup {
  RSA* rsa = RSA_new();
  u32 record = 0;
  RsaSetup() {
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    RSA_generate_key_ex(rsa, 2048, e, nullptr);
    BN_free(e);
    const BIGNUM *n, *ee, *d, *p, *q, *dp, *dq, *cr;
    // The get0 calls lend pointers that rsa still owns, so none of these numbers is freed here.
    RSA_get0_key(rsa, &n, &ee, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dp, &dq, &cr);
    std::vector<u8> key(16, 0);
    // The header is 16 bytes: the size of N in 8-byte elements, then the public exponent, both
    // big-endian, then 8 zero bytes. With N (256 bytes) and five 128-byte values the record is 912
    // bytes.
    StoreBE<u32>(key.data(), 32);
    StoreBE<u32>(key.data() + 4, 65537);
    auto append = [&](const BIGNUM* v, u32 count) {
      std::vector<u8> be(8 * count);
      BN_bn2binpad(v, be.data(), static_cast<int>(be.size()));
      // Elements go in from the least significant up, while the bytes inside each stay big-endian.
      // For count 16, i = 0 copies bytes 120 to 127 and i = 15 copies bytes 0 to 7.
      for (u32 i = 0; i < count; ++i) key.insert(key.end(), be.begin() + 8 * (count - 1 - i), be.begin() + 8 * (count - i));
    };
    append(n, 32);
    // The private exponent d is left out; the record carries the two primes and the CRT values
    // instead.
    for (const BIGNUM* v : {p, q, dp, dq, cr}) append(v, 16);
    record = Place(key);
  }
};

RsaSetup& TheRsa() {
  static RsaSetup setup;
  return setup;
}

void RsaPair(benchmark::State& state, bool private_operation) {
  Guest& g = TheGuest();
  RsaSetup& rsa = TheRsa();
  auto value = Pattern(256, 10);
  // Element 31 is the most significant, so byte 248 is the top byte of the number. A 2048-bit N
  // has its top bit set, so a zero there keeps the value smaller.
  value[8 * 31] = 0;  // below N
  const u32 in = Place(value);
  const u32 out = g.Alloc(256);
  // The same number as OpenSSL's big-endian string: the elements from the last down to element 0.
  std::vector<u8> be;
  for (u32 i = 32; i-- > 0;) be.insert(be.end(), value.begin() + 8 * i, value.begin() + 8 * i + 8);
  std::vector<u8> host_out(256);
  ppc::PPCFunc* entry = private_operation ? &KIV_IMP(XeCryptBnQwNeRsaPrvCrypt) : &KIV_IMP(XeCryptBnQwNeRsaPubCrypt);
  // A private operation costs far more than one with exponent 65537, hence batches of 4 against
  // 64.
  bench::MeasurePair(
      state, [&](int) { g.Call(entry, {in, out, rsa.record}); },
      [&](int) {
        const int done = private_operation
                             ? RSA_private_encrypt(256, be.data(), host_out.data(), rsa.rsa, RSA_NO_PADDING)
                             : RSA_public_encrypt(256, be.data(), host_out.data(), rsa.rsa, RSA_NO_PADDING);
        // Without padding the input must be exactly as long as the modulus and below it; success
        // returns 256, failure -1.
        if (done != 256) state.SkipWithError("OpenSSL refused the value");
      },
      private_operation ? 4 : 64);
}

void BM_XeCryptBnQwNeRsaPrvCrypt2048(benchmark::State& state) { RsaPair(state, true); }
void BM_XeCryptBnQwNeRsaPubCrypt2048(benchmark::State& state) { RsaPair(state, false); }

BENCHMARK(BM_XeCryptAesCbcEncrypt16K);
BENCHMARK(BM_XeCryptAesCbcDecrypt16K);
BENCHMARK(BM_XeCryptAesScheduleCbcEncrypt256Key16K);
BENCHMARK(BM_XeCryptAesScheduleCbcDecrypt256Key16K);
BENCHMARK(BM_XeCryptAesEcbPerCall);
BENCHMARK(BM_AesTableCbcEncrypt16K);
BENCHMARK(BM_XeCryptBnQwNeRsaPrvCrypt2048);
BENCHMARK(BM_XeCryptBnQwNeRsaPubCrypt2048);

}  // namespace

BENCHMARK_MAIN();
