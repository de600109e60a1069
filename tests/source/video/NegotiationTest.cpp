// The video decoder's media-type negotiation: the input types it takes and what it keeps of
// them, the output types it offers and accepts, the sizing of the output buffers, and the
// completion of the output connection.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Reference.h"
#include "VideoGraph.h"

#include "support/filters/FakeUnknown.h"
#include "dshow/comptr.h"
#include "dshow/guidnames.h"
#include "com/taskmem.h"

namespace tavrimo::test {
namespace {

// Drives VideoDecoderFilter through the calls a DirectShow connection makes and compares what it
// keeps with worked-out numbers. The first tests call the filter unconnected, in the order the
// negotiation needs: CheckInputType records the picture's header and times, then GetMediaType
// builds its offers from that record and CheckTransform judges a pair. The later ones build a
// VideoGraph, connect its input before its output, and look at the buffers, the chosen output row
// and the picture decoder. State that the filter does not hand out is read, and in places set,
// through Access. Within a test one decoder may serve many cases, so cases either seed it first or
// rely on the next accepted type replacing the last.
const GUID MEDIASUBTYPE_Other = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// Gives each test its own filter with no graph and no connected pins, so whatever the filter has
// recorded comes from that test's calls. The members depend on their order: `constructed` must be
// initialised before its address goes to the constructor, and `decoder` must exist before `hold`
// takes it.
class Negotiation : public ::testing::Test {
protected:
  HRESULT constructed = S_OK;
  VideoDecoderFilter *decoder = new VideoDecoderFilter(nullptr, &constructed);
  Held<VideoDecoderFilter> hold{decoder};
};

// One input type to try. Subtype and format block are separate fields because the decoder judges
// them separately, and `blockSize` lets a type name a format whose block is missing or cut short.
struct InputCase {
  const char *name;
  GUID major;
  GUID subtype;
  GUID format;
  long blockSize; // -1: the whole structure, 0: no block
  HRESULT expected;
};

// Checks both the answer and what the decoder keeps. An accepted type replaces the recorded header
// and average frame time; a refused one must leave the earlier record whole, since the output
// offers are built from it.
TEST_F(Negotiation, InputTypesAcceptedAndRefused) {
  // The two subtypes and two MPEG blocks are accepted in all four pairings. The size limits are
  // those of the leading header alone: 112 bytes, a VIDEOINFOHEADER2, for the MPEG-2 block and 88,
  // a VIDEOINFOHEADER, for the MPEG-1 block, so a block that stops before the sequence header
  // fields still passes. A wrong GUID gives VFW_E_TYPE_NOT_ACCEPTED, a short or absent block
  // E_INVALIDARG.
  const InputCase cases[] = {
      {"MPEG-2 with MPEG2VIDEOINFO", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video,
       -1, S_OK},
      {"MPEG-1 with MPEG1VIDEOINFO", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo,
       -1, S_OK},
      {"MPEG-1 subtype, MPEG-2 block", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload,
       FORMAT_MPEG2Video, -1, S_OK},
      {"MPEG-2 subtype, MPEG-1 block", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEGVideo,
       -1, S_OK},
      {"another major type", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, -1,
       VFW_E_TYPE_NOT_ACCEPTED},
      {"another subtype", MEDIATYPE_Video, MEDIASUBTYPE_Other, FORMAT_MPEG2Video, -1,
       VFW_E_TYPE_NOT_ACCEPTED},
      {"uncompressed subtype", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_MPEG2Video, -1,
       VFW_E_TYPE_NOT_ACCEPTED},
      {"video info format", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_VideoInfo, -1,
       VFW_E_TYPE_NOT_ACCEPTED},
      {"no MPEG2VIDEOINFO block", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 0,
       E_INVALIDARG},
      {"no MPEG1VIDEOINFO block", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, 0,
       E_INVALIDARG},
      {"MPEG-2 block of 111 bytes", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video,
       111, E_INVALIDARG},
      {"MPEG-2 block of 112 bytes", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video,
       112, S_OK},
      {"MPEG-2 block of 4 bytes", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 4,
       E_INVALIDARG},
      {"MPEG-1 block of 87 bytes", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, 87,
       E_INVALIDARG},
      {"MPEG-1 block of 88 bytes", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, 88,
       S_OK},
  };
  for (const InputCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A size the case cannot produce, so that a refused check shows whether it wrote.
    CMediaType before = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 33, 44, 5555);
    // Repeated for each case, because an accepted case leaves 720 x 576 behind and a later refusal
    // could not then be told from a write.
    ASSERT_EQ(decoder->CheckInputType(&before), S_OK);
    CMediaType mt = MpegVideoType(c.subtype, c.format, 720, 576, 400000, c.blockSize);
    // MpegVideoType has no parameter for the major type, so the case's own is put in afterwards.
    mt.SetType(&c.major);
    EXPECT_EQ(decoder->CheckInputType(&mt), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(Access::InputBitmapHeader(*decoder).biWidth, 720);
      EXPECT_EQ(Access::InputBitmapHeader(*decoder).biHeight, 576);
      EXPECT_EQ(Access::InputAvgTimePerFrame(*decoder), 400000);
    } else {
      EXPECT_EQ(Access::InputBitmapHeader(*decoder).biWidth, 33);
      EXPECT_EQ(Access::InputBitmapHeader(*decoder).biHeight, 44);
      EXPECT_EQ(Access::InputAvgTimePerFrame(*decoder), 5555);
      // The duration belongs to the seed type as well: its height of 44 is neither 240 nor 480,
      // which gives 400000, while its average frame time stays 5555. The two values are recorded
      // separately.
      EXPECT_EQ(Access::FrameDuration(*decoder), 400000);
    }
  }
  EXPECT_EQ(decoder->CheckInputType(nullptr), E_POINTER);
}

TEST_F(Negotiation, RecordsTheHeaderAndTheFrameDurationFromTheHeight) {
  // Durations are in units of 100 ns: 333667 is 1001/30000 of a second and 400000 is 1/25. Heights
  // of exactly 240 and 480 get the first and the other heights here the second. The comparison is
  // signed, so -480 counts as another height and gets 400000.
  const struct {
    LONG height;
    REFERENCE_TIME duration;
  } cases[] = {{240, 333667}, {480, 333667},  {576, 400000},
               {288, 400000}, {1080, 400000}, {-480, 400000}};
  // Both block kinds run through the same heights, since the header and average frame time are
  // read from a different structure in each.
  for (const bool mpeg1 : {false, true}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.height) + (mpeg1 ? " MPEG-1" : " MPEG-2"));
      // The height's rule, the last a frame's time is taken from (after the stream's rate and
      // a usable average frame time): the average frame time plays no part in it.
      CMediaType mt =
          MpegVideoType(mpeg1 ? MEDIASUBTYPE_MPEG1Payload : MEDIASUBTYPE_MPEG2_VIDEO,
                        mpeg1 ? FORMAT_MPEGVideo : FORMAT_MPEG2Video, 352, c.height, 417083);
      ASSERT_EQ(decoder->CheckInputType(&mt), S_OK);
      EXPECT_EQ(Access::FrameDuration(*decoder), c.duration);
      // 417083 equals neither of the two durations, so a mix-up between the average frame time and
      // the frame duration would show in one of these checks.
      EXPECT_EQ(Access::InputAvgTimePerFrame(*decoder), 417083);
      EXPECT_EQ(Access::InputBitmapHeader(*decoder).biSize, sizeof(BITMAPINFOHEADER));
      EXPECT_EQ(Access::InputBitmapHeader(*decoder).biWidth, 352);
      EXPECT_EQ(Access::InputBitmapHeader(*decoder).biHeight, c.height);
    }
  }
}

TEST_F(Negotiation, OffersEveryRowWithBothHeaders) {
  CMediaType input = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 720, 480, 417083);
  // Two marks in the input header show which fields travel to the offers: biClrUsed comes through
  // as 7, while biXPelsPerMeter is expected back as 0 rather than 99. They must be set before
  // CheckInputType, which takes the record the offers are made from.
  reinterpret_cast<MPEG2VIDEOINFO *>(input.Format())->hdr.bmiHeader.biClrUsed = 7;
  reinterpret_cast<MPEG2VIDEOINFO *>(input.Format())->hdr.bmiHeader.biXPelsPerMeter = 99;
  ASSERT_EQ(decoder->CheckInputType(&input), S_OK);
  // One entry for each row of the decoder's output table, in its order. For 720 x 480 the 12-bit
  // formats need 518400 bytes, the packed 16-bit ones 691200 and RGB32 1382400. Rows 0 and 1 share
  // the IYUV subtype and differ in their compression code. RGB32 has a negative height, which
  // marks a top-down bitmap; its image size stays positive.
  const struct {
    GUID subtype;
    DWORD compression;
    WORD bitCount;
    DWORD sizeImage;
    LONG height;
  } expected[] = {
      {MEDIASUBTYPE_IYUV, MAKEFOURCC('I', '4', '2', '0'), 12, 720 * 480 * 12 / 8, 480},
      {MEDIASUBTYPE_IYUV, MAKEFOURCC('I', 'Y', 'U', 'V'), 12, 720 * 480 * 12 / 8, 480},
      {MEDIASUBTYPE_UYVY, MAKEFOURCC('U', 'Y', 'V', 'Y'), 16, 720 * 480 * 2, 480},
      {MEDIASUBTYPE_YUY2, MAKEFOURCC('Y', 'U', 'Y', '2'), 16, 720 * 480 * 2, 480},
      {MEDIASUBTYPE_RGB32, 0, 32, 720 * 480 * 4, -480},
      {MEDIASUBTYPE_NV12, MAKEFOURCC('N', 'V', '1', '2'), 12, 720 * 480 * 12 / 8, 480},
      {MEDIASUBTYPE_YV12, MAKEFOURCC('Y', 'V', '1', '2'), 12, 720 * 480 * 12 / 8, 480},
  };
  // Fails the build when a row is added to or removed from the output table without its
  // expectation here; the loop below would otherwise index past the array or leave rows untested.
  static_assert(std::size(expected) == kOutputFormatCount);
  // Each row with a VIDEOINFOHEADER2 first, then with a VIDEOINFOHEADER.
  for (int position = 0; position < 2 * kOutputFormatCount; ++position) {
    // Two neighbouring positions share a row: position 8 is row 4 with a VIDEOINFOHEADER2 and
    // position 9 is row 4 with a VIDEOINFOHEADER.
    const int row = position / 2;
    const bool videoInfo2 = position % 2 == 0;
    SCOPED_TRACE(std::to_string(position) +
                 (videoInfo2 ? " VIDEOINFOHEADER2" : " VIDEOINFOHEADER"));
    CMediaType mt;
    ASSERT_EQ(decoder->GetMediaType(position, &mt), S_OK);
    EXPECT_EQ(*mt.Type(), MEDIATYPE_Video);
    EXPECT_EQ(*mt.Subtype(), expected[row].subtype);
    EXPECT_EQ(*mt.FormatType(), videoInfo2 ? FORMAT_VideoInfo2 : FORMAT_VideoInfo);
    EXPECT_TRUE(mt.IsFixedSize());
    EXPECT_FALSE(mt.IsTemporalCompressed());
    EXPECT_EQ(mt.GetSampleSize(), expected[row].sizeImage);
    ASSERT_EQ(mt.FormatLength(), videoInfo2 ? 112u : 88u);
    const BITMAPINFOHEADER *header = nullptr;
    if (videoInfo2) {
      const auto *info = reinterpret_cast<const VIDEOINFOHEADER2 *>(mt.Format());
      EXPECT_EQ(info->AvgTimePerFrame, 417083);
      EXPECT_EQ(info->rcSource.right, 0);
      EXPECT_EQ(info->rcTarget.bottom, 0);
      EXPECT_EQ(info->dwBitRate, 0u);
      EXPECT_EQ(info->dwCopyProtectFlags, 0u);
      // Nothing declares a shape or interlacing: square pixels, progressive.
      EXPECT_EQ(info->dwPictAspectRatioX, 3u);
      // 720 x 480 with square pixels, reduced by the common divisor 240, is 3:2.
      EXPECT_EQ(info->dwPictAspectRatioY, 2u);
      EXPECT_EQ(info->dwInterlaceFlags, 0u);
      header = &info->bmiHeader;
    } else {
      const auto *info = reinterpret_cast<const VIDEOINFOHEADER *>(mt.Format());
      EXPECT_EQ(info->AvgTimePerFrame, 417083); // the input's, not the frame duration
      EXPECT_EQ(info->rcSource.right, 0);
      EXPECT_EQ(info->rcTarget.bottom, 0);
      EXPECT_EQ(info->dwBitRate, 0u);
      header = &info->bmiHeader;
    }
    const BITMAPINFOHEADER &bmi = *header;
    EXPECT_EQ(bmi.biSize, sizeof(BITMAPINFOHEADER));
    EXPECT_EQ(bmi.biWidth, 720);
    EXPECT_EQ(bmi.biHeight, expected[row].height);
    EXPECT_EQ(bmi.biPlanes, 1);
    EXPECT_EQ(bmi.biBitCount, expected[row].bitCount);
    EXPECT_EQ(bmi.biCompression, expected[row].compression);
    EXPECT_EQ(bmi.biSizeImage, expected[row].sizeImage);
    EXPECT_EQ(bmi.biXPelsPerMeter, 0);
    EXPECT_EQ(bmi.biClrUsed, 7u);
  }
  CMediaType untouched;
  // With seven rows the positions run from 0 to 13, so this asks for position 14. Running off the
  // end answers with a success code, which tells an enumerator to stop, whereas a negative
  // position is an error. Neither may write to the type passed in.
  EXPECT_EQ(decoder->GetMediaType(2 * kOutputFormatCount, &untouched), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(decoder->GetMediaType(-1, &untouched), E_INVALIDARG);
  EXPECT_FALSE(untouched.IsValid());
}

// An input type as a demultiplexer makes it: the block with the stream's sequence header bytes
// (`declared` of them said, all of `header` stored), and in an MPEG-2 block the shape and
// interlacing the demultiplexer declares.
CMediaType InputWithHeader(const GUID &subtype, const GUID &format, LONG width, LONG height,
                           const std::vector<uint8_t> &header, DWORD declared, DWORD aspectX = 0,
                           DWORD aspectY = 0, DWORD interlace = 0) {
  const CMediaType base = MpegVideoType(subtype, format, width, height, 400000);
  const bool mpeg2 = format == FORMAT_MPEG2Video;
  // The header bytes sit at the end of either structure, in an array declared with a nominal
  // length, so the place to write them is found with offsetof and not from the structure's size.
  const size_t at = mpeg2 ? offsetof(MPEG2VIDEOINFO, dwSequenceHeader)
                          : offsetof(MPEG1VIDEOINFO, bSequenceHeader);
  std::vector<BYTE> block(base.Format(), base.Format() + base.FormatLength());
  // Grows the block when the header runs past the structure and never shrinks it: with an empty
  // header it keeps the size MpegVideoType gave it. The resize must come before the copy and
  // before the casts below, as it may move the storage.
  block.resize(std::max(block.size(), at + header.size()), 0);
  std::copy(header.begin(), header.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
  if (mpeg2) {
    auto *info = reinterpret_cast<MPEG2VIDEOINFO *>(block.data());
    // The declared count is set apart from the bytes stored, so a case can claim 100000 bytes in a
    // block that holds far fewer.
    info->cbSequenceHeader = declared;
    info->hdr.dwPictAspectRatioX = aspectX;
    info->hdr.dwPictAspectRatioY = aspectY;
    info->hdr.dwInterlaceFlags = interlace;
  } else {
    reinterpret_cast<MPEG1VIDEOINFO *>(block.data())->cbSequenceHeader = declared;
  }
  CMediaType mt = base;
  // `block` ends with this function, so the media type needs its own copy of the bytes, which
  // SetFormat makes.
  mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  return mt;
}

// The VIDEOINFOHEADER2 types say what the sequence header says of the picture's shape (and the
// demultiplexer's type where the header says nothing), the interlacing the demultiplexer
// declares, and where the chroma lies: MPEG-1 between the rows and columns, MPEG-2 on the left.
TEST_F(Negotiation, VideoInfo2TypesCarryTheShapeInterlacingAndChromaOfTheStream) {
  const auto headerOf = [](const char *file) {
    return ProbeVideo(FixturePath(file)).sequenceHeader;
  };
  const std::vector<uint8_t> m2v480i = headerOf("m2v_480i.m2v");
  const std::vector<uint8_t> m2v1080i = headerOf("m2v_1080i.m2v");
  const std::vector<uint8_t> m2vOdd = headerOf("m2v_101x61.m2v");
  const std::vector<uint8_t> m1v = headerOf("m1v_240p.m1v");
  std::vector<uint8_t> m1vCcir625 = m1v; // pel aspect code 8: 0.9157, pels wider than high
  // Byte 7 of a sequence header follows the four-byte start code and the 24 bits of width and
  // height. Its high four bits are the aspect code and its low four the frame rate code, so the
  // mask keeps the rate and replaces the aspect alone.
  m1vCcir625[7] = static_cast<uint8_t>((8 << 4) | (m1vCcir625[7] & 0x0F));
  std::vector<uint8_t> m2vReserved = m2v480i; // aspect code 0 means nothing
  // Clears the aspect code in the high four bits and leaves the frame rate code as it was.
  m2vReserved[7] &= 0x0F;
  // This is what a demultiplexer declares; `Interlaced` below is what the decoder answers. The
  // answer adds the field pattern and display mode flags to the interlaced one, and keeps
  // Field1First when it was declared.
  constexpr DWORD Tff = AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First;
  constexpr DWORD Interlaced = AMINTERLACE_FieldPatBothRegular | AMINTERLACE_DisplayModeBobOrWeave |
                               AMINTERLACE_IsInterlaced;
  // The two control values differ in a single bit, 0x100 against 0x500 in the chroma field, so a
  // swap of the MPEG-1 and MPEG-2 siting would fail for each row that has chroma.
  constexpr DWORD Mpeg1Chroma = AMCONTROL_USED | AMCONTROL_COLORINFO_PRESENT | (0x1 << 8);
  constexpr DWORD Mpeg2Chroma = AMCONTROL_USED | AMCONTROL_COLORINFO_PRESENT | (0x5 << 8);
  const GUID M2 = MEDIASUBTYPE_MPEG2_VIDEO, M1 = MEDIASUBTYPE_MPEG1Payload;
  const GUID B2 = FORMAT_MPEG2Video, B1 = FORMAT_MPEGVideo;
  // The expected ratio is that of the whole picture, not of a pixel. With square pixels it is the
  // size reduced: 352 x 240 divided by 16 is 22:15, 720 x 576 divided by 144 is 5:4, and 101 x 61
  // has no common divisor and stays. The MPEG-1 stream in an MPEG-2 block expects no interlace
  // flags although its block declares them.
  const struct Case {
    const char *what;
    CMediaType input;
    DWORD aspectX, aspectY, interlace, control;
  } cases[] = {
      {"MPEG-2 4:3, top field first",
       InputWithHeader(M2, B2, 720, 480, m2v480i, DWORD(m2v480i.size()), 0, 0, Tff), 4, 3,
       Interlaced | AMINTERLACE_Field1First, Mpeg2Chroma},
      {"MPEG-2 16:9, bottom field first",
       InputWithHeader(M2, B2, 1920, 1080, m2v1080i, DWORD(m2v1080i.size()), 0, 0,
                       AMINTERLACE_IsInterlaced),
       16, 9, Interlaced, Mpeg2Chroma},
      {"MPEG-2 square pixels, progressive",
       InputWithHeader(M2, B2, 101, 61, m2vOdd, DWORD(m2vOdd.size())), 101, 61, 0, Mpeg2Chroma},
      {"the header's ratio over the declared one",
       InputWithHeader(M2, B2, 720, 480, m2v480i, DWORD(m2v480i.size()), 16, 9), 4, 3, 0,
       Mpeg2Chroma},
      {"a header that says nothing: the declared ratio",
       InputWithHeader(M2, B2, 720, 480, m2vReserved, DWORD(m2vReserved.size()), 16, 9), 16, 9, 0,
       Mpeg2Chroma},
      {"no header bytes: the declared ratio", InputWithHeader(M2, B2, 720, 480, {}, 0, 221, 100),
       221, 100, 0, Mpeg2Chroma},
      {"nothing declared: square pixels", InputWithHeader(M2, B2, 720, 576, {}, 0), 5, 4, 0,
       Mpeg2Chroma},
      {"a count beyond the block", InputWithHeader(M2, B2, 720, 480, m2v480i, 100000), 4, 3, 0,
       Mpeg2Chroma},
      {"MPEG-1 square pels", InputWithHeader(M1, B1, 352, 240, m1v, DWORD(m1v.size())), 22, 15, 0,
       Mpeg1Chroma},
      {"MPEG-1 in an MPEG-2 block declared interlaced",
       InputWithHeader(M1, B2, 352, 240, m1v, DWORD(m1v.size()), 0, 0, Tff), 22, 15, 0,
       Mpeg1Chroma},
      {"MPEG-1 subtype without header bytes", InputWithHeader(M1, B1, 352, 240, {}, 0), 22, 15, 0,
       Mpeg1Chroma},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The same decoder takes all the cases in turn, so nothing of an earlier header may linger:
    // the case with no header bytes must answer the declared 221:100, and the one after it 5:4.
    ASSERT_EQ(decoder->CheckInputType(&c.input), S_OK);
    for (int row = 0; row < kOutputFormatCount; ++row) {
      CMediaType mt;
      ASSERT_EQ(decoder->GetMediaType(OfferPosition(row, true), &mt), S_OK);
      ASSERT_EQ(mt.FormatLength(), sizeof(VIDEOINFOHEADER2));
      const auto *info = reinterpret_cast<const VIDEOINFOHEADER2 *>(mt.Format());
      EXPECT_EQ(info->dwPictAspectRatioX, c.aspectX) << row;
      EXPECT_EQ(info->dwPictAspectRatioY, c.aspectY) << row;
      EXPECT_EQ(info->dwInterlaceFlags, c.interlace) << row;
      // RGB has no chroma to site.
      EXPECT_EQ(info->dwControlFlags, *mt.Subtype() == MEDIASUBTYPE_RGB32 ? 0u : c.control) << row;
      // The VIDEOINFOHEADER of the row is the one it always was.
      CMediaType fixed;
      ASSERT_EQ(decoder->GetMediaType(OfferPosition(row, false), &fixed), S_OK);
      // Compares the bitmap headers byte for byte: the shape, interlacing and chroma details live
      // in the outer VIDEOINFOHEADER2, and the bitmap header inside it must match the one the
      // plain offer carries.
      EXPECT_EQ(std::memcmp(&reinterpret_cast<const VIDEOINFOHEADER *>(fixed.Format())->bmiHeader,
                            &info->bmiHeader, sizeof(BITMAPINFOHEADER)),
                0);
    }
  }

  // A pel shape other than square: the pixels' shape the ratio implies over the picture is the
  // pel's, 1 / 0.9157.
  const CMediaType ccir625 =
      InputWithHeader(M1, B1, 352, 288, m1vCcir625, DWORD(m1vCcir625.size()));
  ASSERT_EQ(decoder->CheckInputType(&ccir625), S_OK);
  CMediaType mt;
  ASSERT_EQ(decoder->GetMediaType(OfferPosition(0, true), &mt), S_OK);
  const auto *info = reinterpret_cast<const VIDEOINFOHEADER2 *>(mt.Format());
  // Stops the test before the division below could divide by zero.
  ASSERT_GT(info->dwPictAspectRatioY, 0u);
  // Dividing the picture's ratio by its width over height leaves the shape of one pixel.
  const double pixel =
      double(info->dwPictAspectRatioX) * 288 / (double(info->dwPictAspectRatioY) * 352);
  // 1 / 0.9157 is about 1.0921. The ratio is held in whole numbers, so the tolerance leaves room
  // for rounding: 4:3 would give 1.0909 and pass, while square pixels would give 1 and fail.
  EXPECT_NEAR(pixel, 1 / 0.9157, 0.005);
}

// Sizes computed by halving without rounding up would be too small for an odd picture, and the
// last chroma column or row would fall outside the buffer.
TEST_F(Negotiation, OfferedSizesHoldPicturesOfOddSizes) {
  // Chroma planes of (w + 1) / 2 x (h + 1) / 2 and packed rows of whole four-byte groups.
  CMediaType input = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 101, 61);
  ASSERT_EQ(decoder->CheckInputType(&input), S_OK);
  // For 101 x 61 the chroma planes are 51 x 31. Planar formats need 6161 + 2 * 1581 = 9323 bytes.
  // NV12 interleaves its chroma in rows of 102 bytes and comes to the same total. A packed row
  // holds 51 groups of four bytes, which is 204 and not 202. RGB32 needs 404 bytes a row with no
  // rounding.
  const DWORD sizes[] = {
      101 * 61 + 2 * 51 * 31, 101 * 61 + 2 * 51 * 31, 204 * 61, 204 * 61, 404 * 61,
      101 * 61 + 102 * 31,    101 * 61 + 2 * 51 * 31};
  static_assert(std::size(sizes) == kOutputFormatCount);
  for (int row = 0; row < kOutputFormatCount; ++row) {
    for (const bool videoInfo2 : {false, true}) {
      CMediaType mt;
      ASSERT_EQ(decoder->GetMediaType(OfferPosition(row, videoInfo2), &mt), S_OK);
      EXPECT_EQ(mt.GetSampleSize(), sizes[row]) << row << " " << videoInfo2;
    }
    CMediaType mt;
    ASSERT_EQ(decoder->GetMediaType(OfferPosition(row, false), &mt), S_OK);
    EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER *>(mt.Format())->bmiHeader.biSizeImage,
              sizes[row])
        << row;
  }
}

// MPEG-1 and the MPEG-2 profiles and levels make no picture wider or taller than 4096: a type
// that declares one is refused before any memory is set aside for it, and nothing is kept. The
// debugger hears why, once for a type checked twice.
TEST_F(Negotiation, DeclaredPicturesBeyondWhatMpegAllowsAreRefused) {
  // Created before the loop, so it listens across all the cases and not just one of them.
  DebugCapture debug;
  // The limit applies to each side and to the height without its sign, so 4096 x -4096 passes and
  // 720 x -4097 does not. The last two rows have sides whose product does not fit in 32 bits, and
  // INT32_MIN has no positive counterpart in 32 bits.
  const struct {
    LONG width, height;
    HRESULT expected;
  } cases[] = {{4096, 4096, S_OK},
               {4096, -4096, S_OK},
               {4097, 480, VFW_E_TYPE_NOT_ACCEPTED},
               {720, 4097, VFW_E_TYPE_NOT_ACCEPTED},
               {720, -4097, VFW_E_TYPE_NOT_ACCEPTED},
               {16000, 16000, VFW_E_TYPE_NOT_ACCEPTED},
               {8192, 4320, VFW_E_TYPE_NOT_ACCEPTED},
               {1920, 1152, S_OK},
               {3840, 2160, S_OK},
               {0x7FFFFFFF, 0x7FFFFFFF, VFW_E_TYPE_NOT_ACCEPTED},
               {0x7FFFFFFF, INT32_MIN, VFW_E_TYPE_NOT_ACCEPTED}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    CMediaType before = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 33, 44, 5555);
    // Puts a known 33 x 44 record in place, so that the width checked below tells a refusal that
    // kept nothing from one that wrote.
    ASSERT_EQ(decoder->CheckInputType(&before), S_OK);
    CMediaType input =
        MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, c.width, c.height);
    EXPECT_EQ(decoder->CheckInputType(&input), c.expected);
    EXPECT_EQ(decoder->CheckInputType(&input), c.expected);
    EXPECT_EQ(Access::InputBitmapHeader(*decoder).biWidth, c.expected == S_OK ? c.width : 33);
    // The height is widened to 64 bits before its sign is dropped: INT32_MIN becomes 2147483648,
    // which a LONG could not hold. The text has no sign, so 720 x 4097 and 720 x -4097 look for
    // the same message and both expect a count of one.
    const std::string size =
        std::to_string(c.width) + "x" + std::to_string(std::llabs(int64_t{c.height}));
    EXPECT_EQ(debug.CountContaining("the picture size " + size + " is beyond"),
              c.expected == S_OK ? 0 : 1);
    if (c.expected != S_OK) continue;
    // What is accepted has an image size every buffer can state.
    for (int position = 0; position < 2 * kOutputFormatCount; ++position) {
      CMediaType mt;
      ASSERT_EQ(decoder->GetMediaType(position, &mt), S_OK);
      // The largest accepted picture in the widest offered format, 4096 x 4096 in RGB32, takes
      // 67108864 bytes, well within the field's 32 bits.
      EXPECT_GT(Access::BitmapHeaderOf(&mt)->biSizeImage, 0u) << position;
    }
  }
}

TEST_F(Negotiation, FormatBlockThatCannotBeAllocated) {
  CMediaType input = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 720, 480);
  ASSERT_EQ(decoder->CheckInputType(&input), S_OK);
  CMediaType mt;
  // Armed after the input type has been built and accepted, so that the failure lands in
  // GetMediaType. The type must then come back empty, with no block, no length and no major type a
  // caller could take for an offer.
  com::FailNextTaskAllocations(1);
  EXPECT_EQ(decoder->GetMediaType(0, &mt), E_OUTOFMEMORY);
  // Disarms the failure again so that it cannot reach an allocation made later.
  com::FailNextTaskAllocations(0);
  EXPECT_FALSE(mt.IsValid());
  EXPECT_EQ(mt.Format(), nullptr);
  EXPECT_EQ(mt.FormatLength(), 0u);
}

TEST_F(Negotiation, CheckTransformTakesAnyVideoTypeWithAVideoInfoFormat) {
  CMediaType input = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 720, 480);
  ASSERT_EQ(decoder->CheckInputType(&input), S_OK);
  // The same 24-bit header goes with each subtype, YUY2 included. That these are accepted shows
  // CheckTransform does not hold the bitmap header against the subtype.
  const BITMAPINFOHEADER header = BitmapHeader(720, 480, 24);
  const struct {
    const char *name;
    GUID major, subtype, format;
    HRESULT expected;
  } cases[] = {
      {"RGB24 with VIDEOINFOHEADER2", MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo2, S_OK},
      {"YUY2 with VIDEOINFOHEADER", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, S_OK},
      {"an unknown video subtype", MEDIATYPE_Video, MEDIASUBTYPE_Other, FORMAT_VideoInfo, S_OK},
      {"MPEG-2 format block", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_MPEG2Video,
       VFW_E_TYPE_NOT_ACCEPTED},
      {"another major type", MEDIATYPE_Audio, MEDIASUBTYPE_IYUV, FORMAT_VideoInfo,
       VFW_E_TYPE_NOT_ACCEPTED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CMediaType out = VideoInfoType(c.subtype, c.format, header);
    out.SetType(&c.major);
    EXPECT_EQ(decoder->CheckTransform(&input, &out), c.expected);
  }
  // Whatever the decoder offers it must also accept, or a renderer that takes an offer as it
  // stands would be turned away.
  for (int position = 0; position < 2 * kOutputFormatCount; ++position) {
    CMediaType offered;
    ASSERT_EQ(decoder->GetMediaType(position, &offered), S_OK);
    EXPECT_EQ(decoder->CheckTransform(&input, &offered), S_OK) << position;
  }
  // The input's header is read again, its frame duration not.
  CMediaType other = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 352, 576, 1234);
  CMediaType out = VideoInfoType(MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, header);
  ASSERT_EQ(decoder->CheckTransform(&other, &out), S_OK);
  EXPECT_EQ(Access::InputBitmapHeader(*decoder).biWidth, 352);
  EXPECT_EQ(Access::InputAvgTimePerFrame(*decoder), 1234);
  // 333667 comes from the height of 480 given to CheckInputType at the start. Had CheckTransform
  // worked the duration out again from 576, it would be 400000.
  EXPECT_EQ(Access::FrameDuration(*decoder), 333667);
}

// An allocator that grants what it is told to, for DecideBufferSize on its own.
class ScriptedAllocator : public tavrimo::testfilters::FakeUnknown<IMemAllocator> {
public:
  ScriptedAllocator() : FakeUnknown(1) {}
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override {
    // Stored before the scripted failure is considered, so a test can read the request even when
    // it is refused.
    requested = *request;
    if (FAILED(result)) return result;
    *actual = *request;
    // Succeeds while granting less than was asked, an answer the caller can notice only by
    // comparing the granted size with its request.
    actual->cbBuffer -= shortBy;
    return S_OK;
  }
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *) override { return E_NOTIMPL; }
  STDMETHODIMP Commit() override { return E_NOTIMPL; }
  STDMETHODIMP Decommit() override { return E_NOTIMPL; }
  STDMETHODIMP GetBuffer(IMediaSample **, REFERENCE_TIME *, REFERENCE_TIME *, DWORD) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP ReleaseBuffer(IMediaSample *) override { return E_NOTIMPL; }

  // `result` is the answer to SetProperties, and a failure there takes precedence over `shortBy`,
  // the number of bytes withheld from each buffer. `requested` keeps the latest request.
  HRESULT result = S_OK;
  LONG shortBy = 0;
  ALLOCATOR_PROPERTIES requested{};
};

CMediaType Input720x480() { return FixtureInputType(false, 720, 480); }

TEST(DecideBufferSize, BufferCountAndSizeFromTheConnection) {
  // The renderer asks for no particular count, which gives two buffers, or for three, which is
  // honoured.
  for (const LONG requested : {0, 3}) {
    SCOPED_TRACE(requested);
    VideoGraph graph(Input720x480(), 4096, MEDIASUBTYPE_YUY2);
    graph.RequestBuffers(requested);
    ASSERT_EQ(graph.Connect(), S_OK);
    com::ComPtr<IMemAllocator> allocator;
    ASSERT_EQ(graph.renderer->RendererPin()->GetAllocator(allocator.Put()), S_OK);
    ALLOCATOR_PROPERTIES granted{};
    ASSERT_EQ(allocator->GetProperties(&granted), S_OK);
    EXPECT_EQ(granted.cBuffers, requested == 0 ? 2 : requested);
    EXPECT_EQ(granted.cbBuffer, 720 * 480 * 2);

    ScriptedAllocator scripted;
    ALLOCATOR_PROPERTIES props{};
    props.cBuffers = requested;
    props.cbAlign = 16;
    props.cbPrefix = 8;
    // The connection above has already been through DecideBufferSize, so the flag is cleared to
    // show that the direct call below is what sets it.
    Access::LayoutPending(*graph.decoder) = false;
    ASSERT_EQ(graph.decoder->DecideBufferSize(&scripted, &props), S_OK);
    EXPECT_EQ(scripted.requested.cBuffers, requested == 0 ? 2 : requested);
    EXPECT_EQ(scripted.requested.cbBuffer, 720 * 480 * 2);
    EXPECT_EQ(scripted.requested.cbAlign, 16);
    EXPECT_EQ(scripted.requested.cbPrefix, 8);
    EXPECT_TRUE(Access::LayoutPending(*graph.decoder));

    // Granted less than asked: refused, the layout left as it was.
    Access::LayoutPending(*graph.decoder) = false;
    // One byte short is enough: 691199 granted against 691200 asked gives E_FAIL.
    scripted.shortBy = 1;
    props = ALLOCATOR_PROPERTIES{};
    EXPECT_EQ(graph.decoder->DecideBufferSize(&scripted, &props), E_FAIL);
    EXPECT_FALSE(Access::LayoutPending(*graph.decoder));
    // The allocator's own error comes back unchanged. It stays set for the last call, whose answer
    // is E_POINTER, so the null check comes before the allocator is asked.
    scripted.result = E_OUTOFMEMORY;
    EXPECT_EQ(graph.decoder->DecideBufferSize(&scripted, &props), E_OUTOFMEMORY);
    EXPECT_EQ(graph.decoder->DecideBufferSize(nullptr, &props), E_POINTER);
    EXPECT_EQ(graph.decoder->DecideBufferSize(&scripted, nullptr), E_POINTER);
  }
}

TEST(DecideBufferSize, UnconnectedOutputAnswersTheConnectionFailure) {
  HRESULT hr = S_OK;
  auto *decoder = new VideoDecoderFilter(nullptr, &hr);
  Held<VideoDecoderFilter> hold(decoder);
  // The result is dropped. In the DirectShow transform base classes the pins come into being at
  // the first GetPin call, and DecideBufferSize needs an output pin to ask for its type, connected
  // or not.
  decoder->GetPin(0);
  ScriptedAllocator scripted;
  ALLOCATOR_PROPERTIES props{};
  EXPECT_EQ(decoder->DecideBufferSize(&scripted, &props), VFW_E_NOT_CONNECTED);
}

TEST(DecideBufferSize, OutputFormatBlocksTooShortForTheirHeader) {
  // States the image size in the header, so that the length of the format block is the one thing
  // that varies between the cases.
  const BITMAPINFOHEADER header = [] {
    BITMAPINFOHEADER h = BitmapHeader(720, 480, 16, MAKEFOURCC('Y', 'U', 'Y', '2'));
    h.biSizeImage = 720 * 480 * 2;
    return h;
  }();
  const struct {
    GUID format;
    long blockSize;
    bool connects;
  } cases[] = {{FORMAT_VideoInfo, 87, false},
               {FORMAT_VideoInfo, 88, true},
               {FORMAT_VideoInfo2, 111, false},
               {FORMAT_VideoInfo2, 112, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.blockSize);
    VideoGraph graph(Input720x480(), 4096, MEDIASUBTYPE_YUY2);
    ASSERT_EQ(graph.ConnectInput(), S_OK);
    CMediaType out = VideoInfoType(MEDIASUBTYPE_YUY2, c.format, header, c.blockSize);
    EXPECT_EQ(SUCCEEDED(graph.ConnectOutput(&out)), c.connects);
    // The pin is looked at as well as the result: a refused type must not leave the output
    // connected.
    EXPECT_EQ(graph.decoder->GetPin(1)->IsConnected() != FALSE, c.connects);
  }
}

TEST(DecideBufferSize, SizeLeftToTheHeaderThatNoBufferHolds) {
  // No biSizeImage: the size comes from the header; one beyond the largest picture in the
  // widest format on a surface twice as wide (128 MiB) is refused, however the header says it.
  const struct {
    LONG width, height;
    bool connects;
  } cases[] = {{720, 480, true},
               {8192, 4096, true},
               {8193, 8192, false},
               {0x7FFFFFFF, 0x7FFFFFFF, false},
               {0x7FFFFFFF, INT32_MIN, false},
               {40000, -40000, false}};
  // In RGB24, 8192 x 4096 takes 100663296 bytes and fits under the limit, while 8193 x 8192 takes
  // over 201 million. 40000 x -40000 takes 4800000000, more than 32 bits hold, and the products of
  // the two largest sizes exceed even a signed 64-bit number, so the limit has to hold without the
  // arithmetic wrapping to a small size.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.width);
    VideoGraph graph(Input720x480(), 4096, MEDIASUBTYPE_RGB24);
    ASSERT_EQ(graph.ConnectInput(), S_OK);
    CMediaType out =
        VideoInfoType(MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, BitmapHeader(c.width, c.height, 24));
    EXPECT_EQ(SUCCEEDED(graph.ConnectOutput(&out)), c.connects);
    if (!c.connects) continue;
    com::ComPtr<IMemAllocator> allocator;
    ASSERT_EQ(graph.renderer->RendererPin()->GetAllocator(allocator.Put()), S_OK);
    ALLOCATOR_PROPERTIES granted{};
    ASSERT_EQ(allocator->GetProperties(&granted), S_OK);
    // Bitmap rows are padded to four bytes, but 720 * 3 = 2160 and 8192 * 3 = 24576 are multiples
    // of four already, so the plain product is exact.
    EXPECT_EQ(granted.cbBuffer, c.width * 3 * std::abs(c.height));
  }
}

TEST(CompleteConnect, PicksTheRowOfTheConnectionSubtype) {
  const struct {
    // The row is looked up by subtype and the first match wins: positions of rows 0 and 1 both
    // lead to row 0, since both are IYUV. RGB24 is not in the table, yet the connection succeeds
    // with row -1.
    int position; // offered type, or -1 for an RGB24 type of the renderer's
    GUID subtype;
    int row;
  } cases[] = {{OfferPosition(0, false), MEDIASUBTYPE_IYUV, 0},
               {OfferPosition(1, false), MEDIASUBTYPE_IYUV, 0},
               {OfferPosition(2, false), MEDIASUBTYPE_UYVY, 2},
               {OfferPosition(3, false), MEDIASUBTYPE_YUY2, 3},
               {OfferPosition(4, false), MEDIASUBTYPE_RGB32, 4},
               {OfferPosition(5, false), MEDIASUBTYPE_NV12, 5},
               {OfferPosition(6, false), MEDIASUBTYPE_YV12, 6},
               {OfferPosition(0, true), MEDIASUBTYPE_IYUV, 0},
               {OfferPosition(1, true), MEDIASUBTYPE_IYUV, 0},
               {OfferPosition(3, true), MEDIASUBTYPE_YUY2, 3},
               {OfferPosition(5, true), MEDIASUBTYPE_NV12, 5},
               {OfferPosition(6, true), MEDIASUBTYPE_YV12, 6},
               {-1, MEDIASUBTYPE_RGB24, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.position);
    VideoGraph graph(Input720x480(), 4096, c.subtype);
    // The input goes first, because the offers fetched below are built from the input type.
    ASSERT_EQ(graph.ConnectInput(), S_OK);
    CMediaType out;
    if (c.position >= 0) {
      ASSERT_EQ(graph.decoder->GetMediaType(c.position, &out), S_OK);
    } else {
      BITMAPINFOHEADER h = BitmapHeader(720, 480, 24);
      h.biSizeImage = 720 * 480 * 3;
      out = VideoInfoType(MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, h);
    }
    ASSERT_EQ(graph.ConnectOutput(&out), S_OK);
    EXPECT_EQ(Access::OutputFormatIndex(*graph.decoder), c.row);
    // A row opens the decoder before the buffers are decided; no row opens nothing.
    EXPECT_EQ(Access::PictureDecoderOf(*graph.decoder).HasContext(), c.row >= 0);
  }
}

// A renderer that takes any format block connects with the first offer of its subtype, the
// VIDEOINFOHEADER2 one; one that takes only VIDEOINFOHEADER connects with the very type the
// decoder offered before it offered any other.
TEST(CompleteConnect, RenderersTakingOneFormatBlockConnectWithIt) {
  for (int row = 0; row < kOutputFormatCount; ++row) {
    if (row == 1) continue; // IYUV's subtype is row 0's, whose type comes first
    // GUID_NULL stands for a renderer that takes either block, and it is expected to end up with
    // the same offer as one that insists on VIDEOINFOHEADER2.
    for (const GUID &format : {GUID_NULL, FORMAT_VideoInfo, FORMAT_VideoInfo2}) {
      SCOPED_TRACE(std::to_string(row) + " " + dshow::GuidName(format));
      VideoGraph graph(Input720x480(), 4096, VideoOutputFormatTable[row].mediaSubtype);
      graph.AcceptOutputFormat(format);
      ASSERT_EQ(graph.Connect(), S_OK);
      CMediaType connected;
      ASSERT_EQ(graph.DecoderOutput()->ConnectionMediaType(&connected), S_OK);
      CMediaType offered;
      ASSERT_EQ(
          graph.decoder->GetMediaType(OfferPosition(row, format != FORMAT_VideoInfo), &offered),
          S_OK);
      // The comparison covers the format block's bytes as well as the GUIDs, so a change to any
      // header field of the offer on its way to the connection would show.
      EXPECT_TRUE(connected == offered);
      EXPECT_EQ(Access::OutputFormatIndex(*graph.decoder), row);
    }
  }
}

TEST(CompleteConnect, ConnectingAgainReleasesTheEarlierDecoder) {
  VideoGraph graph(Input720x480(), 4096, MEDIASUBTYPE_YUY2);
  ASSERT_EQ(graph.Connect(), S_OK);
  ASSERT_TRUE(Access::PictureDecoderOf(*graph.decoder).HasContext());
  ASSERT_EQ(graph.DecoderOutput()->Disconnect(), S_OK);
  // Disconnecting a pin releases its own side alone, so the renderer's pin is told separately;
  // left connected, it would refuse the second connection. The input stays connected throughout.
  graph.renderer->Pin()->Disconnect();
  ASSERT_EQ(graph.ConnectOutput(), S_OK);
  EXPECT_TRUE(Access::PictureDecoderOf(*graph.decoder).HasContext());
  EXPECT_EQ(Access::OutputFormatIndex(*graph.decoder), 3);
  // Whatever the first connection allocated is gone: the sanitizer run checks for leaks.
}

TEST(CompleteConnect, PinThatCannotReportItsType) {
  VideoGraph graph(Input720x480(), 4096, MEDIASUBTYPE_YUY2);
  ASSERT_EQ(graph.ConnectInput(), S_OK);
  // The renderer's pin is not connected, so it has no connection type to give.
  EXPECT_EQ(graph.decoder->CompleteConnect(PINDIR_OUTPUT, graph.renderer->Pin()),
            VFW_E_NOT_CONNECTED);
  // The failure comes before a row is chosen or a decoder opened, so the filter is left as it was
  // before any output connection.
  EXPECT_EQ(Access::OutputFormatIndex(*graph.decoder), -1);
  EXPECT_FALSE(Access::PictureDecoderOf(*graph.decoder).HasContext());
  // The same unconnected pin does no harm in the input direction, so its connection type is needed
  // for the output alone.
  EXPECT_EQ(graph.decoder->CompleteConnect(PINDIR_INPUT, graph.renderer->Pin()), S_OK);
}

} // namespace
} // namespace tavrimo::test
