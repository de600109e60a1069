// CMediaType and the media type helpers: deep copies, format block ownership, comparison.
#include <gtest/gtest.h>

#include <cstring>

#include <streams.h>

#include "support/filters/FakeUnknown.h"

namespace {

// An IUnknown that counts its references, standing for a type's pUnk.
struct CountingUnknown : tavrimo::testfilters::FakeUnknown<IUnknown> {
  // Starts the count at one, the test's own reference. A copy that takes a reference shows as 2
  // and its release as 1 again, so the count never drops to zero while the object lives on the
  // stack.
  CountingUnknown() : FakeUnknown(1) {}
};

// Subtype and format type are the same in each result, so two types built here differ only in
// major type and block. The bytes are arbitrary and too few for a real WAVEFORMATEX: read them as
// raw bytes, not through that structure.
CMediaType WithFormat(const GUID &major, std::vector<BYTE> format) {
  CMediaType type(&major);
  type.SetSubtype(&MEDIASUBTYPE_PCM);
  type.SetFormatType(&FORMAT_WaveFormatEx);
  EXPECT_TRUE(type.SetFormat(format.data(), static_cast<ULONG>(format.size())));
  return type;
}

TEST(MediaType, StartsEmptyWithFixedSizeSamplesOfOne) {
  CMediaType type;
  EXPECT_FALSE(type.IsValid());
  EXPECT_EQ(type.majortype, GUID_NULL);
  EXPECT_EQ(type.pbFormat, nullptr);
  EXPECT_EQ(type.cbFormat, 0u);
  EXPECT_TRUE(type.IsFixedSize());
  EXPECT_EQ(type.GetSampleSize(), 1u);
  EXPECT_TRUE(type.IsPartiallySpecified());
}

TEST(MediaType, SettersFillTheFields) {
  CMediaType type;
  type.SetType(&MEDIATYPE_Video);
  type.SetSubtype(&MEDIASUBTYPE_YUY2);
  type.SetFormatType(&FORMAT_VideoInfo);
  type.SetTemporalCompression(TRUE);
  type.SetSampleSize(4096);
  EXPECT_EQ(*type.Type(), MEDIATYPE_Video);
  EXPECT_EQ(*type.Subtype(), MEDIASUBTYPE_YUY2);
  EXPECT_EQ(*type.FormatType(), FORMAT_VideoInfo);
  EXPECT_TRUE(type.IsTemporalCompressed());
  EXPECT_EQ(type.GetSampleSize(), 4096u);
  EXPECT_FALSE(type.IsPartiallySpecified());
  // Zero is not kept as a fixed size of zero: it turns the fixed-size flag off, and GetSampleSize
  // then answers 0.
  type.SetSampleSize(0); // variable
  EXPECT_FALSE(type.IsFixedSize());
  EXPECT_EQ(type.GetSampleSize(), 0u);
}

TEST(MediaType, FormatBlockIsACopyOwnedByTheType) {
  std::vector<BYTE> bytes = {1, 2, 3, 4, 5};
  CMediaType type = WithFormat(MEDIATYPE_Audio, bytes);
  ASSERT_EQ(type.FormatLength(), 5u);
  EXPECT_NE(type.Format(), bytes.data());
  // Writing to the vector after the call tells a real copy from a stored pointer: the type must
  // still hold 1.
  bytes[0] = 99;
  EXPECT_EQ(type.Format()[0], 1);

  CMediaType copy(type);
  EXPECT_NE(copy.Format(), type.Format());
  EXPECT_EQ(copy, type);
  copy.Format()[1] = 42;
  EXPECT_NE(copy, type);
  EXPECT_EQ(type.Format()[1], 2);

  CMediaType assigned;
  assigned = type;
  EXPECT_EQ(assigned, type);
  // The reference names the same object, so the assignment gets itself as its source. Freeing the
  // old block before copying would lose the very bytes to be copied.
  const CMediaType &self = assigned;
  assigned = self; // no change, nothing freed
  EXPECT_EQ(assigned, type);
  assigned = CMediaType(); // the old block is freed (the sanitizer build checks leaks)
  EXPECT_EQ(assigned.Format(), nullptr);
  EXPECT_EQ(assigned.FormatLength(), 0u);
}

TEST(MediaType, FormatBufferHelpers) {
  CMediaType type = WithFormat(MEDIATYPE_Audio, {1, 2, 3, 4});
  BYTE *block = type.Format();
  EXPECT_EQ(type.AllocFormatBuffer(4), block); // the same length keeps the block
  // Only the first four bytes are compared after growing: the two added ones have no set value.
  // From here on the old pointer in block may be stale and is not used again.
  BYTE *grown = type.ReallocFormatBuffer(6);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(type.FormatLength(), 6u);
  EXPECT_EQ(std::memcmp(grown, "\x01\x02\x03\x04", 4), 0);
  BYTE *shrunk = type.ReallocFormatBuffer(2);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(std::memcmp(shrunk, "\x01\x02", 2), 0);
  type.ResetFormatBuffer();
  EXPECT_EQ(type.Format(), nullptr);
  EXPECT_EQ(type.FormatLength(), 0u);
  // No bytes to copy from: refused, and the type is left as it was.
  EXPECT_FALSE(type.SetFormat(nullptr, 4));
  EXPECT_EQ(type.FormatLength(), 0u);
  // Null is refused only together with a length. With length zero there is nothing to read, so the
  // call succeeds.
  EXPECT_TRUE(type.SetFormat(nullptr, 0));
}

// Each unequal type differs in one respect: the last byte, the length (with {1, 2} a prefix of {1,
// 2, 3}), the major type, then the subtype.
TEST(MediaType, EqualityLooksAtTheGuidsAndTheFormatBytes) {
  CMediaType a = WithFormat(MEDIATYPE_Audio, {1, 2, 3});
  EXPECT_EQ(a, WithFormat(MEDIATYPE_Audio, {1, 2, 3}));
  EXPECT_NE(a, WithFormat(MEDIATYPE_Audio, {1, 2, 4}));
  EXPECT_NE(a, WithFormat(MEDIATYPE_Audio, {1, 2}));
  EXPECT_NE(a, WithFormat(MEDIATYPE_Video, {1, 2, 3}));
  CMediaType other = a;
  other.SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
  EXPECT_NE(a, other);
}

// One partial type and whether the full type matches it. GUID_NULL in a field leaves that field
// open.
struct PartialCase {
  const char *name;
  const GUID *major;
  const GUID *sub;
  const GUID *format;
  std::vector<BYTE> block;
  bool matches;
};

class MediaTypePartial : public testing::TestWithParam<PartialCase> {};

TEST_P(MediaTypePartial, MatchesOnlyTheFieldsGiven) {
  const PartialCase &c = GetParam();
  const CMediaType full = WithFormat(MEDIATYPE_Audio, {7, 8});
  CMediaType partial;
  partial.SetType(c.major);
  partial.SetSubtype(c.sub);
  partial.SetFormatType(c.format);
  // An empty block is left unset, so the partial type then has no format block at all.
  if (!c.block.empty()) partial.SetFormat(c.block.data(), static_cast<ULONG>(c.block.size()));
  EXPECT_EQ(full.MatchesPartial(&partial) != FALSE, c.matches);
}

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores. A given format type brings the block into play: {7, 8} matches, {7, 9} does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaTypePartial,
    testing::Values(
        PartialCase{"Nothing", &GUID_NULL, &GUID_NULL, &GUID_NULL, {}, true},
        PartialCase{"MajorOnly", &MEDIATYPE_Audio, &GUID_NULL, &GUID_NULL, {}, true},
        PartialCase{"OtherMajor", &MEDIATYPE_Video, &GUID_NULL, &GUID_NULL, {}, false},
        PartialCase{"Subtype", &GUID_NULL, &MEDIASUBTYPE_PCM, &GUID_NULL, {}, true},
        PartialCase{"OtherSubtype", &GUID_NULL, &MEDIASUBTYPE_DOLBY_AC3, &GUID_NULL, {}, false},
        PartialCase{
            "FormatWithItsBlock", &GUID_NULL, &GUID_NULL, &FORMAT_WaveFormatEx, {7, 8}, true},
        PartialCase{
            "FormatWithAnotherBlock", &GUID_NULL, &GUID_NULL, &FORMAT_WaveFormatEx, {7, 9}, false},
        PartialCase{"OtherFormat", &GUID_NULL, &GUID_NULL, &FORMAT_VideoInfo, {}, false}),
    [](const testing::TestParamInfo<PartialCase> &info) { return info.param.name; });

TEST(MediaType, HeapCopiesAreDeepAndDeleteFreesThem) {
  CMediaType type = WithFormat(MEDIATYPE_Audio, {1, 2, 3});
  CountingUnknown unknown;
  // Stored without AddRef, so the type borrows this pointer and the count stays 1. CreateMediaType
  // takes a reference of its own, making 2, and DeleteMediaType gives it back.
  type.pUnk = &unknown;
  AM_MEDIA_TYPE *copy = CreateMediaType(&type);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->pbFormat, type.pbFormat);
  EXPECT_EQ(std::memcmp(copy->pbFormat, type.pbFormat, 3), 0);
  EXPECT_EQ(unknown.References(), 2u);
  DeleteMediaType(copy);
  EXPECT_EQ(unknown.References(), 1u);
  DeleteMediaType(nullptr); // harmless

  // Here the structure is the caller's: FreeMediaType releases what it points to and clears the
  // fields, but does not free the structure itself. The cleared fields are what make a second call
  // harmless.
  AM_MEDIA_TYPE held{};
  ASSERT_EQ(CopyMediaType(&held, &type), S_OK);
  EXPECT_EQ(unknown.References(), 2u);
  FreeMediaType(held);
  EXPECT_EQ(held.pbFormat, nullptr);
  EXPECT_EQ(held.cbFormat, 0u);
  EXPECT_EQ(held.pUnk, nullptr);
  EXPECT_EQ(unknown.References(), 1u);
  FreeMediaType(held); // twice is harmless
  EXPECT_EQ(CopyMediaType(nullptr, &type), E_POINTER);
  EXPECT_EQ(CreateMediaType(nullptr), nullptr);

  // The type is declared before unknown and so destroyed after it. Its destructor releases pUnk,
  // which would by then be a dead object, and a reference the type never took.
  type.pUnk = nullptr;
}

TEST(MediaType, ATypeWithAFormatLengthButNoBlockCopiesAsNoBlock) {
  AM_MEDIA_TYPE broken{};
  broken.majortype = MEDIATYPE_Audio;
  broken.cbFormat = 16; // and pbFormat null
  // The copy must not read 16 bytes from a null pointer. It drops the length too, so that length
  // and pointer agree.
  CMediaType copy(broken);
  EXPECT_EQ(copy.Format(), nullptr);
  EXPECT_EQ(copy.FormatLength(), 0u);
  EXPECT_EQ(*copy.Type(), MEDIATYPE_Audio);
}

} // namespace
