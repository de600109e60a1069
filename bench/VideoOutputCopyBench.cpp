// Throughput of the video decoder's copy of a converted picture into the output buffer (the
// path of pictures whose rows cannot be converted in place), for 1080p pictures in each output
// format, against a plain memcpy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <streams.h>

#include "video/OutputLayout.h"
#include "video/PictureOutput.h"
#include "video/VideoOutputFormatTable.h"

namespace {

constexpr LONG Width = 1920;
constexpr LONG Height = 1080;

} // namespace

// The picture output opened for one output format with the layout a renderer of the picture's
// own size gives, as after the first buffer of a connection.
struct VideoDecoderTestAccess {
  static bool Prepare(PictureOutput &output, int row, LONG width, LONG height, int64_t *imageSize) {
    const OutputFormatEntry &entry = VideoOutputFormatTable[row];
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    if (FAILED(output.Open(row, header, 0)) || !output.convertedPicture) return false;
    BITMAPINFOHEADER governing = header;
    governing.biBitCount = entry.bitCount;
    output.FollowLayout(governing, entry.mediaSubtype, &header);
    if (!output.layout) return false;

    // Bytes that differ from row to row, in every plane the format has.
    for (int plane = 0; plane < 3 && output.convertedPicture->data[plane]; ++plane) {
      const int rows = plane == 0 ? height : (height + 1) / 2;
      for (int r = 0; r < rows; ++r)
        std::memset(output.convertedPicture->data[plane] +
                        int64_t{r} * output.convertedPicture->linesize[plane],
                    (r * 7 + plane * 31) & 0xFF,
                    static_cast<size_t>(output.convertedPicture->linesize[plane]));
    }
    *imageSize = LaidOutBytes(*output.layout, row);
    return true;
  }

  static LONG Copy(const PictureOutput &output, BYTE *buffer, LONG size) {
    return output.CopyPictureInto(buffer, size);
  }
};

namespace {

void OutputCopy(benchmark::State &state, int row) {
  PictureOutput output;
  int64_t imageSize = 0;
  if (!output.Created() ||
      !VideoDecoderTestAccess::Prepare(output, row, Width, Height, &imageSize)) {
    state.SkipWithError("the picture output could not be prepared");
    return;
  }
  const auto size = static_cast<LONG>(imageSize);
  std::vector<BYTE> buffer(static_cast<size_t>(size), 0);
  for (auto _ : state) {
    const LONG copied = VideoDecoderTestAccess::Copy(output, buffer.data(), size);
    if (copied != size) {
      state.SkipWithError("the copy did not fill the buffer");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// The lower bound: one memcpy of a whole picture between two buffers of the same size.
void Memcpy(benchmark::State &state, int64_t bitsPerPixel) {
  const auto size = static_cast<size_t>(int64_t{Width} * Height * bitsPerPixel / 8);
  std::vector<BYTE> source(size), target(size, 0);
  for (size_t i = 0; i < size; ++i) source[i] = static_cast<BYTE>(i * 7);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

BENCHMARK_CAPTURE(OutputCopy, I420_1080p, 0);
BENCHMARK_CAPTURE(Memcpy, 12bpp_1080p, 12);
BENCHMARK_CAPTURE(OutputCopy, UYVY_1080p, 2);
BENCHMARK_CAPTURE(OutputCopy, YUY2_1080p, 3);
BENCHMARK_CAPTURE(Memcpy, 16bpp_1080p, 16);
BENCHMARK_CAPTURE(OutputCopy, RGB32_1080p, 4);
BENCHMARK_CAPTURE(Memcpy, 32bpp_1080p, 32);

} // namespace
