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
