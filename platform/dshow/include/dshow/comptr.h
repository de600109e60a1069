// A small COM smart pointer for host and test code.
#pragma once

#include <utility>

#include "dshow/platform.h"

namespace tavrimo::com {

template <typename T>
class ComPtr {
public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference.
  explicit ComPtr(T *p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr &other) : ComPtr(other.p_) {}
  ComPtr(ComPtr &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~ComPtr() { Reset(); }
  ComPtr &operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  // Adopts a reference the caller already owns.
  static ComPtr Attach(T *p) {
    ComPtr result;
    result.p_ = p;
    return result;
  }
  T *Detach() { return std::exchange(p_, nullptr); }
  void Reset() {
    if (T *p = std::exchange(p_, nullptr)) p->Release();
  }

  T *Get() const { return p_; }
  T *operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held and hands out the slot.
  T **Put() {
    Reset();
    return &p_;
  }
  void **PutVoid() { return reinterpret_cast<void **>(Put()); }

  // `out` may be this very pointer, so the query fills a fresh slot before `out` lets go.
  template <typename U>
  HRESULT As(REFIID iid, ComPtr<U> &out) const {
    if (!p_) return E_POINTER;
    ComPtr<U> result;
    HRESULT hr = p_->QueryInterface(iid, result.PutVoid());
    out = std::move(result);
    return hr;
  }

private:
  T *p_ = nullptr;
};

} // namespace tavrimo::com
