#include <sys/resource.h>

#include <cerrno>

#include "platform/descriptor_limit.h"

namespace orv::platform {

Error RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return ErrnoError(errno, "read the descriptor limit");
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return ErrnoError(errno, "raise the descriptor limit");
  return {};
}

}  // namespace orv::platform
