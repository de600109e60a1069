/*
 * Manages what an AM_MEDIA_TYPE can own: a format block from the COM task allocator and a counted
 * reference in pUnk. The free functions release, copy and create such structures, and CMediaType
 * builds on them so that construction, assignment and destruction handle both resources. The
 * format buffer methods keep cbFormat and pbFormat in step, with zero length always paired with a
 * null pointer. The matching methods at the end read GUID_NULL as "not specified".
 */
#include "dshow/mediatype.h"

#include <cstring>

// Clears the fields it releases, so a second call on the same structure does nothing.
void FreeMediaType(AM_MEDIA_TYPE &mt) {
  if (mt.cbFormat != 0 || mt.pbFormat) {
    CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
  }
  if (mt.pUnk) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

void DeleteMediaType(AM_MEDIA_TYPE *pmt) {
  if (!pmt) return;
  FreeMediaType(*pmt);
  CoTaskMemFree(pmt);
}

// Overwrites dst without freeing it, so dst must own nothing on entry; CreateMediaType relies on
// this to pass raw memory.
HRESULT CopyMediaType(AM_MEDIA_TYPE *dst, const AM_MEDIA_TYPE *src) {
  if (!dst || !src) return E_POINTER;
  *dst = *src;
  if (src->cbFormat != 0 && src->pbFormat) {
    dst->pbFormat = static_cast<BYTE *>(CoTaskMemAlloc(src->cbFormat));
    if (!dst->pbFormat) {
      // The structure assignment copied src's pointers. Clearing them leaves dst owning nothing,
      // so freeing it later cannot release what belongs to src.
      dst->cbFormat = 0;
      dst->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
  } else {
    dst->cbFormat = 0;
    dst->pbFormat = nullptr;
  }
  if (dst->pUnk) dst->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE *CreateMediaType(const AM_MEDIA_TYPE *src) {
  if (!src) return nullptr;
  auto *pmt = static_cast<AM_MEDIA_TYPE *>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!pmt) return nullptr;
  if (FAILED(CopyMediaType(pmt, src))) {
    CoTaskMemFree(pmt);
    return nullptr;
  }
  return pmt;
}

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID *type) {
  InitMediaType();
  majortype = *type;
}

// A failed copy can be seen only through phr. The object is still valid to destroy then, but has
// no format block.
CMediaType::CMediaType(const AM_MEDIA_TYPE &other, HRESULT *phr) {
  InitMediaType();
  HRESULT hr = CopyMediaType(this, &other);
  if (phr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType &other, HRESULT *phr)
    : CMediaType(static_cast<const AM_MEDIA_TYPE &>(other), phr) {}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType &CMediaType::operator=(const CMediaType &other) {
  Set(other);
  return *this;
}

CMediaType &CMediaType::operator=(const AM_MEDIA_TYPE &other) {
  Set(other);
  return *this;
}

// Compares the three identifiers and the format bytes; sample size, the flags and pUnk play no
// part.
bool CMediaType::operator==(const CMediaType &other) const {
  return majortype == other.majortype && subtype == other.subtype &&
         formattype == other.formattype && cbFormat == other.cbFormat &&
         (cbFormat == 0 || std::memcmp(pbFormat, other.pbFormat, cbFormat) == 0);
}

HRESULT CMediaType::Set(const CMediaType &other) {
  return Set(static_cast<const AM_MEDIA_TYPE &>(other));
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE &other) {
  // Freeing first would destroy the source of a self-assignment.
  if (&other == this) return S_OK;
  FreeMediaType(*this);
  HRESULT hr = CopyMediaType(this, &other);
  return FAILED(hr) ? E_OUTOFMEMORY : S_OK;
}

void CMediaType::SetSampleSize(ULONG size) {
  if (size == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = size;
  }
}

void CMediaType::SetVariableSize() { bFixedSizeSamples = FALSE; }

BOOL CMediaType::SetFormat(const BYTE *format, ULONG length) {
  if (length && !format) return FALSE;
  // A null result is expected for length 0, which empties the format and counts as success. For
  // any other length it means the allocation failed.
  if (!AllocFormatBuffer(length)) return length == 0;
  if (length) std::memcpy(pbFormat, format, length);
  return TRUE;
}

void CMediaType::ResetFormatBuffer() {
  CoTaskMemFree(pbFormat);
  cbFormat = 0;
  pbFormat = nullptr;
}

BYTE *CMediaType::AllocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  // A block of the right size is reused with its old bytes, so the caller must fill it.
  if (pbFormat && cbFormat == length) return pbFormat;
  auto *block = static_cast<BYTE *>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  // The old block goes only after the new one exists, so a failed allocation leaves the format as
  // it was.
  ResetFormatBuffer();
  pbFormat = block;
  cbFormat = length;
  return pbFormat;
}

BYTE *CMediaType::ReallocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  auto *block = static_cast<BYTE *>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  // Keeps the common prefix. Growing from 40 to 60 bytes copies 40 and leaves the last 20
  // uninitialised.
  if (pbFormat) std::memcpy(block, pbFormat, cbFormat < length ? cbFormat : length);
  ResetFormatBuffer();
  pbFormat = block;
  cbFormat = length;
  return pbFormat;
}

void CMediaType::InitMediaType() {
  std::memset(static_cast<AM_MEDIA_TYPE *>(this), 0, sizeof(AM_MEDIA_TYPE));
  lSampleSize = 1;
  bFixedSizeSamples = TRUE;
}

BOOL CMediaType::MatchesPartial(const CMediaType *partial) const {
  if (partial->majortype != GUID_NULL && majortype != partial->majortype) return FALSE;
  if (partial->subtype != GUID_NULL && subtype != partial->subtype) return FALSE;
  // With a format type given, the whole block must match too; without one, partial's format bytes
  // are ignored.
  if (partial->formattype != GUID_NULL) {
    if (formattype != partial->formattype || cbFormat != partial->cbFormat) return FALSE;
    if (cbFormat && std::memcmp(pbFormat, partial->pbFormat, cbFormat) != 0) return FALSE;
  }
  return TRUE;
}

BOOL CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}
