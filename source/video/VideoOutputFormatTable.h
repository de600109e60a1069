// The picture formats the video decoder offers downstream, in the order it offers them.
#pragma once

#include <cstdint>

#include <objbase.h>

// How a row's pictures lie in a buffer.
enum class PictureLayout {
  Planar420,       // Y, then U, then V at half the width and rows
  Planar420VFirst, // Y, then V, then U
  SemiPlanar420,   // Y, then U and V interleaved at half the rows
  Packed,          // every pixel's components together, rows at a stride of four-byte multiples
};

struct OutputFormatEntry {
  int32_t pixelFormat;  // the FFmpeg pixel format decoded pictures are converted to
  GUID mediaSubtype;    // filled during static initialisation
  uint16_t bitCount;    // biBitCount of the output bitmap header
  uint32_t compression; // biCompression: a FourCC, or 0 for BI_RGB
  PictureLayout layout;
};

constexpr int kOutputFormatCount = 7;

// Read-only once the module is loaded; row 0 carries the IYUV subtype with the FourCC "I420".
// The rows added after the first five come last, so that a renderer taking any of the first
// five connects with the one it took before they were there.
extern const OutputFormatEntry (&VideoOutputFormatTable)[kOutputFormatCount];

// Fills the subtype column. Runs from a static initialiser of this library; running it again
// changes nothing, so the module may also call it from its own ordered initialisation.
void FillOutputFormatSubtypes();

// The row whose subtype is `subtype`, or -1 when no row has it (IYUV finds row 0).
int FindOutputFormat(const GUID &subtype);

// Each row is offered twice, with a VIDEOINFOHEADER2 and then with a VIDEOINFOHEADER: video
// renderers look at the first type they take for the picture's shape and interlacing, and a
// filter that knows only VIDEOINFOHEADER still finds every row.
constexpr int kOfferedTypeCount = 2 * kOutputFormatCount;
constexpr int OfferedRow(int position) { return position / 2; }
constexpr bool OfferedWithVideoInfo2(int position) { return position % 2 == 0; }
constexpr int OfferPosition(int row, bool videoInfo2) { return 2 * row + (videoInfo2 ? 0 : 1); }

// The row's pictures are 4:2:0 in planes (three, or luma and interleaved chroma); packed 4:2:2.
bool IsPlanar(int row);
bool IsPacked422(int row);
