#include "net/winhttp.h"

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "win/wide.h"

namespace velmo::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kWsaTimedOut = 10060;

// The system's own lock and condition variable. A body is read in thousands
// of small pieces, each handed over from a WinHTTP thread; these wait and
// wake without a round trip to the kernel (or to Wine's server), which the
// C++ library's condition variable on MinGW takes every time.
class Lock {
 public:
  void lock() { AcquireSRWLockExclusive(&srw_); }
  void unlock() { ReleaseSRWLockExclusive(&srw_); }
  SRWLOCK* native() { return &srw_; }

 private:
  SRWLOCK srw_ = SRWLOCK_INIT;
};

class Signal {
 public:
  void notify_all() { WakeAllConditionVariable(&cv_); }
  // Like std::condition_variable::wait_until: false if `ready` still does
  // not hold at `deadline`.
  template <class Pred>
  bool wait_until(std::unique_lock<Lock>& lock, Clock::time_point deadline, Pred ready) {
    while (!ready()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      SleepConditionVariableSRW(&cv_, lock.mutex()->native(), static_cast<DWORD>(std::min<int64_t>(left, INT_MAX)), 0);
    }
    return true;
  }
  template <class Pred>
  bool wait_for(std::unique_lock<Lock>& lock, Duration d, Pred ready) {
    return wait_until(lock, Clock::now() + d, ready);
  }

 private:
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

// What the WinHTTP callback reports for one request. Callbacks run on
// WinHTTP's threads; the request's own thread waits on `cv`. The record
// keeps itself alive (`self`) until WinHTTP says the handle is gone, so a
// late callback after a time-out never touches freed memory, and the body
// and read buffer WinHTTP writes into live as long as it may use them.
struct Exchange {
  Lock mu;
  Signal cv;
  bool done = false;       // the pending operation completed
  DWORD error = 0;         // ... with this error
  DWORD bytes = 0;         // ... having read this much
  DWORD secure_flags = 0;  // why TLS failed, when it did
  bool closed = false;     // WinHTTP let go of the request handle
  std::shared_ptr<Exchange> self;

  std::string body;
  // The body is read into these in turn (AsyncRequest::Read).
  std::array<std::vector<char>, 2> bufs;
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ex = reinterpret_cast<Exchange*>(context);
  if (ex == nullptr) return;
  std::shared_ptr<Exchange> last_ref;
  {
    std::lock_guard lock(ex->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        ex->done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        ex->bytes = length;
        ex->done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        ex->error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
        ex->done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info != nullptr && length >= sizeof(DWORD)) ex->secure_flags = *static_cast<const DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        ex->closed = true;
        last_ref = std::move(ex->self);
        break;
      default:
        return;
    }
  }
  ex->cv.notify_all();
  // `last_ref` may free the record here, after its last use.
}

std::string SecureFailureWords(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "сертификат сервера выдан неизвестным центром сертификации";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "сертификат сервера выдан на другое имя";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "срок действия сертификата сервера истёк или ещё не наступил";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "сертификат сервера отозван";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) return "не удалось проверить отзыв сертификата сервера";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) return "сертификат сервера не предназначен для этого";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "сертификат сервера не прошёл проверку";
  return {};
}

// "соединение с host:port: <words> (<code>)".
Error Failure(const URL& url, DWORD code, DWORD secure_flags = 0) {
  std::string words = SecureFailureWords(secure_flags);
  if (words.empty()) words = WinHTTPErrorText(code);
  return Error::Typed(Format("соединение с %s: %s (%d)", url.HostPort(), words, code),
                      TransportError(static_cast<int>(code), code == ERROR_WINHTTP_TIMEOUT || code == kWsaTimedOut));
}

Error DeadlinePassed(const URL& url, Duration limit, bool reading_body) {
  return Error::Typed(Format(reading_body ? "соединение с %s: ответ не пришёл целиком за %v"
                                          : "соединение с %s: сервер не ответил за %v",
                             url.HostPort(), limit),
                      TransportError(0, true));
}

Error Invalid(const URL& url, DWORD code) {
  return Error::Typed(Format("запрос к %s не составлен: %s (%d)", url.HostPort(), WinHTTPErrorText(code), code),
                      RequestInvalid());
}

DWORD ClampMs(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<DWORD>(std::clamp<int64_t>(ms, 1, INT_MAX));
}

// One request handle in asynchronous mode, with the program's deadline over
// every wait. Closing it cancels whatever is pending.
class AsyncRequest {
 public:
  // `deadline` is the whole exchange's, redirects included; `limit` is how
  // long that was in all, for messages.
  AsyncRequest(URL url, Duration limit, Clock::time_point deadline)
      : url_(std::move(url)), limit_(limit), deadline_(deadline), ex_(std::make_shared<Exchange>()) {}
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;
  ~AsyncRequest() { Close(); }

  Error Open(std::shared_ptr<InternetHandle> session, const std::string& method) {
    session_ = std::move(session);
    std::string host = url_.host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    connect_.reset(WinHttpConnect(session_->get(), win::Wide(host).c_str(), static_cast<INTERNET_PORT>(url_.port), 0));
    if (!connect_) return Invalid(url_, GetLastError());
    request_ = WinHttpOpenRequest(connect_.get(), win::Wide(method).c_str(), win::Wide(url_.target).c_str(),
                                  nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  url_.Secure() ? WINHTTP_FLAG_SECURE : 0);
    if (request_ == nullptr) return Invalid(url_, GetLastError());
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ex_.get());
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      return Invalid(url_, GetLastError());
    }
    // From here WinHTTP may call back with this record until HANDLE_CLOSING.
    ex_->self = ex_;
    has_context_ = true;
    // Single phases get the whole limit as a second line of defence; the
    // deadline below is what ends an exchange. Wine waits for the answer's
    // headers forever unless the receive-response time-out is set.
    const int ms = static_cast<int>(ClampMs(limit_));
    WinHttpSetTimeouts(request_, ms, ms, ms, ms);
    DWORD receive = ClampMs(limit_);
    WinHttpSetOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive, sizeof receive);
    // Redirects are followed by the transport, which decides what the next
    // server gets (no bearer token for another server).
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
      return Invalid(url_, GetLastError());
    }
    return {};
  }

  Error AddHeaders(const Headers& headers) {
    if (headers.empty()) return {};
    std::string block;
    for (const Header& h : headers) {
      // A line break inside a header would start a header of its own.
      if ((h.name + h.value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
          h.name.find(':') != std::string::npos) {
        return Error::Typed("запрос к " + url_.HostPort() + ": недопустимый символ в заголовке " + h.name,
                            RequestInvalid());
      }
      block += h.name + ": " + h.value + "\r\n";
    }
    const std::wstring wide = win::Wide(block);
    if (!WinHttpAddRequestHeaders(request_, wide.c_str(), static_cast<DWORD>(wide.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return Invalid(url_, GetLastError());
    }
    return {};
  }

  Error Send(const std::optional<std::string>& body) {
    const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ex_.get());
    Arm();
    BOOL ok;
    if (body) {
      ex_->body = *body;
      const auto size = static_cast<DWORD>(ex_->body.size());
      ok = WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              size ? ex_->body.data() : WINHTTP_NO_REQUEST_DATA, size, size, context);
    } else {
      ok = WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context);
    }
    if (!ok) return Failure(url_, GetLastError());
    if (Error e = Wait(false)) return e;
    Arm();
    if (!WinHttpReceiveResponse(request_, nullptr)) return Failure(url_, GetLastError());
    return Wait(false);
  }

  Error Head(Response& out) {
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Failure(url_, GetLastError());
    }
    out.status = static_cast<int>(status);
    out.reason = QueryText(WINHTTP_QUERY_STATUS_TEXT);
    const std::string raw = QueryText(WINHTTP_QUERY_RAW_HEADERS_CRLF);
    size_t pos = raw.find("\r\n");  // the status line comes first
    while (pos != std::string::npos) {
      const size_t start = pos + 2;
      pos = raw.find("\r\n", start);
      const std::string line = raw.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      out.headers.push_back({line.substr(0, colon), text::TrimSpace(std::string_view(line).substr(colon + 1))});
    }
    return {};
  }

  // Reads one step ahead: once a read completes, the next one starts into the
  // other buffer at once, so WinHTTP fetches and decrypts the next piece
  // while the caller writes this one away. Every wait keeps the deadline.
  Result<size_t> Read(std::span<char> buf) {
    if (buf.empty()) return size_t{0};
    if (ready_ == 0) {
      if (ahead_) return std::exchange(ahead_, Error());
      if (ended_) return size_t{0};
      if (!pending_) {
        if (Error e = StartRead()) return e;
      }
      pending_ = false;
      if (Error e = Wait(true)) return e;
      {
        std::lock_guard lock(ex_->mu);
        ready_ = std::min<size_t>(ex_->bytes, kReadChunk);
      }
      if (ready_ == 0) {
        ended_ = true;
        return size_t{0};
      }
      filled_ = next_;
      offset_ = 0;
      next_ ^= 1;
      // A read that cannot start is reported when its data is asked for.
      ahead_ = StartRead();
    }
    const size_t n = std::min(buf.size(), ready_);
    std::copy_n(ex_->bufs[filled_].data() + offset_, n, buf.data());
    offset_ += n;
    ready_ -= n;
    return n;
  }

  void Close() {
    if (request_ == nullptr) return;
    WinHttpCloseHandle(request_);
    request_ = nullptr;
    if (!has_context_) return;
    // Normally quick; if WinHTTP is slower, the record frees itself later.
    std::unique_lock lock(ex_->mu);
    ex_->cv.wait_for(lock, kCloseWait, [&] { return ex_->closed; });
  }

 private:
  void Arm() {
    std::lock_guard lock(ex_->mu);
    ex_->done = false;
    ex_->error = 0;
    ex_->bytes = 0;
  }

  // Starts reading the body into the buffer `next_`. Only one read is ever
  // outstanding; WinHTTP owns that buffer until it completes.
  Error StartRead() {
    if (request_ == nullptr) return DeadlinePassed(url_, limit_, true);
    std::vector<char>& into = ex_->bufs[next_];
    if (into.empty()) into.resize(kReadChunk);
    Arm();
    if (!WinHttpReadData(request_, into.data(), static_cast<DWORD>(into.size()), nullptr)) {
      return Failure(url_, GetLastError());
    }
    pending_ = true;
    return {};
  }

  // Waits for the pending operation, never past the deadline; a missed
  // deadline cancels the request.
  Error Wait(bool reading_body) {
    DWORD error = 0, flags = 0;
    {
      std::unique_lock lock(ex_->mu);
      // Past the deadline even a completed operation does not count: a body
      // that keeps arriving, read ahead, would otherwise outlast the limit.
      if (!ex_->cv.wait_until(lock, deadline_, [&] { return ex_->done; }) || Clock::now() >= deadline_) {
        lock.unlock();
        Close();
        return DeadlinePassed(url_, limit_, reading_body);
      }
      error = ex_->error;
      flags = ex_->secure_flags;
    }
    if (error == 0) return {};
    return Failure(url_, error, flags);
  }

  std::string QueryText(DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request_, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request_, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return {};
    }
    text.resize(size / sizeof(wchar_t));
    return win::Narrow(text);
  }

  URL url_;
  Duration limit_;
  Clock::time_point deadline_;
  std::shared_ptr<Exchange> ex_;
  std::shared_ptr<InternetHandle> session_;  // outlives the request even if the transport goes first
  InternetHandle connect_;
  HINTERNET request_ = nullptr;  // closed by Close(), which waits for WinHTTP
  bool has_context_ = false;
  bool ended_ = false;
  // The body's read state: a read is outstanding into bufs[next_]; `ready_`
  // bytes of bufs[filled_] from `offset_` are not handed out yet; `ahead_`
  // is why the read after them could not start.
  bool pending_ = false;
  size_t next_ = 0, filled_ = 0, offset_ = 0, ready_ = 0;
  Error ahead_;
};

class WinHTTPBody final : public Body {
 public:
  explicit WinHTTPBody(std::unique_ptr<AsyncRequest> req) : req_(std::move(req)) {}
  Result<size_t> Read(std::span<char> buf) override { return req_->Read(buf); }

 private:
  std::unique_ptr<AsyncRequest> req_;
};

class WinHTTPTransport final : public Transport {
 public:
  WinHTTPTransport(InternetHandle session, ProxyMode mode)
      : session_(std::make_shared<InternetHandle>(std::move(session))), mode_(mode) {}

  Result<Response> Send(const Request& request) override {
    if (request.timeout <= Duration::zero()) {
      return Error::Typed("запрос к " + request.url.HostPort() + " без срока ожидания", RequestInvalid());
    }
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    Request current = request;
    for (int hop = 0;; ++hop) {
      auto req = std::make_unique<AsyncRequest>(current.url, request.timeout, deadline);
      if (Error e = req->Open(session_, current.method)) return e;
      if (Error e = req->AddHeaders(current.headers)) return e;
      if (Error e = req->Send(current.body)) return e;
      Response res;
      if (Error e = req->Head(res)) return e;
      const std::string location(res.HeaderValue("Location"));
      if (!IsRedirect(res.status) || location.empty()) {
        res.body = std::make_unique<WinHTTPBody>(std::move(req));
        return res;
      }
      if (hop == kMaxRedirects) {
        return Error::Typed(Format("соединение с %s: больше %d переадресаций подряд", request.url.HostPort(), kMaxRedirects),
                            TransportError(0, false));
      }
      auto next = FollowRedirect(current, res.status, location);
      if (!next.ok()) return next.error();
      current = std::move(next).value();
    }
  }

  ProxyMode mode() const { return mode_; }

 private:
  std::shared_ptr<InternetHandle> session_;
  ProxyMode mode_;
};

class BrokenTransport final : public Transport {
 public:
  explicit BrokenTransport(Error why) : why_(std::move(why)) {}
  Result<Response> Send(const Request&) override { return why_; }

 private:
  Error why_;
};

}  // namespace

std::string WinHTTPErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case kWsaTimedOut: return "время ожидания истекло";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "имя сервера не найдено";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "не удалось подключиться";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "соединение разорвано";
    case ERROR_WINHTTP_SECURE_FAILURE: return "сертификат сервера не прошёл проверку";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "защищённое соединение (TLS) не установлено: сертификат сервера не принят или протокол не согласован";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "сертификат сервера выдан неизвестным центром сертификации";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "сертификат сервера выдан на другое имя";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "срок действия сертификата сервера истёк или ещё не наступил";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "сертификат сервера недействителен";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "сертификат сервера отозван";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "переадресация не выполнена (например, с https на http)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "сервер прислал неразборчивый ответ";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "запрос прерван";
    case ERROR_WINHTTP_INVALID_URL: return "неверный адрес";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "схема адреса не поддерживается";
    default: break;
  }
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  win::LocalMem owner(buf);
  std::string text = n ? text::TrimSpace(win::Narrow(std::wstring_view(buf, n))) : std::string();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text.empty() ? "ошибка сети" : text;
}

Result<std::shared_ptr<Transport>> NewWinHTTPTransport() {
  ProxyMode mode = ProxyMode::Automatic;
  InternetHandle session(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session && GetLastError() == ERROR_INVALID_PARAMETER) {
    // Before Windows 8.1 there is no automatic mode.
    mode = ProxyMode::Default;
    session.reset(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  }
  if (!session) return Errorf("WinHTTP не открылся: %s", WinHTTPErrorText(GetLastError()));
  const DWORD events = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                       WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
  if (WinHttpSetStatusCallback(session.get(), OnStatus, events, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return Errorf("WinHTTP не открылся: %s", WinHTTPErrorText(GetLastError()));
  }
  return std::shared_ptr<Transport>(std::make_shared<WinHTTPTransport>(std::move(session), mode));
}

ProxyMode WinHTTPProxyMode(const Transport& winhttp_transport) {
  const auto* t = dynamic_cast<const WinHTTPTransport*>(&winhttp_transport);
  return t ? t->mode() : ProxyMode::Default;
}

std::shared_ptr<Transport> DefaultTransport() {
  auto t = NewWinHTTPTransport();
  if (!t) return std::make_shared<BrokenTransport>(t.error());
  return *t;
}

}  // namespace velmo::net
