// What a video renderer may be told of the stream beyond its connection type, which says
// nothing of interlacing or pixel shape when it is a plain VIDEOINFOHEADER.
#pragma once

namespace tavrimo::host {

struct VideoStreamHints {
  char interlacing = 0;       // Y4M letter: 'p', 't', 'b'; 0 when unknown
  int sampleAspectNum = 0;    // pixel aspect ratio; 0:0 when unknown
  int sampleAspectDen = 0;
  int frameRateNum = 0;       // used when the connection has no AvgTimePerFrame
  int frameRateDen = 0;
  // Y4M chroma siting: "420jpeg" (centred, MPEG-1), "420paldv" (top left) or "420mpeg2" (left
  // of centre, MPEG-2, also when unknown).
  const char *chroma = "420mpeg2";
};

} // namespace tavrimo::host
