// The WMI side: the nine queries on the local machine's default namespace,
// each row copied into its record. Semisynchronous calls with forward-only
// enumerators, on the calling thread.
#include <wbemcli.h>

#include <chrono>

#include "inventory/inventory.h"
#include "inventory/map.h"
#include "win/com.h"
#include "win/wide.h"

namespace velmo::inventory {

using win::Bstr;
using win::ComPtr;
using win::ComScope;
using win::MakeBstr;
using win::Variant;

namespace {

// How long one row of an answer may take. WMI answers these queries in well
// under a second; a provider that hangs ends its query as a failed one.
constexpr std::chrono::milliseconds kRowWait{60'000};

std::string textOf(const VARIANT& v) {
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return {};
  return win::Narrow(std::wstring_view(v.bstrVal, SysStringLen(v.bstrVal)));
}

// WMI hands 8- to 32-bit unsigned values over as VT_I4 or VT_UI*, 64-bit
// ones as decimal text.
uint64_t unsignedOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_UI1: return v.bVal;
    case VT_I1: return static_cast<uint8_t>(v.cVal);
    case VT_UI2: return v.uiVal;
    case VT_I2: return static_cast<uint16_t>(v.iVal);
    case VT_UI4: return v.ulVal;
    case VT_I4: return static_cast<uint32_t>(v.lVal);
    case VT_UINT: return v.uintVal;
    case VT_INT: return static_cast<uint32_t>(v.intVal);
    case VT_UI8: return v.ullVal;
    case VT_I8: return static_cast<uint64_t>(v.llVal);
    case VT_BSTR: return parseUnsigned(textOf(v)).value_or(0);
    default: return 0;
  }
}

bool boolOf(const VARIANT& v) { return v.vt == VT_BOOL && v.boolVal != VARIANT_FALSE; }

std::vector<std::string> textsOf(const VARIANT& v) {
  std::vector<std::string> out;
  if (v.vt != (VT_ARRAY | VT_BSTR) || v.parray == nullptr || SafeArrayGetDim(v.parray) != 1) return out;
  LONG lo = 0, hi = -1;
  if (FAILED(SafeArrayGetLBound(v.parray, 1, &lo)) || FAILED(SafeArrayGetUBound(v.parray, 1, &hi))) return out;
  BSTR* items = nullptr;
  if (FAILED(SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&items)))) return out;
  for (LONG i = 0; i <= hi - lo; i++) {
    const BSTR b = items[i];
    out.push_back(b ? win::Narrow(std::wstring_view(b, SysStringLen(b))) : std::string());
  }
  SafeArrayUnaccessData(v.parray);
  return out;
}

// One row's properties by name.
class Row {
 public:
  explicit Row(IWbemClassObject* obj) : obj_(obj) {}
  std::string Text(const wchar_t* name) const { return Read(name, textOf); }
  uint64_t Unsigned(const wchar_t* name) const { return Read(name, unsignedOf); }
  bool Bool(const wchar_t* name) const { return Read(name, boolOf); }
  std::vector<std::string> Texts(const wchar_t* name) const { return Read(name, textsOf); }

 private:
  template <class F>
  auto Read(const wchar_t* name, F convert) const -> decltype(convert(VARIANT{})) {
    Variant v;
    if (FAILED(obj_->Get(name, 0, v.put(), nullptr, nullptr))) return {};
    return convert(v.get());  // VT_NULL (no value) converts to the empty one
  }
  IWbemClassObject* obj_;
};

// The connection for one call: COM on this thread, the locator and the
// services of ROOT\CIMV2. Members are released in reverse order, the
// apartment last.
class WmiSource final : public Source {
 public:
  WmiSource() {
    if (!com_.usable()) return;
    if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(locator_.put())))) {
      return;
    }
    const Bstr ns = MakeBstr(L"ROOT\\CIMV2");
    if (!ns || FAILED(locator_.get()->ConnectServer(ns.get(), nullptr, nullptr, nullptr,
                                                    WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr, nullptr,
                                                    services_.put()))) {
      services_.reset();
      return;
    }
    // Impersonation, which WMI needs, without touching the process-wide
    // security settings. An in-process provider has no proxy to set: fine.
    setBlanket(services_.get());
  }

  std::vector<win32ComputerSystemProduct> Products() override {
    return Query<win32ComputerSystemProduct>(kProductQuery, [](const Row& r) {
      return win32ComputerSystemProduct{r.Text(L"Name"), r.Text(L"IdentifyingNumber"), r.Text(L"Vendor")};
    });
  }
  std::vector<win32BaseBoard> BaseBoards() override {
    return Query<win32BaseBoard>(kBaseBoardQuery, [](const Row& r) {
      return win32BaseBoard{r.Text(L"Manufacturer"), r.Text(L"Product")};
    });
  }
  std::vector<win32Processor> Processors() override {
    return Query<win32Processor>(kProcessorQuery, [](const Row& r) {
      return win32Processor{r.Text(L"Name"), static_cast<uint32_t>(r.Unsigned(L"NumberOfCores")),
                            static_cast<uint32_t>(r.Unsigned(L"NumberOfLogicalProcessors"))};
    });
  }
  std::vector<win32PhysicalMemory> Memory() override {
    return Query<win32PhysicalMemory>(kMemoryQuery, [](const Row& r) {
      return win32PhysicalMemory{r.Unsigned(L"Capacity"), static_cast<uint32_t>(r.Unsigned(L"Speed")),
                                 static_cast<uint16_t>(r.Unsigned(L"MemoryType"))};
    });
  }
  std::vector<win32DiskDrive> Disks() override {
    return Query<win32DiskDrive>(kDiskQuery, [](const Row& r) {
      return win32DiskDrive{r.Text(L"Model"), r.Unsigned(L"Size"), r.Text(L"MediaType"), r.Text(L"Status"),
                            static_cast<uint32_t>(r.Unsigned(L"Index"))};
    });
  }
  std::vector<win32VideoController> VideoControllers() override {
    return Query<win32VideoController>(kVideoQuery,
                                       [](const Row& r) { return win32VideoController{r.Text(L"Name")}; });
  }
  std::vector<win32OperatingSystem> OperatingSystems() override {
    return Query<win32OperatingSystem>(kOperatingSystemQuery, [](const Row& r) {
      return win32OperatingSystem{r.Text(L"Caption"), r.Text(L"Version"), r.Text(L"BuildNumber")};
    });
  }
  std::vector<win32ComputerSystem> ComputerSystems() override {
    return Query<win32ComputerSystem>(kComputerSystemQuery, [](const Row& r) {
      return win32ComputerSystem{r.Text(L"UserName"), r.Text(L"Name"), r.Text(L"Domain")};
    });
  }
  std::vector<win32NetworkAdapterConfiguration> netConfig() override {
    return Query<win32NetworkAdapterConfiguration>(kNetworkQuery, [](const Row& r) {
      return win32NetworkAdapterConfiguration{r.Texts(L"IPAddress"), r.Text(L"MACAddress"),
                                              r.Texts(L"DefaultIPGateway"), r.Bool(L"IPEnabled"),
                                              r.Text(L"Description")};
    });
  }

  std::optional<std::string> Hostname() override {
    DWORD size = 0;
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    if (size == 0) return std::nullopt;
    std::wstring buf(size, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) return std::nullopt;
    buf.resize(size);
    return win::Narrow(buf);
  }

 private:
  static void setBlanket(IUnknown* proxy) {
    CoSetProxyBlanket(proxy, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  }

  // All rows of one query, or none when any step of it fails: a partial
  // answer would pass for a smaller machine.
  template <class R, class F>
  std::vector<R> Query(std::string_view wql, F fill) {
    if (!services_) return {};
    const Bstr lang = MakeBstr(L"WQL");
    const Bstr query = MakeBstr(win::Wide(wql));
    if (!lang || !query) return {};
    ComPtr<IEnumWbemClassObject> rows;
    if (FAILED(services_.get()->ExecQuery(lang.get(), query.get(),
                                          WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                          rows.put()))) {
      return {};
    }
    setBlanket(rows.get());
    std::vector<R> out;
    for (;;) {
      ComPtr<IWbemClassObject> obj;
      ULONG got = 0;
      const HRESULT hr = rows.get()->Next(static_cast<long>(kRowWait.count()), 1, obj.put(), &got);
      if (hr == WBEM_S_TIMEDOUT || FAILED(hr)) return {};
      if (got == 0) break;  // WBEM_S_FALSE: the end
      out.push_back(fill(Row(obj.get())));
    }
    return out;
  }

  ComScope com_;
  ComPtr<IWbemLocator> locator_;
  ComPtr<IWbemServices> services_;
};

}  // namespace

nlohmann::json Collect() {
  WmiSource src;
  return Collect(src);
}

std::vector<std::string> Addresses() {
  WmiSource src;
  return Addresses(src.netConfig());
}

Primary primaryAddress() {
  WmiSource src;
  return primaryAddress(src.netConfig());
}

}  // namespace velmo::inventory
