#include "deploy/bginfo/bginfo.h"

#include "core/format.h"
#include "deploy/download.h"

namespace velmo::deploy {

std::string bginfoDir(std::string_view programFiles) {
  return JoinPath(programFiles.empty() ? std::string_view("C:\\Program Files") : programFiles, "Velmo");
}

std::string bginfoCommand(std::string_view exe, std::string_view config) {
  return Format("\"%s\" \"%s\" /timer:0 /silent /nolicprompt", exe, config);
}

Error InstallBGInfo(Machine& machine, const std::string& base, const LogFunc& log, const plan::Deploy& plan,
                    Duration drawLimit) {
  // A plan whose paths could leave the server is refused before the
  // wallpaper number is taken away.
  Result<std::string> exeURL = toolURL(base, plan.BGInfoExeURL);
  if (!exeURL) return Errorf("скачать BGInfo: %w", exeURL.error());
  Result<std::string> configURL = toolURL(base, plan.BGInfoConfigURL);
  if (!configURL) return Errorf("скачать конфиг BGInfo: %w", configURL.error());

  auto exeRule = packageRule("BGInfo", plan.BGInfoExeSHA256, "bginfo_exe_sha256", true, plan.RequireSigned);
  if (!exeRule) return exeRule.error();
  auto configRule = packageRule("BGInfo", plan.BGInfoConfigSHA256, "bginfo_config_sha256", false, false);
  if (!configRule) return configRule.error();

  const std::string dir = bginfoDir(machine.Env("ProgramFiles"));
  if (Error err = machine.CreateDirs(dir)) return err;

  // Both files arrive under names of their own, are checked there and held
  // from then until BGInfo has drawn once: until both are whole, the desktop
  // keeps the number it shows and a working BGInfo its program.
  log("BGInfo: качаю");
  const std::string exe = JoinPath(dir, kBGInfoExe);
  const std::string config = JoinPath(dir, kBGInfoConfig);
  const std::string exeNew = exe + ".new", configNew = config + ".new";
  const auto failed = [](const char* what, const Error& err) {
    return err.Is<trust::Refused>() ? err : Errorf("%s: %w", what, err);
  };
  Result<Package> heldExe = machine.Download(*exeURL, exeNew, kBGInfoExeMinimum, *exeRule, log);
  if (!heldExe) return failed("скачать BGInfo", heldExe.error());
  Result<Package> heldConfig = machine.Download(*configURL, configNew, kBGInfoConfigMinimum, *configRule, log);
  if (!heldConfig) {
    heldExe->hold.reset();
    machine.RemoveFile(exeNew);
    return failed("скачать конфиг BGInfo", heldConfig.error());
  }
  for (auto [package, to] : {std::pair{&*heldExe, exe}, std::pair{&*heldConfig, config}}) {
    if (Error err = machine.MoveHeld(*package, to)) {
      heldExe->hold.reset();
      heldConfig->hold.reset();
      machine.RemoveFile(exeNew);
      machine.RemoveFile(configNew);
      return err;
    }
  }

  // Only now does BGInfo take the desktop over from the number.
  if (Error err = machine.ReplaceAutorun(kNumberAutorun, kBGInfoAutorun, bginfoCommand(exe, config))) return err;
  for (const std::string& undone : machine.RestoreWallpaper()) log("BGInfo: %s", undone);

  winapps::RunResult drawn = machine.Run(drawLimit, exe, {config, "/timer:0", "/silent", "/nolicprompt"});
  if (drawn.Err) log("BGInfo: сейчас не нарисовал (%v), появится при следующем входе", drawn.Err);
  log("BGInfo: установлен, конфиг %s", config);
  return Error();
}

}  // namespace velmo::deploy
