#include "com/taskmem.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<int> failuresPending{0};

bool InjectedFailure() {
  int pending = failuresPending.load();
  while (pending > 0)
    if (failuresPending.compare_exchange_weak(pending, pending - 1)) return true;
  return false;
}
} // namespace

LPVOID CoTaskMemAlloc(SIZE_T size) {
  if (InjectedFailure()) return nullptr;
  // A zero-byte request still yields a block that can be freed.
  return std::malloc(size ? size : 1);
}

LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size) {
  // As the platform's: a zero size frees the block, and no block is handed back.
  if (block && size == 0) {
    std::free(block);
    return nullptr;
  }
  if (InjectedFailure()) return nullptr;
  return std::realloc(block, size ? size : 1);
}

void CoTaskMemFree(LPVOID block) { std::free(block); }

namespace tavrimo::com {
void FailNextTaskAllocations(int count) { failuresPending.store(count > 0 ? count : 0); }
} // namespace tavrimo::com
