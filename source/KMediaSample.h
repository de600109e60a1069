// A media sample that owns a private copy of another sample's bytes and properties, so that
// the upstream sample can go back to its allocator while the copy waits for the decoder.
#pragma once

#include <streams.h>

class KMediaSample : public IMediaSample, public CUnknown {
public:
  // Copies the source's bytes and properties.
  explicit KMediaSample(IMediaSample *source);
  // Copies the source's properties into a buffer of `size` bytes whose content is undefined;
  // the length ends as the smaller of `size` and the source's data length.
  KMediaSample(IMediaSample *source, LONG size);
  KMediaSample(const KMediaSample &other);
  // A sample of `dataLength` bytes, filled from `data` when it is not null.
  KMediaSample(const BYTE *data, LONG dataLength);
  ~KMediaSample() override;

  KMediaSample &operator=(const KMediaSample &) = delete;

  // False when the constructor could not allocate the buffer (or was given no source sample):
  // the sample then holds no data (length 0) and must not be handed on as a copy.
  bool HasBuffer() const { return buffer != nullptr; }

  // IUnknown, answered by the object itself: the sample is never aggregated.
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IMediaSample
  STDMETHODIMP GetPointer(BYTE **ppBuffer) override;
  STDMETHODIMP_(LONG) GetSize() override;
  STDMETHODIMP GetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) override;
  STDMETHODIMP SetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) override;
  STDMETHODIMP IsSyncPoint() override;
  STDMETHODIMP SetSyncPoint(BOOL isSyncPoint) override;
  STDMETHODIMP IsPreroll() override;
  STDMETHODIMP SetPreroll(BOOL isPreroll) override;
  STDMETHODIMP_(LONG) GetActualDataLength() override;
  // E_INVALIDARG for a negative length or one beyond the bytes allocated.
  STDMETHODIMP SetActualDataLength(LONG newLength) override;
  // E_OUTOFMEMORY (and null written) when the held type cannot be copied.
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **ppMediaType) override;
  // E_OUTOFMEMORY when the type cannot be copied; the held type is then kept.
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *pMediaType) override;
  STDMETHODIMP IsDiscontinuity() override;
  STDMETHODIMP SetDiscontinuity(BOOL isDiscontinuity) override;
  STDMETHODIMP GetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) override;
  STDMETHODIMP SetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) override;

  // CUnknown
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

private:
  // Gives the sample a buffer of `size` bytes, or none (and length 0) when it cannot be had.
  void AllocateBuffer(LONG size);

  // -1 (all bits set) stands for "not set".
  REFERENCE_TIME timeStart = -1;
  REFERENCE_TIME timeEnd = -1;
  LONGLONG mediaTimeStart = -1;
  LONGLONG mediaTimeEnd = -1;
  BYTE *buffer = nullptr;
  LONG length = 0;
  // The bytes allocated: the length may shrink below it and grow back up to it, never beyond.
  LONG capacity = 0;
  AM_MEDIA_TYPE *mediaType = nullptr;
  BOOL discontinuity = FALSE;
  BOOL preroll = FALSE;
  BOOL syncPoint = FALSE;
};

// Copies data (when copyData is set) and properties from one sample to another, through the
// interface alone: data, sample times, media times, sync point, preroll, discontinuity, media
// type, length. E_POINTER for a missing sample or data pointer; E_UNEXPECTED when a flag query
// answers neither S_OK nor S_FALSE (the later properties are then left alone); the failure of
// the source's GetMediaType or the destination's SetMediaType when the media type could not be
// carried over (the length is still set).
HRESULT CopySampleProperties(IMediaSample *source, IMediaSample *destination, BOOL copyData);

namespace tavrimo {
// Test hook: the next `count` sample buffer allocations fail (0 turns failures off).
void FailNextSampleBufferAllocations(int count);
} // namespace tavrimo
