// Writes decoded sound: a RIFF WAVE file when the path ends in ".wav", else the samples' bytes
// as they come (raw PCM). Without a file it counts: the null audio renderer. With a timeline
// (SetTimeline) the sound starts at its origin, padded with silence or cut to the sample, as
// far as OutputGap says; without one it starts as it comes. After the first sample the sound
// goes on back to back, whatever the times say.
#pragma once

#include <memory>
#include <string_view>

#include "dshow/comptr.h"
#include "filters/FileRenderer.h"
#include "filters/OutputTimeline.h"
#include "filters/SoundTrim.h"

namespace tavrimo::host {

DEFINE_GUID(CLSID_AudioFileRenderer, 0xBAD24DB9, 0x8002, 0x44CE, 0x84, 0x5B, 0x46, 0x43, 0x79, 0x3F,
            0x9D, 0xB4);

// True for paths ending in ".wav" (any case).
bool IsWavPath(std::string_view path);

class AudioFileRenderer : public FileRenderer {
public:
  // The most sound a RIFF file can hold: its sizes are 32-bit and count the header too.
  static constexpr uint64_t kWavDataLimit = 0xFFFFFFFFull - 4096;

  static com::ComPtr<AudioFileRenderer> Create();
  ~AudioFileRenderer() override;

  // Lowers the WAV size limit; exists so that the limit can be reached in a test.
  void SetWavDataLimit(uint64_t limit) { dataLimit_ = limit; }
  // The connection's wave format; zeros while unconnected.
  WAVEFORMATEX Format();
  // Asks for PCM of this rate, channels and width before the decoder's own offers (rate 0:
  // asks for nothing, and takes the decoder's first offer): plain PCM for 16-bit stereo or
  // mono, WAVE_FORMAT_EXTENSIBLE for more channels or more bits. Any PCM is still taken. Call
  // before connecting.
  void AskFor(DWORD rate, WORD channels = 2, WORD bits = 16) {
    askedRate_ = rate;
    askedChannels_ = channels;
    askedBits_ = bits;
  }
  // The bounds of the stream's own sound, as its source learns them: the sound before and
  // after them is left out, to the sample. Call before the graph runs.
  void SetSoundTrim(std::shared_ptr<const SoundTrim> trim) { trim_ = std::move(trim); }

protected:
  AudioFileRenderer();
  std::string RefusalOf(const CMediaType &mt) override;
  HRESULT ProposedType(int position, CMediaType *mt) override;
  HRESULT WriteHeader(OutputFile &file) override;
  HRESULT WriteSample(OutputFile *file, const BYTE *data, size_t length, const SampleTime &time,
                      const Written &room, Written *written) override;
  void StreamEnded() override;
  void RestartTiming(bool fromStart) override;
  HRESULT FinishFile(OutputFile &file) override;
  REFERENCE_TIME PlayingTime(uint64_t samples, uint64_t bytes) override;

private:
  HRESULT WriteWavHeader(OutputFile &file, bool sizesKnown);
  // Writes up to `length` bytes of sound, in whole sample frames as far as the output may
  // reach (Reach); `before` is how much the run has written already, and `*wrote` says how
  // much of it this wrote.
  HRESULT WriteSound(OutputFile *file, const BYTE *data, size_t length, uint64_t before,
                     size_t *wrote);
  // Before the first sound of the run: how far its start lies from the origin, in bytes of
  // whole sample frames (negative: the sound begins before it); 0 for a time beyond what the
  // output follows (OutputGap), which is noted as a jump.
  int64_t OffsetFromOrigin(const SampleTime &time);
  // How many of a sample's `length` bytes lie before the end of the stream's own sound.
  size_t BytesBeforeTrimEnd(const SampleTime &time, size_t length);

  bool wav_ = false;
  uint64_t dataLimit_ = kWavDataLimit;
  uint64_t dataBytes_ = 0;        // sound bytes in the WAV file
  uint32_t dataSizeOffset_ = 0;   // where the data chunk's size lies
  std::vector<BYTE> formatChunk_; // the fmt chunk's body, from the connection
  uint64_t bytesPerSecond_ = 0;
  std::shared_ptr<const SoundTrim> trim_;
  DWORD askedRate_ = 0;
  WORD askedChannels_ = 2;
  WORD askedBits_ = 16;
  bool started_ = false;  // the run's first sound has been placed against the origin
  uint64_t cutBytes_ = 0; // sound before the origin still to leave out
};

} // namespace tavrimo::host
