// What Transform.ax's video decoder holds between the samples it is given and the pictures it
// delivers, for an application that watches a decode as it runs: the samples waiting in its
// input queue, and the bytes its parser has taken in of the frame it is still building. The
// decoder answers QueryInterface for it beside the platform's own interfaces; any thread may
// call it at any time, and a stopped decoder holds nothing.
#pragma once

#include <objbase.h>

// {E65F53A7-385E-4469-9E3F-D74A105EBAA0}
DEFINE_GUID(IID_IVideoDecoderBuffers, 0xE65F53A7, 0x385E, 0x4469, 0x9E, 0x3F, 0xD7, 0x4A, 0x10,
            0x5E, 0xBA, 0xA0);

struct IVideoDecoderBuffers : public IUnknown {
  // The samples in the input queue and their bytes; the bytes the parser holds without a
  // frame having ended in them.
  STDMETHOD(GetBuffering)(DWORD *queuedSamples, LONGLONG *queuedBytes, LONGLONG *parserBytes) PURE;
  // What each may hold: the queue makes upstream wait once it is past maxSamples or
  // maxQueueBytes; the parser drops what it holds past maxParserBytes.
  STDMETHOD(GetLimits)(DWORD *maxSamples, LONGLONG *maxQueueBytes, LONGLONG *maxParserBytes) PURE;

protected:
  ~IVideoDecoderBuffers() = default;
};
