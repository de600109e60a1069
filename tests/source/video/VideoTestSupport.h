// Shared pieces of the video decoder tests: the view inside the filter, a holder for it, and
// media types as an MPEG demultiplexer or a renderer would propose them.
#pragma once

#include <cstring>
#include <vector>

#include <dvdmedia.h>
#include <streams.h>

#include "MediaTypes.h"
#include "VideoDecoderTestAccess.h"
#include "video/VideoDecoderFilter.h"
#include "video/VideoOutputFormatTable.h"

namespace tavrimo::test {

// The filter's insides in reach of the tests.
using Access = VideoDecoderTestAccess;

inline bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Holds one reference to a COM object made with new, released when the holder goes.
template <typename T>
class Held {
public:
  explicit Held(T *object) : object(object) {
    if (object) object->NonDelegatingAddRef();
  }
  ~Held() {
    if (object) object->NonDelegatingRelease();
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  T *operator->() const { return object; }
  T *get() const { return object; }

private:
  T *object;
};

// The media types as a demultiplexer or a renderer proposes them, shared with the other harnesses.
using testfilters::BitmapHeader;
using testfilters::MpegVideoType;
using testfilters::VideoInfoType;

} // namespace tavrimo::test
