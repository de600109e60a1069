// The independent reference for the decoder tests: the fixtures decoded by libavcodec called
// directly, with nothing from the module or the platform stand-in, so that a test can hold what
// a filter delivers against what the stream really holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
#include <libswscale/swscale.h>
}

namespace tavrimo::test {

// Every conversion the tests compare goes through swscale with these flags, the ones the video
// decoder converts with (and the ffmpeg command line's default), so that on one machine the same
// picture gives the same bytes.
constexpr int kReferenceSwsFlags = SWS_BICUBIC;

// The fixture folder's file of that name (tests/fixtures/data/NAME).
std::string FixturePath(const std::string &name);

// The whole file; throws std::runtime_error naming the file when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string &path);

// Bytes of one picture of `format` at that size, rows tightly packed (I420: Y, U, V planes back
// to back, chroma (w+1)/2 x (h+1)/2).
size_t PictureSize(AVPixelFormat format, int width, int height);

struct VideoReference {
  int width = 0, height = 0; // of the first picture
  AVRational frameRate{0, 1};
  std::vector<std::vector<uint8_t>> pictures; // display order, each tightly packed, top down
};

// Decodes the first video stream of a file (elementary stream or container) single-threaded,
// flushing the decoder at the end so that every picture comes out, and converts each picture at
// its own size to `format` with kReferenceSwsFlags (a 4:2:0 picture asked for as YUV420P is
// copied plane by plane, without swscale). Throws std::runtime_error on failure.
VideoReference DecodeVideoReference(const std::string &path,
                                    AVPixelFormat format = AV_PIX_FMT_YUV420P);

// The same from the bytes of an elementary stream (for example the tail of a stream from a
// sequence header on), split into frames by the codec's parser. frameRate comes from the stream.
VideoReference DecodeVideoReference(const std::vector<uint8_t> &stream, AVCodecID codec,
                                    AVPixelFormat format = AV_PIX_FMT_YUV420P);

// Converts one tightly packed I420 picture to `to` at the same size with kReferenceSwsFlags,
// tightly packed. I420 to YUV420P is a copy.
std::vector<uint8_t> ConvertPicture(const uint8_t *i420, int width, int height, AVPixelFormat to);

struct AudioReference {
  int sampleRate = 0, channels = 0;
  std::vector<int16_t> samples; // interleaved
  int frames = 0; // coded frames given to the decoder (a container's LPCM: packets; raw: 0)
};

// Decodes the first audio stream of a file into interleaved 16-bit samples at the stream's own
// rate through libswresample. MPEG audio of every layer is decoded by the decoder that
// AV_CODEC_ID_MP3 finds, as the audio decoder does; AC-3 with more than two channels by the
// decoder's own stereo downmix. A ".pcm" file is raw s16be stereo at 48 kHz. Side data such as
// the demultiplexer's samples to skip is dropped: every decoded sample is kept.
AudioReference DecodeAudioReference(const std::string &path);

// The same from the bytes of an elementary stream, split into frames by the codec's parser;
// AV_CODEC_ID_PCM_S16BE takes the bytes as s16be stereo 48 kHz.
AudioReference DecodeAudioReference(const std::vector<uint8_t> &stream, AVCodecID codec);

// Cuts data into samples of `size` bytes, the last one shorter. size must not be 0.
std::vector<std::vector<uint8_t>> CutFixed(const std::vector<uint8_t> &data, size_t size);

// Cuts an elementary stream into one frame per sample with the codec's parser, flushed at the
// end so that the last frame is kept. The samples put back together are the data. Throws
// std::invalid_argument for a codec without a parser.
std::vector<std::vector<uint8_t>> CutFrames(const std::vector<uint8_t> &data, AVCodecID codec);

// Offsets of every start code 00 00 01 `code` in data (0xB3: sequence headers).
std::vector<size_t> FindStartCodes(const std::vector<uint8_t> &data, uint8_t code);

struct VideoStreamInfo {
  int width = 0, height = 0;
  AVRational frameRate{0, 1};
  bool interlaced = false;
  int profile = 0, level = 0; // as libavcodec numbers them; MPEG-1 has neither (negative)
  AVCodecID codec = AV_CODEC_ID_NONE;
  AVRational displayAspect{0, 1};      // 0/1 when the stream does not say
  std::vector<uint8_t> sequenceHeader; // the first sequence header with its extensions
};

// What the first video stream of a file says of itself. Throws std::runtime_error.
VideoStreamInfo ProbeVideo(const std::string &path);

struct AudioStreamInfo {
  int rate = 0, channels = 0;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int bitsPerSample = 0; // PCM only; 0 for coded audio
  int64_t bitRate = 0;
};

// When the first stream of the type starts, in seconds from the file's start (the earliest of
// its streams); negative when the file has no such stream or does not say.
double StreamStartSeconds(const std::string &path, AVMediaType type);

// What the first audio stream of a file says of itself (a ".pcm" file: s16be stereo 48 kHz).
AudioStreamInfo ProbeAudio(const std::string &path);

} // namespace tavrimo::test
