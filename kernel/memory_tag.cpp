// Names the library's memory tag when the library loads, before any other initialiser of the library.
#include "kernel/memory_tag.h"

namespace kiv::kernel {

namespace {

struct NameRuntimeTag {
  NameRuntimeTag() noexcept { memory::SetTagName(kRuntimeMemoryTag, "Runtime"); }
};

__attribute__((init_priority(kInitPriorityMemoryTag))) NameRuntimeTag g_name_runtime_tag;

}  // namespace
}  // namespace kiv::kernel
