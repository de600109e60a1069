// The five picture formats the video decoder offers downstream, in the order it offers them.
#pragma once

#include <cstdint>

#include <objbase.h>

struct OutputFormatEntry {
  int32_t pixelFormat;  // the FFmpeg pixel format decoded pictures are converted to
  GUID mediaSubtype;    // filled during static initialisation
  uint16_t bitCount;    // biBitCount of the output bitmap header
  uint32_t compression; // biCompression: a FourCC, or 0 for BI_RGB
};

constexpr int OutputFormatCount = 5;

// Read-only once the module is loaded; row 0 carries the IYUV subtype with the FourCC "I420".
extern const OutputFormatEntry (&VideoOutputFormatTable)[OutputFormatCount];

// Fills the subtype column. Runs from a static initialiser of this library; running it again
// changes nothing, so the module may also call it from its own ordered initialisation.
void FillOutputFormatSubtypes();

// The row whose subtype is `subtype`, or -1 when no row has it (IYUV finds row 0).
int FindOutputFormat(const GUID &subtype);

// The row's pictures are planar 4:2:0; packed 4:2:2.
bool IsPlanar(int row);
bool IsPacked422(int row);
