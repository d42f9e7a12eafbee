#include "base/platform/exception_handler.h"

#include <sched.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/platform/signal_stack.h"

namespace kiv::platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS};
constexpr int kPageFaultTrap = 14;
constexpr u64 kPageFaultWriteBit = 0x2;
constexpr u64 kPageFaultFetchBit = 0x10;

struct HandlerSlot {
  std::atomic<ExceptionHandlerFunction> function{nullptr};
  std::atomic<void*> data{nullptr};
};

HandlerSlot g_slots[ExceptionHandler::kMaxHandlers];
// Signal handlers between their first look at the table and the point where they pass the fault
// on; Uninstall waits for it to drain.
std::atomic<u32> g_handlers_running{0};
std::atomic<CrashAddressDescriber> g_describer{nullptr};

std::mutex g_install_mutex;
bool g_signal_handler_installed = false;   // under g_install_mutex
struct sigaction g_previous[2];            // written once, under g_install_mutex, before install

int SignalIndex(int signal_number) noexcept { return signal_number == SIGBUS ? 1 : 0; }

Exception MakeException(int signal_number, siginfo_t* info, void* context) noexcept {
  auto* uc = static_cast<ucontext_t*>(context);
  const uintptr_t pc = uc ? static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]) : 0;
  // A signal sent by kill or raise is no access of this thread.
  if (!info || info->si_code <= 0) {
    return Exception(Exception::Code::kInvalidException, signal_number, 0,
                     Exception::AccessViolationOperation::kUnknown, pc, context);
  }
  auto operation = Exception::AccessViolationOperation::kUnknown;
  if (uc && uc->uc_mcontext.gregs[REG_TRAPNO] == kPageFaultTrap) {
    const u64 error = static_cast<u64>(uc->uc_mcontext.gregs[REG_ERR]);
    if (error & kPageFaultFetchBit) {
      operation = Exception::AccessViolationOperation::kExecute;
    } else if (error & kPageFaultWriteBit) {
      operation = Exception::AccessViolationOperation::kWrite;
    } else {
      operation = Exception::AccessViolationOperation::kRead;
    }
  }
  const auto code = signal_number == SIGBUS ? Exception::Code::kInPageError : Exception::Code::kAccessViolation;
  return Exception(code, signal_number, reinterpret_cast<uintptr_t>(info->si_addr), operation, pc, context);
}

// Async-signal-safe text building for the crash report.
class SignalSafeText {
 public:
  void Append(const char* text) noexcept {
    while (*text && length_ < sizeof(buffer_)) buffer_[length_++] = *text++;
  }
  void Append(const char* text, size_t count) noexcept {
    for (size_t i = 0; i < count && length_ < sizeof(buffer_); ++i) buffer_[length_++] = text[i];
  }
  void AppendHex(u64 value, int digits) noexcept {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      if (length_ < sizeof(buffer_)) buffer_[length_++] = kDigits[(value >> shift) & 0xF];
    }
  }
  void WriteTo(int fd) const noexcept {
    size_t done = 0;
    while (done < length_) {
      ssize_t n = write(fd, buffer_ + done, length_ - done);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

 private:
  char buffer_[1024];
  size_t length_ = 0;
};

void WriteCrashReport(const Exception& exception) noexcept {
  SignalSafeText text;
  text.Append("Unhandled ");
  text.Append(exception.signal_number() == SIGBUS ? "SIGBUS" : "SIGSEGV");
  text.Append(" at host address 0x");
  text.AppendHex(exception.fault_address(), 16);
  text.Append(", pc 0x");
  text.AppendHex(exception.pc(), 16);
  char description[512];
  const size_t described = DescribeCrashAddress(exception.fault_address(), description, sizeof(description));
  if (described) {
    text.Append(": ");
    text.Append(description, described);
  }
  text.Append("\n");
  text.WriteTo(STDERR_FILENO);
}

// Hands a fault that no handler took to the process's previous disposition.
void PassOn(int signal_number, siginfo_t* info, void* context, const Exception& exception) noexcept {
  const struct sigaction& previous = g_previous[SignalIndex(signal_number)];
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(signal_number, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal_number);
    return;
  }
  // The default action (an ignored fault would only repeat): report, then let the fault end the
  // process. A real fault re-executes and dies at the faulting instruction, which keeps the core
  // dump useful; a sent signal is raised again.
  WriteCrashReport(exception);
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  if (exception.code() == Exception::Code::kInvalidException) raise(signal_number);
}

void OnFaultSignal(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  Exception exception = MakeException(signal_number, info, context);
  g_handlers_running.fetch_add(1, std::memory_order_seq_cst);
  bool handled = false;
  for (HandlerSlot& slot : g_slots) {
    ExceptionHandlerFunction function = slot.function.load(std::memory_order_seq_cst);
    if (!function) continue;
    if (function(&exception, slot.data.load(std::memory_order_acquire))) {
      handled = true;
      break;
    }
  }
  g_handlers_running.fetch_sub(1, std::memory_order_seq_cst);
  if (!handled) PassOn(signal_number, info, context, exception);
  errno = saved_errno;
}

bool InstallSignalHandlerLocked() noexcept {
  if (g_signal_handler_installed) return true;
  struct sigaction action{};
  action.sa_sigaction = OnFaultSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kSignals) {
    if (sigaction(signal_number, &action, &g_previous[SignalIndex(signal_number)]) != 0) return false;
  }
  g_signal_handler_installed = true;
  return true;
}

}  // namespace

bool Exception::ResumeAt(uintptr_t instruction, uintptr_t result) noexcept {
  auto* uc = static_cast<ucontext_t*>(thread_context_);
  if (!uc) return false;
  uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(instruction);
  uc->uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(result);
  return true;
}

bool ExceptionHandler::Install(ExceptionHandlerFunction function, void* data) noexcept {
  EnsureAlternateSignalStack();
  std::lock_guard lock(g_install_mutex);
  if (!InstallSignalHandlerLocked()) return false;
  for (HandlerSlot& slot : g_slots) {
    if (slot.function.load(std::memory_order_relaxed)) continue;
    slot.data.store(data, std::memory_order_release);
    slot.function.store(function, std::memory_order_seq_cst);
    return true;
  }
  return false;
}

void ExceptionHandler::Uninstall(ExceptionHandlerFunction function, void* data) noexcept {
  std::lock_guard lock(g_install_mutex);
  for (HandlerSlot& slot : g_slots) {
    if (slot.function.load(std::memory_order_relaxed) != function ||
        slot.data.load(std::memory_order_relaxed) != data) {
      continue;
    }
    // The data stays: a signal handler that read the function just before this store reads the
    // data next, and must get what the function was installed with. Install overwrites it before
    // it publishes a new function, which it cannot do before the wait below ends.
    slot.function.store(nullptr, std::memory_order_seq_cst);
    // A handler that already read the slot may still be running with this data.
    while (g_handlers_running.load(std::memory_order_seq_cst) != 0) sched_yield();
    return;
  }
  // The signal handler stays installed: another handler may have been chained in after it, and
  // with an empty table it only passes faults on.
}

void SetCrashAddressDescriber(CrashAddressDescriber describer) noexcept {
  g_describer.store(describer, std::memory_order_release);
}

size_t DescribeCrashAddress(uintptr_t address, char* buffer, size_t capacity) noexcept {
  CrashAddressDescriber describer = g_describer.load(std::memory_order_acquire);
  if (!describer || !buffer || capacity == 0) return 0;
  const size_t written = describer(address, buffer, capacity);
  return written < capacity ? written : capacity;
}

}  // namespace kiv::platform
