// Media samples and the memory allocator of the base classes.
#pragma once

#include "com/combase.h"
#include "dshow/interfaces.h"
#include "win32/critsec.h"
#include "win32/synch.h"

// Sample property flags.
#define AM_SAMPLE_SPLICEPOINT 0x1
#define AM_SAMPLE_PREROLL 0x2
#define AM_SAMPLE_DATADISCONTINUITY 0x4
#define AM_SAMPLE_TYPECHANGED 0x8
#define AM_SAMPLE_TIMEVALID 0x10
#define AM_SAMPLE_TIMEDISCONTINUITY 0x40
#define AM_SAMPLE_FLUSH_ON_PAUSE 0x80
#define AM_SAMPLE_STOPVALID 0x100
#define AM_SAMPLE_ENDOFSTREAM 0x200
#define AM_SAMPLE_MEDIATIMEVALID 0x400 // this platform's own: media times are set

// The properties of a sample as the input pin records them on Receive.
struct AM_SAMPLE2_PROPERTIES {
  DWORD cbData;
  DWORD dwTypeSpecificFlags;
  DWORD dwSampleFlags;
  LONG lActual;
  REFERENCE_TIME tStart;
  REFERENCE_TIME tStop;
  DWORD dwStreamId;
  AM_MEDIA_TYPE *pMediaType;
  BYTE *pbBuffer;
  LONG cbBuffer;
};

class CBaseAllocator;

// A sample lent by an allocator: its last Release returns it to the allocator's pool.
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

  HRESULT SetPointer(BYTE *buffer, LONG length);

  STDMETHODIMP GetPointer(BYTE **ppBuffer) override;
  STDMETHODIMP_(LONG) GetSize() override;
  STDMETHODIMP GetTime(REFERENCE_TIME *timeStart, REFERENCE_TIME *timeEnd) override;
  STDMETHODIMP SetTime(REFERENCE_TIME *timeStart, REFERENCE_TIME *timeEnd) override;
  STDMETHODIMP IsSyncPoint() override;
  STDMETHODIMP SetSyncPoint(BOOL isSyncPoint) override;
  STDMETHODIMP IsPreroll() override;
  STDMETHODIMP SetPreroll(BOOL isPreroll) override;
  STDMETHODIMP_(LONG) GetActualDataLength() override;
  STDMETHODIMP SetActualDataLength(LONG length) override;
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **ppMediaType) override;
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *mediaType) override;
  STDMETHODIMP IsDiscontinuity() override;
  STDMETHODIMP SetDiscontinuity(BOOL discontinuity) override;
  STDMETHODIMP GetMediaTime(LONGLONG *timeStart, LONGLONG *timeEnd) override;
  STDMETHODIMP SetMediaTime(LONGLONG *timeStart, LONGLONG *timeEnd) override;

protected:
  friend class CBaseAllocator;
  friend class CMemAllocator;

  DWORD m_dwFlags = 0;             // AM_SAMPLE_* flags
  DWORD m_dwTypeSpecificFlags = 0;
  LPBYTE m_pBuffer;
  LONG m_lActual;
  LONG m_cbBuffer;
  CBaseAllocator *m_pAllocator;
  CMediaSample *m_pNext = nullptr; // free list link
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONGLONG m_MediaEnd = 0;
  AM_MEDIA_TYPE *m_pMediaType = nullptr;
  DWORD m_dwStreamId = 0;
  volatile LONG m_cRef = 0;
};

// The allocator's pool logic: buffers are lent by GetBuffer, which blocks while all are out
// and fails at once (VFW_E_NOT_COMMITTED) once the allocator is decommitted.
class CBaseAllocator : public CUnknown, public IMemAllocator {
public:
  CBaseAllocator(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr);
  ~CBaseAllocator() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override;
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *props) override;
  STDMETHODIMP Commit() override;
  STDMETHODIMP Decommit() override;
  STDMETHODIMP GetBuffer(IMediaSample **buffer, REFERENCE_TIME *startTime,
                         REFERENCE_TIME *endTime, DWORD flags) override;
  STDMETHODIMP ReleaseBuffer(IMediaSample *buffer) override;

protected:
  // Allocates m_lCount buffers of m_lSize bytes (called by Commit).
  virtual HRESULT Alloc() = 0;
  // Frees every buffer once all are back and the allocator is decommitted.
  virtual void Free() = 0;

  CCritSec m_cs;
  CMediaSample *m_pFree = nullptr; // free list
  LONG m_lFree = 0;                // buffers in the free list
  LONG m_lAllocated = 0;           // buffers that exist
  HANDLE m_hSem = nullptr;         // manual-reset event: a buffer may be free, or decommitted
  LONG m_lWaiting = 0;
  LONG m_lCount = 0;
  LONG m_lSize = 0;
  LONG m_lAlignment = 1;
  LONG m_lPrefix = 0;
  BOOL m_bChanged = FALSE;
  BOOL m_bCommitted = FALSE;
  BOOL m_bDecommitInProgress = FALSE;
};

// Buffers from one block of ordinary memory.
class CMemAllocator : public CBaseAllocator {
public:
  CMemAllocator(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr);
  ~CMemAllocator() override;

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override;

  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);

protected:
  HRESULT Alloc() override;
  void Free() override;
  void ReallyFree();

  LPBYTE m_pBuffer = nullptr;
};
