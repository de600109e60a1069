// How the file source presents a libavformat stream to the decoders: the media types a
// DirectShow MPEG-2 demultiplexer would give its pins, and the stream facts they come from.
#pragma once

#include <cstdint>
#include <vector>

#include <streams.h>

struct AVStream;
struct AVCodecParameters;

namespace tavrimo::host {

// What a stream is to the decoders; None for streams that no decoder takes.
enum class StreamKind { None, Mpeg1Video, Mpeg2Video, MpegAudio, Ac3Audio, LpcmAudio };

StreamKind ClassifyStream(const AVCodecParameters *parameters);
inline bool IsVideo(StreamKind kind) {
  return kind == StreamKind::Mpeg1Video || kind == StreamKind::Mpeg2Video;
}

// The bytes of the first sequence header in data, with the extensions that follow it
// (sequence extension, display extension), up to the next other start code. Empty when data
// holds no complete sequence header. endsWithData: the data is a header block of its own
// (extradata), so an extension may end where the data ends.
std::vector<uint8_t> FindSequenceHeader(const uint8_t *data, size_t size,
                                        bool endsWithData = false);

// True when data holds the start of a sequence header or a group of pictures: where a raw
// payload that has not been cut into frames lets decoding start.
bool HasVideoEntryPoint(const uint8_t *data, size_t size);
// Where the first sequence header or group of pictures begins; `size` when none does.
size_t VideoEntryPointOffset(const uint8_t *data, size_t size);

// Where the first whole MPEG audio or AC-3 frame begins in a payload that may begin inside
// one: a frame header whose frame is followed by another header, or ends the data. `size`
// when none does; 0 for other kinds, whose payloads have no frames to find.
size_t AudioFrameOffset(StreamKind kind, const uint8_t *data, size_t size);

// Whether data begins with what a stream of that kind begins with: a sequence header (video),
// an MPEG audio frame header, or an AC-3 sync word with a frame size. False for other kinds.
bool BeginsWithFrame(StreamKind kind, const uint8_t *data, size_t size);

// The DVD LPCM header libavformat leaves at the front of every pcm_dvd packet.
inline constexpr size_t kLpcmHeaderSize = 3;
struct LpcmHeader {
  int bits = 0;       // 16, 20 or 24
  int sampleRate = 0; // 48000, 96000, 44100 or 32000
  int channels = 0;
};
// False when size is too short or the header names a reserved sample size.
bool ParseLpcmHeader(const uint8_t *data, size_t size, LpcmHeader *header);
// The format a header names as one number (0 for none), and back: two headers of one format
// give the same number.
inline uint32_t LpcmFormatCode(const LpcmHeader &header) {
  if (header.bits <= 0 || header.sampleRate <= 0 || header.channels <= 0) return 0;
  return static_cast<uint32_t>(header.bits) << 24 | static_cast<uint32_t>(header.channels) << 18 |
         static_cast<uint32_t>(header.sampleRate & 0x3FFFF);
}
inline LpcmHeader LpcmHeaderOfCode(uint32_t code) {
  return LpcmHeader{static_cast<int>(code >> 24), static_cast<int>(code & 0x3FFFF),
                    static_cast<int>((code >> 18) & 0x3F)};
}

// What a stream's first bytes tell beside the container: the MPEG video sequence header and
// the DVD LPCM frame header.
struct StreamHeaders {
  std::vector<uint8_t> sequenceHeader;
  LpcmHeader lpcm;
};

// 100-ns units per frame at the given rate, rounded; 0 when the rate is unknown.
REFERENCE_TIME FrameTimeFromRate(int num, int den);

// MEDIATYPE_Video with MPEG2VIDEOINFO (MPEG-2) or MPEG1VIDEOINFO (MPEG-1). sequenceHeader may
// be empty when the stream gave none.
HRESULT BuildVideoMediaType(const AVStream *stream, StreamKind kind,
                            const std::vector<uint8_t> &sequenceHeader, CMediaType *mt);

// MEDIATYPE_Audio with a WAVEFORMATEX. lpcm names the sample size of DVD LPCM (ignored for
// the compressed kinds); its rate and channels win over the stream's when set.
HRESULT BuildAudioMediaType(const AVStream *stream, StreamKind kind, const LpcmHeader &lpcm,
                            CMediaType *mt);

} // namespace tavrimo::host
