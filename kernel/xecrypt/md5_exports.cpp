// The MD5 exports: Init, Update and Final over the title's record, and the one-shot over three spans.
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xecrypt/hash_algorithms.h"
#include "kernel/xecrypt/hash_exports.h"

using Md5Exports = kiv::kernel::xecrypt::HashExports<kiv::kernel::xecrypt::Md5Algorithm>;

KIV_WRAPPED_EXPORT(XeCryptMd5Init, Md5Exports::Init)
KIV_WRAPPED_EXPORT(XeCryptMd5Update, Md5Exports::Update)
KIV_WRAPPED_EXPORT(XeCryptMd5Final, Md5Exports::Final)
KIV_WRAPPED_EXPORT(XeCryptMd5, Md5Exports::OneShot)
