// kivrun: the host program. Attaches the kernel module (libkivkernel.so, which it links) to the
// stand-in host and sibling modules, applies settings given as section.key=value and starts it.
// With --title-lib it then runs the title: loads the translated title's host library, loads and
// launches the title, waits until it ends, prints why, and unloads it; then it stops and detaches
// the module. While the module runs, a clock asks the stand-in audio output's streams for frames
// at the device's rate.
#include <dlfcn.h>

#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/standins/audio_clock.h"
#include "host/standins/file_system_factory.h"
#include "host/standins/interface_map.h"
#include "host/standins/logger.h"
#include "host/standins/settings_registry.h"
#include "host/standins/sibling_modules.h"
#include "host/standins/xam_exports.h"
#include "host/standins/xbdm_exports.h"
#include "kernel/title_runtime.h"
#include "kiv/interface.h"
#include "kiv/kernel_control.h"
#include "ppc/image.h"

// Declared by hand and resolved when the program is linked. C linkage keeps parameter types out of
// the symbol names, so a signature here that differs from the library's would still link: the two
// must be changed together.
extern "C" void* KiVCreateInterface(const char* name, std::uint32_t version);
extern "C" const char* KiVBuildIdentity();

namespace {

// The exit status for a command line or a setting that is turned down; kFailed is for a step that
// was tried and did not succeed.
constexpr int kRefused = 2;
constexpr int kFailed = 1;

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: kivrun [--title-lib PATH [--game DIR] [--entry FILE]] [section.key=value ...]\n"
               "  Attaches the kernel module to this host, applies the settings and starts it. With\n"
               "  --title-lib it loads that translated title library, runs the title from the game folder\n"
               "  (title.game_root) and its executable (title.entry) until the title ends, and prints the\n"
               "  exit reason.\n"
               "  --help  this text\n");
}

// The assignments are views into argv, whose strings last as long as the process, so nothing is
// copied. Without a title_library the program only starts the module and stops it again.
struct Options {
  std::optional<std::string> title_library;
  std::optional<std::string> game;
  std::optional<std::string> entry;
  std::vector<std::string_view> assignments;
};

// The options, or the exit status of a refusal (or of --help).
std::variant<Options, int> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    // Points at the field that takes the option's value, or is null when the argument has to be an
    // assignment. A repeated option overwrites the field, so the last one counts.
    std::optional<std::string>* target = arg == "--title-lib" ? &options.title_library
                                         : arg == "--game"    ? &options.game
                                         : arg == "--entry"   ? &options.entry
                                                              : nullptr;
    if (target) {
      // The next argument is taken as it stands, even if it looks like an option: "--game --entry"
      // makes "--entry" the game folder.
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kivrun: %s needs a value\n", argv[i]);
        return kRefused;
      }
      *target = argv[++i];
      continue;
    }
    // Only the part before the first '=' must hold a dot. "title.entry=a.b" passes, while
    // "entry=a.b" is refused because its only dot is in the value.
    auto eq = arg.find('=');
    if (arg.starts_with("-") || eq == std::string_view::npos || arg.substr(0, eq).find('.') == std::string_view::npos) {
      std::fprintf(stderr, "kivrun: %s: expected an option or section.key=value\n", argv[i]);
      PrintUsage(stderr);
      return kRefused;
    }
    options.assignments.push_back(arg);
  }
  // Checked after the loop, so the options may come in any order.
  if ((options.game || options.entry) && !options.title_library) {
    std::fprintf(stderr, "kivrun: --game and --entry need --title-lib\n");
    return kRefused;
  }
  return options;
}

int Fail(std::string_view step, const kiv::Error& error) {
  // A string_view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "kivrun: %.*s failed: %s\n", static_cast<int>(step.size()), step.data(), error.message.c_str());
  return kFailed;
}

// The title library's image descriptor; the library stays loaded for the process.
const kiv::ppc::PPCImage* OpenTitleLibrary(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here and not in the middle of the title; RTLD_LOCAL
  // keeps the library's symbols from serving libraries loaded later. There is no dlclose, since
  // the returned image belongs to the library.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "kivrun: %s\n", dlerror());
    return nullptr;
  }
  auto entry = reinterpret_cast<kiv::ppc::TitleImageEntry>(dlsym(library, kiv::ppc::kTitleImageEntry));
  // A missing symbol and an entry function that returns null both end as a null image, with the
  // same message.
  const kiv::ppc::PPCImage* image = entry ? entry() : nullptr;
  if (!image) std::fprintf(stderr, "kivrun: %s exports no %s image\n", path.c_str(), kiv::ppc::kTitleImageEntry);
  return image;
}

// Loads, launches and waits for the title, then unloads it.
int RunTitle(const kiv::ppc::PPCImage& image) {
  using kiv::kernel::TitleExitReason;
  kiv::kernel::TitleRuntime runtime(image);
  if (auto loaded = runtime.Load(); !loaded) return Fail("title load", loaded.error());
  // Subscribing comes before Launch, so a title that ends at once is still reported. Locals are
  // destroyed in reverse order: on a failed launch the guard goes first, then the promise its
  // callback refers to, and the runtime last.
  std::promise<TitleExitReason> exited;
  // The callback runs under the runtime's exit lock: it only hands the reason over.
  kiv::ScopeGuard exit_guard = runtime.OnTitleExit([&exited](TitleExitReason reason) { exited.set_value(reason); });
  if (auto launched = runtime.Launch(); !launched) return Fail("title launch", launched.error());
  // Blocks this thread until the callback has set the reason. If the title has already ended, the
  // stored value is returned at once.
  const TitleExitReason reason = exited.get_future().get();
  std::printf("title exited, reason %u\n", static_cast<unsigned>(reason));
  // Dropped before Unload, so that nothing reported during the unload reaches the promise: setting
  // it a second time would throw.
  exit_guard.Reset();
  runtime.Unload();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = ParseOptions(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);

  auto* module = static_cast<kiv::IModule*>(KiVCreateInterface(kiv::IModule::kInterfaceName.data(), kiv::IModule::kInterfaceVersion));
  if (!module) {
    std::fprintf(stderr, "kivrun: the kernel library offers no kiv::IModule 2\n");
    return kFailed;
  }
  std::printf("kivkernel %s\n", KiVBuildIdentity());

  // The maps are given the addresses of these objects, and the module is given the maps. They are
  // locals of main, and each return after a successful Attach comes after Detach, so they outlive
  // the module's use of them.
  kiv::host::SettingsRegistry registry;
  kiv::host::Logger logger;
  kiv::host::HostFileSystemFactory file_systems;
  kiv::host::InterfaceMap host;
  kiv::host::InterfaceMap controls;
  kiv::host::StandinSiblings siblings;
  kiv::host::StandinXamExports xam_exports;
  kiv::host::StandinXbdmExports xbdm_exports;
  host.Add<kiv::ISettingsRegistry>(&registry);
  host.Add<kiv::ILogger>(&logger);
  host.Add<kiv::filesystem::IFileSystemFactory>(&file_systems);
  controls.Add<kiv::ISettingsRegistryControl>(&registry);
  controls.Add<kiv::xam::IXAMExports>(&xam_exports);
  controls.Add<kiv::xbdm::IXBDMExports>(&xbdm_exports);
  siblings.Offer(host, controls);

  if (auto attached = module->Attach(host); !attached) return Fail("attach", attached.error());
  int status = 0;
  // A refused setting is printed and remembered but does not stop the others, so one run shows
  // every bad assignment. The status is looked at once all have been tried.
  const auto set = [&](std::string_view section, std::string_view key, std::string_view value) {
    if (auto result = registry.Set(section, key, value); !result) {
      std::fprintf(stderr, "kivrun: %s\n", result.error().message.c_str());
      status = kRefused;
    }
  };
  // Settings go in after Attach and before Start. The two options come first, so an assignment to
  // the same key is applied after them.
  if (options.game) set("title", "game_root", *options.game);
  if (options.entry) set("title", "entry", *options.entry);
  for (std::string_view assignment : options.assignments) {
    auto eq = assignment.find('=');
    // ParseOptions has made sure that the first dot lies before the first '='. For
    // "title.entry=a.b" dot is 5 and eq is 11, which gives section "title", key "entry" (5
    // characters from 6) and value "a.b".
    auto dot = assignment.find('.');
    set(assignment.substr(0, dot), assignment.substr(dot + 1, eq - dot - 1), assignment.substr(eq + 1));
  }
  if (status != 0) {
    module->Detach();
    return status;
  }

  using kiv::kernel::IKernelControl;
  auto* control = static_cast<IKernelControl*>(module->QueryInterface(IKernelControl::kInterfaceName, IKernelControl::kInterfaceVersion));
  if (!control) {
    std::fprintf(stderr, "kivrun: the module offers no kiv::kernel::IKernelControl 2\n");
    module->Detach();
    return kFailed;
  }
  control->SetControls(&controls);
  // A failed start skips Stop but still reaches the Detach below, and the program exits with
  // kFailed.
  if (auto started = module->Start(); !started) {
    status = Fail("start", started.error());
  } else {
    std::printf("started; settings sections:");
    for (const auto& section : registry.Sections()) std::printf(" %s", section.c_str());
    std::printf("\n");
    // The audio device's clock asks the title's streams for frames, which go nowhere.
    siblings.audio.SetFrameRecording(false);
    kiv::host::AudioClock audio_clock(siblings.audio);
    if (options.title_library) {
      const kiv::ppc::PPCImage* image = OpenTitleLibrary(*options.title_library);
      // A title that ran gives 0 whatever its exit reason was; the reason is only printed.
      status = image ? RunTitle(*image) : kFailed;
    }
    // Stopped in the reverse of the starting order: the clock must no longer ask for frames when
    // the module goes down.
    audio_clock.Stop();
    module->Stop();
  }
  module->Detach();
  return status;
}
