// Converts a block of PCM audio from one wave format to another: sample rate, channel count
// and sample width (8 or 16 bits) in one pass, by sample-and-hold resampling.
#pragma once

#include <cstdint>

#include <windows.h>
#include <mmreg.h>

class PcmFormatConverter {
public:
  // The resampling phase carries the fractional position between input and output frames
  // from one block of a stream to the next. A caller converting one stream passes a phase
  // of its own, so that streams converted at the same time in one process stay apart;
  // without one the process-wide phase is used.
  explicit PcmFormatConverter(double *phase = nullptr);
  virtual ~PcmFormatConverter();
  PcmFormatConverter(const PcmFormatConverter &) = delete;
  PcmFormatConverter &operator=(const PcmFormatConverter &) = delete;

  // 1, 2 or 6 channels of 8 or 16 bits, with block align and byte rate matching them.
  static bool IsValidFormat(const WAVEFORMATEX *format);

  // Keeps a copy of the format and the pointer (not the bytes): they must outlive Convert's
  // use of them. False, with nothing stored, for a format that cannot be converted.
  bool SetSource(const WAVEFORMATEX *format, const BYTE *data, uint32_t length);

  // The converted bytes, valid until the next Convert, the destruction of this object or the
  // release of the source block (identical formats hand out the source itself).
  bool Convert(const WAVEFORMATEX *target, const BYTE **outData, uint32_t *outLength);

private:
  WAVEFORMATEX sourceFormat{};
  const BYTE *sourceData = nullptr;
  BYTE *outputBuffer = nullptr;
  uint32_t outputCapacity = 0;
  uint32_t sourceLength = 0;
  double *resamplePhase;
};
