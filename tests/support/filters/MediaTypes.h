// Media types as a demultiplexer or a renderer offers them, built in one place so that every
// harness hands the filters the same bytes for the same case.
#pragma once

#include <dvdmedia.h>
#include <mmreg.h>
#include <streams.h>

namespace tavrimo::testfilters {

// MEDIATYPE_Audio of the subtype with FORMAT_WaveFormatEx and the given 18-byte block.
CMediaType AudioType(const GUID &subtype, const WAVEFORMATEX &wfx);
// The same with the block alignment and byte rate that the channels, rate and bits imply.
CMediaType AudioType(const GUID &subtype, WORD channels, DWORD rate, WORD bits, WORD formatTag = 0);

// A type of the major type and subtype with no format block (FORMAT_None), as a filter offers
// one that says no more than what its stream is.
CMediaType BareType(const GUID &majortype, const GUID &subtype);

// What a test renderer is to take (TestRenderer::SetAcceptedTypes): the major type, subtype and
// format type given, GUID_NULL for any, and no format block.
CMediaType AcceptedType(const GUID &majortype, const GUID &subtype,
                        const GUID &formattype = GUID_NULL);

BITMAPINFOHEADER BitmapHeader(LONG width, LONG height, WORD bitCount = 0, DWORD compression = 0,
                              WORD planes = 1);

// An MPEG input type: FORMAT_MPEG2Video carries an MPEG2VIDEOINFO, any other format an
// MPEG1VIDEOINFO, with no sequence header bytes. blockSize 0 means no format block at all; -1
// the structure's own size. The picture header names the size with planes as given.
CMediaType MpegVideoType(const GUID &subtype, const GUID &formatType, LONG width, LONG height,
                         REFERENCE_TIME avgTimePerFrame = 333667, long blockSize = -1,
                         WORD planes = 1);
// MPEG-2 video for a picture size as the graph tests send it: 29.97 pictures a second and a
// picture header that leaves biPlanes at 0, as a demultiplexer that fills in only the size does.
CMediaType Mpeg2VideoType(int width, int height);

// A video type with a VIDEOINFOHEADER (FORMAT_VideoInfo) or VIDEOINFOHEADER2 block around the
// header; blockSize -1 is the structure's own size.
CMediaType VideoInfoType(const GUID &subtype, const GUID &formatType,
                         const BITMAPINFOHEADER &header, long blockSize = -1,
                         REFERENCE_TIME avgTimePerFrame = 0);

} // namespace tavrimo::testfilters
