// What the audio decoder tests read and set inside the filter: what negotiation recorded, the
// decoding resources a run holds, and the resampling phase. The one friend the filter names.
#pragma once

#include <cstddef>

#include <mmreg.h>
#include <streams.h>

extern "C" {
#include <libavutil/fifo.h>
}

#include "audio/AudioDecoderFilter.h"

struct AudioDecoderTestAccess {
  static bool Ac3(AudioDecoderFilter &f) { return f.ac3Input; }
  static bool Lpcm(AudioDecoderFilter &f) { return f.lpcmInput; }
  static WAVEFORMATEX Input(AudioDecoderFilter &f) { return f.inputFormat; }
  static WAVEFORMATEX Output(AudioDecoderFilter &f) { return f.outputFormat; }
  static bool HasPcmBuffer(AudioDecoderFilter &f) { return f.pcmBuffer != nullptr; }
  static bool HasDecoder(AudioDecoderFilter &f) { return f.decoderContext != nullptr; }
  static bool HasParser(AudioDecoderFilter &f) { return f.parserContext != nullptr; }
  static REFERENCE_TIME NextStart(AudioDecoderFilter &f) { return f.nextStartTime; }
  static double Phase(AudioDecoderFilter &f) { return f.resamplePhase; }
  static void SetPhase(AudioDecoderFilter &f, double phase) { f.resamplePhase = phase; }
  // Bytes the buffer that the FIFO's contents are parsed from can hold.
  static size_t WorkBufferBytes(AudioDecoderFilter &f) { return f.workCapacity; }
  // Bytes waiting in the FIFO for the parser.
  static size_t FifoBytes(AudioDecoderFilter &f) {
    return f.streamFifo != nullptr ? av_fifo_can_read(f.streamFifo) : 0;
  }
};
