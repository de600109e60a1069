// How pictures lie in an output buffer: a value derived from the bitmap header that governs the
// buffer (a type the renderer attached to it, else the downstream connection's) and the
// header of the filter's own output type, which says how wide the picture's rows are.
#pragma once

#include <cstdint>
#include <optional>

#include <streams.h>

struct OutputLayout {
  bool bottomUp = false;       // rows go bottom up (RGB whose height sign differs)
  int32_t stride = 0;          // bytes from one row to the next, a multiple of 4
  uint32_t rows = 0;           // rows the buffer has
  int32_t rowBytes = 0;        // bytes of picture in a row: the reference width at the depth
  int32_t governingWidth = 0;  // pixels of a buffer row (planar strides follow it)
  int32_t pictureRowWidth = 0; // pixels of a picture row
};

// Nothing when the governing header's numbers make no layout (a negative width, or a stride,
// row count or row length beyond 32 bits).
std::optional<OutputLayout> DeriveOutputLayout(const BITMAPINFOHEADER &governing,
                                               const GUID &governingSubtype,
                                               const BITMAPINFOHEADER &reference);

// Bytes of one picture laid out in a buffer of table row `row`: planar pictures as offered,
// luma rows at the buffer's width and chroma of half its rows (two planes of half its width,
// or one of U V pairs as wide as the luma rounded up to a whole pair); packed pictures every
// row at the stride.
int64_t LaidOutBytes(const OutputLayout &layout, int row);

// Bytes of each packed row taken from the picture.
int64_t CopiedRowBytes(const OutputLayout &layout, int row);

// The number of rows of a header's height, whichever its sign; 0 when it fits no int.
int RowsOf(LONG height);

// Bytes of a packed picture, rows rounded up to four bytes; a size beyond 64 bits is as
// useless as any above 2 GiB and answers the largest value, which every caller refuses.
int64_t PackedImageSize(int64_t bitCount, int64_t width, int64_t height);

// Bytes of one picture as the filter lays it out in a buffer of the offered type of table row
// `row`: packed rows at a stride rounded up to four bytes, planar pictures with chroma planes of
// half the width and height rounded up (NV12's interleaved plane holds as many bytes as two). For
// even sizes this is bitCount x width x height / 8.
int64_t OfferedImageSize(int row, int64_t width, int64_t height);
