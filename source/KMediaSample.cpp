/*
 * Keeps a private copy of a media sample: AllocateBuffer obtains the bytes, then
 * CopySampleProperties fills them and carries times, flags, type and length over through the
 * IMediaSample interface. The constructors report no error, so HasBuffer must be asked before the
 * sample is used. Length and capacity start equal; afterwards only the length changes, within the
 * capacity. The buffer and the media type belong to the sample and go with it. An atomic counter
 * shared by all samples makes a set number of allocations fail on request.
 */
#include "KMediaSample.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <new>

namespace {
constexpr LONGLONG kNotSet = -1;

std::atomic<int> bufferFailuresPending{0};

// Takes one failure from the counter. A failed exchange reloads `pending`, so threads racing for
// the last one cannot push the count below zero: with 2 pending, two calls answer true and the
// third false.
bool InjectedBufferFailure() {
  int pending = bufferFailuresPending.load();
  while (pending > 0)
    if (bufferFailuresPending.compare_exchange_weak(pending, pending - 1)) return true;
  return false;
}

// A length reported by another sample; a negative one describes no bytes at all.
LONG Bytes(LONG reported) { return std::max<LONG>(reported, 0); }

HRESULT Answer(BOOL flag) { return flag ? S_OK : S_FALSE; }

// Carries one flag over; a query that answers neither S_OK nor S_FALSE leaves the flag unknown.
HRESULT CopyFlag(HRESULT answer, IMediaSample *destination,
                 HRESULT (STDMETHODCALLTYPE IMediaSample::*set)(BOOL)) {
  if (answer == S_OK) return (destination->*set)(TRUE);
  if (answer == S_FALSE) return (destination->*set)(FALSE);
  return E_UNEXPECTED;
}
} // namespace

namespace tavrimo {
void FailNextSampleBufferAllocations(int count) { bufferFailuresPending.store(std::max(count, 0)); }
} // namespace tavrimo

HRESULT CopySampleProperties(IMediaSample *source, IMediaSample *destination, BOOL copyData) {
  if (!source || !destination) return E_POINTER;

  // Bounded by both samples: 5000 source bytes into a 4096-byte destination give 4096. A count of
  // zero skips the pointer queries below, so an empty source is not an error.
  const LONG n = std::min(Bytes(destination->GetSize()), Bytes(source->GetActualDataLength()));

  if (copyData && n > 0) {
    BYTE *from = nullptr;
    BYTE *to = nullptr;
    if (FAILED(source->GetPointer(&from)) || FAILED(destination->GetPointer(&to)) || !from || !to)
      return E_POINTER;
    std::memmove(to, from, static_cast<size_t>(n));
  }

  REFERENCE_TIME start = 0;
  REFERENCE_TIME end = 0;
  // A start time without a stop time (VFW_S_NO_STOP_TIME, as a demultiplexer stamps a PES
  // packet) is still the sample's time: the copy keeps it, with the stop one unit later, as
  // the platform's samples answer for it. Losing it would leave the pictures to a clock.
  const HRESULT timed = source->GetTime(&start, &end);
  if (timed == VFW_S_NO_STOP_TIME) end = start + 1;
  // Any other answer leaves the destination's sample time as it was, whereas missing media times
  // are cleared below.
  if (timed == S_OK || timed == VFW_S_NO_STOP_TIME) destination->SetTime(&start, &end);

  LONGLONG mediaStart = 0;
  LONGLONG mediaEnd = 0;
  if (source->GetMediaTime(&mediaStart, &mediaEnd) == S_OK)
    destination->SetMediaTime(&mediaStart, &mediaEnd);
  else
    destination->SetMediaTime(nullptr, nullptr);

  // Only E_UNEXPECTED ends the copy; other failures of a setter are passed over.
  if (CopyFlag(source->IsSyncPoint(), destination, &IMediaSample::SetSyncPoint) == E_UNEXPECTED)
    return E_UNEXPECTED;
  if (CopyFlag(source->IsPreroll(), destination, &IMediaSample::SetPreroll) == E_UNEXPECTED)
    return E_UNEXPECTED;
  if (CopyFlag(source->IsDiscontinuity(), destination, &IMediaSample::SetDiscontinuity) ==
      E_UNEXPECTED)
    return E_UNEXPECTED;

  AM_MEDIA_TYPE *type = nullptr;
  HRESULT typeResult = source->GetMediaType(&type);
  // S_FALSE, the answer of a sample without a type, counts as success.
  if (SUCCEEDED(typeResult)) typeResult = S_OK;
  if (type) {
    HRESULT hr = destination->SetMediaType(type);
    if (FAILED(hr)) typeResult = hr;
    // GetMediaType hands over an allocated copy, which has to be freed here whether or not the
    // destination took the type.
    DeleteMediaType(type);
  }

  HRESULT hr = destination->SetActualDataLength(n);
  // A type that could not be carried over outranks a failure to set the length.
  if (FAILED(typeResult)) return typeResult;
  return FAILED(hr) ? hr : S_OK;
}

KMediaSample::KMediaSample(IMediaSample *source) : CUnknown(NAME(""), nullptr) {
  if (!source) return;
  AllocateBuffer(Bytes(source->GetActualDataLength()));
  // The result is not examined: whatever could be copied makes the sample.
  if (HasBuffer()) CopySampleProperties(source, this, TRUE);
}

KMediaSample::KMediaSample(IMediaSample *source, LONG size) : CUnknown(NAME(""), nullptr) {
  if (!source) return;
  // Capacity stays at `size` while the copy sets the length: 500 requested for a 300-byte source
  // gives length 300, which SetActualDataLength can raise to 500 again.
  AllocateBuffer(Bytes(size));
  if (HasBuffer()) CopySampleProperties(source, this, FALSE);
}

KMediaSample::KMediaSample(const KMediaSample &other)
    : IMediaSample(), CUnknown(NAME(""), nullptr), timeStart(other.timeStart),
      timeEnd(other.timeEnd), mediaTimeStart(other.mediaTimeStart),
      mediaTimeEnd(other.mediaTimeEnd), discontinuity(other.discontinuity), preroll(other.preroll),
      syncPoint(other.syncPoint) {
  // A sample that never had a buffer has nothing to copy, and its copy says so too.
  if (other.buffer) {
    // The copy is sized by the length, so spare capacity is not inherited: 300 bytes used of 500
    // give a copy that cannot grow past 300.
    AllocateBuffer(other.length);
    if (buffer && length > 0) std::memcpy(buffer, other.buffer, static_cast<size_t>(length));
  }
  if (other.mediaType) mediaType = CreateMediaType(other.mediaType);
}

KMediaSample::KMediaSample(const BYTE *data, LONG dataLength) : CUnknown(NAME(""), nullptr) {
  AllocateBuffer(Bytes(dataLength));
  if (buffer && data && length > 0) std::memcpy(buffer, data, static_cast<size_t>(length));
}

KMediaSample::~KMediaSample() {
  DeleteMediaType(mediaType);
  delete[] buffer;
}

void KMediaSample::AllocateBuffer(LONG size) {
  // A size of zero still yields a non-null pointer, so HasBuffer tells an empty sample from a
  // failed allocation.
  buffer = InjectedBufferFailure() ? nullptr : new (std::nothrow) BYTE[static_cast<size_t>(size)];
  capacity = buffer ? size : 0;
  length = capacity;
}

STDMETHODIMP KMediaSample::QueryInterface(REFIID riid, void **ppv) {
  return NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) KMediaSample::AddRef() { return NonDelegatingAddRef(); }

STDMETHODIMP_(ULONG) KMediaSample::Release() { return NonDelegatingRelease(); }

STDMETHODIMP KMediaSample::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSample) return GetInterface(static_cast<IMediaSample *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Succeeds with a null pointer when there is no buffer, which is why CopySampleProperties tests
// the pointers as well as the results.
STDMETHODIMP KMediaSample::GetPointer(BYTE **ppBuffer) {
  assert(ppBuffer != nullptr);
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = buffer;
  return S_OK;
}

// The current length, not the capacity. The constructors' copy relies on the two being equal right
// after AllocateBuffer.
STDMETHODIMP_(LONG) KMediaSample::GetSize() { return length; }

STDMETHODIMP KMediaSample::GetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) {
  // One unset end makes the whole time unset, and the outputs are then left untouched.
  if (timeStart == kNotSet || timeEnd == kNotSet) return VFW_E_SAMPLE_TIME_NOT_SET;
  if (pTimeStart) *pTimeStart = timeStart;
  if (pTimeEnd) *pTimeEnd = timeEnd;
  return S_OK;
}

STDMETHODIMP KMediaSample::SetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) {
  assert(pTimeStart != nullptr);
  assert(pTimeEnd != nullptr);
  if (!pTimeStart || !pTimeEnd) return E_POINTER;
  timeStart = *pTimeStart;
  timeEnd = *pTimeEnd;
  return S_OK;
}

STDMETHODIMP KMediaSample::IsSyncPoint() { return Answer(syncPoint); }

STDMETHODIMP KMediaSample::SetSyncPoint(BOOL isSyncPoint) {
  syncPoint = isSyncPoint;
  return S_OK;
}

STDMETHODIMP KMediaSample::IsPreroll() { return Answer(preroll); }

STDMETHODIMP KMediaSample::SetPreroll(BOOL isPreroll) {
  preroll = isPreroll;
  return S_OK;
}

STDMETHODIMP_(LONG) KMediaSample::GetActualDataLength() { return KMediaSample::GetSize(); }

STDMETHODIMP KMediaSample::SetActualDataLength(LONG newLength) {
  // Measured against the capacity, so a shortened sample can grow back; without a buffer only zero
  // passes.
  if (newLength < 0 || newLength > capacity) return E_INVALIDARG;
  length = newLength;
  return S_OK;
}

STDMETHODIMP KMediaSample::GetMediaType(AM_MEDIA_TYPE **ppMediaType) {
  assert(ppMediaType != nullptr);
  if (!ppMediaType) return E_POINTER;
  if (!mediaType) {
    *ppMediaType = nullptr;
    return S_FALSE;
  }
  *ppMediaType = CreateMediaType(mediaType);
  return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP KMediaSample::SetMediaType(AM_MEDIA_TYPE *pMediaType) {
  if (!pMediaType) return S_OK;
  // Copy first, so that a failed copy leaves the held type as it was.
  AM_MEDIA_TYPE *copy = CreateMediaType(pMediaType);
  if (!copy) return E_OUTOFMEMORY;
  DeleteMediaType(mediaType);
  mediaType = copy;
  return S_OK;
}

STDMETHODIMP KMediaSample::IsDiscontinuity() { return Answer(discontinuity); }

STDMETHODIMP KMediaSample::SetDiscontinuity(BOOL isDiscontinuity) {
  discontinuity = isDiscontinuity;
  return S_OK;
}

STDMETHODIMP KMediaSample::GetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) {
  if (!pTimeStart || !pTimeEnd) return E_POINTER;
  if (mediaTimeStart == kNotSet) return VFW_E_MEDIA_TIME_NOT_SET;
  *pTimeStart = mediaTimeStart;
  *pTimeEnd = mediaTimeEnd;
  return S_OK;
}

STDMETHODIMP KMediaSample::SetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) {
  if (!pTimeStart && !pTimeEnd) {
    // Clearing the start is enough: GetMediaTime tests it alone and never hands out the end left
    // behind.
    mediaTimeStart = kNotSet;
    return S_OK;
  }
  if (!pTimeStart || !pTimeEnd) return E_POINTER;
  mediaTimeStart = *pTimeStart;
  mediaTimeEnd = *pTimeEnd;
  return S_OK;
}
