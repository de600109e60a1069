// The smart pointer: every way in and out of it keeps the reference count right.
#include <atomic>
#include <utility>

#include <gtest/gtest.h>

#include "dshow/comptr.h"
#include "testobjects.h"

namespace comtest {
namespace {

using tavrimo::com::ComPtr;

struct ComPtrTest : testing::Test {
  Inner *NewObject() { return new Inner(nullptr, &deleted); }
  std::atomic<int> deleted{0};
};

TEST_F(ComPtrTest, ConstructionTakesAReferenceAttachAdoptsOne) {
  Inner *object = NewObject();
  {
    ComPtr<ITestA> taken(static_cast<ITestA *>(object));
    EXPECT_EQ(object->References(), 1);
    static_cast<ITestA *>(object)->AddRef();
    ComPtr<ITestA> adopted = ComPtr<ITestA>::Attach(object);
    EXPECT_EQ(object->References(), 2);
    EXPECT_EQ(taken.Get(), adopted.Get());
    EXPECT_EQ(taken->Which(), 'A');
  }
  EXPECT_EQ(deleted.load(), 1);

  ComPtr<ITestA> empty, fromNull(nullptr), fromNullPointer(static_cast<ITestA *>(nullptr));
  EXPECT_FALSE(empty);
  EXPECT_FALSE(fromNull);
  EXPECT_FALSE(fromNullPointer);
}

TEST_F(ComPtrTest, CopyAndMove) {
  Inner *object = NewObject();
  ComPtr<ITestA> first(static_cast<ITestA *>(object));
  ComPtr<ITestA> copy = first;
  EXPECT_EQ(object->References(), 2);
  ComPtr<ITestA> moved = std::move(copy);
  EXPECT_FALSE(copy);
  EXPECT_EQ(object->References(), 2);

  ComPtr<ITestA> assigned;
  assigned = first;
  EXPECT_EQ(object->References(), 3);
  assigned = std::move(moved);
  EXPECT_EQ(object->References(), 2);
  const ComPtr<ITestA> &self = assigned;
  assigned = self; // self-assignment keeps the reference
  EXPECT_EQ(object->References(), 2);
  assigned = nullptr;
  EXPECT_EQ(object->References(), 1);
  first.Reset();
  EXPECT_EQ(deleted.load(), 1);
}

TEST_F(ComPtrTest, AssigningReleasesWhatWasHeld) {
  Inner *one = NewObject(), *two = NewObject();
  ComPtr<ITestA> p(static_cast<ITestA *>(one));
  p = ComPtr<ITestA>(static_cast<ITestA *>(two));
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_EQ(two->References(), 1);
  p.Reset();
  p.Reset();
  EXPECT_EQ(deleted.load(), 2);
}

TEST_F(ComPtrTest, DetachAndPutHandOverOwnership) {
  Inner *object = NewObject();
  ComPtr<ITestA> p(static_cast<ITestA *>(object));
  ITestA *raw = p.Detach();
  EXPECT_FALSE(p);
  EXPECT_EQ(object->References(), 1);

  // An out-parameter slot: what was held is released first.
  Inner *other = NewObject();
  ComPtr<ITestA> slot(static_cast<ITestA *>(other));
  ITestA **out = slot.Put();
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_EQ(*out, nullptr);
  *out = raw; // as a callee hands out a referenced pointer
  EXPECT_EQ(slot.Get(), raw);
  slot.Reset();
  EXPECT_EQ(deleted.load(), 2);
}

TEST_F(ComPtrTest, AsQueriesForAnotherInterface) {
  Inner *object = NewObject();
  ComPtr<ITestA> a(static_cast<ITestA *>(object));
  ComPtr<ITestB> b;
  ASSERT_EQ(a.As(IID_ITestB, b), S_OK);
  EXPECT_EQ(b->Other(), 'B');
  EXPECT_EQ(object->References(), 2);

  ComPtr<IUnknown> unknown;
  ASSERT_EQ(b.As(IID_IUnknown, unknown), S_OK);
  EXPECT_EQ(unknown.Get(), object->NonDelegatingUnknown());

  // A refused query leaves the target empty and takes no reference.
  ComPtr<IClassFactory> factory;
  EXPECT_EQ(a.As(IID_IClassFactory, factory), E_NOINTERFACE);
  EXPECT_FALSE(factory);
  EXPECT_EQ(object->References(), 3);

  ComPtr<ITestA> none;
  EXPECT_EQ(none.As(IID_ITestB, b), E_POINTER);

  a.Reset();
  b.Reset();
  unknown.Reset();
  EXPECT_EQ(deleted.load(), 1);
}

// Into the very pointer it is called on, which holds the only reference: the object must not
// be released before it has answered.
TEST_F(ComPtrTest, AsIntoItself) {
  Inner *object = NewObject();
  ComPtr<ITestA> a(static_cast<ITestA *>(object));
  ASSERT_EQ(a.As(IID_ITestA, a), S_OK);
  EXPECT_EQ(deleted.load(), 0);
  EXPECT_EQ(a.Get(), static_cast<ITestA *>(object));
  EXPECT_EQ(object->References(), 1);
  EXPECT_EQ(a.As(IID_IClassFactory, a), E_NOINTERFACE);
  EXPECT_FALSE(a);
  EXPECT_EQ(deleted.load(), 1);
}

} // namespace
} // namespace comtest
