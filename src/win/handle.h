// One move-only owner for every kind of Win32 handle. Traits say how to close
// and which values mean "no handle"; closing keeps GetLastError intact so an
// error read after a scope exit still describes the failed call.
#pragma once

#include <windows.h>

#include <utility>

namespace velmo::win {

template <class Traits>
class UniqueHandle {
 public:
  using Type = typename Traits::Type;

  UniqueHandle() = default;
  explicit UniqueHandle(Type h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  Type get() const { return h_; }
  bool valid() const { return Traits::Valid(h_); }
  explicit operator bool() const { return valid(); }

  Type release() { return std::exchange(h_, Traits::Empty()); }
  void reset(Type h = Traits::Empty()) {
    if (Traits::Valid(h_)) {
      DWORD saved = GetLastError();
      Traits::Close(h_);
      SetLastError(saved);
    }
    h_ = h;
  }
  // For out-parameters: closes what is held and hands out the slot.
  Type* put() {
    reset();
    return &h_;
  }

 private:
  Type h_ = Traits::Empty();
};

struct KernelTraits {
  using Type = HANDLE;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) { CloseHandle(h); }
};
using Handle = UniqueHandle<KernelTraits>;

struct RegKeyTraits {
  using Type = HKEY;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { RegCloseKey(h); }
};
using KeyHandle = UniqueHandle<RegKeyTraits>;

struct LocalTraits {
  using Type = HLOCAL;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { LocalFree(h); }
};
using LocalMem = UniqueHandle<LocalTraits>;

struct FindTraits {
  using Type = HANDLE;
  static Type Empty() { return INVALID_HANDLE_VALUE; }
  static bool Valid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) { FindClose(h); }
};
using FindHandle = UniqueHandle<FindTraits>;

struct GdiTraits {
  using Type = HGDIOBJ;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { DeleteObject(h); }
};
using GdiObject = UniqueHandle<GdiTraits>;

struct MemoryDcTraits {
  using Type = HDC;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { DeleteDC(h); }
};
// A device context of CreateCompatibleDC.
using MemoryDc = UniqueHandle<MemoryDcTraits>;

struct ServiceTraits {
  using Type = SC_HANDLE;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { CloseServiceHandle(h); }
};
// A connection to the service control manager or a service opened through it.
using ServiceHandle = UniqueHandle<ServiceTraits>;

struct ModuleTraits {
  using Type = HMODULE;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { FreeLibrary(h); }
};
// A module loaded with LoadLibraryExW, also as a data file for its resources.
using Module = UniqueHandle<ModuleTraits>;

struct EventSourceTraits {
  using Type = HANDLE;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { DeregisterEventSource(h); }
};
// An event-log source registered for writing (RegisterEventSourceW).
using EventSource = UniqueHandle<EventSourceTraits>;

}  // namespace velmo::win
