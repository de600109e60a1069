// CUnknown: reference counting, deletion at zero, the QueryInterface rules, and aggregation
// through an outer unknown.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testobjects.h"

namespace comtest {
namespace {

TEST(CUnknown, CountsReferencesAndDeletesAtZero) {
  std::atomic<int> deleted{0};
  const LONG before = CBaseObject::ObjectsActive();
  auto *object = new Inner(nullptr, &deleted);
  EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1);
  EXPECT_STREQ(object->ObjectName(), "Inner");
  EXPECT_EQ(object->References(), 0);
  ITestA *a = object;
  EXPECT_EQ(a->AddRef(), 1u);
  EXPECT_EQ(a->AddRef(), 2u);
  EXPECT_EQ(a->Release(), 1u);
  EXPECT_EQ(deleted.load(), 0);
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

TEST(CUnknown, QueryInterfaceFollowsTheRules) {
  std::atomic<int> deleted{0};
  auto *object = new Inner(nullptr, &deleted);
  ITestA *a = object;
  a->AddRef();

  // Identity: IUnknown is the same pointer whichever interface it is asked from.
  void *unknownFromA = nullptr, *unknownFromB = nullptr, *b = nullptr, *aAgain = nullptr;
  ASSERT_EQ(a->QueryInterface(IID_IUnknown, &unknownFromA), S_OK);
  ASSERT_EQ(a->QueryInterface(IID_ITestB, &b), S_OK);
  ASSERT_EQ(static_cast<ITestB *>(b)->QueryInterface(IID_IUnknown, &unknownFromB), S_OK);
  EXPECT_EQ(unknownFromA, unknownFromB);
  EXPECT_EQ(unknownFromA, object->NonDelegatingUnknown());
  EXPECT_EQ(static_cast<ITestB *>(b)->Other(), 'B');
  // Symmetric and transitive: back from B to A gives the A we started with.
  ASSERT_EQ(static_cast<ITestB *>(b)->QueryInterface(IID_ITestA, &aAgain), S_OK);
  EXPECT_EQ(aAgain, static_cast<void *>(a));
  // Every pointer handed out carries a reference.
  EXPECT_EQ(object->References(), 5);

  void *none = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(a->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(a->QueryInterface(IID_ITestA, nullptr), E_POINTER);
  EXPECT_EQ(object->NonDelegatingQueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(object->References(), 5);

  static_cast<IUnknown *>(unknownFromA)->Release();
  static_cast<IUnknown *>(unknownFromB)->Release();
  static_cast<ITestB *>(b)->Release();
  static_cast<ITestA *>(aAgain)->Release();
  EXPECT_EQ(deleted.load(), 0);
  a->Release();
  EXPECT_EQ(deleted.load(), 1);
}

TEST(CUnknown, GetInterfaceRefusesANullSlot) {
  std::atomic<int> deleted{0};
  auto *object = new Inner(nullptr, &deleted);
  EXPECT_EQ(GetInterface(static_cast<ITestA *>(object), nullptr), E_POINTER);
  EXPECT_EQ(object->References(), 0);
  void *out = nullptr;
  ASSERT_EQ(GetInterface(static_cast<ITestA *>(object), &out), S_OK);
  EXPECT_EQ(object->References(), 1);
  static_cast<ITestA *>(out)->Release();
  EXPECT_EQ(deleted.load(), 1);
}

// A destructor that takes and drops a reference to its own object (as releasing a member
// that points back does) must not delete the object a second time.
TEST(CUnknown, AReleaseDuringDestructionDoesNotDeleteAgain) {
  std::atomic<int> deleted{0};
  auto *object = new Inner(nullptr, &deleted);
  object->onDestroy = [](Inner *self) {
    ITestA *a = self;
    a->AddRef();
    a->Release();
  };
  static_cast<ITestA *>(object)->AddRef();
  static_cast<ITestA *>(object)->Release();
  EXPECT_EQ(deleted.load(), 1);
}

TEST(CUnknown, ReferencesFromManyThreads) {
  constexpr int kThreads = 8, kEach = 5000;
  std::atomic<int> deleted{0};
  auto *object = new Inner(nullptr, &deleted);
  ITestA *a = object;
  a->AddRef();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([a] {
      for (int i = 0; i < kEach; ++i) {
        a->AddRef();
        void *b = nullptr;
        if (a->QueryInterface(IID_ITestB, &b) == S_OK) static_cast<ITestB *>(b)->Release();
        a->Release();
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(object->References(), 1);
  EXPECT_EQ(deleted.load(), 0);
  a->Release();
  EXPECT_EQ(deleted.load(), 1);
}

// Several threads drop the last references at once: exactly one of them deletes.
TEST(CUnknown, TheLastReleaseRaceDeletesOnce) {
  constexpr int kThreads = 8, kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> deleted{0};
    auto *object = new Inner(nullptr, &deleted);
    ITestA *a = object;
    for (int t = 0; t < kThreads; ++t) a->AddRef();
    std::atomic<bool> go{false};
    std::atomic<int> zeros{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (a->Release() == 0) ++zeros;
      });
    go = true;
    for (auto &t : threads) t.join();
    ASSERT_EQ(deleted.load(), 1);
    ASSERT_EQ(zeros.load(), 1);
  }
}

TEST(Aggregation, TheInnerDelegatesToTheOuter) {
  std::atomic<int> innerDeleted{0}, outerDeleted{0};
  auto *outer = new Outer(&innerDeleted, &outerDeleted);
  Inner *inner = outer->InnerObject();
  EXPECT_EQ(inner->GetOwner(), static_cast<IUnknown *>(outer));
  EXPECT_EQ(inner->References(), 1); // the outer's hold on the non-delegating unknown

  void *p = nullptr;
  ASSERT_EQ(outer->QueryInterface(IID_ITestA, &p), S_OK);
  auto *a = static_cast<ITestA *>(p);
  EXPECT_EQ(a->Which(), 'A');
  // The reference taken for `a` is the outer's, not the inner's.
  EXPECT_EQ(outer->References(), 2u);
  EXPECT_EQ(inner->References(), 1);
  a->AddRef();
  EXPECT_EQ(outer->References(), 3u);
  a->Release();
  EXPECT_EQ(outer->References(), 2u);
  EXPECT_EQ(inner->References(), 1);

  // IUnknown from an inner interface is the outer: one identity for the whole object.
  void *unknown = nullptr;
  ASSERT_EQ(a->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(unknown, static_cast<IUnknown *>(outer));
  static_cast<IUnknown *>(unknown)->Release();
  // The outer decides what the object offers: the inner's ITestB is not exposed.
  void *b = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(a->QueryInterface(IID_ITestB, &b), E_NOINTERFACE);
  EXPECT_EQ(b, nullptr);

  a->Release();
  EXPECT_EQ(outer->References(), 1u);
  EXPECT_EQ(innerDeleted.load(), 0);
  outer->Release();
  EXPECT_EQ(outerDeleted.load(), 1);
  EXPECT_EQ(innerDeleted.load(), 1);
}

TEST(Aggregation, TheNonDelegatingUnknownAnswersForTheInnerItself) {
  std::atomic<int> innerDeleted{0}, outerDeleted{0};
  auto *outer = new Outer(&innerDeleted, &outerDeleted);
  Inner *inner = outer->InnerObject();
  IUnknown *nd = outer->InnerUnknown();
  EXPECT_EQ(nd, inner->NonDelegatingUnknown());
  EXPECT_NE(nd, static_cast<IUnknown *>(outer));

  void *p = nullptr;
  ASSERT_EQ(nd->QueryInterface(IID_IUnknown, &p), S_OK);
  EXPECT_EQ(p, static_cast<void *>(nd)) << "the inner's IUnknown must be its non-delegating one";
  EXPECT_EQ(inner->References(), 2);
  EXPECT_EQ(outer->References(), 1u);
  static_cast<IUnknown *>(p)->Release();
  EXPECT_EQ(inner->References(), 1);

  // The non-delegating unknown hands out everything the inner has, ITestB included, and the
  // reference comes with the pointer: its IUnknown methods, AddRef too, go to the outer.
  ASSERT_EQ(nd->QueryInterface(IID_ITestB, &p), S_OK);
  EXPECT_EQ(static_cast<ITestB *>(p)->Other(), 'B');
  EXPECT_EQ(outer->References(), 2u);
  EXPECT_EQ(inner->References(), 1);
  static_cast<ITestB *>(p)->Release();
  EXPECT_EQ(outer->References(), 1u);
  EXPECT_EQ(inner->References(), 1);
  outer->Release();
  EXPECT_EQ(innerDeleted.load(), 1);
  EXPECT_EQ(outerDeleted.load(), 1);
}

} // namespace
} // namespace comtest
