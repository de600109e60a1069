// Allocation failures injected into the module. The test program defines the allocation
// functions the module calls (FFmpeg's allocating calls, the nothrow forms of operator new,
// CoTaskMemAlloc); the dynamic linker binds the module's calls to these, and each one either
// fails, when it is the call chosen to fail, or hands on to the real function. Only calls made
// from the module itself count: a call site is known by the function and the place in the
// module it was called from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrimo::reliability::faults {

struct Site {
  const char *function;
  uintptr_t offset; // of the return address in the module
  size_t calls;     // calls from there since Watch
  std::string Name() const;
};

// Starts watching the module's allocations, with none failing.
void Watch();
// Starts watching, with the `occurrence`-th call from `site` failing.
void FailAt(const Site &site, size_t occurrence);
// Stops watching; returns whether the chosen call failed.
bool Stop();
// The sites called since Watch or FailAt, in the order of their first call.
std::vector<Site> Sites();

} // namespace tavrimo::reliability::faults
