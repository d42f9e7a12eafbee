#pragma once
// The module protocol that every module library of the SDK shares.
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "kiv/error.h"

namespace kiv {

class NonCopyable {
 public:
  NonCopyable() = default;
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;

 protected:
  ~NonCopyable() = default;
};

class IInterface {
 public:
  virtual ~IInterface() = default;
};

// One row of a module's required or offered interface list.
struct InterfaceInfo {
  const char* name;
  std::uint32_t version;
  std::uint32_t flag;
};
static_assert(sizeof(InterfaceInfo) == 16);

// Every interface that crosses a module boundary carries its qualified name and version, which is
// how providers are asked for it.
template <typename I>
concept NamedInterface = requires {
  { I::kInterfaceName } -> std::convertible_to<std::string_view>;
  { I::kInterfaceVersion } -> std::convertible_to<std::uint32_t>;
};

// The list row of a named interface (its name points at the constant's static text).
template <NamedInterface I>
constexpr InterfaceInfo InterfaceInfoOf(std::uint32_t flag = 0) noexcept {
  return {I::kInterfaceName.data(), I::kInterfaceVersion, flag};
}

// Whether a question for (name, version) asks for I.
template <NamedInterface I>
constexpr bool AsksFor(std::string_view name, std::uint32_t version) noexcept {
  return version == I::kInterfaceVersion && name == I::kInterfaceName;
}

// What the host, and the controls object it hands over, answer: an interface by qualified name and
// version, or null. The pointer is the interface face itself.
class IInterfaceProvider {
 public:
  virtual ~IInterfaceProvider() = default;
  virtual void* QueryInterface(std::string_view name, std::uint32_t version) = 0;

  template <NamedInterface I>
  I* Query() {
    return static_cast<I*>(QueryInterface(I::kInterfaceName, I::kInterfaceVersion));
  }
};

class IModule : public IInterface, public NonCopyable {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::IModule";
  static constexpr std::uint32_t kInterfaceVersion = 2;

  virtual std::string_view GetModuleName() const = 0;
  virtual std::span<const InterfaceInfo> GetRequiredInterfaces() const = 0;
  virtual std::span<const InterfaceInfo> GetProvidedInterfaces() const = 0;
  virtual std::expected<void, Error> Attach(IInterfaceProvider& host) = 0;
  virtual void Detach() = 0;
  virtual std::expected<void, Error> Start() = 0;
  virtual void Stop() = 0;
  virtual void* QueryInterface(std::string_view name, std::uint32_t version) = 0;
};

}  // namespace kiv

// The module library's C entry points.
extern "C" {
using KiVBuildIdentityFn = const char* (*)();
using KiVCreateInterfaceFn = void* (*)(const char* name, std::uint32_t version);
using KiVEnumerateInterfacesFn = std::uint32_t (*)(kiv::InterfaceInfo* out, std::uint32_t capacity);
}
