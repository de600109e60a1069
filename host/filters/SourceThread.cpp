/*
 * Runs a stored callable on a pthread that reaches it through this object, which must therefore
 * outlive the thread.
 */
#include "filters/SourceThread.h"

#include <algorithm>
#include <cstring>
#include <limits.h>
#include <new>

namespace tavrimo::host {

bool SourceThread::Start(size_t stackBytes, std::function<void()> body, std::string *why) {
  // A thread still running uses body_, so it must end before body_ is replaced.
  Join();
  body_ = std::move(body);
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
#ifdef PTHREAD_STACK_MIN
    stackBytes = std::max(stackBytes, static_cast<size_t>(PTHREAD_STACK_MIN));
#endif
    // A size the system does not take leaves its default, which is only larger.
    pthread_attr_setstacksize(&attributes, stackBytes);
    error = pthread_create(&thread_, &attributes, &SourceThread::Main, this);
    pthread_attr_destroy(&attributes);
  }
  // The pthread calls return their error code, so errno is not read.
  if (error != 0) {
    body_ = nullptr;
    *why = std::strerror(error);
    return false;
  }
  running_ = true;
  return true;
}

void SourceThread::Join() {
  // running_ stays true after the body returns, until the thread is joined.
  if (!running_) return;
  pthread_join(thread_, nullptr);
  running_ = false;
  body_ = nullptr;
}

void *SourceThread::Main(void *self) {
  static_cast<SourceThread *>(self)->body_();
  return nullptr;
}

} // namespace tavrimo::host
