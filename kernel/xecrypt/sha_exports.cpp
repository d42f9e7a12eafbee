// The SHA exports: Init, Update and Final over the title's record, and the one-shot over three spans.
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xecrypt/hash_algorithms.h"
#include "kernel/xecrypt/hash_exports.h"

using Sha1Exports = kiv::kernel::xecrypt::HashExports<kiv::kernel::xecrypt::Sha1Algorithm>;
using Sha256Exports = kiv::kernel::xecrypt::HashExports<kiv::kernel::xecrypt::Sha256Algorithm>;
using Sha384Exports = kiv::kernel::xecrypt::HashExports<kiv::kernel::xecrypt::Sha384Algorithm>;
using Sha512Exports = kiv::kernel::xecrypt::HashExports<kiv::kernel::xecrypt::Sha512Algorithm>;

KIV_WRAPPED_EXPORT(XeCryptShaInit, Sha1Exports::Init)
KIV_WRAPPED_EXPORT(XeCryptShaUpdate, Sha1Exports::Update)
KIV_WRAPPED_EXPORT(XeCryptShaFinal, Sha1Exports::Final)
KIV_WRAPPED_EXPORT(XeCryptSha, Sha1Exports::OneShot)
KIV_WRAPPED_EXPORT(XeCryptSha256Init, Sha256Exports::Init)
KIV_WRAPPED_EXPORT(XeCryptSha256Update, Sha256Exports::Update)
KIV_WRAPPED_EXPORT(XeCryptSha256Final, Sha256Exports::Final)
KIV_WRAPPED_EXPORT(XeCryptSha256, Sha256Exports::OneShot)
KIV_WRAPPED_EXPORT(XeCryptSha384Init, Sha384Exports::Init)
KIV_WRAPPED_EXPORT(XeCryptSha384Update, Sha384Exports::Update)
KIV_WRAPPED_EXPORT(XeCryptSha384Final, Sha384Exports::Final)
KIV_WRAPPED_EXPORT(XeCryptSha384, Sha384Exports::OneShot)
KIV_WRAPPED_EXPORT(XeCryptSha512Init, Sha512Exports::Init)
KIV_WRAPPED_EXPORT(XeCryptSha512Update, Sha512Exports::Update)
KIV_WRAPPED_EXPORT(XeCryptSha512Final, Sha512Exports::Final)
KIV_WRAPPED_EXPORT(XeCryptSha512, Sha512Exports::OneShot)
