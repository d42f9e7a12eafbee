// The XeCrypt hash and cipher exports, called through their guest entries on 16 KiB of guest memory,
// against OpenSSL on the same bytes (ratio = our time / OpenSSL's). Goals: SHA-1, SHA-256 (on a CPU
// with SHA instructions) and MD5 updates at most 1.25, SHA-512 at most 2.5, DES and triple-DES CBC
// at most 1.43; RC4 printed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/rc4.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bench_guest.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/xecrypt/cpu_features.h"
#include "paired_measure.h"

// Times the hash and cipher exports against OpenSSL over one 16 KiB guest buffer. Each benchmark
// first sets up the record at a fixed guest address and an OpenSSL state from the same algorithm
// and key, then lets MeasurePair call both sides in batches, and last turns the times into speeds.
// The record slot is shared, so a benchmark must run its own init or key export before the timed
// calls. Hash and cipher states carry on from call to call and are not reset in between.
KIV_DECLARE_IMP(XeCryptShaInit);
KIV_DECLARE_IMP(XeCryptShaUpdate);
KIV_DECLARE_IMP(XeCryptSha256Init);
KIV_DECLARE_IMP(XeCryptSha256Update);
KIV_DECLARE_IMP(XeCryptSha512Init);
KIV_DECLARE_IMP(XeCryptSha512Update);
KIV_DECLARE_IMP(XeCryptMd5Init);
KIV_DECLARE_IMP(XeCryptMd5Update);
KIV_DECLARE_IMP(XeCryptDesKey);
KIV_DECLARE_IMP(XeCryptDesCbc);
KIV_DECLARE_IMP(XeCryptDes3Key);
KIV_DECLARE_IMP(XeCryptDes3Cbc);
KIV_DECLARE_IMP(XeCryptRc4Key);
KIV_DECLARE_IMP(XeCryptRc4Ecb);

namespace {

using namespace kiv;

constexpr u32 kSize = 16384;
constexpr u32 kBase = 0x40000000;
// Fixed slots in place of an allocator: the record has 0x700 bytes before the key, and the data
// fills 0x40001000 up to 0x40005000.
constexpr u32 kRecord = kBase + 0x100;
constexpr u32 kKey = kBase + 0x800;
constexpr u32 kFeed = kBase + 0x900;
constexpr u32 kData = kBase + 0x1000;
constexpr int kBatch = 16;

// The program's guest, with the data and key bytes filled in.
struct Guest : kiv::bench::BenchGuest {
  Guest() {
    for (u32 i = 0; i < kSize; ++i) Host(kData)[i] = static_cast<u8>(i * 31 + 7);
    // 24 bytes cover the longest key used, the three 8-byte keys of triple DES; DES takes the
    // first 8 and RC4 the first 16.
    for (u32 i = 0; i < 24; ++i) Host(kKey)[i] = static_cast<u8>(i * 17 + 1);
  }
};

Guest& TheGuest() {
  static Guest guest;
  return guest;
}

void ReportSpeed(benchmark::State& state) {
  // Leaves when no time was recorded. The lookup uses count because indexing the map would add a
  // zero counter, which would then be a divisor.
  if (state.counters.count("ours_ns") == 0) return;
  // Bytes per nanosecond times 1000 gives megabytes per second: 16384 bytes in 8192 ns is 2000.
  state.counters["ours_MBps"] = kSize * 1e3 / state.counters["ours_ns"].value;
  state.counters["openssl_MBps"] = kSize * 1e3 / state.counters["baseline_ns"].value;
}

// Only updates are timed; the digest is never finished, so its running state just grows. 16384
// bytes are 256 blocks of 64, or 128 of SHA-512's 128, so no update leaves a partial block to
// buffer.
void HashPair(benchmark::State& state, ppc::PPCFunc* init, ppc::PPCFunc* update, const EVP_MD* md) {
  Guest& guest = TheGuest();
  guest.Call(init, kRecord);
  EVP_MD_CTX* evp = EVP_MD_CTX_new();
  EVP_DigestInit_ex(evp, md, nullptr);
  const u8* data = guest.Host(kData);
  kiv::bench::MeasurePair(
      state, [&](int) { guest.Call(update, kRecord, kData, kSize); },
      [&](int) {
        EVP_DigestUpdate(evp, data, kSize);
        benchmark::ClobberMemory();
      },
      kBatch);
  EVP_MD_CTX_free(evp);
  ReportSpeed(state);
}

void BM_XeCryptShaUpdate(benchmark::State& state) {
  // The label only marks the result; the pair is measured either way.
  if (!kernel::xecrypt::GetCpuFeatures().sha) state.SetLabel("no SHA instructions: portable path");
  HashPair(state, &KIV_IMP(XeCryptShaInit), &KIV_IMP(XeCryptShaUpdate), EVP_sha1());
}
void BM_XeCryptSha256Update(benchmark::State& state) {
  if (!kernel::xecrypt::GetCpuFeatures().sha) state.SetLabel("no SHA instructions: portable path");
  HashPair(state, &KIV_IMP(XeCryptSha256Init), &KIV_IMP(XeCryptSha256Update), EVP_sha256());
}
void BM_XeCryptSha512Update(benchmark::State& state) {
  HashPair(state, &KIV_IMP(XeCryptSha512Init), &KIV_IMP(XeCryptSha512Update), EVP_sha512());
}
void BM_XeCryptMd5Update(benchmark::State& state) {
  HashPair(state, &KIV_IMP(XeCryptMd5Init), &KIV_IMP(XeCryptMd5Update), EVP_md5());
}
BENCHMARK(BM_XeCryptShaUpdate);
BENCHMARK(BM_XeCryptSha256Update);
BENCHMARK(BM_XeCryptSha512Update);
BENCHMARK(BM_XeCryptMd5Update);

void BM_XeCryptDesCbc(benchmark::State& state) {
  Guest& guest = TheGuest();
  guest.Call(&KIV_IMP(XeCryptDesKey), kRecord, kKey);
  DES_key_schedule schedule;
  // The unchecked call is needed because the key bytes ignore DES parity: the second is 18, which
  // has two bits set where DES wants an odd number.
  DES_set_key_unchecked(reinterpret_cast<DES_cblock*>(guest.Host(kKey)), &schedule);
  DES_cblock iv = {};
  static u8 out[kSize];
  // The guest encrypts kData onto itself, so each call works on the last one's output, and OpenSSL
  // reads those same changing bytes but writes to its own buffer.
  kiv::bench::MeasurePair(
      state, [&](int) { guest.Call(&KIV_IMP(XeCryptDesCbc), kRecord, kData, kSize, kData, kFeed, 1); },
      [&](int) {
        // This variant writes the last cipher block back to iv, so the chain runs on into the next
        // call.
        DES_ncbc_encrypt(guest.Host(kData), out, kSize, &schedule, &iv, DES_ENCRYPT);
        benchmark::ClobberMemory();
      },
      kBatch);
  ReportSpeed(state);
}
BENCHMARK(BM_XeCryptDesCbc);

void BM_XeCryptDes3Cbc(benchmark::State& state) {
  Guest& guest = TheGuest();
  guest.Call(&KIV_IMP(XeCryptDes3Key), kRecord, kKey);
  DES_key_schedule s1, s2, s3;
  // The three schedules come from key bytes 0, 8 and 16 on, out of the 24 that the export reads
  // through kKey.
  DES_set_key_unchecked(reinterpret_cast<DES_cblock*>(guest.Host(kKey)), &s1);
  DES_set_key_unchecked(reinterpret_cast<DES_cblock*>(guest.Host(kKey + 8)), &s2);
  DES_set_key_unchecked(reinterpret_cast<DES_cblock*>(guest.Host(kKey + 16)), &s3);
  DES_cblock iv = {};
  static u8 out[kSize];
  kiv::bench::MeasurePair(
      state, [&](int) { guest.Call(&KIV_IMP(XeCryptDes3Cbc), kRecord, kData, kSize, kData, kFeed, 1); },
      [&](int) {
        DES_ede3_cbc_encrypt(guest.Host(kData), out, kSize, &s1, &s2, &s3, &iv, DES_ENCRYPT);
        benchmark::ClobberMemory();
      },
      kBatch);
  ReportSpeed(state);
}
BENCHMARK(BM_XeCryptDes3Cbc);

void BM_XeCryptRc4Ecb(benchmark::State& state) {
  Guest& guest = TheGuest();
  guest.Call(&KIV_IMP(XeCryptRc4Key), kRecord, kKey, 16);
  RC4_KEY key;
  RC4_set_key(&key, 16, guest.Host(kKey));
  static u8 out[kSize];
  // The export gets no output address and works in place, while OpenSSL writes to out. Key setup
  // stays outside the timing, and OpenSSL's keystream moves on 16384 bytes per call.
  kiv::bench::MeasurePair(
      state, [&](int) { guest.Call(&KIV_IMP(XeCryptRc4Ecb), kRecord, kData, kSize); },
      [&](int) {
        RC4(&key, kSize, guest.Host(kData), out);
        benchmark::ClobberMemory();
      },
      kBatch);
  ReportSpeed(state);
}
BENCHMARK(BM_XeCryptRc4Ecb);

}  // namespace

BENCHMARK_MAIN();
