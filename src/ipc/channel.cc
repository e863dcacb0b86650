#include "ipc/channel.h"

#include "base/dev_env.h"
#include "build_settings.h"

namespace orv::ipc {

std::string PipePath() {
  if (auto p = DevOverride("ORVANTA_PIPE")) return *p;
  return settings::kPipePath;
}

Result<std::unique_ptr<platform::PipeListener>> Listen() { return platform::ListenPipe(PipePath()); }

}  // namespace orv::ipc
