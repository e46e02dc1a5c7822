// The memory a process may take, as Windows tells it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <limits>

#include "pkg/sys/memory.h"

namespace sys {
namespace {

constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// The cap a job object puts on the memory a process of the job may commit, when it puts one
// (a service manager, a task scheduler or a container may run the tool in such a job).
int64_t jobLimit() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info,
                                   nullptr)) {
    return kUnlimited;
  }
  if ((info.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) == 0) {
    return kUnlimited;
  }
  return static_cast<int64_t>(std::min<SIZE_T>(info.ProcessMemoryLimit, kUnlimited));
}

// The memory this process has committed, which is what a job's cap counts.
int64_t committed() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
    return 0;
  }
  return static_cast<int64_t>(counters.PrivateUsage);
}

}  // namespace

int64_t AddressSpaceInUse() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return 0;
  return static_cast<int64_t>(status.ullTotalVirtual - status.ullAvailVirtual);
}

int64_t MemoryRoom() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  int64_t room = kUnlimited;
  if (::GlobalMemoryStatusEx(&status)) {
    room = static_cast<int64_t>(
        std::min<DWORDLONG>(std::min(status.ullTotalPhys, status.ullAvailVirtual), kUnlimited));
  }
  int64_t limit = jobLimit();
  if (limit != kUnlimited) room = std::min(room, std::max<int64_t>(limit - committed(), 0));
  return room;
}

int64_t ThreadOverhead() {
  // The stack each thread reserves, as the executable's header sets it; the C runtime's
  // allocator serves all threads from one heap, so a thread adds no region of its own.
  auto* image = reinterpret_cast<const char*>(::GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  return static_cast<int64_t>(nt->OptionalHeader.SizeOfStackReserve);
}

}  // namespace sys
