#include "ppc/recompiled_code.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace kiv::ppc {
namespace {

struct Span {
  uintptr_t begin;
  uintptr_t end;
  uintptr_t reach = 0;  // the largest end among this span and those before it
};

// An immutable, sorted set of spans. Writers publish a new snapshot; readers (signal handlers
// among them) load the current one with one atomic load and never block. Replaced snapshots are
// kept until process exit, since a reader may still be looking at one; registrations change only
// when modules load or unload, so they are few.
struct Snapshot {
  size_t count = 0;
  Span spans[kMaximumRecompiledCodeSpans];
};

std::mutex g_writers;
std::atomic<const Snapshot*> g_current{nullptr};
std::vector<std::unique_ptr<Snapshot>>& Retired() {
  static std::vector<std::unique_ptr<Snapshot>> retired;
  return retired;
}

void Publish(std::unique_ptr<Snapshot> next) {
  uintptr_t reach = 0;
  for (size_t i = 0; i < next->count; ++i) next->spans[i].reach = reach = std::max(reach, next->spans[i].end);
  const Snapshot* raw = next.get();
  Retired().push_back(std::move(next));
  g_current.store(raw, std::memory_order_release);
}

Span ToSpan(std::span<const std::byte> code) {
  const auto begin = reinterpret_cast<uintptr_t>(code.data());
  return {begin, begin + code.size()};
}

}  // namespace

bool AddRecompiledCode(std::span<const std::byte> code) {
  if (code.empty()) return false;
  std::lock_guard lock(g_writers);
  const Snapshot* current = g_current.load(std::memory_order_acquire);
  const size_t count = current ? current->count : 0;
  if (count == kMaximumRecompiledCodeSpans) return false;
  auto next = std::make_unique<Snapshot>();
  if (current) std::copy_n(current->spans, count, next->spans);
  const Span span = ToSpan(code);
  Span* position = std::upper_bound(next->spans, next->spans + count, span,
                                    [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::copy_backward(position, next->spans + count, next->spans + count + 1);
  *position = span;
  next->count = count + 1;
  Publish(std::move(next));
  return true;
}

bool RemoveRecompiledCode(std::span<const std::byte> code) {
  std::lock_guard lock(g_writers);
  const Snapshot* current = g_current.load(std::memory_order_acquire);
  if (!current) return false;
  const Span span = ToSpan(code);
  auto next = std::make_unique<Snapshot>();
  bool removed = false;
  for (size_t i = 0; i < current->count; ++i) {
    const Span& s = current->spans[i];
    if (!removed && s.begin == span.begin && s.end == span.end) {
      removed = true;
      continue;
    }
    next->spans[next->count++] = s;
  }
  if (!removed) return false;
  Publish(std::move(next));
  return true;
}

bool IsRecompiledCode(uintptr_t address) noexcept {
  const Snapshot* current = g_current.load(std::memory_order_acquire);
  if (!current || current->count == 0) return false;
  // Look back from the last span that begins at or below the address, while an earlier span could
  // still reach it (spans may overlap).
  const Span* end = current->spans + current->count;
  const Span* it = std::upper_bound(current->spans, end, address,
                                    [](uintptr_t a, const Span& s) { return a < s.begin; });
  while (it != current->spans) {
    --it;
    if (it->reach <= address) return false;
    if (address < it->end) return true;
  }
  return false;
}

}  // namespace kiv::ppc
