/*
 * Builds the process-wide state that harnesses share, each piece in a function-local static on
 * first use and then reused for every input. Binding a guest thread pulls in the address space,
 * which silences the log before it is constructed. A failed check prints its message and aborts.
 */
#include "support/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"

namespace kiv::fuzz {
namespace {

class SilentSink final : public log::LogSink {
 public:
  void Write(const log::LogCategory&, u8, std::string_view) override {}
};

}  // namespace

void SilenceLog() {
  static SilentSink sink;
  // The comma expression gives the static a value, so SetSink runs only during its one
  // initialisation.
  static const bool installed = (log::SetSink(&sink), true);
  (void)installed;
}

kernel::GuestAddressSpace& AddressSpace() {
  static kernel::GuestAddressSpace* space = [] {
    SilenceLog();
    // Never deleted, so references handed out stay valid even while other statics are destroyed at
    // exit.
    auto* s = new kernel::GuestAddressSpace();
    if (!s->Initialize()) Fail("the guest address space does not initialise");
    return s;
  }();
  return *space;
}

void BindGuestThread() {
  // A runtime assembled from the space alone: the resolver only requires that the thread has one.
  static kernel::TitleRuntime* runtime = new kernel::TitleRuntime(&AddressSpace());
  // One state serves the whole process: a second thread binding here would share it.
  static kernel::ThreadState* state = new kernel::ThreadState(1, 0, 0, &AddressSpace(), runtime);
  kernel::ThreadState::Bind(state);
}

void Fail(std::string_view what) {
  // A string_view need not end in a null, so the precision bounds the read.
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace kiv::fuzz
