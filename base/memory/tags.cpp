/*
 * Keeps one atomic name pointer per tag, so names can be set and read from different threads
 * without a lock.
 */
#include "base/memory/tags.h"

#include <array>
#include <atomic>

namespace kiv::memory {
namespace {

// Constant-initialised, so tags can be named from any static initialiser.
constinit std::array<std::atomic<const char*>, kTagCount> g_tag_names{};

}  // namespace

bool SetTagName(Tag tag, const char* name) noexcept {
  const auto index = static_cast<u32>(tag);
  if (index >= kTagCount) return false;
  // Pairs with the acquire load in GetTagName: a reader that sees the pointer also sees the
  // characters written before it was stored.
  g_tag_names[index].store(name, std::memory_order_release);
  return true;
}

std::string_view GetTagName(Tag tag) noexcept {
  const auto index = static_cast<u32>(tag);
  if (index >= kTagCount) return {};
  const char* name = g_tag_names[index].load(std::memory_order_acquire);
  return name ? std::string_view(name) : std::string_view();
}

}  // namespace kiv::memory
