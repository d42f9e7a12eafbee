// A loop without calls standing in for translated guest code, placed in a section of its own so
// that its span can be registered as translated code. It lives in a translation unit of its own so
// that callers, as with real translated code, cannot assume that it never throws.
#if defined(__clang__)
#define KIV_NO_IPA noinline  // clang has no noipa; the translation unit of its own hides the body anyway
#else
#define KIV_NO_IPA noipa
#endif
extern "C" __attribute__((KIV_NO_IPA, section("kiv_test_translated"))) void kiv_test_spin_translated(
    const volatile int* stop, volatile unsigned long* counter) {
  while (!*stop) *counter = *counter + 1;
}
