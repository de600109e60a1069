// DVD LPCM whose format changes inside the stream, from real VOBs: 0.4 s of 16-bit 48 kHz
// stereo, then 0.4 s at 96 kHz, of 24 bits or of six channels. The packets are read with
// libavformat and handed on as a DVD splitter does, without the three bytes of the LPCM
// header in front of each, the packet at the change carrying the new type. Each part is held
// against libavcodec's own decode of its packets, headers and all.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AudioDecoderTestAccess.h"
#include "AudioTestGraph.h"
#include "ConverterModel.h"
#include "Reference.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace {

using audiotest::AudioType;
using audiotest::Chain;
using audiotest::Frames;
using audiotest::ModelConvertFrom;
using audiotest::StereoFrame;
using tavrimo::test::FixturePath;
using Access = AudioDecoderTestAccess;

constexpr REFERENCE_TIME kSecond = 10000000;

// One packet of the stream as the file holds it: the LPCM header, then the samples.
using Packet = std::vector<uint8_t>;

std::vector<Packet> ReadLpcmPackets(const std::string &path) {
  AVFormatContext *raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return {};
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> input(
      raw, [](AVFormatContext *c) { avformat_close_input(&c); });
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return {};
  const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  std::vector<Packet> packets;
  AVPacket *packet = av_packet_alloc();
  while (stream >= 0 && av_read_frame(input.get(), packet) >= 0) {
    if (packet->stream_index == stream)
      packets.emplace_back(packet->data, packet->data + packet->size);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return packets;
}

// What the LPCM header says: sample size, rate and channels.
struct LpcmFormat {
  WORD bits;
  DWORD rate;
  WORD channels;
  bool operator==(const LpcmFormat &) const = default;
};

LpcmFormat FormatOf(const Packet &packet) {
  static const DWORD kRates[] = {48000, 96000, 44100, 32000};
  const uint8_t b = packet[1];
  return {static_cast<WORD>(16 + 4 * (b >> 6)), kRates[(b >> 4) & 3],
          static_cast<WORD>((b & 7) + 1)};
}

// A part of the stream decoded by libavcodec's DVD LPCM decoder, brought to interleaved 16-bit
// stereo at its own rate by libswresample (six channels mixed down as it mixes them).
struct Part {
  LpcmFormat format;
  std::vector<int16_t> stereo;
};

std::vector<Part> DecodeParts(const std::vector<Packet> &packets) {
  std::vector<Part> parts;
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PCM_DVD);
  AVCodecContext *decoder = avcodec_alloc_context3(codec);
  if (decoder == nullptr || avcodec_open2(decoder, codec, nullptr) < 0) return {};
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  SwrContext *swr = nullptr;
  std::vector<uint8_t> padded;
  for (const Packet &bytes : packets) {
    if (parts.empty() || !(parts.back().format == FormatOf(bytes))) {
      parts.push_back({FormatOf(bytes), {}});
      swr_free(&swr);
    }
    padded.assign(bytes.begin(), bytes.end());
    padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = static_cast<int>(bytes.size());
    if (avcodec_send_packet(decoder, packet) < 0) continue;
    while (avcodec_receive_frame(decoder, frame) >= 0) {
      AVChannelLayout in{}, out{};
      av_channel_layout_default(&in, frame->ch_layout.nb_channels);
      av_channel_layout_default(&out, 2);
      if (swr == nullptr && (swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, frame->sample_rate,
                                                 &in, static_cast<AVSampleFormat>(frame->format),
                                                 frame->sample_rate, 0, nullptr) < 0 ||
                             swr_init(swr) < 0))
        swr_free(&swr);
      std::vector<int16_t> &stereo = parts.back().stereo;
      const size_t at = stereo.size();
      stereo.resize(at + 2 * static_cast<size_t>(frame->nb_samples));
      auto *target = reinterpret_cast<uint8_t *>(stereo.data() + at);
      const int made =
          swr == nullptr
              ? 0
              : swr_convert(swr, &target, frame->nb_samples,
                            const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
      stereo.resize(at + 2 * static_cast<size_t>(std::max(made, 0)));
      av_frame_unref(frame);
    }
  }
  swr_free(&swr);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  return parts;
}

CMediaType LpcmType(const LpcmFormat &f) {
  return AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, f.channels, f.rate, f.bits, WAVE_FORMAT_PCM);
}

std::vector<StereoFrame> Joined(std::vector<StereoFrame> a, const std::vector<StereoFrame> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The output the decoder is connected with, and what downstream then does with a new type.
enum class Output {
  Fixed,       // 44100 Hz stereo, whatever the stream: every part converted to it
  OwnRefused,  // the stream's own rate, and a renderer that keeps its type (a file writer)
  OwnAccepted, // the stream's own rate, and a renderer that takes a new one
};

struct ChangeCase {
  const char *name;
  const char *file;
  LpcmFormat second;
};

const ChangeCase kChanges[] = {
    {"Rate", "vob_lpcm_rate.vob", {16, 96000, 2}},
    {"Bits", "vob_lpcm_bits.vob", {24, 48000, 2}},
    {"Channels", "vob_lpcm_channels.vob", {16, 48000, 6}},
};

class LpcmFormatChange : public ::testing::TestWithParam<std::tuple<ChangeCase, Output>> {};

// The sound before the change is the reference's to the sample (converted where the output
// is the fixed type), the sound after it the reference's of the second part: as it is where
// the output is in its format (the new rate carried on the first sample of the part where
// downstream takes it), else converted to the connected type; the stereo output mixes six
// channels down and takes the high 16 bits of 24. Nothing is lost or made up at the change.
TEST_P(LpcmFormatChange, EachPartComesOutAsTheReferenceDecodesIt) {
  const ChangeCase &c = std::get<0>(GetParam());
  const Output output = std::get<1>(GetParam());
  const std::vector<Packet> packets = ReadLpcmPackets(FixturePath(c.file));
  ASSERT_GT(packets.size(), 40u);
  const std::vector<Part> parts = DecodeParts(packets);
  ASSERT_EQ(parts.size(), 2u);
  const LpcmFormat first{16, 48000, 2};
  ASSERT_TRUE(parts[0].format == first);
  ASSERT_TRUE(parts[1].format == c.second);
  // 0.4 s each, to a packet.
  EXPECT_NEAR(static_cast<double>(parts[0].stereo.size()) / 2 / 48000, 0.4, 0.011);
  EXPECT_NEAR(static_cast<double>(parts[1].stereo.size()) / 2 / c.second.rate, 0.4, 0.011);

  Chain chain(LpcmType(first));
  ASSERT_EQ(chain.connectOutput, S_OK);
  CMediaType own;
  if (output != Output::Fixed) {
    ASSERT_EQ(chain.decoder->GetMediaType(1, &own), S_OK);
    ASSERT_EQ(chain.ReconnectOutput(&own), S_OK);
    if (output == Output::OwnAccepted)
      chain.renderer->AcceptEveryTypeWhileConnected();
    else
      chain.renderer->KeepTypeWhileConnected();
  }
  const CMediaType connected = chain.renderer->ConnectionType();
  ASSERT_EQ(chain.Pause(), S_OK);
  const CMediaType changed = LpcmType(c.second);
  bool changing = false;
  for (size_t i = 0; i < packets.size(); ++i) {
    const bool change = !changing && !(FormatOf(packets[i]) == first);
    changing = changing || change;
    const std::optional<REFERENCE_TIME> start =
        i == 0 ? std::optional<REFERENCE_TIME>(0) : std::nullopt;
    ASSERT_EQ(chain.Push(packets[i].data() + 3, packets[i].size() - 3, start, false,
                         change ? &changed : nullptr),
              S_OK)
        << "packet " << i;
  }
  ASSERT_TRUE(changing);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  EXPECT_EQ(chain.renderer->EndOfStreamCount(), 1);

  const std::vector<StereoFrame> before = Frames(parts[0].stereo);
  const std::vector<StereoFrame> after = Frames(parts[1].stereo);
  const int secondRate = static_cast<int>(c.second.rate);
  std::vector<StereoFrame> expected;
  double phase = 0.0;
  if (output == Output::Fixed) {
    expected = ModelConvertFrom(parts[0].stereo, 2, 48000, 44100, phase);
    expected = Joined(expected, ModelConvertFrom(parts[1].stereo, 2, secondRate, 44100, phase));
  } else if (output == Output::OwnRefused && secondRate != 48000) {
    expected = Joined(before, ModelConvertFrom(parts[1].stereo, 2, secondRate, 48000, phase));
  } else {
    expected = Joined(before, after);
  }
  const std::vector<StereoFrame> got = Frames(chain.AllSamples());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "at output frame " << i;

  // A new type only where downstream takes it and the rate changed; the times count at each
  // sample's own byte rate, from the first on without a gap.
  const auto samples = chain.renderer->Samples();
  const bool followed = output == Output::OwnAccepted && secondRate != 48000;
  DWORD rate = reinterpret_cast<const WAVEFORMATEX *>(connected.Format())->nAvgBytesPerSec;
  REFERENCE_TIME next = 0;
  size_t typed = 0, bytesBefore = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto &r = samples[i];
    if (r.mediaType) {
      ++typed;
      ASSERT_GE(r.mediaType->FormatLength(), sizeof(WAVEFORMATEX));
      const auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(r.mediaType->Format());
      EXPECT_EQ(wfx->nSamplesPerSec, c.second.rate);
      EXPECT_EQ(wfx->nChannels, 2);
      EXPECT_EQ(wfx->wBitsPerSample, 16);
      rate = wfx->nAvgBytesPerSec;
    }
    if (typed == 0) bytesBefore += r.bytes.size();
    ASSERT_EQ(r.start, next) << "sample " << i;
    ASSERT_EQ(*r.stop - *r.start, static_cast<REFERENCE_TIME>(r.bytes.size()) * kSecond / rate)
        << "sample " << i;
    next = *r.stop;
  }
  EXPECT_EQ(typed, followed ? 1u : 0u);
  if (followed) {
    EXPECT_EQ(bytesBefore, before.size() * 4) << "the new type starts the new part";
  } else {
    EXPECT_EQ(chain.renderer->ConnectionType(), connected);
  }
}

INSTANTIATE_TEST_SUITE_P(Vobs, LpcmFormatChange,
                         ::testing::Combine(::testing::ValuesIn(kChanges),
                                            ::testing::Values(Output::Fixed, Output::OwnRefused,
                                                              Output::OwnAccepted)),
                         [](const ::testing::TestParamInfo<std::tuple<ChangeCase, Output>> &info) {
                           const Output output = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) +
                                  (output == Output::Fixed        ? "_FixedType"
                                   : output == Output::OwnRefused ? "_OwnRateKept"
                                                                  : "_OwnRateFollowed");
                         });

// A type the decoder cannot read the bytes by is refused as the sample that carries it comes
// (the stream ends there, as the platform ends it for a type its pin refuses); the recorded
// type stays, the sound before it is all there, and after a flush the stream goes on in its
// type, equal to the reference.
TEST(LpcmFormatChange, ATypeThatCannotBeReadIsRefusedAndTheStreamGoesOnInItsType) {
  const std::vector<Packet> packets = ReadLpcmPackets(FixturePath("vob_lpcm_rate.vob"));
  ASSERT_GT(packets.size(), 40u);
  const std::vector<Part> parts = DecodeParts({packets.begin(), packets.begin() + 30});
  ASSERT_EQ(parts.size(), 1u);
  const LpcmFormat first{16, 48000, 2};
  auto samplesOf = [&](size_t from, size_t to) {
    std::vector<int16_t> values;
    for (size_t i = from; i < to; ++i)
      for (size_t at = 3; at + 1 < packets[i].size(); at += 2)
        values.push_back(static_cast<int16_t>(packets[i][at] << 8 | packets[i][at + 1]));
    return values;
  };
  // The reference and the packets' own big-endian samples agree.
  ASSERT_EQ(samplesOf(0, 30), parts[0].stereo);

  CMediaType shortBlock = LpcmType(first);
  const WAVEFORMATEX wfx = *reinterpret_cast<const WAVEFORMATEX *>(shortBlock.Format());
  shortBlock.SetFormat(reinterpret_cast<const BYTE *>(&wfx), 8);
  CMediaType noFormat = LpcmType(first);
  noFormat.SetFormatType(&FORMAT_None);
  const struct {
    const char *what;
    CMediaType type;
  } refused[] = {
      {"a format block shorter than a wave format", shortBlock},
      {"another format type", noFormat},
      {"no channels", LpcmType({16, 48000, 0})},
      {"12-bit samples", LpcmType({12, 48000, 2})},
      {"32-bit samples", LpcmType({32, 48000, 2})},
      {"a rate of 0", LpcmType({16, 0, 2})},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.what);
    Chain chain(LpcmType(first));
    ASSERT_EQ(chain.Pause(), S_OK);
    for (size_t i = 0; i < 10; ++i)
      ASSERT_EQ(chain.Push(packets[i].data() + 3, packets[i].size() - 3), S_OK);
    EXPECT_NE(chain.decoder->GetPin(0)->QueryAccept(&r.type), S_OK);
    EXPECT_EQ(chain.Push(packets[10].data() + 3, packets[10].size() - 3, {}, false, &r.type),
              VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(chain.renderer->EndOfStreamCount(), 1);
    const WAVEFORMATEX recorded = Access::Input(*chain.decoder.Get());
    EXPECT_EQ(recorded.nSamplesPerSec, 48000u);
    EXPECT_EQ(recorded.nChannels, 2);
    EXPECT_EQ(recorded.wBitsPerSample, 16);
    double phase = 0.0;
    EXPECT_EQ(Frames(chain.AllSamples()),
              ModelConvertFrom(samplesOf(0, 10), 2, 48000, 44100, phase));

    ASSERT_EQ(chain.source->BeginFlush(), S_OK);
    ASSERT_EQ(chain.source->EndFlush(), S_OK);
    const size_t flushed = chain.renderer->AllBytes().size() / 4;
    for (size_t i = 10; i < 30; ++i)
      ASSERT_EQ(chain.Push(packets[i].data() + 3, packets[i].size() - 3), S_OK);
    ASSERT_EQ(chain.source->EndOfStream(), S_OK);
    const std::vector<StereoFrame> all = Frames(chain.AllSamples());
    const std::vector<StereoFrame> rest(all.begin() + static_cast<long>(flushed), all.end());
    EXPECT_EQ(rest, ModelConvertFrom(samplesOf(10, 30), 2, 48000, 44100, phase));
  }
}

} // namespace
