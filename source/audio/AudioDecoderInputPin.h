// The audio decoder's input pin: the transform input pin with the filter's preferred types.
#pragma once

#include <streams.h>

#include <dshow/transform.h>

class AudioDecoderInputPin : public CTransformInputPin {
public:
  AudioDecoderInputPin(LPCTSTR objectName, CTransformFilter *filter, HRESULT *phr, LPCWSTR name);
  ~AudioDecoderInputPin() override;

  // Twenty types: five subtypes, each at 48000 and 44100 Hz, stereo before mono.
  HRESULT GetMediaType(int position, CMediaType *mt) override;
};
