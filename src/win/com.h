// Owners for COM on one thread: the apartment for the length of a scope, an
// interface pointer, a BSTR and a VARIANT. Built on UniqueHandle so every
// path releases what it got.
#pragma once

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <string_view>

#include "win/handle.h"

namespace velmo::win {

template <class T>
struct ComTraits {
  using Type = T*;
  static Type Empty() { return nullptr; }
  static bool Valid(Type p) { return p != nullptr; }
  static void Close(Type p) { p->Release(); }
};
// An interface pointer, released once; put() is the out-parameter slot for
// creating calls (IID_PPV_ARGS(p.put())).
template <class T>
class ComPtr : public UniqueHandle<ComTraits<T>> {
 public:
  using UniqueHandle<ComTraits<T>>::UniqueHandle;
  T* operator->() const { return this->get(); }
};

struct BstrTraits {
  using Type = BSTR;
  static Type Empty() { return nullptr; }
  static bool Valid(Type p) { return p != nullptr; }
  static void Close(Type p) { SysFreeString(p); }
};
using Bstr = UniqueHandle<BstrTraits>;

inline Bstr MakeBstr(std::wstring_view s) {
  return Bstr(SysAllocStringLen(s.data(), static_cast<UINT>(s.size())));
}

class Variant {
 public:
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  const VARIANT& get() const { return v_; }
  // For out-parameters: clears what is held and hands out the slot.
  VARIANT* put() {
    VariantClear(&v_);
    return &v_;
  }

 private:
  VARIANT v_;
};

// COM initialised on this thread for the scope's length, in the given
// apartment kind. A thread that has it already in the other kind
// (RPC_E_CHANGED_MODE) keeps its own and may use it as it is; only a
// successful call is balanced.
class ComScope {
 public:
  explicit ComScope(DWORD model = COINIT_MULTITHREADED) {
    const HRESULT hr = CoInitializeEx(nullptr, model);
    owned_ = SUCCEEDED(hr);  // S_FALSE too: already initialised, still counted
    usable_ = owned_ || hr == RPC_E_CHANGED_MODE;
  }
  ~ComScope() {
    if (owned_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return usable_; }

 private:
  bool owned_ = false;
  bool usable_ = false;
};

}  // namespace velmo::win
