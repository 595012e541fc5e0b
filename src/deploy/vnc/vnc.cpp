/*
 * Installs the TightVNC server from a downloaded MSI with the plan's port and password. installVNC
 * first refuses when VNC servers were found and the engineer kept them. It then resolves the
 * package URL and downloads and checks the package before it removes anything. Only after that are
 * the found servers removed, the package installed with vncProperties and the service restarted.
 * vncPort settles the port both for the log line and for the properties.
 */
#include "deploy/vnc/vnc.h"

#include "core/format.h"
#include "deploy/download.h"

namespace velmo::deploy {

namespace {

// Joins the titles with ", ": {"A", "B"} gives "A, B", and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& titles) {
  std::string out;
  for (const std::string& t : titles) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

}  // namespace

// A plan port of 0 counts as none given, so 0 becomes 5900.
int vncPort(const plan::Deploy& plan) { return plan.VNCPort != 0 ? plan.VNCPort : kDefaultVNCPort; }

std::vector<std::string> vncProperties(const plan::Deploy& plan) {
  return {
      "ADDLOCAL=Server",
      "SERVER_REGISTER_AS_SERVICE=1",
      "SERVER_ADD_FIREWALL_EXCEPTION=1",
      "SERVER_ALLOW_SAS=1",
      "SET_USECONTROLAUTHENTICATION=1",
      "VALUE_OF_USECONTROLAUTHENTICATION=1",
      "SET_USEVNCAUTHENTICATION=1",
      "VALUE_OF_USEVNCAUTHENTICATION=1",
      "SET_PASSWORD=1",
      "VALUE_OF_PASSWORD=" + plan.VNCPassword,
      "SET_CONTROLPASSWORD=1",
      "VALUE_OF_CONTROLPASSWORD=" + plan.VNCPassword,
      "SET_RFBPORT=1",
      Format("VALUE_OF_RFBPORT=%d", vncPort(plan)),
      "SET_REMOVEWALLPAPER=0",
  };
}

Error installVNC(Machine& machine, const Found& found, const std::string& base, const plan::Deploy& plan,
                 const Decision& decision, const LogFunc& log) {
  const std::string titles = joined(found.VNC);
  if (!found.VNC.empty() && !decision.ReplaceVNC) {
    return Errorf("на машине уже есть %s, инженер оставил его как есть", titles);
  }
  // A package path the plan gets wrong is refused before anything is
  // removed: the machine must not lose its VNC server for nothing.
  Result<std::string> url = toolURL(base, plan.VNCMSIURL);
  if (!url) return url.error();
  // Nor for a package that fails its checks: it is down and checked first.
  auto rule = packageRule("VNC", plan.VNCMSISHA256, "vnc_msi_sha256", true, plan.RequireSigned);
  if (!rule) return rule.error();
  Result<Package> fetched = machine.Fetch(*url, kVNCPackage, *rule, log);
  if (!fetched) return fetched.error();
  const std::string path = fetched->path;
  // From here the guard owns the downloaded file, so no return below leaves the package behind.
  PackageGuard package(machine);
  package.Keep(std::move(*fetched));
  if (!found.VNC.empty()) {
    log("VNC: снимаю найденный (%s)", titles);
    const uninstall::Verdict removal = machine.RemoveVNC(log);
    if (!removal.Complete) {
      log("VNC: прежний снялся не полностью (%s) — порт 5900 может остаться занят", removal.Summary);
    }
  }

  log("VNC: ставлю TightVNC, порт %d", vncPort(plan));
  Error err = machine.MsiInstall(path, vncProperties(plan));
  package.Drop();
  // The password is redacted out of the installer's error before it is returned.
  if (err) return Redact(err, {plan.VNCPassword});

  machine.RestartService(kVNCService, log);
  return Error();
}

}  // namespace velmo::deploy
