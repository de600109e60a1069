// The video decoder's picture decoder: the parser that cuts the stream into frames, the codec
// context that decodes them, and the rules between the two. Decoding resumes at a sequence
// header after a flush or after bytes were lost; a quality skip drops a whole group of
// pictures; bytes in which no frame ends are dropped past a limit. The frame clock that stamps
// the pictures is kept here too. All of it is the worker's: while the worker runs, other
// threads only ask for a resynchronisation or a skip, and the worker takes the requests up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <streams.h>

#include "DecodeLoop.h"
#include "video/ThreadOwner.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;

// The times pictures are stamped with. A picture whose frame carried a time starts there; any
// other follows the frame clock from the picture before, as does a time that would not be
// later than that picture's. Each picture stops a millisecond after it starts, except one the
// stream shows for longer than a frame (a repeated first field, as soft telecine marks every
// other film frame): it stops when it is no longer shown, so that a renderer writing at a
// constant rate can show it as long; the clock goes on from there.
struct FrameClock {
  static constexpr REFERENCE_TIME kStopOffset = 10000;

  REFERENCE_TIME duration = 400000; // of one frame
  REFERENCE_TIME next = 0;          // where a picture without a time starts
  bool stamped = false;             // a picture has been stamped since the last restart
  REFERENCE_TIME last = 0;          // where the last picture stamped started

  // `time` is the picture's own, or AV_NOPTS_VALUE for none; `shown` how long it is shown
  // when that is longer than a frame, else 0.
  void Stamp(int64_t time, REFERENCE_TIME shown, REFERENCE_TIME *start, REFERENCE_TIME *stop);
};

class PictureDecoder {
public:
  // What a decode step asks of the one it decodes for: whether the step still counts (no flush
  // or stop came since it began), and what becomes of each picture. Deliver may take the
  // picture's reference; what it leaves is dropped.
  class Step {
  public:
    virtual bool Current() const = 0;
    virtual void Deliver(AVFrame *picture) = 0;

  protected:
    ~Step() = default;
  };

  // Bytes the parser is given at once, through the padded work buffer.
  static constexpr size_t kParsePieceBytes = 0x100000; // 1 MiB
  // Bytes the parser may hold without a frame ending, before they are dropped.
  static constexpr size_t kMaximumAccumulatorBytes = 0x4000000; // 64 MiB

  PictureDecoder() = default;
  ~PictureDecoder();
  PictureDecoder(const PictureDecoder &) = delete;
  PictureDecoder &operator=(const PictureDecoder &) = delete;

  // While no worker runs. Opens parser and decoder for pictures of width x height whose frames
  // last `frameDuration`, releasing an earlier set first: S_FALSE when no codec context could
  // be allocated, E_POINTER when another allocation failed, or OpenVideoDecoder's failure.
  // threads: the decoder's, 0 for its own choice.
  HRESULT Open(int width, int height, REFERENCE_TIME frameDuration, int threads = 0);
  // Frees what Open made and nulls its handles; harmless twice.
  void Close();
  bool HasContext() const;
  // A new run: no group is being discarded, no picture came since a header, none has been
  // stamped, and an old skip request is forgotten.
  void Restart();

  // Any thread. After a flush: nothing from before it is kept; the next step or drain resets
  // parser and decoder, and decoding resumes at the next sequence header.
  void RequestResync();
  // Drops the next group of pictures, once one picture has come since its sequence header.
  void RequestSkip();

  // The worker. Every byte of [data, data + length) goes to the parser once (the time `pts`
  // with the first of them), and every frame they end is decoded and its pictures delivered.
  void Decode(const uint8_t *data, size_t length, int64_t pts, Step &step);
  // At the end of a stream: the frame the parser still builds and the pictures the decoder
  // holds back; then parser and decoder start afresh.
  void Drain(Step &step);
  // The times of the next picture handed on, from the time it carries and the fields it is
  // shown again for.
  void StampPicture(const AVFrame *picture, REFERENCE_TIME *start, REFERENCE_TIME *stop);

  // Frames lost since the decoder was opened (see lossCount); any thread.
  uint32_t FramesLost() const { return lossCount.load(); }
  // Bytes the parser holds of the frame it is still building, and the most it may hold
  // before they are dropped; any thread.
  size_t HeldBytes() const { return bytesSinceFrame.load(std::memory_order_relaxed); }
  size_t HeldBytesLimit() const { return accumulatorLimit; }

  // The worker claims the decoder when it starts and lets go when it ends.
  ThreadOwner owner;

private:
  friend struct VideoDecoderTestAccess; // the tests look inside

  // Takes up a resynchronisation asked for since the last step.
  void FollowResyncRequest();
  void Parse(const uint8_t *data, size_t length, int64_t pts, Step &step);
  // One parsed frame through the sequence-header and skip rules, then the decoder.
  void TakeFrame(const uint8_t *frame, int size, int64_t pts, Step &step);
  // Sends the frame (its time as the packet's) and delivers every picture it gives; false
  // when none came out.
  bool DecodeFrame(const uint8_t *data, int size, int64_t pts, Step &step);
  void DeliverPicture(Step &step);
  void LoseUnendedFrame();
  void ResetParserAndDecoder();
  void DiscardHeldPictures();
  bool GrowWorkBuffer(size_t capacity);

  AVCodecParserContext *parserContext = nullptr;
  AVCodecContext *decoderContext = nullptr;
  PacketBuffer packets; // each parsed frame goes to the decoder in it
  AVFrame *decodedFrame = nullptr;
  uint8_t *workBuffer = nullptr;
  size_t workCapacity = 0; // workBuffer holds this much, plus FFmpeg's input padding
  // Nothing is decoded until a frame begins with a sequence header; a picture came out since
  // the last one; a group of pictures is being dropped.
  bool waitForSequenceHeader = false;
  bool pictureSinceHeader = false;
  bool discarding = false;
  // Bytes given to the parser since it last ended a frame; written by the worker alone, read
  // by any thread.
  std::atomic<size_t> bytesSinceFrame{0};
  size_t accumulatorLimit = kMaximumAccumulatorBytes;
  FrameClock clock;

  // A flush asks for the resynchronisation, so that only the worker ever touches parser and
  // decoder, and no step still at work on data from before the flush can undo it.
  std::atomic<bool> resetRequested{false};
  std::atomic<bool> skipRequested{false};
  // Frames lost since the decoder was opened: bytes dropped because no frame ended within the
  // limit, frames the decoder refused as damaged, and pictures it could only conceal.
  std::atomic<uint32_t> lossCount{0};
};
