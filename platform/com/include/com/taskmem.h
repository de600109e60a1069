// The COM task allocator.
#pragma once

#include "win32/basetypes.h"

LPVOID CoTaskMemAlloc(SIZE_T size);
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);
void CoTaskMemFree(LPVOID block);

namespace tavrimo::com {
// Test hook: the next `count` task allocations fail (0 turns failures off).
void FailNextTaskAllocations(int count);
} // namespace tavrimo::com
