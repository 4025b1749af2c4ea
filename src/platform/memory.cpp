#include "platform/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace monitor::platform::memory {

void KeepLargeBlocksApart() {
  // A fixed threshold: by default glibc raises it to the size of each large block freed, after
  // which a 4 MiB body comes from the heap and stays there.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void ReturnFreeMemory() {
  malloc_trim(0);
}

void ReturnStackPages() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* lowest = nullptr;
  std::size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &lowest, &size);
  pthread_attr_destroy(&attr);
  if (got != 0) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto low = (reinterpret_cast<std::uintptr_t>(lowest) + page - 1) & ~(page - 1);
  // Below this frame run only the calls made from here (madvise's own, a few bytes): one page
  // and the rounding stay for them.
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (frame < low + 2 * page) return;
  const auto high = (frame - page) & ~(page - 1);
  madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

}  // namespace monitor::platform::memory
