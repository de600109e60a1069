// The module's hold on the codec library: the process-wide guard, and the routines with which a
// filter opens and closes its decoder context and releases its byte FIFO.
//
// A decoder handle is null (no decoder), open (after a successful open) or allocated but not
// open (after a failed open); CloseDecoder brings both non-null states back to null, and may be
// called any number of times. A null FIFO handle stands for "never initialised or released".
#pragma once

#include <windows.h>
#include <mmreg.h>

struct AVCodecContext;
struct AVFifo;

constexpr int kVideoDecoderThreadLimit = 8;

// The thread count OpenVideoDecoder asks for: the number of cores the process may use, from 1
// to the limit (1 in a build under the thread sanitizer).
int VideoDecoderThreadCount();

// Exists once per module, built during static initialisation before any filter. The codec
// library in use registers its codecs and parsers by itself and keeps no static data to free,
// so the guard makes no library call: in particular the library's log callback and level are
// process-wide and the host's, and a module leaves them alone.
class CodecLibraryGuard {
public:
  CodecLibraryGuard();
  virtual ~CodecLibraryGuard();
  CodecLibraryGuard(const CodecLibraryGuard &) = delete;
  CodecLibraryGuard &operator=(const CodecLibraryGuard &) = delete;
};

// The one instance. The module defines it, first among the objects its static initialisation
// builds, so that it exists before the output format table is filled and before any filter.
extern CodecLibraryGuard codecLibraryGuard;

// Opens a decoder for planar YUV 4:2:0 pictures. Any context the handle still holds is
// released first. The decoder splits each picture's slices among threads (one per core, at most
// kVideoDecoderThreadLimit) but never decodes several pictures at once, so one frame in gives at
// most one picture out, as with a single thread, and the same bytes. A picture too small to
// have a slice per thread gets fewer threads. S_OK with an open context whose dimensions are
// `width` x `height` aligned the way the decoder allocates pictures (1080 lines become 1088);
// dimensions that describe no picture are left for the decoder to take from the stream. S_OK with a
// null handle when no context could be allocated. E_FAIL when no decoder exists for `codecId` or it
// does not open: the handle then keeps the context, not open. E_POINTER for a null handle address.
// threads: how many the decoder runs, at most a thread for each row of macroblocks; 0 for
// VideoDecoderThreadCount().
HRESULT OpenVideoDecoder(AVCodecContext **handle, int codecId, int width, int height,
                         int threads = 0);

// Opens an audio decoder as OpenVideoDecoder does, asking for 16-bit samples where the decoder
// offers a choice. `input`, when given, tells the decoder the stream's channel count and rate
// (raw PCM has no header of its own); otherwise it is opened as stereo. AC-3 is downmixed to
// stereo by the decoder; mono and stereo streams stay as they are.
// downmix: AC-3 of more channels comes out as stereo; false keeps the stream's own channels.
HRESULT OpenAudioDecoder(AVCodecContext **handle, int codecId, const WAVEFORMATEX *input = nullptr,
                         bool downmix = true);

// Closes and releases the context, if any, and nulls the handle. S_OK; E_POINTER for a null
// handle address.
HRESULT CloseDecoder(AVCodecContext **handle);

// Releases the FIFO, if any, and nulls the handle. S_OK; E_POINTER for a null pointer.
HRESULT ReleaseFifo(AVFifo **fifo);
