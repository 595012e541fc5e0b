#include "deploy/bginfo.h"

#include "core/format.h"
#include "deploy/deploy.h"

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

  // Both files arrive under names of their own: until both are whole, the
  // desktop keeps the number it shows and a working BGInfo its program.
  log("BGInfo: качаю");
  const std::string exe = JoinPath(dir, "Bginfo64.exe");
  const std::string config = JoinPath(dir, "velmo.bgi");
  const std::string exeNew = exe + ".new", configNew = config + ".new";
  if (Error err = machine.Download(*exeURL, exeNew, kBGInfoExeMinimum)) return Errorf("скачать BGInfo: %w", err);
  if (Error err = machine.Download(*configURL, configNew, kBGInfoConfigMinimum)) {
    machine.RemoveFile(exeNew);
    return Errorf("скачать конфиг BGInfo: %w", err);
  }
  for (const auto& [from, to] : {std::pair{exeNew, exe}, std::pair{configNew, config}}) {
    if (Error err = machine.MoveOver(from, to)) {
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
