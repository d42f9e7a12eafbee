// A loop without calls standing in for translated guest code, placed in a section of its own so
// that its span can be registered as translated code. It lives in a translation unit of its own so
// that callers, as with real translated code, cannot assume that it never throws.
extern "C" __attribute__((noipa, section("kiv_test_translated"))) void kiv_test_spin_translated(
    const volatile int* stop, volatile unsigned long* counter) {
  while (!*stop) *counter = *counter + 1;
}
