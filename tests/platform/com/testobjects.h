// Small COM objects for the tests: one built on CUnknown with two interfaces, and an outer
// object that aggregates it and hands out only one of them.
#pragma once

#include <atomic>

#include "dshow/combase.h"
#include "support/filters/FakeUnknown.h"

namespace comtest {

inline constexpr IID IID_ITestA = tavrimo::com::MakeGuid("8A3F1C20-5D4E-4B7A-9C11-2F60A1B2C3D4");
inline constexpr IID IID_ITestB = tavrimo::com::MakeGuid("8A3F1C21-5D4E-4B7A-9C11-2F60A1B2C3D4");

struct ITestA : IUnknown {
  STDMETHOD_(int, Which)() PURE;
};
struct ITestB : IUnknown {
  STDMETHOD_(int, Other)() PURE;
};

class Inner : public CUnknown, public ITestA, public ITestB {
public:
  // `deleted` counts destructions; it is atomic because the last release may come from any thread.
  Inner(LPUNKNOWN outer, std::atomic<int> *deleted)
      : CUnknown(NAME("Inner"), outer), deleted_(deleted) {}
  ~Inner() override {
    if (onDestroy) onDestroy(this);
    if (deleted_) ++*deleted_;
  }

  DECLARE_IUNKNOWN

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ITestA) return GetInterface(static_cast<ITestA *>(this), ppv);
    if (riid == IID_ITestB) return GetInterface(static_cast<ITestB *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP_(int) Which() override { return 'A'; }
  STDMETHODIMP_(int) Other() override { return 'B'; }

  LONG References() const { return m_cRef; }

  void (*onDestroy)(Inner *) = nullptr;

private:
  std::atomic<int> *deleted_;
};

// Aggregates an Inner and exposes its ITestA, but not its ITestB. It is made with one
// reference, and the last Release lets the inner go and deletes the outer.
class Outer final : public tavrimo::testfilters::SelfDeletingFakeUnknown<IUnknown, &IID_IUnknown> {
public:
  Outer(std::atomic<int> *innerDeleted, std::atomic<int> *outerDeleted)
      : SelfDeletingFakeUnknown(1), outerDeleted_(outerDeleted) {
    inner_ = new Inner(this, innerDeleted);
    innerUnknown_ = inner_->NonDelegatingUnknown();
    innerUnknown_->AddRef();
  }

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (ppv && riid == IID_ITestA) return innerUnknown_->QueryInterface(riid, ppv);
    return SelfDeletingFakeUnknown::QueryInterface(riid, ppv);
  }

  Inner *InnerObject() const { return inner_; }
  IUnknown *InnerUnknown() const { return innerUnknown_; }

private:
  ~Outer() override {
    innerUnknown_->Release();
    if (outerDeleted_) ++*outerDeleted_;
  }
  Inner *inner_;
  IUnknown *innerUnknown_;
  std::atomic<int> *outerDeleted_;
};

} // namespace comtest
