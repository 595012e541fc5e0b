#include "deploy/service_system.h"

#include <thread>

#include "winapps/system.h"

namespace velmo::deploy {

void restartService(const std::string& name, const LogFunc& log) {
  // A service that is not running cannot be stopped; the start decides.
  winapps::RunResult stop = winapps::Run(kScLimit, "sc.exe", {"stop", name});
  (void)stop;
  std::this_thread::sleep_for(kRestartPause);
  winapps::RunResult start = winapps::Run(kScLimit, "sc.exe", {"start", name});
  if (start.Err) log("служба %s не перезапустилась — настройки применятся после перезагрузки", name);
}

}  // namespace velmo::deploy
