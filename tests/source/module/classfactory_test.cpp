// The base classes' class factory, over a factory table of the test's own whose creation
// functions misbehave in the ways the factory must absorb.
#include <gtest/gtest.h>

#include <new>

#include <streams.h>

#include "dshow/comptr.h"
#include "dshow/factory.h"

namespace {

using tavrimo::com::MakeGuid;

// Drives DllGetClassObject and the class factories it hands out over a table of five classes, four
// of whose creation functions fail, each in its own way. FactoryFor fetches a factory by class id,
// and the tests then check the code and the out pointer that CreateInstance gives back. Leftovers
// show in two places: the destroyed counter, raised by Object's destructor, and DllCanUnloadNow,
// which is expected to give S_OK once objects, factories and locks are gone. Both outlast a single
// test, so a test must release what it takes.
constexpr CLSID kNullWithSuccess = MakeGuid("{33333333-0000-0000-0000-000000000001}");
constexpr CLSID kObjectWithFailure = MakeGuid("{33333333-0000-0000-0000-000000000002}");
constexpr CLSID kNullWithFailure = MakeGuid("{33333333-0000-0000-0000-000000000003}");
constexpr CLSID kGood = MakeGuid("{33333333-0000-0000-0000-000000000004}");
constexpr CLSID kThrowing = MakeGuid("{33333333-0000-0000-0000-000000000005}");

int destroyed = 0;
// Starts as a failure code, so an S_OK found here later can only have been read from *phr.
HRESULT presetSeen = E_UNEXPECTED;

class Object : public CUnknown {
public:
  Object(LPUNKNOWN outer) : CUnknown("test object", outer) {}
  ~Object() override { ++destroyed; }
};

CUnknown *NullWithSuccess(LPUNKNOWN, HRESULT *phr) {
  // Records the code on entry and leaves *phr alone, so the factory sees a null pointer together
  // with whatever it preset.
  presetSeen = *phr;
  return nullptr;
}
CUnknown *ObjectWithFailure(LPUNKNOWN outer, HRESULT *phr) {
  *phr = E_ABORT;
  // The object is returned with a reference count of zero and nobody else knows of it, so the
  // factory has to destroy it when it sees E_ABORT.
  return new Object(outer);
}
CUnknown *NullWithFailure(LPUNKNOWN, HRESULT *phr) {
  *phr = E_ACCESSDENIED;
  return nullptr;
}
CUnknown *Good(LPUNKNOWN outer, HRESULT *) { return new Object(outer); }
// As a constructor that allocates with the throwing allocator does when the heap is exhausted.
CUnknown *Throwing(LPUNKNOWN, HRESULT *) { throw std::bad_alloc(); }

} // namespace

// The base classes find the table through this name and g_cTemplates, so both need external
// linkage and stand outside the unnamed namespace.
CFactoryTemplate g_Templates[] = {
    {L"null with success", &kNullWithSuccess, NullWithSuccess, nullptr, nullptr},
    {L"object with failure", &kObjectWithFailure, ObjectWithFailure, nullptr, nullptr},
    {L"null with failure", &kNullWithFailure, NullWithFailure, nullptr, nullptr},
    {L"good", &kGood, Good, nullptr, nullptr},
    {L"throwing", &kThrowing, Throwing, nullptr, nullptr},
};
// Must match the number of entries above: 4 would hide the throwing class, 6 would read past the
// table.
int g_cTemplates = 5;

namespace {

tavrimo::com::ComPtr<IClassFactory> FactoryFor(REFCLSID clsid) {
  tavrimo::com::ComPtr<IClassFactory> factory;
  // The fatal ASSERT_EQ can't be used here, because it needs a function that returns void.
  EXPECT_EQ(DllGetClassObject(clsid, IID_IClassFactory, factory.PutVoid()), S_OK);
  return factory;
}

TEST(ClassFactoryTest, ANullResultWithASuccessCodeBecomesOutOfMemory) {
  // A start value other than null shows that CreateInstance itself clears the pointer on failure.
  void *object = reinterpret_cast<void *>(1);
  EXPECT_EQ(FactoryFor(kNullWithSuccess)->CreateInstance(nullptr, IID_IUnknown, &object),
            E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(presetSeen, S_OK) << "*phr is preset to S_OK";
}

TEST(ClassFactoryTest, AnObjectThatComesBackWithAFailureIsDeleted) {
  destroyed = 0;
  void *object = reinterpret_cast<void *>(1);
  EXPECT_EQ(FactoryFor(kObjectWithFailure)->CreateInstance(nullptr, IID_IUnknown, &object),
            E_ABORT);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ClassFactoryTest, AnExhaustedHeapInAConstructorIsOutOfMemory) {
  void *object = reinterpret_cast<void *>(1);
  EXPECT_EQ(FactoryFor(kThrowing)->CreateInstance(nullptr, IID_IUnknown, &object), E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
}

TEST(ClassFactoryTest, AFailureCodeIsPassedOn) {
  void *object = nullptr;
  EXPECT_EQ(FactoryFor(kNullWithFailure)->CreateInstance(nullptr, IID_IUnknown, &object),
            E_ACCESSDENIED);
}

TEST(ClassFactoryTest, AnInterfaceTheObjectLacksLeavesNoObjectBehind) {
  destroyed = 0;
  void *object = reinterpret_cast<void *>(1);
  // Creation succeeds here and only the interface query fails, so the count of 1 below proves the
  // finished object was destroyed again.
  EXPECT_EQ(FactoryFor(kGood)->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ClassFactoryTest, LocksKeepTheModule) {
  auto factory = FactoryFor(kGood);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "the factory itself";
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  // With the factory released, the S_FALSE that follows comes from the two locks alone.
  factory.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  // Locks taken through the first factory are undone through a second one: the count belongs to
  // the module, and it takes two unlocks to match two locks.
  factory = FactoryFor(kGood);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ClassFactoryTest, DllGetClassObjectRefusesOtherClassesAndInterfaces) {
  void *object = reinterpret_cast<void *>(1);
  EXPECT_EQ(DllGetClassObject(MakeGuid("{44444444-0000-0000-0000-000000000000}"), IID_IClassFactory,
                              &object),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(DllGetClassObject(kGood, IID_IPersist, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
}

} // namespace
