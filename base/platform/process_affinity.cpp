#include "base/platform/process_affinity.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace kiv::platform {

void WidenProcessAffinity() noexcept {
  // Every CPU that exists; the kernel intersects the mask with the CPUs the process's cgroup allows.
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  const int count = configured > 0 ? static_cast<int>(configured) : CPU_SETSIZE;
  cpu_set_t* set = CPU_ALLOC(count);
  if (!set) return;
  const size_t size = CPU_ALLOC_SIZE(count);
  CPU_ZERO_S(size, set);
  for (int cpu = 0; cpu < count; ++cpu) CPU_SET_S(cpu, size, set);

  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      const pid_t tid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
      if (tid > 0) sched_setaffinity(tid, size, set);
    }
    closedir(tasks);
  } else {
    sched_setaffinity(0, size, set);
  }
  CPU_FREE(set);
}

}  // namespace kiv::platform
