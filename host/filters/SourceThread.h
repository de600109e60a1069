// A thread of the file source's own: the reader and each pin's delivery. Unlike std::thread it
// is started with the stack it needs rather than the system's default (8 MiB on Linux, which
// a tight address space may not hold for every thread), and a thread the system cannot give is
// a failure the caller reports, never an exception.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <pthread.h>

namespace tavrimo::host {

class SourceThread {
public:
  SourceThread() = default;
  ~SourceThread() { Join(); }
  SourceThread(const SourceThread &) = delete;
  SourceThread &operator=(const SourceThread &) = delete;

  // Runs body on a new thread with a stack of at least stackBytes. False when the system gives
  // no thread; why then holds its reason ("Resource temporarily unavailable").
  bool Start(size_t stackBytes, std::function<void()> body, std::string *why);
  bool Running() const { return running_; }
  // Waits for the thread to end; nothing when none runs.
  void Join();

private:
  static void *Main(void *self);

  std::function<void()> body_;
  pthread_t thread_{};
  bool running_ = false;
};

} // namespace tavrimo::host
