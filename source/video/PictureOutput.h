// The video decoder's picture output: how pictures lie in the output buffers, their conversion
// to the negotiated format, and the hand-off of each picture, in a buffer already stamped, to
// the delivery thread, which fills the buffer while the worker decodes the next picture. One
// picture at a time is on its way. Between hand-offs the output is the worker's; from a
// hand-off until the picture is delivered it is the delivery thread's.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include <streams.h>

#include "video/OutputLayout.h"
#include "video/ThreadOwner.h"

struct AVFrame;
struct SwsContext;

class PictureOutput {
public:
  // A picture to copy out: planes with their strides, and the bytes of picture data in a row
  // of each plane (never more than its stride).
  struct PictureView {
    const uint8_t *data[3];
    int64_t stride[3];
    int64_t rowBytes[3];
  };
  // How a delivery fills its buffer from the picture handed over.
  enum class Fill {
    CopyDecoded,     // the decoder's planes as they are
    ConvertInto,     // converted straight into the buffer
    ConvertThenCopy, // converted into the conversion picture, then copied by the layout
  };
  // A picture on its way to the delivery thread: the buffer, with its length and times set,
  // and how to fill it from handedFrame.
  struct HandedPicture {
    IMediaSample *buffer = nullptr; // holds one reference
    BYTE *data = nullptr;
    LONG size = 0;
    Fill fill = Fill::CopyDecoded;
    PictureView view{}; // the planes of handedFrame, for CopyDecoded
    uint32_t generation = 0;
  };

  PictureOutput();
  ~PictureOutput();
  PictureOutput(const PictureOutput &) = delete;
  PictureOutput &operator=(const PictureOutput &) = delete;
  // The events could be created.
  bool Created() const;

  // While neither thread runs. Readies the output for pictures of the header's size in table
  // row `row`, releasing an earlier set first; E_POINTER when an allocation failed.
  // threads: how many the conversion runs on, as the decoder is asked for them (0 for
  // VideoDecoderThreadCount()); never more than the picture has bands of rows.
  HRESULT Open(int row, const BITMAPINFOHEADER &picture, int threads);
  // Frees what Open made and nulls its handles; harmless twice. The layout stays.
  void Close();
  // A picture handed over but never filled goes, with its buffer.
  void DropHandedPicture();

  // Any thread: the next buffer's layout is derived afresh (a new allocator lends buffers).
  void ExpectNewLayout();
  bool LayoutPending() const;

  // The worker. Waits until the delivery thread has finished with the last picture handed to
  // it, and takes the output; false when `stopEvent` comes first.
  bool WaitForDeliveryIdle(HANDLE stopEvent);
  // The picture as it can be copied out without conversion: planar 4:2:0 of the negotiated
  // size, wanted in three planes (I420, IYUV, YV12). False when it needs converting.
  bool DecodedPictureAsIs(const AVFrame &picture, PictureView *view) const;
  // Readies the conversion of the picture (from its own size and pixel format); false when it
  // cannot be converted.
  bool PrepareConversion(const AVFrame &picture);
  // The layout from the header governing the buffers, when its numbers make one, for picture
  // rows as the own output type's header describes them (the picture's header when that type
  // has none); otherwise the previous layout stays, and a pending derivation stays pending.
  void FollowLayout(const BITMAPINFOHEADER &governing, const GUID &governingSubtype,
                    const BITMAPINFOHEADER *reference);
  bool BottomUp() const;
  // The bytes of one picture in a buffer of `size` bytes by the current layout; 0 without one.
  LONG LaidOutLength(LONG size) const;
  // Hands the picture (its reference) and the buffer to the delivery thread, to be copied from
  // `asDecoded` when given and converted otherwise; the worker lets go of the output.
  void HandOver(AVFrame *picture, IMediaSample *buffer, BYTE *data, LONG size,
                const PictureView *asDecoded, uint32_t generation);

  // The delivery thread. Waits for a picture handed over, and takes the output; false when
  // `stopEvent` comes first.
  bool WaitForHandedPicture(HANDLE stopEvent);
  // Fills the handed buffer from the handed picture and lets the picture go; the buffer, and
  // its reference, are the caller's.
  HandedPicture FillHandedBuffer();
  // The delivery thread lets go of the output: the next picture may be readied.
  void DeliveryDone();

  // Held by the worker from a wait for the delivery thread's idleness that succeeded until
  // its hand-off, and by the delivery thread from taking a picture until DeliveryDone.
  ThreadOwner owner;

private:
  friend struct VideoDecoderTestAccess; // the tests and the copy benchmark look inside

  // The conversion target, as av_image_alloc lays it out: padded rows, one plane after another.
  struct ConvertedPicture {
    uint8_t *data[4];
    int linesize[4];
    int64_t bytes; // of all planes
  };
  // What a conversion context is made for.
  struct ConversionShape {
    int fromWidth = 0;
    int fromHeight = 0;
    int from = -1; // AVPixelFormat
    int toWidth = 0;
    int toHeight = 0;
    int to = -1;
    bool operator==(const ConversionShape &) const = default;
  };

  // True when the picture's rows, converted straight into a buffer of `size` bytes, land there
  // exactly as a copy from the conversion picture would put them.
  bool ConvertsInto(LONG size) const;
  void ConvertInto(const AVFrame *frame, BYTE *buffer);
  void ConvertIntoPicture(const AVFrame *frame);
  // Converts the frame into planes that lie in `bytes` bytes from planes[0].
  void Convert(const AVFrame *frame, uint8_t *const planes[4], const int strides[4], int64_t bytes);
  PictureView ConvertedView() const;
  // Copies the conversion picture, or `picture`, into the buffer by the current layout.
  LONG CopyPictureInto(BYTE *buffer, LONG size) const;
  LONG CopyPictureInto(BYTE *buffer, LONG size, const PictureView &picture) const;

  // The picture size and output row Open was given: a QueryAccept during streaming changes
  // only later connections.
  BITMAPINFOHEADER pictureHeader{};
  int formatIndex = -1;
  int threadsAsked = 0;
  SwsContext *scaleContext = nullptr;
  ConversionShape scaleShape;     // what scaleContext converts
  int scaleThreads = 1;           // the threads it runs
  AVFrame *scaleTarget = nullptr; // the target of a conversion in bands, as a frame
  ConvertedPicture *convertedPicture = nullptr;
  std::optional<OutputLayout> layout; // none until one has been derived
  std::atomic<bool> layoutPending{true};

  AVFrame *handedFrame = nullptr; // the picture handed to the delivery thread
  HandedPicture handed;
  HANDLE handedEvent = nullptr;       // auto-reset: a picture is on its way
  HANDLE deliveryIdleEvent = nullptr; // manual-reset: no picture is on its way
};
