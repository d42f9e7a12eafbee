#pragma once
// Where the first sample title keeps its code and data, shared by its translated library, the
// program that writes its executable and the tests that read its result.
#include <cstdint>

namespace kiv::samples::first_title {

inline constexpr std::uint32_t kImageBase = 0x82000000;
inline constexpr std::uint32_t kImageSize = 0x20000;  // a multiple of 64 KiB
inline constexpr std::uint32_t kCodeRVA = 0x1000;
inline constexpr std::uint32_t kCodeSize = 0x1000;
inline constexpr std::uint32_t kDataRVA = 0x10000;
inline constexpr std::uint32_t kDataSize = 0x200;

inline constexpr std::uint32_t kEntry = kImageBase + kCodeRVA;       // the title's main function
inline constexpr std::uint32_t kStubThunk = kEntry + 0x10;           // the call thunk of the stub
inline constexpr std::uint32_t kResult = kImageBase + kDataRVA;      // the word the title writes
inline constexpr std::uint32_t kVersionSlot = kResult + 0x10;        // &XboxKrnlVersion, bound at load
inline constexpr std::uint32_t kStubSlot = kResult + 0x20;           // the stub's import slot

inline constexpr std::uint16_t kXboxKrnlVersionOrdinal = 344;
inline constexpr std::uint16_t kStubOrdinal = 5;  // DumpGetRawDumpInfo, a logging stub

// What the title writes: the kernel's major version in the high half, its QFE in the low half.
constexpr std::uint32_t ResultFor(std::uint16_t major, std::uint16_t qfe) { return std::uint32_t{major} << 16 | qfe; }

// The hand-over to a worker thread. Main creates an event, a critical section and the worker, puts
// the work into the record under the section and sets the event; the worker takes it, doubles it,
// leaves the answer, prints and returns the answer as its exit code. Main waits on the worker's
// KTHREAD, reads the code the kernel stored there, prints it with its own code and closes the event.
inline constexpr std::uint32_t kWorker = kEntry + 0x20;  // the worker's start routine
inline constexpr std::uint32_t kCreateReturningKThread = 0x80;  // ExCreateThread writes the KTHREAD
inline constexpr std::uint32_t kKThreadExitCode = 0x140;        // where a KTHREAD keeps its exit code
inline constexpr std::uint32_t kSynchronizationEvent = 1;

// The kernel functions of the hand-over, each with a value slot in the data and a call thunk in the
// code: the loader binds every slot to its thunk, and the translated code calls the thunks.
enum HandOverImport : unsigned {
  kExCreateThread,
  kNtCreateEvent,
  kObReferenceObjectByHandle,
  kObDereferenceObject,
  kKeSetEvent,
  kKeWaitForSingleObject,
  kRtlInitializeCriticalSection,
  kRtlEnterCriticalSection,
  kRtlLeaveCriticalSection,
  kDbgPrint,
  kNtClose,
  kHandOverImportCount
};
inline constexpr std::uint16_t kHandOverOrdinals[kHandOverImportCount] = {13, 209, 272, 261, 157, 176,
                                                                          302, 293, 304, 3, 207};
constexpr std::uint32_t ThunkOf(HandOverImport import) { return kEntry + 0x100 + 0x10 * import; }
constexpr std::uint32_t SlotOf(HandOverImport import) { return kResult + 0x30 + 4 * import; }

// The record both threads share: the work, the answer and the event's guest object.
inline constexpr std::uint32_t kHandOver = kResult + 0x80;
inline constexpr std::uint32_t kHandOverWork = kHandOver;
inline constexpr std::uint32_t kHandOverAnswer = kHandOver + 4;
inline constexpr std::uint32_t kHandOverEvent = kHandOver + 8;  // the event's guest object
inline constexpr std::uint32_t kSection = kResult + 0xA0;        // the critical section, 28 bytes
// Main's own words: the event's handle, the worker's KTHREAD, the code read from it, main's code.
inline constexpr std::uint32_t kEventHandle = kResult + 0xC0;
inline constexpr std::uint32_t kWorkerThread = kResult + 0xC4;
inline constexpr std::uint32_t kWorkerCode = kResult + 0xC8;
inline constexpr std::uint32_t kMainCode = kResult + 0xCC;
// The two debug lines' formats, zero-terminated.
inline constexpr std::uint32_t kWorkerFormat = kResult + 0x100;
inline constexpr std::uint32_t kMainFormat = kResult + 0x140;
inline constexpr char kWorkerFormatText[] = "worker: doubled %u, exit code %u\n";
inline constexpr char kMainFormatText[] = "main: worker exit code %u, main exit code %u\n";
static_assert(sizeof(kWorkerFormatText) <= kMainFormat - kWorkerFormat);
static_assert(kMainFormat + sizeof(kMainFormatText) <= kResult + kDataSize);

inline constexpr std::uint32_t kWork = 21;
// Main's code: 0 when the code it read from the KTHREAD is the answer and twice the work.
inline constexpr std::uint32_t kMainCodeAgreed = 0;
inline constexpr std::uint32_t kMainCodeDisagreed = 1;

// The render-driver client (render_client.cpp): its callback and the call thunks of its imports in
// the upper half of the code, its words, its import slots and its one frame in a section of their own.
inline constexpr std::uint32_t kAudioRVA = 0x12000;
inline constexpr std::uint32_t kAudioSize = 0x2000;
inline constexpr std::uint32_t kRenderCallback = kEntry + 0x800;
inline constexpr std::uint32_t kAudioData = kImageBase + kAudioRVA;
inline constexpr std::uint32_t kCallbackRecord = kAudioData;          // {callback, argument}
inline constexpr std::uint32_t kClientHandle = kAudioData + 0x08;     // written by the registration
inline constexpr std::uint32_t kPublishedHandle = kAudioData + 0x0C;  // the callback's copy, 0 until set
inline constexpr std::uint32_t kFramesRendered = kAudioData + 0x10;
inline constexpr std::uint32_t kDelayInterval = kAudioData + 0x18;  // a relative 1 ms, be64
inline constexpr std::uint32_t kRenderFrame = kAudioData + 0x100;   // kRenderFrameSamples be floats

struct RenderClientImport {
  std::uint32_t slot;
  std::uint32_t thunk;
  std::uint16_t ordinal;
};
inline constexpr RenderClientImport kRegisterClient{kAudioData + 0x20, kEntry + 0x810, 499};
inline constexpr RenderClientImport kUnregisterClient{kAudioData + 0x24, kEntry + 0x820, 500};
inline constexpr RenderClientImport kSubmitFrame{kAudioData + 0x28, kEntry + 0x830, 501};
inline constexpr RenderClientImport kDelayExecution{kAudioData + 0x2C, kEntry + 0x840, 90};
inline constexpr RenderClientImport kRenderClientImports[] = {kRegisterClient, kUnregisterClient, kSubmitFrame,
                                                              kDelayExecution};

inline constexpr std::uint32_t kRenderFrameSamples = 1536;
// The title ends once this many frames are rendered, or after kRenderWaitMs without them.
inline constexpr std::uint32_t kFramesBeforeEnd = 4;
inline constexpr std::uint32_t kRenderWaitMs = 5000;

// The frame the callback submits every time: a ramp from -0.75 in steps of 2^-10, exact in a float.
constexpr float RenderFrameSample(std::uint32_t index) { return (static_cast<float>(index) - 768.0f) / 1024.0f; }

}  // namespace kiv::samples::first_title
