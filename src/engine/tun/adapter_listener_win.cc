#include "engine/tun/adapter_listener.h"

namespace orv::engine {

// Winsock binds no socket to an interface for receiving. What reaches the
// listener is decided by the filtering platform: its permit names the
// adapter's interface (tun_device_win.cc, docs/windows.md).
std::error_code BindToAdapter(asio::ip::tcp::acceptor&, const std::string&) { return {}; }

}  // namespace orv::engine
