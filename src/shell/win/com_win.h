// Small COM helpers: a reference that releases what it holds, the reference
// counting of our own objects, and a handler object whose Invoke calls a
// function, for the WebView2 callbacks.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <functional>
#include <utility>

namespace orv::shell {

template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over a reference the caller owns (what an out parameter hands back).
  static ComRef Adopt(T* p) {
    ComRef r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own (for a pointer merely borrowed).
  static ComRef Share(T* p) {
    if (p != nullptr) p->AddRef();
    return Adopt(p);
  }
  ComRef(const ComRef& o) : p_(o.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComRef& operator=(ComRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComRef() {
    if (p_ != nullptr) p_->Release();
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what it held first.
  T** put() {
    *this = ComRef();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// The IUnknown part of a COM object of ours implementing `Interface`: it answers
// for IUnknown and for Interface::kIid when the interface declares one. Born with
// one reference; `Self`, the most derived class, is deleted with the last.
template <class Interface, class Self>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    bool known = IsEqualIID(iid, IID_IUnknown);
    if constexpr (requires { Interface::kIid; }) known = known || IsEqualIID(iid, Interface::kIid);
    if (!known) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    this->AddRef();
    *out = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// A handler object implementing `Interface` (one Invoke method) by calling `fn`.
template <class Interface, class... Args>
class Callback final : public ComObject<Interface, Callback<Interface, Args...>> {
 public:
  using Fn = std::function<HRESULT(Args...)>;
  // The caller owns the one reference.
  static ComRef<Interface> Make(Fn fn) { return ComRef<Interface>::Adopt(new Callback(std::move(fn))); }

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  explicit Callback(Fn fn) : fn_(std::move(fn)) {}

  const Fn fn_;
};

}  // namespace orv::shell
