// CMediaType and the media type helpers of the base classes.
#pragma once

#include "dshow/platform.h"

// Frees the format block and the pUnk reference of a media type held by value.
void FreeMediaType(AM_MEDIA_TYPE &mt);
// Frees a media type allocated with CreateMediaType (format block included).
void DeleteMediaType(AM_MEDIA_TYPE *pmt);
// A deep copy on the task allocator; null when memory runs out.
AM_MEDIA_TYPE *CreateMediaType(const AM_MEDIA_TYPE *src);
// A deep copy into dst; E_OUTOFMEMORY (and no format block) when memory runs out.
HRESULT CopyMediaType(AM_MEDIA_TYPE *dst, const AM_MEDIA_TYPE *src);

class CMediaType : public AM_MEDIA_TYPE {
public:
  CMediaType();
  explicit CMediaType(const GUID *majortype);
  CMediaType(const AM_MEDIA_TYPE &other, HRESULT *phr = nullptr);
  CMediaType(const CMediaType &other, HRESULT *phr = nullptr);
  ~CMediaType();

  CMediaType &operator=(const CMediaType &other);
  CMediaType &operator=(const AM_MEDIA_TYPE &other);
  bool operator==(const CMediaType &other) const;
  bool operator!=(const CMediaType &other) const { return !(*this == other); }

  HRESULT Set(const CMediaType &other);
  HRESULT Set(const AM_MEDIA_TYPE &other);
  BOOL IsValid() const { return majortype != GUID_NULL; }

  const GUID *Type() const { return &majortype; }
  void SetType(const GUID *type) { majortype = *type; }
  const GUID *Subtype() const { return &subtype; }
  void SetSubtype(const GUID *type) { subtype = *type; }
  const GUID *FormatType() const { return &formattype; }
  void SetFormatType(const GUID *type) { formattype = *type; }

  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }
  void SetSampleSize(ULONG size);
  void SetVariableSize();
  void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }

  BYTE *Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  // Copies the bytes given into a new format block.
  BOOL SetFormat(const BYTE *format, ULONG length);
  // Releases the format block and leaves none.
  void ResetFormatBuffer();
  // A format block of the given length; the old one is kept when it is large enough.
  BYTE *AllocFormatBuffer(ULONG length);
  // A format block of the given length that keeps the leading bytes of the old one.
  BYTE *ReallocFormatBuffer(ULONG length);

  void InitMediaType();
  // True when every field of this type that is not GUID_NULL matches the other type.
  BOOL MatchesPartial(const CMediaType *partial) const;
  BOOL IsPartiallySpecified() const;
};
