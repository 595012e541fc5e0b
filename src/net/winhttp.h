// The WinHTTP transport (Win32 only): the system's proxy settings, TLS
// verified against the system trust store (never switched off), redirects
// followed by WinHTTP's default policy (https to http refused), and an
// overall time limit per request that the program enforces itself, because
// WinHTTP's own time-outs bound single phases only.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/result.h"
#include "net/http.h"
#include "win/handle.h"

namespace velmo::net {

struct InternetTraits {
  using Type = HINTERNET;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { WinHttpCloseHandle(h); }
};
using InternetHandle = win::UniqueHandle<InternetTraits>;

inline constexpr wchar_t kUserAgent[] = L"velmo-setup";
// How long closing a cancelled request may take before its bookkeeping is
// left to the last WinHTTP callback.
inline constexpr std::chrono::seconds kCloseWait{5};
// Bytes asked for per read of a body (two such buffers per request). WinHTTP
// fills the whole buffer when the data is there; fewer, larger reads mean
// fewer hand-overs between its threads and ours.
inline constexpr size_t kReadChunk = 256 * 1024;

// A WinHTTP session. Sessions are independent; each request opens its own
// connection handle (WinHTTP pools the sockets underneath).
Result<std::shared_ptr<Transport>> NewWinHTTPTransport();

// Which proxy mode the session got: the system's automatic proxy settings
// (Windows 8.1 and later), or WinHTTP's own default proxy on older systems.
enum class ProxyMode { Automatic, Default };
ProxyMode WinHTTPProxyMode(const Transport& winhttp_transport);

// Words for a WinHTTP or socket error code, in the program's language; codes
// without words of ours take winhttp.dll's own message. Never a bare number.
std::string WinHTTPErrorText(DWORD code);

}  // namespace velmo::net
