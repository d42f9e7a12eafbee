#pragma once
// Access-violation handling for the whole process: one SIGSEGV/SIGBUS handler that offers each fault
// to the installed handlers and, when none takes it, passes it on to whatever handler the process had
// before (the host's, a sanitizer's). When that is the default action it writes a crash report,
// annotated by the crash-address describer, and lets the fault end the process.
#include <cstddef>
#include <cstdint>

#include "base/types.h"

namespace kiv::platform {

// What the handler saw. Valid only during the handler call.
class Exception {
 public:
  // A SIGBUS (the memory behind a mapping could not be had) is an in-page error, not an access
  // violation: retrying it cannot succeed.
  enum class Code : u8 { kInvalidException, kAccessViolation, kInPageError };
  enum class AccessViolationOperation : u8 { kUnknown, kRead, kWrite, kExecute };

  Exception(Code code, int signal_number, uintptr_t fault_address, AccessViolationOperation operation,
            uintptr_t pc, void* thread_context) noexcept
      : code_(code),
        operation_(operation),
        signal_number_(signal_number),
        fault_address_(fault_address),
        pc_(pc),
        thread_context_(thread_context) {}

  Code code() const noexcept { return code_; }
  bool IsAccessViolation() const noexcept { return code_ == Code::kAccessViolation; }
  AccessViolationOperation access_violation_operation() const noexcept { return operation_; }
  int signal_number() const noexcept { return signal_number_; }
  uintptr_t fault_address() const noexcept { return fault_address_; }
  uintptr_t pc() const noexcept { return pc_; }
  // The interrupted thread's ucontext_t, for handlers that emulate or redirect the access.
  void* thread_context() const noexcept { return thread_context_; }
  // Makes the interrupted thread go on at `instruction` with `result` in rax instead of retrying the
  // access (a routine's failure exit); the handler then returns true. False without a thread
  // context.
  bool ResumeAt(uintptr_t instruction, uintptr_t result) noexcept;

 private:
  Code code_;
  AccessViolationOperation operation_;
  int signal_number_;
  uintptr_t fault_address_;
  uintptr_t pc_;
  void* thread_context_;
};

// Runs inside the signal handler: must not allocate, log or take a lock that the faulting code may
// hold. Returns true when the fault was handled and the access may be retried.
using ExceptionHandlerFunction = bool (*)(Exception* exception, void* data);

class ExceptionHandler {
 public:
  static constexpr size_t kMaxHandlers = 16;

  // Adds a handler (the signal handler itself is installed with the first one) and gives the
  // calling thread an alternate signal stack. False when the table is full.
  static bool Install(ExceptionHandlerFunction function, void* data) noexcept;
  // Removes the handler with this function and data. Returns once no thread still runs it, so the
  // data may be destroyed afterwards. Must not be called from inside a handler.
  static void Uninstall(ExceptionHandlerFunction function, void* data) noexcept;
};

// Appends a description of a crash address (what the faulting thread was doing in guest memory) to
// the buffer and returns the number of characters written. Runs on the crash path.
using CrashAddressDescriber = size_t (*)(uintptr_t address, char* buffer, size_t capacity);

// Null clears the describer.
void SetCrashAddressDescriber(CrashAddressDescriber describer) noexcept;
// The installed describer's text for an address (0 characters when there is none), for crash
// reporters of the host.
size_t DescribeCrashAddress(uintptr_t address, char* buffer, size_t capacity) noexcept;

}  // namespace kiv::platform
