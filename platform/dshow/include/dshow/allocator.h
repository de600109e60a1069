// Media samples and the memory allocator of the base classes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "dshow/combase.h"
#include "dshow/platform.h"
#include "dshow/mediatype.h"
#include "dshow/critsec.h"

// The base classes' own flag beside the SDK's sample property flags: media times are set.
#define AM_SAMPLE_MEDIATIMEVALID 0x400

class CBaseAllocator;

// A sample lent by an allocator: its last Release returns it to the allocator's pool, with
// its properties reset (no times, no flags, no media type, the whole buffer as data length).
class CMediaSample : public IMediaSample {
public:
  CMediaSample(LPCTSTR name, CBaseAllocator *allocator, HRESULT *phr, LPBYTE buffer = nullptr,
               LONG length = 0);
  virtual ~CMediaSample();
  CMediaSample(const CMediaSample &) = delete;
  CMediaSample &operator=(const CMediaSample &) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // Points the sample at memory of its owner's choosing (VFW_E_BUFFER_OVERFLOW when negative).
  HRESULT SetPointer(BYTE *buffer, LONG length);

  STDMETHODIMP GetPointer(BYTE **ppBuffer) override;
  STDMETHODIMP_(LONG) GetSize() override;
  // VFW_E_SAMPLE_TIME_NOT_SET without times; VFW_S_NO_STOP_TIME (stop = start + 1) with a
  // start only.
  STDMETHODIMP GetTime(REFERENCE_TIME *timeStart, REFERENCE_TIME *timeEnd) override;
  // A null start clears both times; a null stop sets the start only.
  STDMETHODIMP SetTime(REFERENCE_TIME *timeStart, REFERENCE_TIME *timeEnd) override;
  STDMETHODIMP IsSyncPoint() override;
  STDMETHODIMP SetSyncPoint(BOOL isSyncPoint) override;
  STDMETHODIMP IsPreroll() override;
  STDMETHODIMP SetPreroll(BOOL isPreroll) override;
  STDMETHODIMP_(LONG) GetActualDataLength() override;
  // VFW_E_BUFFER_OVERFLOW for a length below 0 or above the buffer's size.
  STDMETHODIMP SetActualDataLength(LONG length) override;
  // S_FALSE and null while the sample carries no type of its own; else a copy the caller
  // frees with DeleteMediaType.
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **ppMediaType) override;
  // Null removes the attached type.
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *mediaType) override;
  STDMETHODIMP IsDiscontinuity() override;
  STDMETHODIMP SetDiscontinuity(BOOL discontinuity) override;
  STDMETHODIMP GetMediaTime(LONGLONG *timeStart, LONGLONG *timeEnd) override;
  STDMETHODIMP SetMediaTime(LONGLONG *timeStart, LONGLONG *timeEnd) override;

protected:
  friend class CBaseAllocator;
  friend class CMemAllocator;

  // Back to the state of a sample fresh from its allocator.
  void ResetProperties();

  DWORD m_dwFlags = 0; // AM_SAMPLE_* flags
  DWORD m_dwTypeSpecificFlags = 0;
  LPBYTE m_pBuffer;
  LONG m_lActual;
  LONG m_cbBuffer;
  CBaseAllocator *m_pAllocator;
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONGLONG m_MediaEnd = 0;
  AM_MEDIA_TYPE *m_pMediaType = nullptr;
  DWORD m_dwStreamId = AM_STREAM_MEDIA;
  volatile LONG m_cRef = 0;
};

// The allocator's pool logic: buffers are lent by GetBuffer, which blocks while all are out
// and fails at once (VFW_E_NOT_COMMITTED) once the allocator is decommitted; a Decommit
// releases every GetBuffer that waits. Each lent buffer holds a reference on the allocator,
// so the pool outlives every sample taken from it. Once decommitted with all buffers back,
// the pool is freed.
class CBaseAllocator : public CUnknown, public IMemAllocator {
public:
  CBaseAllocator(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr);
  ~CBaseAllocator() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // Records the request as it stands (VFW_E_ALREADY_COMMITTED while committed,
  // VFW_E_BUFFERS_OUTSTANDING while buffers are out, E_INVALIDARG for negative values).
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override;
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *props) override;
  // Allocates the pool (VFW_E_SIZENOTSET before usable properties are set).
  STDMETHODIMP Commit() override;
  STDMETHODIMP Decommit() override;
  // AM_GBF_NOWAIT makes a GetBuffer that would wait answer VFW_E_TIMEOUT.
  STDMETHODIMP GetBuffer(IMediaSample **buffer, REFERENCE_TIME *startTime, REFERENCE_TIME *endTime,
                         DWORD flags) override;
  // Called by a sample's last Release; E_INVALIDARG for a sample this allocator did not lend.
  STDMETHODIMP ReleaseBuffer(IMediaSample *buffer) override;

protected:
  // Creates m_lCount samples of m_lSize bytes into m_samples (called by Commit, under
  // m_lock, when nothing is allocated or the properties changed).
  virtual HRESULT Alloc() = 0;
  // Deletes the samples and their memory (called under m_lock once every buffer is back and
  // the allocator is decommitted, or when the properties changed).
  virtual void Free() = 0;

  // Both under m_lock.
  bool AllBuffersBack() const { return m_free.size() == m_samples.size(); }
  void DeleteSamples();

  std::mutex m_lock;
  std::condition_variable m_bufferFree;  // a buffer came back, or the allocator was decommitted
  std::vector<CMediaSample *> m_samples; // every sample that exists, owned
  std::vector<CMediaSample *> m_free;    // the samples in the pool
  LONG m_lCount = 0;
  LONG m_lSize = 0;
  LONG m_lAlignment = 1;
  LONG m_lPrefix = 0;
  bool m_bChanged = false;
  bool m_bCommitted = false;
  bool m_bDecommitInProgress = false;
};

// Buffers from one block of ordinary memory, each aligned as asked and zero-filled when the
// pool is made.
class CMemAllocator : public CBaseAllocator {
public:
  CMemAllocator(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr);
  ~CMemAllocator() override;

  // Also refuses an alignment that is not a power of two (VFW_E_BADALIGN), and rounds
  // cbBuffer + cbPrefix up to a multiple of the alignment.
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override;

  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);

protected:
  HRESULT Alloc() override;
  void Free() override;
  void ReallyFree();

  LPBYTE m_pBuffer = nullptr;
  void *m_block = nullptr; // as calloc gave it; m_pBuffer is aligned within it
};

// A new CMemAllocator, as CoCreateInstance(CLSID_MemoryAllocator) gives it.
HRESULT CreateMemoryAllocator(IMemAllocator **allocator);
