// Structure layouts and identifier values that peers and stored data rely on.
#include <cstddef>

#include <gtest/gtest.h>

#include <dvdmedia.h>
#include <mmreg.h>
#include <streams.h>

#include "com/guid.h"

namespace {

// Format blocks are passed around as raw bytes, so a shifted field would be misread without any
// error. biWidth at 4 follows the 4-byte biSize, and biBitCount at 14 shows that biPlanes before
// it takes only 2 bytes.
TEST(Layout, BitmapInfoHeader) {
  EXPECT_EQ(sizeof(BITMAPINFOHEADER), 40u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biWidth), 4u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biHeight), 8u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biBitCount), 14u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biCompression), 16u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biSizeImage), 20u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biClrImportant), 36u);
}

// Both headers end with a BITMAPINFOHEADER, so its start plus 40 is the whole size: 48 + 40 = 88
// and 72 + 40 = 112.
TEST(Layout, VideoInfoHeaders) {
  EXPECT_EQ(sizeof(VIDEOINFOHEADER), 88u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER, AvgTimePerFrame), 40u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER, bmiHeader), 48u);
  // The absolute position of the image size inside a format block: 48 + 20 = 68 here, and 72 + 20
  // = 92 for the second header.
  EXPECT_EQ(offsetof(VIDEOINFOHEADER, bmiHeader) + offsetof(BITMAPINFOHEADER, biSizeImage), 68u);

  EXPECT_EQ(sizeof(VIDEOINFOHEADER2), 112u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER2, AvgTimePerFrame), 40u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER2, dwInterlaceFlags), 48u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER2, dwPictAspectRatioX), 56u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER2, dwControlFlags), 64u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER2, bmiHeader), 72u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER2, bmiHeader) + offsetof(BITMAPINFOHEADER, biSizeImage), 92u);
}

// Each structure begins with a whole video info header, so its own fields start where that one
// ends: at 88 for MPEG-1, at 112 for MPEG-2. The last field checked is where the sequence header
// bytes begin. That array runs on past its declared length, so sizeof would not give the size of a
// real format block and is not tested.
TEST(Layout, MpegVideoInfos) {
  EXPECT_EQ(offsetof(MPEG1VIDEOINFO, dwStartTimeCode), 88u);
  EXPECT_EQ(offsetof(MPEG1VIDEOINFO, cbSequenceHeader), 92u);
  EXPECT_EQ(offsetof(MPEG1VIDEOINFO, bSequenceHeader), 96u);

  EXPECT_EQ(offsetof(MPEG2VIDEOINFO, dwStartTimeCode), 112u);
  EXPECT_EQ(offsetof(MPEG2VIDEOINFO, cbSequenceHeader), 116u);
  EXPECT_EQ(offsetof(MPEG2VIDEOINFO, dwProfile), 120u);
  EXPECT_EQ(offsetof(MPEG2VIDEOINFO, dwLevel), 124u);
  EXPECT_EQ(offsetof(MPEG2VIDEOINFO, dwFlags), 128u);
  EXPECT_EQ(offsetof(MPEG2VIDEOINFO, dwSequenceHeader), 132u);
}

// With natural alignment the 4-byte members would pad the structure to 20 bytes. Extra format
// data, cbSize bytes long, follows directly at offset 18, so padding would shift it by two.
TEST(Layout, WaveFormatExIsPacked) {
  EXPECT_EQ(sizeof(WAVEFORMATEX), 18u);
  EXPECT_EQ(offsetof(WAVEFORMATEX, nSamplesPerSec), 4u);
  EXPECT_EQ(offsetof(WAVEFORMATEX, nAvgBytesPerSec), 8u);
  EXPECT_EQ(offsetof(WAVEFORMATEX, nBlockAlign), 12u);
  EXPECT_EQ(offsetof(WAVEFORMATEX, wBitsPerSample), 14u);
  EXPECT_EQ(offsetof(WAVEFORMATEX, cbSize), 16u);
}

// The sizes hold only if LONG is 32 bits wide, also on platforms where `long` has 64: four of them
// make the 16 bytes of ALLOCATOR_PROPERTIES and of RECT. In Quality, two 4-byte members come
// before the 8-byte Late, which puts it at 8 with no gap.
TEST(Layout, SmallRecords) {
  EXPECT_EQ(sizeof(ALLOCATOR_PROPERTIES), 16u);
  EXPECT_EQ(sizeof(RECT), 16u);
  EXPECT_EQ(sizeof(GUID), 16u);
  EXPECT_EQ(offsetof(Quality, Late), 8u);
  EXPECT_EQ(offsetof(Quality, TimeStamp), 16u);
  EXPECT_EQ(offsetof(AM_MEDIA_TYPE, formattype), 44u);
  // 64-bit layout: the pointer after formattype is aligned to 8.
  EXPECT_EQ(offsetof(AM_MEDIA_TYPE, pUnk), 64u);
  // The 4-byte length at 72 is followed by 4 bytes of padding, so that the pointer after it lands
  // on 80; with its 8 bytes the structure ends at 88.
  EXPECT_EQ(offsetof(AM_MEDIA_TYPE, cbFormat), 72u);
  EXPECT_EQ(offsetof(AM_MEDIA_TYPE, pbFormat), 80u);
  EXPECT_EQ(sizeof(AM_MEDIA_TYPE), 88u);
}

// `value` is the constant as the headers define it and `registryForm` the text it must match;
// `name` only labels a failure.
struct NamedGuid {
  const char *name;
  GUID value;
  const char *registryForm;
};

// Each identifier against its published registry string, and the string back.
TEST(Identifiers, MatchTheirPublishedRegistryStrings) {
  const NamedGuid table[] = {
      {"IID_IUnknown", IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
      {"IID_IClassFactory", IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
      {"IID_IMediaSample", IID_IMediaSample, "{56A8689A-0AD4-11CE-B03A-0020AF0BA770}"},
      {"IID_IPin", IID_IPin, "{56A86891-0AD4-11CE-B03A-0020AF0BA770}"},
      {"IID_IBaseFilter", IID_IBaseFilter, "{56A86895-0AD4-11CE-B03A-0020AF0BA770}"},
      {"IID_IMemInputPin", IID_IMemInputPin, "{56A8689D-0AD4-11CE-B03A-0020AF0BA770}"},
      {"IID_IMemAllocator", IID_IMemAllocator, "{56A8689C-0AD4-11CE-B03A-0020AF0BA770}"},
      {"IID_IFilterMapper2", IID_IFilterMapper2, "{B79BB0B0-33C1-11D1-ABE1-00A0C905F375}"},
      {"MEDIATYPE_Video", MEDIATYPE_Video, "{73646976-0000-0010-8000-00AA00389B71}"},
      {"MEDIATYPE_Audio", MEDIATYPE_Audio, "{73647561-0000-0010-8000-00AA00389B71}"},
      {"MEDIASUBTYPE_MPEG2_VIDEO", MEDIASUBTYPE_MPEG2_VIDEO,
       "{E06D8026-DB46-11CF-B4D1-00805F6CBBEA}"},
      {"MEDIASUBTYPE_MPEG1Payload", MEDIASUBTYPE_MPEG1Payload,
       "{E436EB81-524F-11CE-9F53-0020AF0BA770}"},
      {"MEDIASUBTYPE_DOLBY_AC3", MEDIASUBTYPE_DOLBY_AC3, "{E06D802C-DB46-11CF-B4D1-00805F6CBBEA}"},
      {"MEDIASUBTYPE_DVD_LPCM_AUDIO", MEDIASUBTYPE_DVD_LPCM_AUDIO,
       "{E06D8032-DB46-11CF-B4D1-00805F6CBBEA}"},
      {"MEDIASUBTYPE_IYUV", MEDIASUBTYPE_IYUV, "{56555949-0000-0010-8000-00AA00389B71}"},
      {"MEDIASUBTYPE_YUY2", MEDIASUBTYPE_YUY2, "{32595559-0000-0010-8000-00AA00389B71}"},
      {"MEDIASUBTYPE_RGB32", MEDIASUBTYPE_RGB32, "{E436EB7E-524F-11CE-9F53-0020AF0BA770}"},
      {"FORMAT_VideoInfo", FORMAT_VideoInfo, "{05589F80-C356-11CE-BF01-00AA0055595A}"},
      {"FORMAT_VideoInfo2", FORMAT_VideoInfo2, "{F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA}"},
      {"FORMAT_MPEG2Video", FORMAT_MPEG2Video, "{E06D80E3-DB46-11CF-B4D1-00805F6CBBEA}"},
      {"FORMAT_WaveFormatEx", FORMAT_WaveFormatEx, "{05589F81-C356-11CE-BF01-00AA0055595A}"},
      {"CLSID_LegacyAmFilterCategory", CLSID_LegacyAmFilterCategory,
       "{083863F1-70DE-11D0-BD40-00A0C911CE86}"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.name);
    // Compared as text, so GuidToString must write the braces and upper-case digits exactly as in
    // the table.
    EXPECT_EQ(tavrimo::com::GuidToString(row.value), row.registryForm);
    auto parsed = tavrimo::com::ParseGuid(row.registryForm);
    // Fatal, because the next line reads the parsed value and there is none if parsing failed.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, row.value);
  }
}

// MAKEFOURCC puts the first character in the lowest byte, so the code reads backwards as a number:
// 'I', '4', '2', '0' are 0x49, 0x34, 0x32, 0x30 and give 0x30323449. The literal pins that byte
// order down; the other checks alone would still pass if macro and identifiers were reversed
// together.
TEST(Identifiers, FourCcSubtypesCarryTheirCode) {
  EXPECT_EQ(MEDIASUBTYPE_IYUV.Data1, MAKEFOURCC('I', 'Y', 'U', 'V'));
  EXPECT_EQ(MEDIASUBTYPE_YUY2.Data1, MAKEFOURCC('Y', 'U', 'Y', '2'));
  EXPECT_EQ(MEDIASUBTYPE_UYVY.Data1, MAKEFOURCC('U', 'Y', 'V', 'Y'));
  EXPECT_EQ(MAKEFOURCC('I', '4', '2', '0'), 0x30323449u);
}

// ParseGuid must be strict about the whole form and return no value rather than a partly filled
// identifier. Among the cases are a last group with 11 digits instead of 12, a missing pair of
// braces with a plus sign for a hyphen, a G among the hexadecimal digits, and square brackets
// around otherwise correct text.
TEST(Identifiers, MalformedStringsAreRefused) {
  for (const char *text :
       {"", "{56A8689A-0AD4-11CE-B03A-0020AF0BA77}", "56A8689A+0AD4-11CE-B03A-0020AF0BA770",
        "{56A8689A-0AD4-11CE-B03A-0020AF0BA77G}", "[56A8689A-0AD4-11CE-B03A-0020AF0BA770]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tavrimo::com::ParseGuid(text).has_value());
  }
}

} // namespace
