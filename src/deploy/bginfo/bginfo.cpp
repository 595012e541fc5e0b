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

  const std::string dir = bginfoDir(machine.Env("ProgramFiles"));
  if (Error err = machine.CreateDirs(dir)) return err;
  for (const std::string& undone : machine.RestoreWallpaper()) log("BGInfo: %s", undone);

  log("BGInfo: качаю");
  const std::string exe = JoinPath(dir, kBGInfoExe);
  const std::string config = JoinPath(dir, kBGInfoConfig);
  if (Error err = machine.Download(*exeURL, exe, kBGInfoExeMinimum)) return Errorf("скачать BGInfo: %w", err);
  if (Error err = machine.Download(*configURL, config, kBGInfoConfigMinimum)) {
    return Errorf("скачать конфиг BGInfo: %w", err);
  }

  if (Error err = machine.ReplaceAutorun(kNumberAutorun, kBGInfoAutorun, bginfoCommand(exe, config))) return err;

  winapps::RunResult drawn = machine.Run(drawLimit, exe, {config, "/timer:0", "/silent", "/nolicprompt"});
  if (drawn.Err) log("BGInfo: сейчас не нарисовал (%v), появится при следующем входе", drawn.Err);
  log("BGInfo: установлен, конфиг %s", config);
  return Error();
}

}  // namespace velmo::deploy
