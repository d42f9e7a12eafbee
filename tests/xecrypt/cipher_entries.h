/*
 * Lets a test file that includes it call these exports directly, with nothing defined here.
 * KIV_DECLARE_IMP comes from export_symbols.h and gets one export name per line. A test then
 * reaches an entry by that name and hands it guest register values and the guest memory base.
 */
#pragma once
// The guest entries of the AES, big-number, signature and XeKeys exports.
#include "kernel/modules/export_symbols.h"

KIV_DECLARE_IMP(XeCryptAesKey);
KIV_DECLARE_IMP(XeCryptAesEcb);
KIV_DECLARE_IMP(XeCryptAesCbc);
KIV_DECLARE_IMP(XeCryptAesCreateKeySchedule);
KIV_DECLARE_IMP(XeCryptAesEncryptOne);
KIV_DECLARE_IMP(XeCryptAesDecryptOne);
KIV_DECLARE_IMP(XeCryptAesCbcEncrypt);
KIV_DECLARE_IMP(XeCryptAesCbcDecrypt);
KIV_DECLARE_IMP(XeCryptBnDw_Zero);
KIV_DECLARE_IMP(XeCryptBnDw_Copy);
KIV_DECLARE_IMP(XeCryptBnDw_SwapLeBe);
KIV_DECLARE_IMP(XeCryptBnQw_Zero);
KIV_DECLARE_IMP(XeCryptBnQw_Copy);
KIV_DECLARE_IMP(XeCryptBnQw_SwapLeBe);
KIV_DECLARE_IMP(XeCryptBnQw_SwapDwQw);
KIV_DECLARE_IMP(XeCryptBnQw_SwapDwQwLeBe);
KIV_DECLARE_IMP(XeCryptBnQwNeCompare);
KIV_DECLARE_IMP(XeCryptBnQwNeModMul);
KIV_DECLARE_IMP(XeCryptBnQwNeModInv);
KIV_DECLARE_IMP(XeCryptBnQwNeRsaPubCrypt);
KIV_DECLARE_IMP(XeCryptBnQwNeRsaPrvCrypt);
KIV_DECLARE_IMP(XeCryptBnDwLePkcs1Format);
KIV_DECLARE_IMP(XeCryptBnDwLePkcs1Verify);
KIV_DECLARE_IMP(XeCryptBnQwBeSigFormat);
KIV_DECLARE_IMP(XeCryptBnQwBeSigCreate);
KIV_DECLARE_IMP(XeCryptBnQwBeSigVerify);
KIV_DECLARE_IMP(XeKeysHmacSha);
KIV_DECLARE_IMP(XeKeysObscureKey);
KIV_DECLARE_IMP(XeKeysAesCbcUsingKey);
KIV_DECLARE_IMP(XeKeysHmacShaUsingKey);
KIV_DECLARE_IMP(XeKeysConsolePrivateKeySign);
KIV_DECLARE_IMP(XeKeysConsoleSignatureVerification);
// Takes the index in r3 and the output address in r4, and answers in r3. The tests expect 0 on
// success, 1 for a missing output even when the index is also bad, and 4 for an index above 14.
KIV_DECLARE_IMP(XeCryptEccGetCurveParameters);
