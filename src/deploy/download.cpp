#include "deploy/download.h"

#include "core/format.h"

namespace velmo::deploy {

namespace {

ProgressFunc& observer() {
  static ProgressFunc* o = new ProgressFunc;  // never destroyed: detached tasks may still report
  return *o;
}

// Reports the start, each chunk and the end of one download to the observer.
class ProgressReport {
 public:
  explicit ProgressReport(uint64_t announced) : announced_(announced) { tell(false); }
  ~ProgressReport() { tell(true); }
  void Add(size_t n) {
    written_ += n;
    tell(false);
  }

 private:
  void tell(bool done) const {
    if (const ProgressFunc& o = observer()) o(written_, announced_, done);
  }
  uint64_t written_ = 0;
  uint64_t announced_;
};

uint64_t announcedLength(const net::Response& answer) {
  std::string_view v = answer.HeaderValue("Content-Length");
  uint64_t n = 0;
  if (v.empty() || v.size() > 19) return 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// WinHTTP's "connection reset" and "invalid server response": what a kept-
// alive connection gives when the server closed it just as it was reused
// (servers close idle connections after a few seconds, and a tool's download
// often follows the last one by about that long).
constexpr int kConnectionReset = 12030;
constexpr int kInvalidResponse = 12152;

bool StaleConnection(const Error& err) {
  const auto* t = err.As<net::TransportError>();
  return t != nullptr && !t->timed_out && (t->code == kConnectionReset || t->code == kInvalidResponse);
}

}  // namespace

Result<trust::PackageRule> packageRule(std::string tool, std::string_view digest, std::string_view member,
                                       bool signable, bool requireSigned) {
  auto expected = trust::ParseSha256(digest, member);
  if (!expected) return expected.error();
  return trust::PackageRule{std::move(tool), *expected, signable, requireSigned};
}

Result<std::string> toolURL(std::string_view base, std::string_view path) {
  if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/')) {
    return Errorf("путь загрузки из плана должен начинаться с одного «/»: «%s»", path);
  }
  std::string url(base);
  url += path;
  return url;
}

void SetDownloadObserver(ProgressFunc o) { observer() = std::move(o); }

Error downloadTo(net::Transport& transport, Duration limit, const std::string& url,
                 DownloadTarget& target, uint64_t minimum) {
  // What is downloaded is run or read by a tool afterwards: never over plain http.
  Result<net::URL> parsed = net::ParseURL(url);
  if (!parsed) return parsed.error();
  if (!parsed->Secure()) return Errorf("скачивать можно только по https: «%s»", url);

  net::Request request;
  request.method = "GET";
  request.url = std::move(parsed).value();
  request.timeout = limit;
  Result<net::Response> answer = transport.Send(request);
  // Nothing of the answer arrived: the GET goes once more, on a new connection.
  if (!answer && StaleConnection(answer.error())) answer = transport.Send(request);
  if (!answer) return answer.error();
  if (answer->status != 200) {
    return Error::Wrap(Format("сервер ответил %s на %s", answer->StatusLine(), url),
                       Error::Typed(answer->StatusLine(), DownloadRefused(answer->StatusLine())));
  }

  if (Error err = target.Create()) return err;
  const uint64_t announced = announcedLength(*answer);
  ProgressReport progress(announced);
  Result<uint64_t> written = net::Copy(*answer->body, [&](std::string_view chunk) {
    Error err = target.Write(chunk);
    if (!err) progress.Add(chunk.size());
    return err;
  });
  Error closed = target.Close();
  if (!written) {
    target.Remove();
    return written.error();
  }
  if (closed) {
    target.Remove();
    return closed;
  }
  // A connection that ends early can look like a clean end of the body:
  // a body shorter than announced is broken, however large it is.
  if (announced > 0 && *written != announced) {
    target.Remove();
    return Errorf("скачалось %d байт из %d — связь оборвалась, файл неполный", *written, announced);
  }
  if (*written < minimum) {
    target.Remove();
    return Error::Wrap(Format("скачалось всего %d байт, ожидалось хотя бы %d — файл битый или не тот", *written, minimum),
                       Error::Typed(Format("%d", *written), DownloadTooShort(*written)));
  }
  return Error();
}

}  // namespace velmo::deploy
