// The process heap: kept close to what is in use, so that a large reply or output leaves no
// lasting growth behind.
#pragma once

namespace monitor::platform::memory {

// Large blocks (reply bodies, captured outputs) get mappings of their own, returned to the
// system when freed; call once at start, before any thread.
void KeepLargeBlocksApart();
// Gives the free pages of every heap back to the system.
void ReturnFreeMemory();

}  // namespace monitor::platform::memory
