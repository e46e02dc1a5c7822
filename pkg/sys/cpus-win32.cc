// The processors a process may use, as Windows tells it: the process's affinity mask.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <bitset>
#include <thread>

#include "pkg/sys/cpus.h"

namespace sys {

int UsableCpus() {
  DWORD_PTR process = 0, system = 0;
  int cpus = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
    cpus = static_cast<int>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  }
  // A process spread over several processor groups has a mask of none of them.
  if (cpus < 1) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(cpus, 1);
}

}  // namespace sys
