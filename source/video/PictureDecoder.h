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
#include <deque>
#include <optional>

#include <streams.h>

#include "DecodeLoop.h"
#include "InputTimeRule.h"
#include "video/ThreadOwner.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;

// The times pictures are stamped with. A picture whose frame carried a time starts there, as
// far as InputTimeRule believes it (a time far from where the clock puts the picture is
// doubted: the clock goes on, unless the times after it stay as far off, when the stream
// jumped and the clock follows); any other follows the frame clock from the picture before, as
// does a time that would not be later than that picture's, so that times stay in order. A
// restart (a new run, a flush, a new segment) forgets what came before: the next time is taken
// as it is, unless pictures without one since the restart have gone past it. Each picture stops a
// millisecond after it starts, except one the stream shows for longer than a frame (a repeated
// first field, as soft telecine marks every other film frame): it stops when it is no longer shown,
// so that a renderer writing at a constant rate can show it as long; the clock goes on from there.
struct FrameClock {
  static constexpr REFERENCE_TIME kStopOffset = 10000;

  REFERENCE_TIME duration = 400000; // of one frame
  REFERENCE_TIME next = 0;          // where a picture without a time starts
  bool stamped = false;             // a picture has been stamped since the last restart
  REFERENCE_TIME last = 0;          // where the last picture stamped started
  InputTimeRule rule;               // whether a picture's own time is believed
  bool restarted = false;           // no picture has been stamped since the last restart

  // `time` is the picture's own, or AV_NOPTS_VALUE for none; `shown` how long it is shown
  // when that is longer than a frame, else 0. True when the picture begins a new stretch of
  // the time line: the first since a restart, or the first of a jump the clock followed.
  bool Stamp(int64_t time, REFERENCE_TIME shown, REFERENCE_TIME *start, REFERENCE_TIME *stop);
  void Restart();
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

  // What a sample says of its bytes beyond their time.
  struct SampleFlags {
    bool discontinuity = false; // the stream breaks at its first byte
    bool preroll = false;       // its pictures are to be decoded, not shown
  };
  // What a picture goes out with: its times, and the flags of the sample its frame began in,
  // a break in the time line (a restart, a jump the clock followed) counting as a
  // discontinuity too.
  struct PictureStamp {
    REFERENCE_TIME start = 0, stop = 0;
    bool discontinuity = false;
    bool preroll = false;
  };

  // Bytes the parser is given at once, through the padded work buffer.
  static constexpr size_t kParsePieceBytes = 0x100000; // 1 MiB
  // Bytes the parser may hold without a frame ending, before they are dropped.
  static constexpr size_t kMaximumAccumulatorBytes = 0x4000000; // 64 MiB
  // The frame times a stream's rate or an input type may give; outside them the next rule is
  // taken (see Open).
  static constexpr REFERENCE_TIME kShortestFrame = 10000;   // 1 ms
  static constexpr REFERENCE_TIME kLongestFrame = 10000000; // 1 s
  static bool FrameDurationUsable(REFERENCE_TIME duration) {
    return duration >= kShortestFrame && duration <= kLongestFrame;
  }

  PictureDecoder() = default;
  ~PictureDecoder();
  PictureDecoder(const PictureDecoder &) = delete;
  PictureDecoder &operator=(const PictureDecoder &) = delete;

  // While no worker runs. Opens parser and decoder for pictures of width x height, releasing an
  // earlier set first: S_FALSE when no codec context could be allocated, E_POINTER when
  // another allocation failed, or OpenVideoDecoder's failure. A picture lasts a frame of the
  // rate its sequence header gives (frame_rate_code with its extension), and `frameDuration`
  // where that gives none. threads: the decoder's, 0 for its own choice.
  HRESULT Open(int width, int height, REFERENCE_TIME frameDuration, int threads = 0);
  // Frees what Open made and nulls its handles; harmless twice.
  void Close();
  bool HasContext() const;
  // A new run: no group is being discarded, no picture came since a header, an old skip
  // request is forgotten, and the frame clock starts again.
  void Restart();
  // The worker, at a new segment in its place among the samples: the pictures of the frames
  // given after it start the frame clock again (those the decoder still holds from before it
  // go on with the old one).
  void FollowNewSegment();

  // Any thread. After a flush: nothing from before it is kept; the next step or drain resets
  // parser and decoder, decoding resumes at the next sequence header, and the frame clock
  // starts again.
  void RequestResync();
  // Drops the next group of pictures, once one picture has come since its sequence header.
  void RequestSkip();

  // The worker. Every byte of [data, data + length) goes to the parser once (the time `pts`
  // with the first of them), and every frame they end is decoded and its pictures delivered.
  // The flags go to the first frame that begins in those bytes or after them (preroll: to
  // every frame that begins in them).
  void Decode(const uint8_t *data, size_t length, int64_t pts, SampleFlags flags, Step &step);
  // At the end of a stream: the frame the parser still builds and the pictures the decoder
  // holds back; then parser and decoder start afresh.
  void Drain(Step &step);
  // The times and flags of the next picture handed on, from the time it carries, the rate of
  // its sequence, the fields it is shown again for and the sample its frame began in.
  PictureStamp StampPicture(const AVFrame *picture);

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
  // Sends the frame (its time as the packet's) and delivers every picture it gives.
  DecodeStatus DecodeFrame(const uint8_t *data, int size, int64_t pts, Step &step);
  void DeliverPicture(Step &step);
  void LoseUnendedFrame();
  void ResetParserAndDecoder();
  void DiscardHeldPictures();
  // Delivers the pictures the decoder holds back, and readies it to go on.
  void GiveUpHeldPictures(Step &step);
  // Records where a sample's bytes begin among the parser's, with its flags.
  void MarkSample(int64_t start, SampleFlags flags);
  // The flags of the frame that begins at `offset` among the parser's bytes; frames are asked
  // for in the order they begin.
  SampleFlags FlagsOfFrameAt(int64_t offset);
  // The parser is made afresh: no byte it is given later belongs to a sample marked before.
  void ForgetMarks();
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
  REFERENCE_TIME fallbackDuration = 400000; // of a frame whose sequence gives no usable rate

  // Each frame carries through the decoder to its picture (in the decoder's reordered_opaque)
  // the restart it came after, its sequence's rate and its sample's flags. Every restart (a
  // run, a flush, a new segment) counts one on; the clock starts again at the first picture
  // of another count than the last one stamped.
  uint32_t restarts = 0;
  uint32_t stampedRestarts = 0;
  // frame_rate_code and frame_rate_extension (n << 5 | d) of the last sequence header parsed.
  uint8_t rateCode = 0;
  uint8_t rateExtension = 0;
  // The pictures' shape as the last sequence header the decoder was given says it; none since
  // the decoder was made afresh.
  std::optional<uint64_t> decodedShape;
  // Samples that are discontinuities or change the preroll, by where their bytes begin among
  // those given to the parser since it was made, for the frames it still builds; oldest first.
  struct MarkedSample {
    int64_t start;
    SampleFlags flags;
  };
  static constexpr size_t kMostMarkedSamples = 64;
  std::deque<MarkedSample> markedSamples;
  bool lastPreroll = false;          // of the last sample given
  bool framePreroll = false;         // of frames that begin before the first marked sample
  bool pendingDiscontinuity = false; // for the next frame that goes into the decoder

  // A flush asks for the resynchronisation, so that only the worker ever touches parser and
  // decoder, and no step still at work on data from before the flush can undo it.
  std::atomic<bool> resetRequested{false};
  std::atomic<bool> skipRequested{false};
  // Frames lost since the decoder was opened: bytes dropped because no frame ended within the
  // limit, frames the decoder refused as damaged, and pictures it could only conceal.
  std::atomic<uint32_t> lossCount{0};
};
