#pragma once

#include <cstdint>

namespace sys {

// The bytes this process can still take: the room left under its address-space and data
// limits, or else the machine's physical memory. A guide for sizing work, not a promise.
int64_t MemoryRoom();

// The address space a thread takes beyond the work it does: its stack, as the stack limit
// sets it, and the region the memory allocator reserves for each thread that allocates.
int64_t ThreadOverhead();

// The address space this process has in use now, by the system's own account; 0 where the
// system does not tell.
int64_t AddressSpaceInUse();

}  // namespace sys
