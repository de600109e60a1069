// QueryInterface, AddRef and Release for the fake COM objects of tests, written once.
//
//   class FakeAllocator : public FakeUnknown<IMemAllocator, &IID_IMemAllocator, &IID_IUnknown> {
//     ... IMemAllocator's own methods
//   };
//
// QueryInterface answers the IIDs listed (none: E_NOINTERFACE for every one, as an object that
// must not be asked for more than it is given) with the interface and a reference. References
// are counted from `references` and read with References(). A FakeUnknown never deletes
// itself: it lives on the test's stack or in the test's hands, and a test can check that every
// reference taken was given back. A fake that is handed out with new, as an enumerator or a
// property bag is, and left to its callers is a SelfDeletingFakeUnknown: the Release that
// gives back the last reference deletes it.
#pragma once

#include <atomic>

#include "com/unknown.h"

namespace tavrimo::testfilters {

template <typename Interface, const IID *...Answered>
class FakeUnknown : public Interface {
public:
  explicit FakeUnknown(ULONG references = 0) : m_references(references) {}
  // A copy is an object of its own that starts with as many references as the original had.
  FakeUnknown(const FakeUnknown &other) : Interface(other), m_references(other.References()) {}
  FakeUnknown &operator=(const FakeUnknown &) = delete;
  virtual ~FakeUnknown() = default;

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (((riid == *Answered) || ...)) {
      *ppv = static_cast<Interface *>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_references; }
  STDMETHODIMP_(ULONG) Release() override { return --m_references; }

  ULONG References() const { return m_references; }

private:
  std::atomic<ULONG> m_references;
};

template <typename Interface, const IID *...Answered>
class SelfDeletingFakeUnknown : public FakeUnknown<Interface, Answered...> {
public:
  using FakeUnknown<Interface, Answered...>::FakeUnknown;

  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = FakeUnknown<Interface, Answered...>::Release();
    if (left == 0) delete this;
    return left;
  }
};

} // namespace tavrimo::testfilters
