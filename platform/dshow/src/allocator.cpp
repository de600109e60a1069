/*
 * Lends a fixed pool of media samples to streaming code and takes each back when its last
 * reference goes. SetProperties records the sizes, Commit builds the pool through Alloc, GetBuffer
 * pops a sample from the free list, and the sample's final Release sends it to ReleaseBuffer,
 * which puts it back. Decommit stops lending at once, but the memory is freed only when no sample
 * is out. The lists, sizes and state flags are guarded by m_lock, and GetBuffer waits on
 * m_bufferFree. CMemAllocator supplies the memory: one zeroed block cut into equal slots.
 */
#include "dshow/allocator.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <cstddef>
#include <new>

// ---------------------------------------------------------------------------------------
// CMediaSample

CMediaSample::CMediaSample(LPCTSTR, CBaseAllocator *allocator, HRESULT *phr, LPBYTE buffer,
                           LONG length)
    : m_pBuffer(buffer), m_lActual(length < 0 ? 0 : length), m_cbBuffer(length < 0 ? 0 : length),
      m_pAllocator(allocator) {
  // The initialisers have already clamped a negative length to zero, so the object is consistent
  // even when the caller is told of the failure.
  if (phr && length < 0) *phr = VFW_E_BUFFER_OVERFLOW;
}

CMediaSample::~CMediaSample() { DeleteMediaType(m_pMediaType); }

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSample || riid == IID_IUnknown) {
    *ppv = static_cast<IMediaSample *>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

// The last release recycles the sample rather than destroying it, provided it has an allocator;
// GetBuffer later sets the count back to one.
STDMETHODIMP_(ULONG) CMediaSample::Release() {
  LONG count = InterlockedDecrement(&m_cRef);
  if (count != 0) return static_cast<ULONG>(count);
  // Must come before ReleaseBuffer: once the sample is on the free list another thread can take
  // it, and a reset after that would wipe the new user's times and flags.
  ResetProperties();
  if (m_pAllocator) {
    // The allocator may delete this sample when it completes a decommit.
    m_pAllocator->ReleaseBuffer(this);
  } else {
    delete this;
  }
  // A literal, because the object may no longer exist here and its members cannot be read.
  return 0;
}

void CMediaSample::ResetProperties() {
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
  m_dwFlags = 0;
  m_dwTypeSpecificFlags = 0;
  m_dwStreamId = AM_STREAM_MEDIA;
  m_Start = m_End = 0;
  m_MediaStart = m_MediaEnd = 0;
  // A reused buffer looks like a fresh one, so a producer that forgets to set the length
  // cannot pass on a length left over from another use.
  m_lActual = m_cbBuffer;
}

// Points the sample at other memory without freeing the old buffer: the sample never owns its
// bytes. The whole new buffer counts as valid data until SetActualDataLength says otherwise.
HRESULT CMediaSample::SetPointer(BYTE *buffer, LONG length) {
  if (length < 0) return VFW_E_BUFFER_OVERFLOW;
  m_pBuffer = buffer;
  m_cbBuffer = length;
  m_lActual = length;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE **ppBuffer) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = m_pBuffer;
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

// A sample with only a start time still yields an end one unit later, so the interval is not
// empty: start 1000 gives end 1001. VFW_S_NO_STOP_TIME is a success code that tells the caller the
// end was made up.
STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME *timeStart, REFERENCE_TIME *timeEnd) {
  if (!timeStart || !timeEnd) return E_POINTER;
  if (!(m_dwFlags & AM_SAMPLE_TIMEVALID)) return VFW_E_SAMPLE_TIME_NOT_SET;
  *timeStart = m_Start;
  if (m_dwFlags & AM_SAMPLE_STOPVALID) {
    *timeEnd = m_End;
    return S_OK;
  }
  *timeEnd = m_Start + 1;
  return VFW_S_NO_STOP_TIME;
}

// A null start clears both times, whatever timeEnd holds. A start without an end is allowed and
// drops any end set earlier.
STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME *timeStart, REFERENCE_TIME *timeEnd) {
  if (!timeStart) {
    m_dwFlags &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
    return S_OK;
  }
  m_Start = *timeStart;
  m_dwFlags |= AM_SAMPLE_TIMEVALID;
  if (timeEnd) {
    m_End = *timeEnd;
    m_dwFlags |= AM_SAMPLE_STOPVALID;
  } else {
    m_dwFlags &= ~AM_SAMPLE_STOPVALID;
  }
  return S_OK;
}

namespace {
// S_FALSE is also a success code, so callers must compare the result with S_OK; SUCCEEDED is true
// for both answers.
HRESULT FlagResult(DWORD flags, DWORD flag) { return (flags & flag) ? S_OK : S_FALSE; }
void SetFlag(DWORD &flags, DWORD flag, BOOL on) {
  if (on)
    flags |= flag;
  else
    flags &= ~flag;
}
} // namespace

STDMETHODIMP CMediaSample::IsSyncPoint() { return FlagResult(m_dwFlags, AM_SAMPLE_SPLICEPOINT); }
STDMETHODIMP CMediaSample::SetSyncPoint(BOOL isSyncPoint) {
  SetFlag(m_dwFlags, AM_SAMPLE_SPLICEPOINT, isSyncPoint);
  return S_OK;
}
STDMETHODIMP CMediaSample::IsPreroll() { return FlagResult(m_dwFlags, AM_SAMPLE_PREROLL); }
STDMETHODIMP CMediaSample::SetPreroll(BOOL isPreroll) {
  SetFlag(m_dwFlags, AM_SAMPLE_PREROLL, isPreroll);
  return S_OK;
}
STDMETHODIMP CMediaSample::IsDiscontinuity() {
  return FlagResult(m_dwFlags, AM_SAMPLE_DATADISCONTINUITY);
}
STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL discontinuity) {
  SetFlag(m_dwFlags, AM_SAMPLE_DATADISCONTINUITY, discontinuity);
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

// Accepts 0 up to and including the buffer size; a refused length leaves the old one in place.
STDMETHODIMP CMediaSample::SetActualDataLength(LONG length) {
  if (length < 0 || length > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = length;
  return S_OK;
}

// Hands out a fresh copy that the caller must free with DeleteMediaType. When no type change is
// attached the result is S_FALSE with a null pointer, so a success code alone does not mean there
// is a type.
STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE **ppMediaType) {
  if (!ppMediaType) return E_POINTER;
  *ppMediaType = nullptr;
  if (!(m_dwFlags & AM_SAMPLE_TYPECHANGED)) return S_FALSE;
  *ppMediaType = CreateMediaType(m_pMediaType);
  return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE *mediaType) {
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
  // The flag goes down first and up again only once the copy exists. If the copy fails, the sample
  // simply has no type change, and GetMediaType never tries to duplicate a null type.
  m_dwFlags &= ~AM_SAMPLE_TYPECHANGED;
  if (!mediaType) return S_OK;
  m_pMediaType = CreateMediaType(mediaType);
  if (!m_pMediaType) return E_OUTOFMEMORY;
  m_dwFlags |= AM_SAMPLE_TYPECHANGED;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG *timeStart, LONGLONG *timeEnd) {
  if (!timeStart || !timeEnd) return E_POINTER;
  if (!(m_dwFlags & AM_SAMPLE_MEDIATIMEVALID)) return VFW_E_MEDIA_TIME_NOT_SET;
  *timeStart = m_MediaStart;
  *timeEnd = m_MediaEnd;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG *timeStart, LONGLONG *timeEnd) {
  if (!timeStart) {
    m_dwFlags &= ~AM_SAMPLE_MEDIATIMEVALID;
    return S_OK;
  }
  // Unlike SetTime, media times have no start-only form: one flag covers both values, so both must
  // be given.
  if (!timeEnd) return E_POINTER;
  m_MediaStart = *timeStart;
  m_MediaEnd = *timeEnd;
  m_dwFlags |= AM_SAMPLE_MEDIATIMEVALID;
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// CBaseAllocator

namespace {
// A power of two shares no bits with the number below it: 16 & 15 is 0, but 24 & 23 is 16. Zero
// and negative values fail the first test, so a cbAlign of 0 is refused.
bool IsPowerOfTwo(LONG value) { return value > 0 && (value & (value - 1)) == 0; }

// The checks every allocator makes of a request; the caller holds the allocator's lock.
HRESULT CheckRequest(const ALLOCATOR_PROPERTIES &request, bool committed, bool allBack) {
  if (committed) return VFW_E_ALREADY_COMMITTED;
  // Tested apart from committed, since after a Decommit with samples still out the allocator is no
  // longer committed but its pool is in use.
  if (!allBack) return VFW_E_BUFFERS_OUTSTANDING;
  if (!IsPowerOfTwo(request.cbAlign)) return VFW_E_BADALIGN;
  // Zero counts and sizes pass here; Commit is what rejects them, with VFW_E_SIZENOTSET.
  if (request.cBuffers < 0 || request.cbBuffer < 0 || request.cbPrefix < 0) return E_INVALIDARG;
  return S_OK;
}
} // namespace

CBaseAllocator::CBaseAllocator(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr)
    : CUnknown(name, outer, phr) {}

// Virtual calls no longer reach a derived class here, so a derived allocator must free its memory
// in its own destructor. After CMemAllocator's, both lists are already empty.
CBaseAllocator::~CBaseAllocator() { DeleteSamples(); }

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// m_samples holds every sample and m_free only repeats pointers to some of them, so deleting
// through one list is enough and through both would delete twice.
void CBaseAllocator::DeleteSamples() {
  for (CMediaSample *sample : m_samples) delete sample;
  m_samples.clear();
  m_free.clear();
}

// Takes the request as it stands; CMemAllocator overrides this to round the buffer size up.
STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES *request,
                                           ALLOCATOR_PROPERTIES *actual) {
  if (!request || !actual) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_lock);
  HRESULT hr = CheckRequest(*request, m_bCommitted, AllBuffersBack());
  if (FAILED(hr)) return hr;
  m_lCount = request->cBuffers;
  m_lSize = request->cbBuffer;
  m_lAlignment = request->cbAlign;
  m_lPrefix = request->cbPrefix;
  m_bChanged = true;
  *actual = *request;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES *props) {
  if (!props) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_lock);
  props->cBuffers = m_lCount;
  props->cbBuffer = m_lSize;
  props->cbAlign = m_lAlignment;
  props->cbPrefix = m_lPrefix;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Commit() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_bCommitted) return S_OK;
  // SetProperties is refused while samples are out, so the pool still matches the stored sizes.
  if (m_bDecommitInProgress) {
    // Buffers are still out, so the pool was never freed: it serves again as it is.
    m_bDecommitInProgress = false;
    m_bCommitted = true;
    return S_OK;
  }
  if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0) return VFW_E_SIZENOTSET;
  // CMemAllocator's Free empties m_samples, so a Commit after a completed Decommit builds a new
  // pool even when the properties are unchanged.
  if (m_samples.empty() || m_bChanged) {
    HRESULT hr = Alloc();
    if (FAILED(hr)) return hr;
  }
  m_bCommitted = true;
  return S_OK;
}

// Returns without waiting for samples still in use. If some are out, the ReleaseBuffer call that
// brings back the last one frees the pool.
STDMETHODIMP CBaseAllocator::Decommit() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bCommitted) return S_OK;
    m_bCommitted = false;
    if (AllBuffersBack()) {
      Free();
    } else {
      m_bDecommitInProgress = true;
    }
  }
  // Wakes every thread blocked in GetBuffer, so that each sees m_bCommitted false and returns
  // VFW_E_NOT_COMMITTED instead of waiting for good.
  m_bufferFree.notify_all();
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample **buffer, REFERENCE_TIME *, REFERENCE_TIME *,
                                       DWORD flags) {
  if (!buffer) return E_POINTER;
  *buffer = nullptr;
  CMediaSample *sample = nullptr;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    // Both conditions are tested again after each wake-up, since a wait can end spuriously or
    // another thread may have taken the buffer first.
    for (;;) {
      // Comes before the free-list test so that nothing more is lent during a decommit, even if
      // free samples remain.
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
      if (!m_free.empty()) break;
      if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      m_bufferFree.wait(lock);
    }
    sample = m_free.back();
    m_free.pop_back();
    // Samples on the free list have a count of zero; this one reference belongs to the caller.
    InterlockedExchange(&sample->m_cRef, 1);
  }
  // Held until the sample comes back, so the pool outlives every buffer lent from it.
  AddRef();
  *buffer = sample;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample *buffer) {
  if (!buffer) return E_POINTER;
  // Gives null for a sample of some other class, which the test below turns into E_INVALIDARG.
  auto *sample = dynamic_cast<CMediaSample *>(buffer);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!sample || sample->m_pAllocator != this ||
        std::find(m_samples.begin(), m_samples.end(), sample) == m_samples.end())
      return E_INVALIDARG;
    // A second return of the same sample would list it twice and lend one buffer to two users.
    if (std::find(m_free.begin(), m_free.end(), sample) != m_free.end()) return E_UNEXPECTED;
    m_free.push_back(sample);
    if (m_bDecommitInProgress && AllBuffersBack()) {
      m_bDecommitInProgress = false;
      Free();
    }
  }
  // One buffer came back, so one waiter is enough.
  m_bufferFree.notify_one();
  // Balances the AddRef in GetBuffer and may destroy the allocator. It therefore comes last, after
  // the lock's scope has closed, because m_lock and m_bufferFree would go with the object.
  Release();
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// CMemAllocator

CMemAllocator::CMemAllocator(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr)
    : CBaseAllocator(name, outer, phr) {}

CMemAllocator::~CMemAllocator() { ReallyFree(); }

// The new object has a reference count of zero, so the creator must query it for an interface to
// take the first reference, or delete it.
CUnknown *CMemAllocator::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  auto *allocator = new (std::nothrow) CMemAllocator(NAME("CMemAllocator"), outer, phr);
  if (!allocator && phr) *phr = E_OUTOFMEMORY;
  return allocator;
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES *request,
                                          ALLOCATOR_PROPERTIES *actual) {
  if (!request || !actual) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_lock);
  HRESULT hr = CheckRequest(*request, m_bCommitted, AllBuffersBack());
  if (FAILED(hr)) return hr;
  // The prefix counts towards the alignment, so every buffer's prefix starts aligned.
  const int64_t align = request->cbAlign;
  // 64-bit arithmetic, because two LONG values near the maximum would overflow when added or
  // rounded up.
  int64_t slot = int64_t{request->cbBuffer} + request->cbPrefix;
  // Rounds prefix plus buffer up to the alignment and gives the spare bytes to the buffer. With
  // cbBuffer 1000, cbPrefix 4 and cbAlign 16, slot goes from 1004 to 1008 and the size becomes
  // 1004, which the caller learns through actual.
  slot = (slot + align - 1) / align * align;
  const int64_t size = slot - request->cbPrefix;
  if (size > std::numeric_limits<LONG>::max()) return E_INVALIDARG;
  m_lCount = request->cBuffers;
  m_lSize = static_cast<LONG>(size);
  m_lAlignment = request->cbAlign;
  m_lPrefix = request->cbPrefix;
  m_bChanged = true;
  actual->cBuffers = m_lCount;
  actual->cbBuffer = m_lSize;
  actual->cbAlign = m_lAlignment;
  actual->cbPrefix = m_lPrefix;
  return S_OK;
}

// Commit calls this with m_lock held. Any earlier block goes first, so a changed size never mixes
// old and new samples.
HRESULT CMemAllocator::Alloc() {
  ReallyFree();
  const size_t slot = static_cast<size_t>(m_lSize) + static_cast<size_t>(m_lPrefix);
  const size_t count = static_cast<size_t>(m_lCount);
  // Dividing first shows whether slot * count would wrap before the product is formed.
  if (slot == 0 || count > std::numeric_limits<size_t>::max() / slot) return E_OUTOFMEMORY;
  const size_t total = slot * count;
  const size_t align =
      std::max<size_t>(static_cast<size_t>(m_lAlignment), alignof(std::max_align_t));
  // Zero-filled, as the system's allocator hands its buffers out, but by pages that come
  // zeroed (calloc maps a large block afresh): a page is touched only once a sample's bytes
  // reach it, so buffers sized for the largest sample cost memory only as far as samples fill
  // them.
  if (total > std::numeric_limits<size_t>::max() - align) return E_OUTOFMEMORY;
  void *block = std::calloc(total + align - 1, 1);
  if (!block) return E_OUTOFMEMORY;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  m_block = block;
  // Moves the start up to the next multiple of align, for which the align - 1 extra bytes were
  // requested: 0x1008 with align 16 becomes 0x1010. m_block keeps the original address, the only
  // one that free accepts.
  m_pBuffer = reinterpret_cast<LPBYTE>((start + align - 1) / align * align);
  // With room for all samples reserved, neither the loop below nor a later push_back in
  // ReleaseBuffer has to reallocate.
  m_samples.reserve(count);
  m_free.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    HRESULT hr = S_OK;
    // Each sample points past its prefix: with slots of 1008 bytes and a prefix of 4, sample 1
    // starts 1012 bytes into the buffer.
    auto *sample = new (std::nothrow) CMediaSample(NAME("CMemAllocator sample"), this, &hr,
                                                   m_pBuffer + i * slot + m_lPrefix, m_lSize);
    if (!sample || FAILED(hr)) {
      // This sample is not in m_samples yet, so ReallyFree would miss it; the ones made earlier
      // are deleted there.
      delete sample;
      ReallyFree();
      return sample ? hr : E_OUTOFMEMORY;
    }
    m_samples.push_back(sample);
    m_free.push_back(sample);
  }
  // Cleared only on success, so a Commit after a failed one allocates again.
  m_bChanged = false;
  return S_OK;
}

void CMemAllocator::Free() { ReallyFree(); }

// Samples go before the block they point into. With empty lists and a null block this does
// nothing, so calling it repeatedly is fine.
void CMemAllocator::ReallyFree() {
  DeleteSamples();
  std::free(m_block);
  m_block = nullptr;
  m_pBuffer = nullptr;
}

HRESULT CreateMemoryAllocator(IMemAllocator **allocator) {
  if (!allocator) return E_POINTER;
  *allocator = nullptr;
  HRESULT hr = S_OK;
  CUnknown *object = CMemAllocator::CreateInstance(nullptr, &hr);
  if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    // Nobody holds a reference yet, so the object is deleted directly rather than released.
    delete object;
    return hr;
  }
  return object->NonDelegatingQueryInterface(IID_IMemAllocator,
                                             reinterpret_cast<void **>(allocator));
}
