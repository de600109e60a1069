// The video decoder's media-type negotiation: the input types it takes and what it keeps of
// them, the output types it offers and accepts, the sizing of the output buffers, and the
// completion of the output connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VideoGraph.h"
#include "dshow/comptr.h"
#include "com/taskmem.h"

namespace tavrimo::test {
namespace {

const GUID MEDIASUBTYPE_Other = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

class Negotiation : public ::testing::Test {
protected:
  HRESULT constructed = S_OK;
  VideoDecoderProbe *decoder = new VideoDecoderProbe(&constructed);
  Held<VideoDecoderProbe> hold{decoder};
};

struct InputCase {
  const char *name;
  GUID major;
  GUID subtype;
  GUID format;
  long blockSize; // -1: the whole structure, 0: no block
  HRESULT expected;
};

TEST_F(Negotiation, InputTypesAcceptedAndRefused) {
  const InputCase cases[] = {
      {"MPEG-2 with MPEG2VIDEOINFO", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, -1, S_OK},
      {"MPEG-1 with MPEG1VIDEOINFO", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, -1, S_OK},
      {"MPEG-1 subtype, MPEG-2 block", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEG2Video, -1, S_OK},
      {"MPEG-2 subtype, MPEG-1 block", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEGVideo, -1, S_OK},
      {"another major type", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, -1, VFW_E_TYPE_NOT_ACCEPTED},
      {"another subtype", MEDIATYPE_Video, MEDIASUBTYPE_Other, FORMAT_MPEG2Video, -1, VFW_E_TYPE_NOT_ACCEPTED},
      {"uncompressed subtype", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_MPEG2Video, -1, VFW_E_TYPE_NOT_ACCEPTED},
      {"video info format", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_VideoInfo, -1, VFW_E_TYPE_NOT_ACCEPTED},
      {"no MPEG2VIDEOINFO block", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 0, E_INVALIDARG},
      {"no MPEG1VIDEOINFO block", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, 0, E_INVALIDARG},
      {"MPEG-2 block of 111 bytes", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 111, E_INVALIDARG},
      {"MPEG-2 block of 112 bytes", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 112, S_OK},
      {"MPEG-2 block of 4 bytes", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 4, E_INVALIDARG},
      {"MPEG-1 block of 87 bytes", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, 87, E_INVALIDARG},
      {"MPEG-1 block of 88 bytes", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, 88, S_OK},
  };
  for (const InputCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A size the case cannot produce, so that a refused check shows whether it wrote.
    CMediaType before = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 33, 44, 5555);
    ASSERT_EQ(decoder->CheckInputType(&before), S_OK);
    CMediaType mt = MpegVideoType(c.subtype, c.format, 720, 576, 400000, c.blockSize);
    mt.SetType(&c.major);
    EXPECT_EQ(decoder->CheckInputType(&mt), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(decoder->inputBitmapHeader.biWidth, 720);
      EXPECT_EQ(decoder->inputBitmapHeader.biHeight, 576);
      EXPECT_EQ(decoder->inputAvgTimePerFrame, 400000);
    } else {
      EXPECT_EQ(decoder->inputBitmapHeader.biWidth, 33);
      EXPECT_EQ(decoder->inputBitmapHeader.biHeight, 44);
      EXPECT_EQ(decoder->inputAvgTimePerFrame, 5555);
      EXPECT_EQ(decoder->frameDuration, 400000);
    }
  }
  EXPECT_EQ(decoder->CheckInputType(nullptr), E_POINTER);
}

TEST_F(Negotiation, RecordsTheHeaderAndTheFrameDurationFromTheHeight) {
  const struct {
    LONG height;
    REFERENCE_TIME duration;
  } cases[] = {{240, 333667}, {480, 333667}, {576, 400000}, {288, 400000}, {1080, 400000}, {-480, 400000}};
  for (const bool mpeg1 : {false, true}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.height) + (mpeg1 ? " MPEG-1" : " MPEG-2"));
      // The average frame time plays no part in the duration.
      CMediaType mt = MpegVideoType(mpeg1 ? MEDIASUBTYPE_MPEG1Payload : MEDIASUBTYPE_MPEG2_VIDEO,
                                    mpeg1 ? FORMAT_MPEGVideo : FORMAT_MPEG2Video, 352, c.height, 417083);
      ASSERT_EQ(decoder->CheckInputType(&mt), S_OK);
      EXPECT_EQ(decoder->frameDuration, c.duration);
      EXPECT_EQ(decoder->inputAvgTimePerFrame, 417083);
      EXPECT_EQ(decoder->inputBitmapHeader.biSize, sizeof(BITMAPINFOHEADER));
      EXPECT_EQ(decoder->inputBitmapHeader.biWidth, 352);
      EXPECT_EQ(decoder->inputBitmapHeader.biHeight, c.height);
    }
  }
}

TEST_F(Negotiation, OffersFiveOutputTypesWithTheirHeaders) {
  CMediaType input = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 720, 480, 417083);
  reinterpret_cast<MPEG2VIDEOINFO *>(input.Format())->hdr.bmiHeader.biClrUsed = 7;
  reinterpret_cast<MPEG2VIDEOINFO *>(input.Format())->hdr.bmiHeader.biXPelsPerMeter = 99;
  ASSERT_EQ(decoder->CheckInputType(&input), S_OK);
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
  };
  for (int position = 0; position < 5; ++position) {
    SCOPED_TRACE(position);
    CMediaType mt;
    ASSERT_EQ(decoder->GetMediaType(position, &mt), S_OK);
    EXPECT_EQ(*mt.Type(), MEDIATYPE_Video);
    EXPECT_EQ(*mt.Subtype(), expected[position].subtype);
    EXPECT_EQ(*mt.FormatType(), FORMAT_VideoInfo);
    EXPECT_TRUE(mt.IsFixedSize());
    EXPECT_FALSE(mt.IsTemporalCompressed());
    EXPECT_EQ(mt.GetSampleSize(), expected[position].sizeImage);
    ASSERT_EQ(mt.FormatLength(), 88u);
    const auto *info = reinterpret_cast<const VIDEOINFOHEADER *>(mt.Format());
    EXPECT_EQ(info->AvgTimePerFrame, 417083); // the input's, not the frame duration
    EXPECT_EQ(info->rcSource.right, 0);
    EXPECT_EQ(info->rcTarget.bottom, 0);
    EXPECT_EQ(info->dwBitRate, 0u);
    const BITMAPINFOHEADER &bmi = info->bmiHeader;
    EXPECT_EQ(bmi.biSize, sizeof(BITMAPINFOHEADER));
    EXPECT_EQ(bmi.biWidth, 720);
    EXPECT_EQ(bmi.biHeight, expected[position].height);
    EXPECT_EQ(bmi.biPlanes, 1);
    EXPECT_EQ(bmi.biBitCount, expected[position].bitCount);
    EXPECT_EQ(bmi.biCompression, expected[position].compression);
    EXPECT_EQ(bmi.biSizeImage, expected[position].sizeImage);
    EXPECT_EQ(bmi.biXPelsPerMeter, 0);
    EXPECT_EQ(bmi.biClrUsed, 7u);
  }
  CMediaType untouched;
  EXPECT_EQ(decoder->GetMediaType(5, &untouched), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(decoder->GetMediaType(-1, &untouched), E_INVALIDARG);
  EXPECT_FALSE(untouched.IsValid());
}

TEST_F(Negotiation, OfferedSizesHoldPicturesOfOddSizes) {
  // Chroma planes of (w + 1) / 2 x (h + 1) / 2 and packed rows of whole four-byte groups.
  CMediaType input = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 101, 61);
  ASSERT_EQ(decoder->CheckInputType(&input), S_OK);
  const DWORD sizes[] = {101 * 61 + 2 * 51 * 31, 101 * 61 + 2 * 51 * 31, 204 * 61, 204 * 61, 404 * 61};
  for (int position = 0; position < 5; ++position) {
    CMediaType mt;
    ASSERT_EQ(decoder->GetMediaType(position, &mt), S_OK);
    EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER *>(mt.Format())->bmiHeader.biSizeImage,
              sizes[position]) << position;
  }
}

// MPEG-1 and the MPEG-2 profiles and levels make no picture wider or taller than 4096: a type
// that declares one is refused before any memory is set aside for it, and nothing is kept.
TEST_F(Negotiation, DeclaredPicturesBeyondWhatMpegAllowsAreRefused) {
  const struct {
    LONG width, height;
    HRESULT expected;
  } cases[] = {{4096, 4096, S_OK},
               {4096, -4096, S_OK},
               {4097, 480, VFW_E_TYPE_NOT_ACCEPTED},
               {720, 4097, VFW_E_TYPE_NOT_ACCEPTED},
               {720, -4097, VFW_E_TYPE_NOT_ACCEPTED},
               {16000, 16000, VFW_E_TYPE_NOT_ACCEPTED},
               {0x7FFFFFFF, 0x7FFFFFFF, VFW_E_TYPE_NOT_ACCEPTED},
               {0x7FFFFFFF, INT32_MIN, VFW_E_TYPE_NOT_ACCEPTED}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    CMediaType before = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 33, 44, 5555);
    ASSERT_EQ(decoder->CheckInputType(&before), S_OK);
    CMediaType input = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, c.width, c.height);
    EXPECT_EQ(decoder->CheckInputType(&input), c.expected);
    EXPECT_EQ(decoder->inputBitmapHeader.biWidth, c.expected == S_OK ? c.width : 33);
    if (c.expected != S_OK) continue;
    // What is accepted has an image size every buffer can state.
    for (int position = 0; position < 5; ++position) {
      CMediaType mt;
      ASSERT_EQ(decoder->GetMediaType(position, &mt), S_OK);
      EXPECT_GT(reinterpret_cast<const VIDEOINFOHEADER *>(mt.Format())->bmiHeader.biSizeImage, 0u);
    }
  }
}

TEST_F(Negotiation, FormatBlockThatCannotBeAllocated) {
  CMediaType input = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 720, 480);
  ASSERT_EQ(decoder->CheckInputType(&input), S_OK);
  CMediaType mt;
  com::FailNextTaskAllocations(1);
  EXPECT_EQ(decoder->GetMediaType(0, &mt), E_OUTOFMEMORY);
  com::FailNextTaskAllocations(0);
  EXPECT_FALSE(mt.IsValid());
  EXPECT_EQ(mt.Format(), nullptr);
  EXPECT_EQ(mt.FormatLength(), 0u);
}

TEST_F(Negotiation, CheckTransformTakesAnyVideoTypeWithAVideoInfoFormat) {
  CMediaType input = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 720, 480);
  ASSERT_EQ(decoder->CheckInputType(&input), S_OK);
  const BITMAPINFOHEADER header = BitmapHeader(720, 480, 24);
  const struct {
    const char *name;
    GUID major, subtype, format;
    HRESULT expected;
  } cases[] = {
      {"RGB24 with VIDEOINFOHEADER2", MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo2, S_OK},
      {"YUY2 with VIDEOINFOHEADER", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, S_OK},
      {"an unknown video subtype", MEDIATYPE_Video, MEDIASUBTYPE_Other, FORMAT_VideoInfo, S_OK},
      {"MPEG-2 format block", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_MPEG2Video, VFW_E_TYPE_NOT_ACCEPTED},
      {"another major type", MEDIATYPE_Audio, MEDIASUBTYPE_IYUV, FORMAT_VideoInfo, VFW_E_TYPE_NOT_ACCEPTED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CMediaType out = VideoInfoType(c.subtype, c.format, header);
    out.SetType(&c.major);
    EXPECT_EQ(decoder->CheckTransform(&input, &out), c.expected);
  }
  for (int position = 0; position < 5; ++position) {
    CMediaType offered;
    ASSERT_EQ(decoder->GetMediaType(position, &offered), S_OK);
    EXPECT_EQ(decoder->CheckTransform(&input, &offered), S_OK) << position;
  }
  // The input's header is read again, its frame duration not.
  CMediaType other = MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 352, 576, 1234);
  CMediaType out = VideoInfoType(MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, header);
  ASSERT_EQ(decoder->CheckTransform(&other, &out), S_OK);
  EXPECT_EQ(decoder->inputBitmapHeader.biWidth, 352);
  EXPECT_EQ(decoder->inputAvgTimePerFrame, 1234);
  EXPECT_EQ(decoder->frameDuration, 333667);
}

// An allocator that grants what it is told to, for DecideBufferSize on its own.
class ScriptedAllocator : public IMemAllocator {
public:
  STDMETHODIMP QueryInterface(REFIID, void **ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override {
    requested = *request;
    if (FAILED(result)) return result;
    *actual = *request;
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

  HRESULT result = S_OK;
  LONG shortBy = 0;
  ALLOCATOR_PROPERTIES requested{};
};

CMediaType Input720x480() { return FixtureInputType(false, 720, 480); }

TEST(DecideBufferSize, BufferCountAndSizeFromTheConnection) {
  for (const LONG requested : {0, 3}) {
    SCOPED_TRACE(requested);
    VideoGraph graph(Input720x480(), 4096, MEDIASUBTYPE_YUY2);
    graph.renderer->requestedBuffers = requested;
    ASSERT_EQ(graph.Connect(), S_OK);
    com::ComPtr<IMemAllocator> allocator;
    ASSERT_EQ(graph.renderer->Pin()->GetAllocator(allocator.Put()), S_OK);
    ALLOCATOR_PROPERTIES granted{};
    ASSERT_EQ(allocator->GetProperties(&granted), S_OK);
    EXPECT_EQ(granted.cBuffers, requested == 0 ? 2 : requested);
    EXPECT_EQ(granted.cbBuffer, 720 * 480 * 2);

    ScriptedAllocator scripted;
    ALLOCATOR_PROPERTIES props{};
    props.cBuffers = requested;
    props.cbAlign = 16;
    props.cbPrefix = 8;
    graph.decoder->LayoutPending() = false;
    ASSERT_EQ(graph.decoder->DecideBufferSize(&scripted, &props), S_OK);
    EXPECT_EQ(scripted.requested.cBuffers, requested == 0 ? 2 : requested);
    EXPECT_EQ(scripted.requested.cbBuffer, 720 * 480 * 2);
    EXPECT_EQ(scripted.requested.cbAlign, 16);
    EXPECT_EQ(scripted.requested.cbPrefix, 8);
    EXPECT_TRUE(graph.decoder->LayoutPending());

    // Granted less than asked: refused, the layout left as it was.
    graph.decoder->LayoutPending() = false;
    scripted.shortBy = 1;
    props = ALLOCATOR_PROPERTIES{};
    EXPECT_EQ(graph.decoder->DecideBufferSize(&scripted, &props), E_FAIL);
    EXPECT_FALSE(graph.decoder->LayoutPending());
    scripted.result = E_OUTOFMEMORY;
    EXPECT_EQ(graph.decoder->DecideBufferSize(&scripted, &props), E_OUTOFMEMORY);
    EXPECT_EQ(graph.decoder->DecideBufferSize(nullptr, &props), E_POINTER);
    EXPECT_EQ(graph.decoder->DecideBufferSize(&scripted, nullptr), E_POINTER);
  }
}

TEST(DecideBufferSize, UnconnectedOutputAnswersTheConnectionFailure) {
  HRESULT hr = S_OK;
  auto *decoder = new VideoDecoderProbe(&hr);
  Held<VideoDecoderProbe> hold(decoder);
  decoder->GetPin(0);
  ScriptedAllocator scripted;
  ALLOCATOR_PROPERTIES props{};
  EXPECT_EQ(decoder->DecideBufferSize(&scripted, &props), VFW_E_NOT_CONNECTED);
}

TEST(DecideBufferSize, OutputFormatBlocksTooShortForTheirHeader) {
  const BITMAPINFOHEADER header = [] {
    BITMAPINFOHEADER h = BitmapHeader(720, 480, 16, MAKEFOURCC('Y', 'U', 'Y', '2'));
    h.biSizeImage = 720 * 480 * 2;
    return h;
  }();
  const struct {
    GUID format;
    long blockSize;
    bool connects;
  } cases[] = {{FORMAT_VideoInfo, 87, false}, {FORMAT_VideoInfo, 88, true},
               {FORMAT_VideoInfo2, 111, false}, {FORMAT_VideoInfo2, 112, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.blockSize);
    VideoGraph graph(Input720x480(), 4096, MEDIASUBTYPE_YUY2);
    ASSERT_EQ(graph.ConnectInput(), S_OK);
    CMediaType out = VideoInfoType(MEDIASUBTYPE_YUY2, c.format, header, c.blockSize);
    EXPECT_EQ(SUCCEEDED(graph.ConnectOutput(&out)), c.connects);
    EXPECT_EQ(graph.decoder->GetPin(1)->IsConnected() != FALSE, c.connects);
  }
}

TEST(DecideBufferSize, SizeLeftToTheHeaderThatNoBufferHolds) {
  // No biSizeImage: the size comes from the header; one beyond the largest picture in the
  // widest format on a surface twice as wide (128 MiB) is refused, however the header says it.
  const struct {
    LONG width, height;
    bool connects;
  } cases[] = {{720, 480, true},          {8192, 4096, true},  {8193, 8192, false},
               {0x7FFFFFFF, 0x7FFFFFFF, false}, {0x7FFFFFFF, INT32_MIN, false},
               {40000, -40000, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.width);
    VideoGraph graph(Input720x480(), 4096, MEDIASUBTYPE_RGB24);
    ASSERT_EQ(graph.ConnectInput(), S_OK);
    CMediaType out = VideoInfoType(MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, BitmapHeader(c.width, c.height, 24));
    EXPECT_EQ(SUCCEEDED(graph.ConnectOutput(&out)), c.connects);
    if (!c.connects) continue;
    com::ComPtr<IMemAllocator> allocator;
    ASSERT_EQ(graph.renderer->Pin()->GetAllocator(allocator.Put()), S_OK);
    ALLOCATOR_PROPERTIES granted{};
    ASSERT_EQ(allocator->GetProperties(&granted), S_OK);
    EXPECT_EQ(granted.cbBuffer, c.width * 3 * std::abs(c.height));
  }
}

TEST(CompleteConnect, PicksTheRowOfTheConnectionSubtype) {
  const struct {
    int position; // offered type, or -1 for an RGB24 type of the renderer's
    GUID subtype;
    int row;
  } cases[] = {{0, MEDIASUBTYPE_IYUV, 0}, {1, MEDIASUBTYPE_IYUV, 0}, {2, MEDIASUBTYPE_UYVY, 2},
               {3, MEDIASUBTYPE_YUY2, 3},  {4, MEDIASUBTYPE_RGB32, 4}, {-1, MEDIASUBTYPE_RGB24, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.position);
    VideoGraph graph(Input720x480(), 4096, c.subtype);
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
    EXPECT_EQ(graph.decoder->outputFormatIndex, c.row);
    // A row opens the decoder before the buffers are decided; no row opens nothing.
    EXPECT_EQ(graph.decoder->pictureDecoder.HasContext(), c.row >= 0);
  }
}

TEST(CompleteConnect, ConnectingAgainReleasesTheEarlierDecoder) {
  VideoGraph graph(Input720x480(), 4096, MEDIASUBTYPE_YUY2);
  ASSERT_EQ(graph.Connect(), S_OK);
  ASSERT_TRUE(graph.decoder->pictureDecoder.HasContext());
  ASSERT_EQ(graph.DecoderOutput()->Disconnect(), S_OK);
  graph.renderer->Pin()->Disconnect();
  ASSERT_EQ(graph.ConnectOutput(), S_OK);
  EXPECT_TRUE(graph.decoder->pictureDecoder.HasContext());
  EXPECT_EQ(graph.decoder->outputFormatIndex, 3);
  // Whatever the first connection allocated is gone: the sanitizer run checks for leaks.
}

TEST(CompleteConnect, PinThatCannotReportItsType) {
  VideoGraph graph(Input720x480(), 4096, MEDIASUBTYPE_YUY2);
  ASSERT_EQ(graph.ConnectInput(), S_OK);
  // The renderer's pin is not connected, so it has no connection type to give.
  EXPECT_EQ(graph.decoder->CompleteConnect(PINDIR_OUTPUT, graph.renderer->Pin()), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(graph.decoder->outputFormatIndex, -1);
  EXPECT_FALSE(graph.decoder->pictureDecoder.HasContext());
  EXPECT_EQ(graph.decoder->CompleteConnect(PINDIR_INPUT, graph.renderer->Pin()), S_OK);
}

} // namespace
} // namespace tavrimo::test
