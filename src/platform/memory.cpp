#include "platform/memory.h"

#include <malloc.h>

namespace monitor::platform::memory {

void KeepLargeBlocksApart() {
  // A fixed threshold: by default glibc raises it to the size of each large block freed, after
  // which a 4 MiB body comes from the heap and stays there.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void ReturnFreeMemory() {
  malloc_trim(0);
}

}  // namespace monitor::platform::memory
