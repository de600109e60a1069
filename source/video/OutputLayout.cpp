#include "video/OutputLayout.h"

#include <cstdlib>
#include <limits>

std::optional<OutputLayout> DeriveOutputLayout(const BITMAPINFOHEADER &governing,
                                               const GUID &governingSubtype,
                                               const BITMAPINFOHEADER &reference) {
  const int64_t width = governing.biWidth;
  const int64_t height = std::llabs(int64_t{governing.biHeight});
  const int64_t stride = ((int64_t{governing.biBitCount} * width + 7) / 8 + 3) & ~3LL;
  const int64_t bytes = (int64_t{governing.biBitCount} * reference.biWidth) / 8;
  constexpr int64_t most = std::numeric_limits<int32_t>::max();
  if (width < 0 || stride > most || height > most || bytes < 0 || bytes > most) return std::nullopt;
  OutputLayout layout;
  const bool opposite = (governing.biHeight < 0 && reference.biHeight > 0) ||
                        (governing.biHeight > 0 && reference.biHeight < 0);
  layout.bottomUp = opposite && (governingSubtype == MEDIASUBTYPE_RGB32 ||
                                 governingSubtype == MEDIASUBTYPE_RGB24);
  layout.stride = static_cast<int32_t>(stride);
  layout.rows = static_cast<uint32_t>(height);
  layout.rowBytes = static_cast<int32_t>(bytes);
  layout.governingWidth = static_cast<int32_t>(width);
  layout.pictureRowWidth = std::max<int32_t>(reference.biWidth, 0);
  return layout;
}
