#include "deploy/deploy.h"

#include <algorithm>
#include <utility>

#include "core/format.h"

namespace velmo::deploy {

namespace {

const std::vector<std::string> kRustDeskWords{"rustdesk"};
const std::vector<std::string> kVNCWords{"ultravnc", "tightvnc", "realvnc", "tigervnc", "uvnc", "vnc server"};
const std::vector<std::string> kZabbixWords{"zabbix"};

// The callback every step writes through: each line is formatted once into
// the report and handed on, format and arguments unchanged, to the caller's.
LogFunc collecting(const LogFunc& outer, std::vector<std::string>& lines) {
  return LogFunc([&outer, &lines](std::string_view format, std::span<const FmtArg> args) {
    lines.push_back(FormatArgs(format, args));
    outer.Forward(format, args);
  });
}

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

bool needsQuotes(std::string_view value) {
  return value.empty() || value.find_first_of(" \t\"") != std::string_view::npos;
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Found detectIn(const std::vector<winapps::Program>& programs) {
  Found found;
  for (const winapps::Program& p : programs) {
    if (p.Matches(kRustDeskWords)) {
      if (found.RustDesk.empty()) found.RustDesk = p.Title();
    } else if (p.Matches(kVNCWords)) {
      found.VNC.push_back(p.Title());
    } else if (p.Matches(kZabbixWords)) {
      if (found.Zabbix.empty()) found.Zabbix = p.Title();
    }
  }
  return found;
}

api::DeployedRequest Run(Tools& tools, const Decision& decision, const std::string& base,
                         const LogFunc& log, const plan::Deploy& plan, const std::function<bool()>& stopping) {
  const Found found = tools.Detect();
  api::DeployedRequest report;
  const LogFunc logf = collecting(log, report.Log);
  const auto failed = [&](const char* tag) { report.Failed.emplace_back(tag); };
  // The tools in their order; an installer is never interrupted, so the
  // run can end only before one of them.
  const std::pair<bool, const char*> steps[] = {{plan.RustDesk, "RustDesk"}, {plan.VNC, "TightVNC"},
                                                 {plan.BGInfo, "BGInfo"}, {plan.Smartmontools, "smartmontools"},
                                                 {plan.Zabbix, "Zabbix-агент"}};
  const auto stopBefore = [&](size_t step) {
    if (!stopping || !stopping()) return false;
    std::string left;
    for (size_t i = step; i < std::size(steps); ++i) {
      if (!steps[i].first) continue;
      if (!left.empty()) left += ", ";
      left += steps[i].second;
    }
    logf("не поставлено по просьбе инженера: %s", left);
    return true;
  };

  if (plan.RustDesk && stopBefore(0)) return report;
  if (plan.RustDesk) {
    Result<std::string> id = tools.installRustDesk(found, base, plan, decision, logf);
    if (!id) {
      logf("RustDesk: НЕ ВСТАЛ — %v", id.error());
      failed("rustdesk");
    } else {
      report.RustDeskID = *id;
      logf("RustDesk: готов, ID %s", report.RustDeskID);
    }
  }
  if (plan.VNC && stopBefore(1)) return report;
  if (plan.VNC) {
    if (Error err = tools.installVNC(found, base, plan, decision, logf)) {
      logf("VNC: НЕ ВСТАЛ — %v", err);
      failed("vnc");
    } else {
      logf("VNC: готов, порт %d", plan.VNCPort != 0 ? plan.VNCPort : kDefaultVNCPort);
    }
  }
  if (plan.BGInfo && stopBefore(2)) return report;
  if (plan.BGInfo) {
    // BGInfo writes its own success line.
    if (Error err = tools.InstallBGInfo(base, logf, plan)) {
      logf("BGInfo: НЕ ВСТАЛ — %v", err);
      failed("bginfo");
    }
  }
  // smartmontools before the agent, so that the agent's SMART set-up finds smartctl.
  if (plan.Smartmontools && stopBefore(3)) return report;
  if (plan.Smartmontools) {
    if (Error err = tools.installSmartmontools(base, logf, plan)) {
      logf("smartmontools: НЕ ВСТАЛ — %v (SMART собираться не будет)", err);
      failed("smartmontools");
    } else {
      logf("smartmontools: готов");
    }
  }
  if (plan.Zabbix && stopBefore(4)) return report;
  if (plan.Zabbix) {
    if (Error err = tools.installZabbix(found, base, plan, decision, logf)) {
      logf("Zabbix-агент: НЕ ВСТАЛ — %v", err);
      failed("zabbix");
      // An agent that was here before the step (one the engineer kept, say)
      // still gets SMART monitoring.
      if (plan.Smartmontools && !found.Zabbix.empty()) {
        if (Error smart = tools.configureSmart(logf)) {
          logf("Zabbix-агент: SMART не настроен — %v", smart);
        } else {
          tools.restartService(kZabbixAgent2Service, logf);
        }
      }
    } else {
      logf("Zabbix-агент: готов, отчитывается на %s", plan.ZabbixServer);
    }
  }
  return report;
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

std::string msiProperty(std::string_view property) {
  const size_t eq = property.find('=');
  if (eq == std::string_view::npos) return needsQuotes(property) ? quoted(property) : std::string(property);
  const std::string_view value = property.substr(eq + 1);
  std::string out(property.substr(0, eq + 1));
  out += needsQuotes(value) ? quoted(value) : std::string(value);
  return out;
}

std::string msiCommandLine(std::string_view package, const std::vector<std::string>& properties) {
  // The package path follows the usual rules (it holds no quotes); the
  // properties follow msiexec's own.
  std::string line = winapps::CommandLine("msiexec.exe", {"/i", std::string(package), "/quiet", "/norestart"});
  for (const std::string& p : properties) {
    line += ' ';
    line += msiProperty(p);
  }
  return line;
}

Error msiOutcome(const winapps::RunResult& run) {
  if (!run.Err) return Error();
  const int code = exitCode(run.Err);
  if (code != -1 && std::find(msiSuccessCodes.begin(), msiSuccessCodes.end(), static_cast<uint32_t>(code)) !=
                        msiSuccessCodes.end()) {
    return Error();
  }
  if (code == static_cast<int>(kMsiOtherVersion)) {
    return Error::New(
        "на машине уже стоит другая версия (msiexec 1638) — снимите её или выберите «перенастроить существующий»");
  }
  if (run.Output.empty()) return run.Err;
  return Errorf("%w (%s)", run.Err, winapps::FirstLine(run.Output));
}

int exitCode(const Error& err) { return winapps::ExitCode(err); }

}  // namespace velmo::deploy
