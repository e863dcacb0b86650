#include "engine/host/host_state.h"

namespace orv::engine {

// Nothing is installed on such a system (host_network_fallback.cc).
std::string DescribeHostState(const std::string& adapter) {
  return "网卡 " + adapter + "：此系统上不读取网络状态\n";
}

}  // namespace orv::engine
