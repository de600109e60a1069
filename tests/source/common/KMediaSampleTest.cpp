/*
 * Tests a reference-counted media sample that owns its buffer and media type, and the function
 * that carries properties from one sample to another. A scripted fake plays source or destination
 * wherever an answer is needed that the real class cannot give. Copying runs in a fixed order,
 * which several tests rely on: sample times, media times, sync point, preroll, discontinuity,
 * media type, then length. An unexpected flag answer stops it there, while a failed type copy
 * still lets the length through. Allocation failures are injected through process-wide counters,
 * armed just before the call concerned.
 */
#include "KMediaSample.h"

#include "support/filters/FakeUnknown.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

namespace {

// An IMediaSample with scripted answers, used as a source with properties a KMediaSample cannot
// have (VFW_S_NO_STOP_TIME, broken flag queries) and as a destination that is not a
// KMediaSample. It lives on the stack; the code under test never keeps a reference.
class FakeSample final : public tavrimo::testfilters::FakeUnknown<IMediaSample> {
public:
  // The size must not be negative. Bytes count up from 1 and wrap, so byte i is (i + 1) modulo
  // 256: byte 3 is 4 and byte 299 is 44. This makes a shifted or shortened copy visible.
  explicit FakeSample(LONG size = 0)
      : FakeUnknown(1), data(static_cast<size_t>(size)), reportedLength(size) {
    std::iota(data.begin(), data.end(), BYTE{1});
  }

  // Answers S_OK even with a null pointer, so the code under test must look at the pointer and not
  // only at the result.
  STDMETHODIMP GetPointer(BYTE **ppBuffer) override {
    *ppBuffer = nullPointer ? nullptr : data.data();
    return S_OK;
  }
  // The capacity, which stays as built and does not follow reportedLength. A KMediaSample differs:
  // its GetSize follows the data length.
  STDMETHODIMP_(LONG) GetSize() override { return static_cast<LONG>(data.size()); }
  STDMETHODIMP GetTime(REFERENCE_TIME *pStart, REFERENCE_TIME *pEnd) override {
    // Tests for failure and not for S_OK, because VFW_S_NO_STOP_TIME is a success code under which
    // the times are still written.
    if (FAILED(timeAnswer)) return timeAnswer;
    *pStart = start;
    *pEnd = end;
    return timeAnswer;
  }
  STDMETHODIMP SetTime(REFERENCE_TIME *pStart, REFERENCE_TIME *pEnd) override {
    start = *pStart;
    end = *pEnd;
    // Also serves as a trace: a test can read timeAnswer to see whether the copy got as far as
    // setting times.
    timeAnswer = S_OK;
    return S_OK;
  }
  // The flag answers are handed out raw, so a test can script E_FAIL or a success code that is
  // neither S_OK nor S_FALSE.
  STDMETHODIMP IsSyncPoint() override { return syncAnswer; }
  STDMETHODIMP SetSyncPoint(BOOL value) override { return Store(syncAnswer, value); }
  STDMETHODIMP IsPreroll() override { return prerollAnswer; }
  STDMETHODIMP SetPreroll(BOOL value) override { return Store(prerollAnswer, value); }
  STDMETHODIMP_(LONG) GetActualDataLength() override { return reportedLength; }
  STDMETHODIMP SetActualDataLength(LONG length) override {
    // Takes any length without a check against the buffer, so a test sees exactly what the caller
    // passed.
    reportedLength = length;
    return S_OK;
  }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **ppType) override {
    *ppType = nullptr;
    if (FAILED(typeAnswer)) return typeAnswer;
    if (!type) return S_FALSE;
    *ppType = CreateMediaType(&*type);
    // Runs after the fake has made its own copy. An allocation failure armed here therefore hits
    // the receiver's copy and not this one.
    if (afterGetMediaType) afterGetMediaType();
    return *ppType ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *pType) override {
    type.emplace(*pType);
    return S_OK;
  }
  STDMETHODIMP IsDiscontinuity() override { return discontinuityAnswer; }
  STDMETHODIMP SetDiscontinuity(BOOL value) override { return Store(discontinuityAnswer, value); }
  STDMETHODIMP GetMediaTime(LONGLONG *pStart, LONGLONG *pEnd) override {
    if (mediaTimeAnswer != S_OK) return mediaTimeAnswer;
    *pStart = mediaStart;
    *pEnd = mediaEnd;
    return S_OK;
  }
  STDMETHODIMP SetMediaTime(LONGLONG *pStart, LONGLONG *pEnd) override {
    // A null start clears the media time, and the end pointer is then not looked at.
    if (!pStart) {
      mediaTimeAnswer = VFW_E_MEDIA_TIME_NOT_SET;
      return S_OK;
    }
    mediaStart = *pStart;
    mediaEnd = *pEnd;
    mediaTimeAnswer = S_OK;
    return S_OK;
  }

  std::vector<BYTE> data;
  // Kept apart from data.size() so that a source can claim zero, a negative number or fewer bytes
  // than it has.
  LONG reportedLength;
  bool nullPointer = false;
  // These defaults describe a sample with no times, no flags and no type, like a new KMediaSample.
  // A test changes only what it is about.
  HRESULT timeAnswer = VFW_E_SAMPLE_TIME_NOT_SET;
  REFERENCE_TIME start = 0, end = 0;
  HRESULT mediaTimeAnswer = VFW_E_MEDIA_TIME_NOT_SET;
  LONGLONG mediaStart = 0, mediaEnd = 0;
  HRESULT syncAnswer = S_FALSE, prerollAnswer = S_FALSE, discontinuityAnswer = S_FALSE;
  std::optional<CMediaType> type;
  HRESULT typeAnswer = S_OK;
  void (*afterGetMediaType)() = nullptr;

private:
  static HRESULT Store(HRESULT &answer, BOOL value) {
    // Any nonzero BOOL counts as set. The query answers S_OK for set and S_FALSE for clear.
    answer = value ? S_OK : S_FALSE;
    return S_OK;
  }
};

// Holds the creator's reference of a new sample, as the video filter's Receive does.
struct SampleRef {
  // A new sample starts with a count of 0, so this takes the first reference. The matching Release
  // in the destructor then deletes the object. Copying is disabled because two owners would
  // release the one reference twice.
  explicit SampleRef(KMediaSample *sample) : p(sample) { p->AddRef(); }
  ~SampleRef() { p->Release(); }
  SampleRef(const SampleRef &) = delete;
  SampleRef &operator=(const SampleRef &) = delete;
  KMediaSample *operator->() const { return p; }
  KMediaSample *p;
};

SampleRef RawSample(LONG length, const BYTE *data = nullptr) {
  // Can be returned by value although SampleRef has no copy, because the object is built directly
  // in the caller's variable.
  return SampleRef(new KMediaSample(data, length));
}

// A video media type with a format block, so that a shallow copy would show as a double free.
CMediaType VideoType(BYTE fill) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  std::vector<BYTE> format(112, fill);
  // Copies the block, so the local vector may go away. The fill byte is what tells one type from
  // another in comparisons, since the other fields are the same.
  mt.SetFormat(format.data(), static_cast<ULONG>(format.size()));
  return mt;
}

std::vector<BYTE> Bytes(KMediaSample *sample) {
  BYTE *p = nullptr;
  EXPECT_EQ(S_OK, sample->GetPointer(&p));
  LONG n = sample->GetActualDataLength();
  // An empty or failed sample may have a null pointer, so the range is built only when there are
  // bytes.
  return n > 0 ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
}

// A source carrying every property, each distinguishable from a new sample's.
FakeSample RichSource(LONG size) {
  // Every property differs from the defaults, so a value that fails to arrive in a copy cannot
  // pass unnoticed.
  FakeSample source(size);
  source.timeAnswer = S_OK;
  source.start = 1000;
  source.end = 2000;
  source.mediaTimeAnswer = S_OK;
  source.mediaStart = 7;
  source.mediaEnd = 9;
  source.syncAnswer = S_OK;
  source.prerollAnswer = S_OK;
  source.discontinuityAnswer = S_OK;
  source.type = VideoType(0x5A);
  return source;
}

TEST(KMediaSample, NewSampleHasNoTimesNoFlagsNoType) {
  const BYTE bytes[] = {9, 8, 7, 6, 5};
  SampleRef sample = RawSample(5, bytes);
  ASSERT_TRUE(sample->HasBuffer());
  EXPECT_EQ(5, sample->GetSize());
  EXPECT_EQ(5, sample->GetActualDataLength());
  EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 5), Bytes(sample.p));

  // Filled with 11 and 12 beforehand to show that a failing GetTime leaves the caller's variables
  // untouched.
  REFERENCE_TIME start = 11, end = 12;
  EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, sample->GetTime(&start, &end));
  EXPECT_EQ(11, start);
  EXPECT_EQ(12, end);
  LONGLONG mediaStart = 0, mediaEnd = 0;
  EXPECT_EQ(VFW_E_MEDIA_TIME_NOT_SET, sample->GetMediaTime(&mediaStart, &mediaEnd));
  EXPECT_EQ(S_FALSE, sample->IsSyncPoint());
  EXPECT_EQ(S_FALSE, sample->IsPreroll());
  EXPECT_EQ(S_FALSE, sample->IsDiscontinuity());
  // Any pointer that is not null will do; it is never followed. It shows that GetMediaType stores
  // null when there is no type.
  AM_MEDIA_TYPE *mt = reinterpret_cast<AM_MEDIA_TYPE *>(&start);
  EXPECT_EQ(S_FALSE, sample->GetMediaType(&mt));
  EXPECT_EQ(nullptr, mt);
}

TEST(KMediaSample, RawLengthsWithoutDataOrBelowZero) {
  SampleRef uninitialised = RawSample(64);
  EXPECT_TRUE(uninitialised->HasBuffer());
  EXPECT_EQ(64, uninitialised->GetSize());
  // A negative length describes no bytes: the sample is empty, not a huge allocation.
  SampleRef negative = RawSample(-5);
  EXPECT_TRUE(negative->HasBuffer());
  EXPECT_EQ(0, negative->GetSize());
  // The negative length was turned into a capacity of 0, so even one byte is too many.
  EXPECT_EQ(E_INVALIDARG, negative->SetActualDataLength(1));
}

TEST(KMediaSample, SampleTimes) {
  SampleRef sample = RawSample(1);
  REFERENCE_TIME start = 100, end = 200;
  ASSERT_EQ(S_OK, sample->SetTime(&start, &end));

  REFERENCE_TIME gotStart = 0, gotEnd = 0;
  EXPECT_EQ(S_OK, sample->GetTime(&gotStart, &gotEnd));
  EXPECT_EQ(100, gotStart);
  EXPECT_EQ(200, gotEnd);
  // GetTime accepts null for either or both outputs, and serves as a plain test for times being
  // set. GetMediaTime is stricter and refuses nulls.
  EXPECT_EQ(S_OK, sample->GetTime(nullptr, nullptr));
  gotStart = gotEnd = 0;
  EXPECT_EQ(S_OK, sample->GetTime(nullptr, &gotEnd));
  EXPECT_EQ(0, gotStart);
  EXPECT_EQ(200, gotEnd);

  // -1 in either place is the "not set" value.
  struct Case {
    REFERENCE_TIME start, end;
  };
  // One -1 is enough to make the pair count as not set, although SetTime itself reports success.
  for (Case c : {Case{-1, 200}, Case{100, -1}}) {
    SCOPED_TRACE(testing::Message() << c.start << ", " << c.end);
    ASSERT_EQ(S_OK, sample->SetTime(&c.start, &c.end));
    EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, sample->GetTime(&gotStart, &gotEnd));
  }
}

TEST(KMediaSample, MediaTimes) {
  SampleRef sample = RawSample(1);
  LONGLONG start = 5, end = 6;
  LONGLONG gotStart = 0, gotEnd = 0;
  // Null pointers are refused before the "not set" test.
  EXPECT_EQ(E_POINTER, sample->GetMediaTime(nullptr, &gotEnd));
  EXPECT_EQ(E_POINTER, sample->GetMediaTime(&gotStart, nullptr));

  ASSERT_EQ(S_OK, sample->SetMediaTime(&start, &end));
  EXPECT_EQ(S_OK, sample->GetMediaTime(&gotStart, &gotEnd));
  EXPECT_EQ(5, gotStart);
  EXPECT_EQ(6, gotEnd);
  EXPECT_EQ(E_POINTER, sample->GetMediaTime(nullptr, nullptr));

  LONGLONG other = 99;
  // One null alone is refused and the earlier 5 and 6 stay. Only both nulls together clear the
  // media time.
  EXPECT_EQ(E_POINTER, sample->SetMediaTime(&other, nullptr));
  EXPECT_EQ(E_POINTER, sample->SetMediaTime(nullptr, &other));
  EXPECT_EQ(S_OK, sample->GetMediaTime(&gotStart, &gotEnd));
  EXPECT_EQ(5, gotStart);
  EXPECT_EQ(6, gotEnd);

  EXPECT_EQ(S_OK, sample->SetMediaTime(nullptr, nullptr));
  EXPECT_EQ(VFW_E_MEDIA_TIME_NOT_SET, sample->GetMediaTime(&gotStart, &gotEnd));
}

// The setters and queries are called through IMediaSample member pointers, so one loop covers the
// three flags by virtual dispatch. BOOL{2} checks that any nonzero value counts as set, and the
// alternating FALSE that a flag can be cleared again.
TEST(KMediaSample, FlagsKeepWhatWasSet) {
  struct Flag {
    const char *name;
    HRESULT (STDMETHODCALLTYPE IMediaSample::*set)(BOOL);
    HRESULT (STDMETHODCALLTYPE IMediaSample::*query)();
  };
  const Flag flags[] = {
      {"sync point", &IMediaSample::SetSyncPoint, &IMediaSample::IsSyncPoint},
      {"preroll", &IMediaSample::SetPreroll, &IMediaSample::IsPreroll},
      {"discontinuity", &IMediaSample::SetDiscontinuity, &IMediaSample::IsDiscontinuity},
  };
  for (const Flag &flag : flags) {
    SCOPED_TRACE(flag.name);
    SampleRef sample = RawSample(1);
    IMediaSample *s = sample.p;
    for (BOOL value : {TRUE, FALSE, BOOL{2}, FALSE}) {
      ASSERT_EQ(S_OK, (s->*flag.set)(value));
      EXPECT_EQ(value ? S_OK : S_FALSE, (s->*flag.query)()) << value;
    }
    // Setting one flag leaves the others alone.
    ASSERT_EQ(S_OK, (s->*flag.set)(TRUE));
    int setCount = 0;
    // S_OK is zero, so the result is compared and not used as a truth value. Exactly one match
    // means that the setter reached no other flag.
    for (const Flag &f : flags) setCount += (s->*f.query)() == S_OK;
    EXPECT_EQ(1, setCount);
  }
}

// The bound is the allocation and not the current length: after shrinking to 10, growing back to
// 100 is allowed while 101 is refused. A refused length leaves the current one, here 0, as it was.
TEST(KMediaSample, LengthStaysWithinTheBytesAllocated) {
  SampleRef sample = RawSample(100);
  // One length: GetSize follows SetActualDataLength.
  ASSERT_EQ(S_OK, sample->SetActualDataLength(10));
  EXPECT_EQ(10, sample->GetSize());
  EXPECT_EQ(10, sample->GetActualDataLength());
  ASSERT_EQ(S_OK, sample->SetActualDataLength(100));
  EXPECT_EQ(100, sample->GetSize());
  ASSERT_EQ(S_OK, sample->SetActualDataLength(0));
  EXPECT_EQ(0, sample->GetSize());

  for (LONG refused : {101, -1, 0x7FFFFFFF}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(E_INVALIDARG, sample->SetActualDataLength(refused));
    EXPECT_EQ(0, sample->GetActualDataLength());
  }
}

TEST(KMediaSample, MediaTypeIsTheSamplesOwnCopy) {
  SampleRef sample = RawSample(1);
  {
    CMediaType source = VideoType(0x11);
    ASSERT_EQ(S_OK, sample->SetMediaType(&source));
    source.pbFormat[0] = 0x22; // a later change of the source must not reach the sample
  }
  AM_MEDIA_TYPE *first = nullptr;
  ASSERT_EQ(S_OK, sample->GetMediaType(&first));
  ASSERT_NE(nullptr, first);
  EXPECT_TRUE(CMediaType(*first) == VideoType(0x11));

  AM_MEDIA_TYPE *second = nullptr;
  ASSERT_EQ(S_OK, sample->GetMediaType(&second));
  // Both the structure and its format block must be separate, because each caller frees its own
  // with DeleteMediaType. A shared block would be freed twice.
  EXPECT_NE(first, second);
  EXPECT_NE(first->pbFormat, second->pbFormat);
  DeleteMediaType(first);
  DeleteMediaType(second);

  // A null type changes nothing; a new type replaces the old one.
  EXPECT_EQ(S_OK, sample->SetMediaType(nullptr));
  CMediaType replacement = VideoType(0x33);
  ASSERT_EQ(S_OK, sample->SetMediaType(&replacement));
  AM_MEDIA_TYPE *third = nullptr;
  ASSERT_EQ(S_OK, sample->GetMediaType(&third));
  EXPECT_TRUE(CMediaType(*third) == replacement);
  DeleteMediaType(third);
}

TEST(KMediaSample, MediaTypeCopiesThatCannotBeMade) {
  SampleRef sample = RawSample(1);
  CMediaType held = VideoType(0x44);
  ASSERT_EQ(S_OK, sample->SetMediaType(&held));

  // Starts out pointing at a real type, so the null check afterwards shows that the failing call
  // cleared the output and the caller has nothing to free.
  AM_MEDIA_TYPE *failed = &held;
  tavrimo::com::FailNextTaskAllocations(1);
  EXPECT_EQ(E_OUTOFMEMORY, sample->GetMediaType(&failed));
  // Disarms the counter in case the call made no allocation, as the failure would otherwise hit
  // some later one.
  tavrimo::com::FailNextTaskAllocations(0);
  EXPECT_EQ(nullptr, failed);

  // A replacement that cannot be copied leaves the held type in place.
  CMediaType other = VideoType(0x55);
  tavrimo::com::FailNextTaskAllocations(1);
  EXPECT_EQ(E_OUTOFMEMORY, sample->SetMediaType(&other));
  tavrimo::com::FailNextTaskAllocations(0);
  AM_MEDIA_TYPE *copy = nullptr;
  ASSERT_EQ(S_OK, sample->GetMediaType(&copy));
  EXPECT_TRUE(CMediaType(*copy) == held);
  DeleteMediaType(copy);
}

TEST(KMediaSample, QueryInterface) {
  SampleRef sample = RawSample(1);
  IMediaSample *asSample = sample.p;

  void *p = nullptr;
  ASSERT_EQ(S_OK, asSample->QueryInterface(IID_IMediaSample, &p));
  EXPECT_EQ(static_cast<void *>(asSample), p);
  // QueryInterface took a reference beside the test's own.
  EXPECT_EQ(1u, asSample->Release());

  IUnknown *unknown = nullptr;
  ASSERT_EQ(S_OK, asSample->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unknown)));
  ASSERT_NE(nullptr, unknown);
  // The unknown reaches the same object.
  void *again = nullptr;
  ASSERT_EQ(S_OK, unknown->QueryInterface(IID_IMediaSample, &again));
  EXPECT_EQ(static_cast<void *>(asSample), again);
  // Gives back the references taken by the two successful queries above, leaving the one that
  // SampleRef releases.
  asSample->Release();
  unknown->Release();

  // Preset to a valid pointer so that the test sees it cleared when the interface is not
  // supported.
  p = asSample;
  EXPECT_EQ(E_NOINTERFACE, asSample->QueryInterface(IID_IMemAllocator, &p));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(E_POINTER, asSample->QueryInterface(IID_IMediaSample, nullptr));
}

TEST(KMediaSample, DeletesItselfAtTheLastRelease) {
  // Counts are compared with this starting value and not with zero, since other base-class objects
  // may be alive.
  const LONG before = CBaseObject::ObjectsActive();
  // Held by a plain pointer because the test itself walks the count from 0 up to 2 and back. After
  // the last Release the pointer must not be used.
  auto *sample = new KMediaSample(static_cast<const BYTE *>(nullptr), 16);
  EXPECT_EQ(before + 1, CBaseObject::ObjectsActive());
  EXPECT_EQ(1u, sample->AddRef());
  EXPECT_EQ(2u, sample->AddRef());
  EXPECT_EQ(1u, sample->Release());
  EXPECT_EQ(before + 1, CBaseObject::ObjectsActive());
  EXPECT_EQ(0u, sample->Release());
  EXPECT_EQ(before, CBaseObject::ObjectsActive());
}

TEST(KMediaSample, CopiesSourceBytesAndProperties) {
  FakeSample source = RichSource(300);
  SampleRef copy(new KMediaSample(&source));
  ASSERT_TRUE(copy->HasBuffer());
  EXPECT_EQ(300, copy->GetSize());
  EXPECT_EQ(source.data, Bytes(copy.p));
  BYTE *p = nullptr;
  copy->GetPointer(&p);
  // The bytes are equal but the buffer is the copy's own.
  EXPECT_NE(source.data.data(), p);

  REFERENCE_TIME start = 0, end = 0;
  EXPECT_EQ(S_OK, copy->GetTime(&start, &end));
  EXPECT_EQ(1000, start);
  EXPECT_EQ(2000, end);
  LONGLONG mediaStart = 0, mediaEnd = 0;
  EXPECT_EQ(S_OK, copy->GetMediaTime(&mediaStart, &mediaEnd));
  EXPECT_EQ(7, mediaStart);
  EXPECT_EQ(9, mediaEnd);
  EXPECT_EQ(S_OK, copy->IsSyncPoint());
  EXPECT_EQ(S_OK, copy->IsPreroll());
  EXPECT_EQ(S_OK, copy->IsDiscontinuity());

  // The copy's type outlives both the source's type and the copy handed out.
  source.type.reset();
  AM_MEDIA_TYPE *mt = nullptr;
  ASSERT_EQ(S_OK, copy->GetMediaType(&mt));
  // Freed before the type is asked for again, which would fail or show damage if the handed-out
  // structure were the sample's own.
  DeleteMediaType(mt);
  ASSERT_EQ(S_OK, copy->GetMediaType(&mt));
  EXPECT_TRUE(CMediaType(*mt) == VideoType(0x5A));
  DeleteMediaType(mt);
}

// A PES packet's time comes without a stop time; the copy keeps the start.
TEST(KMediaSample, StartTimeWithoutStopTimeIsKept) {
  FakeSample source = RichSource(8);
  // The fake still writes its end of 2000 under this answer, and that value must be ignored. The
  // copy's stop time is the start plus one, 1001, and its GetTime then answers plain S_OK.
  source.timeAnswer = VFW_S_NO_STOP_TIME;
  REFERENCE_TIME sourceStart = 0, sourceEnd = 0;
  source.GetTime(&sourceStart, &sourceEnd);
  SampleRef copy(new KMediaSample(&source));
  REFERENCE_TIME start = 0, end = 0;
  EXPECT_EQ(S_OK, copy->GetTime(&start, &end));
  EXPECT_EQ(start, sourceStart);
  EXPECT_EQ(end, sourceStart + 1);
  // The rest is copied as usual.
  EXPECT_EQ(S_OK, copy->IsSyncPoint());
  EXPECT_EQ(8, copy->GetSize());
}

// Zero and negative lengths both give an empty sample that still has a buffer, so the caller does
// not mistake it for a failed allocation.
TEST(KMediaSample, SourceLengthsThatDescribeNoBytes) {
  for (LONG reported : {0, -1, -1000}) {
    SCOPED_TRACE(reported);
    FakeSample source(16);
    source.reportedLength = reported;
    SampleRef copy(new KMediaSample(&source));
    EXPECT_TRUE(copy->HasBuffer());
    EXPECT_EQ(0, copy->GetSize());
    EXPECT_EQ(0, copy->GetActualDataLength());
  }
}

// The length is the smaller of the size asked for and the source's length, and not below 0: 500
// from 300 gives 300, and 100 from 300 gives 100. Length and capacity are separate here: 100 from
// -7 has length 0 but can still be set to 100.
TEST(KMediaSample, CopyWithoutDataTakesTheSmallerLength) {
  struct Case {
    LONG size, sourceLength, expected;
  };
  for (Case c : {Case{500, 300, 300}, Case{100, 300, 100}, Case{300, 300, 300}, Case{0, 300, 0},
                 Case{-4, 300, 0}, Case{100, -7, 0}}) {
    SCOPED_TRACE(testing::Message() << c.size << " from " << c.sourceLength);
    FakeSample source = RichSource(300);
    source.reportedLength = c.sourceLength;
    SampleRef sample(new KMediaSample(&source, c.size));
    EXPECT_EQ(c.expected, sample->GetSize());
    EXPECT_EQ(c.expected, sample->GetActualDataLength());
    EXPECT_EQ(S_OK, sample->IsDiscontinuity());
    // The bytes allocated are the size asked for.
    EXPECT_EQ(c.size >= 0 ? S_OK : E_INVALIDARG, sample->SetActualDataLength(c.size));
  }
}

TEST(KMediaSample, CopyConstructorGivesTheCopyItsOwnResources) {
  FakeSample source = RichSource(50);
  auto *original = new KMediaSample(&source);
  original->AddRef();
  // The original keeps room for 50 bytes but now reports 20. The copy is sized by the 20, so 21 is
  // refused further down.
  ASSERT_EQ(S_OK, original->SetActualDataLength(20));
  SampleRef copy(new KMediaSample(*original));
  // Drops the only reference and so deletes the original. A buffer or format block shared with it
  // would be gone before the checks.
  original->Release(); // the copy must not depend on anything of the original

  ASSERT_TRUE(copy->HasBuffer());
  EXPECT_EQ(std::vector<BYTE>(source.data.begin(), source.data.begin() + 20), Bytes(copy.p));
  EXPECT_EQ(E_INVALIDARG, copy->SetActualDataLength(21));
  REFERENCE_TIME start = 0, end = 0;
  EXPECT_EQ(S_OK, copy->GetTime(&start, &end));
  EXPECT_EQ(2000, end);
  LONGLONG mediaStart = 0, mediaEnd = 0;
  EXPECT_EQ(S_OK, copy->GetMediaTime(&mediaStart, &mediaEnd));
  EXPECT_EQ(9, mediaEnd);
  EXPECT_EQ(S_OK, copy->IsSyncPoint());
  EXPECT_EQ(S_OK, copy->IsPreroll());
  EXPECT_EQ(S_OK, copy->IsDiscontinuity());
  AM_MEDIA_TYPE *mt = nullptr;
  ASSERT_EQ(S_OK, copy->GetMediaType(&mt));
  EXPECT_TRUE(CMediaType(*mt) == VideoType(0x5A));
  DeleteMediaType(mt);
}

// A constructor has no result to return, so a failed buffer shows only in HasBuffer and in a null
// data pointer, which GetPointer hands out with S_OK. Callers have to test one of these before
// they write.
TEST(KMediaSample, BufferThatCannotBeAllocated) {
  FakeSample source = RichSource(64);
  SampleRef good = RawSample(8);
  struct Case {
    const char *name;
    // Takes both possible sources, so that the different constructors fit one signature. The
    // lambdas capture nothing and convert to this pointer.
    KMediaSample *(*make)(FakeSample &source, KMediaSample &other);
  };
  const Case cases[] = {
      {"from a sample", [](FakeSample &s, KMediaSample &) { return new KMediaSample(&s); }},
      {"from a sample and a size",
       [](FakeSample &s, KMediaSample &) { return new KMediaSample(&s, 32); }},
      {"copy", [](FakeSample &, KMediaSample &o) { return new KMediaSample(o); }},
      {"from raw bytes",
       [](FakeSample &s, KMediaSample &) { return new KMediaSample(s.data.data(), 64); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tavrimo::FailNextSampleBufferAllocations(1);
    SampleRef failed(c.make(source, *good.p));
    EXPECT_FALSE(failed->HasBuffer());
    EXPECT_EQ(0, failed->GetSize());
    EXPECT_EQ(E_INVALIDARG, failed->SetActualDataLength(1));
    BYTE *p = source.data.data();
    EXPECT_EQ(S_OK, failed->GetPointer(&p));
    EXPECT_EQ(nullptr, p);
    // Only the one allocation failed.
    SampleRef next(c.make(source, *good.p));
    EXPECT_TRUE(next->HasBuffer());
  }
  // Without a source there is nothing to copy.
  SampleRef none(new KMediaSample(static_cast<IMediaSample *>(nullptr)));
  EXPECT_FALSE(none->HasBuffer());
}

TEST(CopySampleProperties, RefusesMissingSamples) {
  FakeSample sample(4);
  EXPECT_EQ(E_POINTER, CopySampleProperties(nullptr, &sample, TRUE));
  EXPECT_EQ(E_POINTER, CopySampleProperties(&sample, nullptr, TRUE));
  EXPECT_EQ(E_POINTER, CopySampleProperties(nullptr, nullptr, FALSE));
}

// The number of bytes is bounded by both sides: 100 into 10 copies 10, and 3 into 40 copies 3. In
// the second case the fourth byte is still the 4 the fake was filled with, which shows that
// nothing was written past the end.
TEST(CopySampleProperties, CopiesNoMoreThanTheDestinationHolds) {
  FakeSample source = RichSource(100);
  SampleRef destination = RawSample(10);
  EXPECT_EQ(S_OK, CopySampleProperties(&source, destination.p, TRUE));
  EXPECT_EQ(std::vector<BYTE>(source.data.begin(), source.data.begin() + 10), Bytes(destination.p));

  // And no more than the source has, into a destination that is not a KMediaSample.
  const BYTE bytes[] = {0xA, 0xB, 0xC};
  SampleRef small = RawSample(3, bytes);
  FakeSample large(40);
  EXPECT_EQ(S_OK, CopySampleProperties(small.p, &large, TRUE));
  EXPECT_EQ(3, large.reportedLength);
  EXPECT_EQ((std::vector<BYTE>{0xA, 0xB, 0xC, 4}),
            std::vector<BYTE>(large.data.begin(), large.data.begin() + 4));
}

// The two kinds of time are treated differently when the source has none: media time is passed on
// as cleared, while sample times already on the destination stay.
TEST(CopySampleProperties, ClearsTheMediaTimeTheSourceLacks) {
  FakeSample source(4);
  SampleRef destination = RawSample(4);
  LONGLONG start = 1, end = 2;
  destination->SetMediaTime(&start, &end);
  REFERENCE_TIME timeStart = 10, timeEnd = 20;
  destination->SetTime(&timeStart, &timeEnd);

  EXPECT_EQ(S_OK, CopySampleProperties(&source, destination.p, FALSE));
  EXPECT_EQ(VFW_E_MEDIA_TIME_NOT_SET, destination->GetMediaTime(&start, &end));
  // Sample times the source lacks are kept, not cleared.
  EXPECT_EQ(S_OK, destination->GetTime(&timeStart, &timeEnd));
  EXPECT_EQ(20, timeEnd);
}

TEST(CopySampleProperties, FlagQueryWithAnUnexpectedAnswer) {
  // Listed in the order in which the copy asks for the flags, so that broken > syncPoint means the
  // sync point was already carried over.
  enum Step { syncPoint, preroll, discontinuity };
  for (Step broken : {syncPoint, preroll, discontinuity}) {
    // 2 is a success code, so a test with SUCCEEDED would let it through. Only S_OK and S_FALSE
    // are valid answers to a flag query.
    for (HRESULT answer : {E_FAIL, HRESULT{2}}) {
      SCOPED_TRACE(testing::Message() << "step " << broken << " answer " << answer);
      FakeSample source = RichSource(16);
      (broken == syncPoint ? source.syncAnswer
       : broken == preroll ? source.prerollAnswer
                           : source.discontinuityAnswer) = answer;

      // A destination whose later properties differ from the source's.
      SampleRef destination = RawSample(16);
      // The length 5 and the type below act as markers: if either has changed afterwards, the copy
      // went on past the step that broke.
      destination->SetActualDataLength(5);
      CMediaType previous = VideoType(0x66);
      destination->SetMediaType(&previous);

      EXPECT_EQ(E_UNEXPECTED, CopySampleProperties(&source, destination.p, TRUE));
      // What comes before the step is copied...
      EXPECT_EQ(S_OK, destination->GetTime(nullptr, nullptr));
      LONGLONG mediaStart = 0, mediaEnd = 0;
      EXPECT_EQ(S_OK, destination->GetMediaTime(&mediaStart, &mediaEnd));
      // With preroll broken, for example, the sync point reads S_OK while preroll and
      // discontinuity are still S_FALSE.
      EXPECT_EQ(broken > syncPoint ? S_OK : S_FALSE, destination->IsSyncPoint());
      EXPECT_EQ(broken > preroll ? S_OK : S_FALSE, destination->IsPreroll());
      // ...and what comes after is left as it was.
      EXPECT_EQ(S_FALSE, destination->IsDiscontinuity());
      EXPECT_EQ(5, destination->GetActualDataLength());
      AM_MEDIA_TYPE *mt = nullptr;
      ASSERT_EQ(S_OK, destination->GetMediaType(&mt));
      EXPECT_TRUE(CMediaType(*mt) == previous);
      DeleteMediaType(mt);
    }
  }
  // The constructor ignores the result: the sample is built, with the length it was made with.
  FakeSample source = RichSource(16);
  source.prerollAnswer = E_FAIL;
  SampleRef copy(new KMediaSample(&source));
  EXPECT_TRUE(copy->HasBuffer());
  // The length was fixed when the buffer was made, so it is right even though the copy stopped
  // before its length step. The type comes after the stop and is therefore missing.
  EXPECT_EQ(16, copy->GetSize());
  EXPECT_EQ(S_OK, copy->IsSyncPoint());
  EXPECT_EQ(S_FALSE, copy->IsDiscontinuity());
  AM_MEDIA_TYPE *mt = nullptr;
  EXPECT_EQ(S_FALSE, copy->GetMediaType(&mt));
}

TEST(CopySampleProperties, MediaTypeThatCannotBeCarriedOver) {
  // The source cannot hand out its type.
  {
    FakeSample source = RichSource(16);
    source.typeAnswer = E_OUTOFMEMORY;
    // Smaller than the destination's 16, so that the length step leaves a visible trace. The error
    // is remembered and returned only after that step.
    source.reportedLength = 8;
    SampleRef destination = RawSample(16);
    EXPECT_EQ(E_OUTOFMEMORY, CopySampleProperties(&source, destination.p, TRUE));
    // The length, the step after the type, is still set.
    EXPECT_EQ(8, destination->GetActualDataLength());
  }
  // The destination cannot copy the type it is given.
  {
    FakeSample source = RichSource(16);
    // Armed between the source's own copy and the destination's. Armed before the call, the
    // failure would hit the source and repeat the case above.
    source.afterGetMediaType = [] { tavrimo::com::FailNextTaskAllocations(1); };
    source.reportedLength = 8;
    SampleRef destination = RawSample(16);
    EXPECT_EQ(E_OUTOFMEMORY, CopySampleProperties(&source, destination.p, TRUE));
    tavrimo::com::FailNextTaskAllocations(0);
    EXPECT_EQ(8, destination->GetActualDataLength());
    AM_MEDIA_TYPE *mt = nullptr;
    // The failed type is left out altogether and not half stored.
    EXPECT_EQ(S_FALSE, destination->GetMediaType(&mt));
  }
}

// With data requested, both pointers are fetched before any property is written. A missing one
// therefore leaves the destination unchanged, which the untouched timeAnswer shows.
TEST(CopySampleProperties, DataPointerMissing) {
  FakeSample source = RichSource(16);
  FakeSample destination(16);
  destination.nullPointer = true;
  EXPECT_EQ(E_POINTER, CopySampleProperties(&source, &destination, TRUE));
  EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, destination.timeAnswer);
  // Without data copying the pointers are not needed.
  EXPECT_EQ(S_OK, CopySampleProperties(&source, &destination, FALSE));
  EXPECT_EQ(S_OK, destination.timeAnswer);
}

// Null out-pointers are programming errors: caught by an assertion naming the parameter, and
// answered with E_POINTER when assertions are compiled out.
TEST(KMediaSampleDeathTest, NullOutPointers) {
  // Runs the death test in a freshly started process, which stays reliable when the parent has
  // other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SampleRef sample = RawSample(4);
  REFERENCE_TIME t = 0;
#ifdef NDEBUG
  EXPECT_EQ(E_POINTER, sample->GetPointer(nullptr));
  EXPECT_EQ(E_POINTER, sample->GetMediaType(nullptr));
  EXPECT_EQ(E_POINTER, sample->SetTime(nullptr, &t));
  EXPECT_EQ(E_POINTER, sample->SetTime(&t, nullptr));
#else
  // The second argument is matched against the output of the dying process, so these parameter
  // names are part of what is tested and renaming one breaks the check.
  EXPECT_DEATH(sample->GetPointer(nullptr), "ppBuffer");
  EXPECT_DEATH(sample->GetMediaType(nullptr), "ppMediaType");
  EXPECT_DEATH(sample->SetTime(nullptr, &t), "pTimeStart");
  EXPECT_DEATH(sample->SetTime(&t, nullptr), "pTimeEnd");
#endif
  // The refused SetTime calls stored nothing. With assertions on they ran in a child process, so
  // this sample was not touched by them.
  EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, sample->GetTime(&t, &t));
}

} // namespace
