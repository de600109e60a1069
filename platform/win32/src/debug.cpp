#include "win32/debug.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
std::mutex &SinkLock() {
  static std::mutex lock;
  return lock;
}
tavrimo::win32::DebugSink &Sink() {
  static tavrimo::win32::DebugSink sink;
  return sink;
}
} // namespace

void OutputDebugStringA(LPCSTR text) {
  if (!text) return;
  std::lock_guard<std::mutex> guard(SinkLock());
  if (Sink()) Sink()(text);
  // Looked up on every call, so that a debugger text can be switched on in a running test.
  if (std::getenv("TAVRIMO_DEBUG")) std::fputs(text, stderr);
}

namespace tavrimo::win32 {
DebugSink SetDebugSink(DebugSink sink) {
  std::lock_guard<std::mutex> guard(SinkLock());
  DebugSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}
} // namespace tavrimo::win32
