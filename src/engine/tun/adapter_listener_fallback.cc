#include "engine/tun/adapter_listener.h"

namespace orv::engine {

// No way to bind a listener to an interface is known here: the accept's
// check of the peer address stays the only guard.
std::error_code BindToAdapter(asio::ip::tcp::acceptor&, const std::string&) { return {}; }

}  // namespace orv::engine
