/*
 * Works out strides, row counts and byte sizes for output buffers from bitmap headers.
 * DeriveOutputLayout checks the numbers once and narrows them to 32 bits; LaidOutBytes and
 * CopiedRowBytes then work from its result. Sizes are computed in 64 bits throughout, so that
 * large header values do not wrap before they are compared.
 */
#include "video/OutputLayout.h"

#include <cstdlib>
#include <limits>

#include "video/VideoOutputFormatTable.h"

std::optional<OutputLayout> DeriveOutputLayout(const BITMAPINFOHEADER &governing,
                                               const GUID &governingSubtype,
                                               const BITMAPINFOHEADER &reference) {
  const int64_t width = governing.biWidth;
  const int64_t height = std::llabs(int64_t{governing.biHeight});
  // Bits round up to bytes, then to a multiple of 4: 24 bits x 5 pixels is 15 bytes, stride 16.
  const int64_t stride = ((int64_t{governing.biBitCount} * width + 7) / 8 + 3) & ~3LL;
  const int64_t bytes = (int64_t{governing.biBitCount} * reference.biWidth) / 8;
  constexpr int64_t most = std::numeric_limits<int32_t>::max();
  if (width < 0 || stride > most || height > most || bytes < 0 || bytes > most) return std::nullopt;
  OutputLayout layout;
  // A height of zero has no sign and never counts as opposite.
  const bool opposite = (governing.biHeight < 0 && reference.biHeight > 0) ||
                        (governing.biHeight > 0 && reference.biHeight < 0);
  layout.bottomUp = opposite && (governingSubtype == MEDIASUBTYPE_RGB32 ||
                                 governingSubtype == MEDIASUBTYPE_RGB24);
  layout.stride = static_cast<int32_t>(stride);
  layout.rows = static_cast<uint32_t>(height);
  layout.rowBytes = static_cast<int32_t>(bytes);
  layout.governingWidth = static_cast<int32_t>(width);
  // A negative reference width can still reach here when the bit count is 0, as its row length is
  // then 0.
  layout.pictureRowWidth = std::max<int32_t>(reference.biWidth, 0);
  return layout;
}

int64_t LaidOutBytes(const OutputLayout &layout, int row) {
  if (IsPlanar(row)) return OfferedImageSize(row, layout.governingWidth, layout.rows);
  return int64_t{layout.rows} * layout.stride;
}

// With both widths 5 at 16 bits, rowBytes is 10 but 12 are copied, which is also the stride; even
// widths come out unchanged.
int64_t CopiedRowBytes(const OutputLayout &layout, int row) {
  // A 4:2:2 row of an odd width ends in a whole U Y V Y group, or its last pixel loses its
  // colour; the stride, rounded up to four bytes, always has room for it.
  if (IsPacked422(row) && layout.rowBytes == 2 * int64_t{layout.pictureRowWidth})
    return (int64_t{layout.pictureRowWidth} + 1) / 2 * 4;
  return layout.rowBytes;
}

// Widened before the sign is dropped, since the lowest LONG has no positive counterpart; it gives
// 0.
int RowsOf(LONG height) {
  const int64_t rows = std::llabs(static_cast<int64_t>(height));
  return rows <= std::numeric_limits<int>::max() ? static_cast<int>(rows) : 0;
}

int64_t PackedImageSize(int64_t bitCount, int64_t width, int64_t height) {
  const int64_t stride = ((bitCount * width + 7) / 8 + 3) & ~3LL;
  // Dividing first tells whether the product would overflow without computing it.
  if (height > 0 && stride > std::numeric_limits<int64_t>::max() / height)
    return std::numeric_limits<int64_t>::max();
  return stride * height;
}

int64_t OfferedImageSize(int row, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return 0;
  // 5 x 3 gives 15 luma bytes and two chroma planes of 3 x 2, 27 in all.
  if (IsPlanar(row)) return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
  return PackedImageSize(VideoOutputFormatTable[row].bitCount, width, height);
}
