// The title's guest modules: the module registry's part of loading and teardown, the system modules
// and the executable.
#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/title_runtime.h"

namespace kiv::kernel {

void TitleState::CreateModuleRegistry() {}
void* TitleState::ModuleRegistryFace() noexcept { return nullptr; }
void TitleState::AddImportFile(const std::string&) {}
void TitleState::UnloadAllModules() {}
void TitleState::ReleaseRecompiledLibraries() {}
void TitleState::DestroyModuleRegistry() noexcept { module_registry_ = nullptr; }

std::expected<void, Error> TitleState::CreateSystemModules() { return {}; }

std::expected<void, Error> TitleState::LoadXEX(const std::string& path) {
  log::Write(g_system_log, log::kDetail, "Loading XEX image {}", path);
  return std::unexpected(Error{6, fmt::format("cannot load {}, status {:08X}", path, 0xC0000001u), 0xC0000001});
}

void TitleState::ApplyExecutableModule(u32) {}

}  // namespace kiv::kernel
