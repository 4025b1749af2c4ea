// The process heap: kept close to what is in use, so that a large reply or output leaves no
// lasting growth behind.
#pragma once

namespace monitor::platform::memory {

// Large blocks (reply bodies, captured outputs) get mappings of their own, returned to the
// system when freed; call once at start, before any thread.
void KeepLargeBlocksApart();
// Gives the free pages of every heap back to the system.
void ReturnFreeMemory();
// Gives back the calling thread's stack pages below its current frame, which deeper calls left
// behind. glibc does so only when a thread ends, and keeps PTHREAD_STACK_MIN below the frame
// even then (128 KiB on arm64, more than the agent's deepest thread ever uses), so there every
// finished thread's cached stack and every sleeping thread would keep all they once touched.
// Call it at a shallow point of the thread: what lies below the frame is not in use.
void ReturnStackPages();

}  // namespace monitor::platform::memory
