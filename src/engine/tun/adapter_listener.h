// Keeps the TCP listener of the adapter's translation to connections that
// arrive through the adapter, so a local process cannot reach it directly
// (by the adapter's address over the host's loopback path) and fill its
// queue. Linux binds the socket to the device; Windows has no such option,
// and filters by interface there instead (docs/windows.md).
#pragma once

#include <string>
#include <system_error>

#include <asio.hpp>

namespace orv::engine {

// `adapter` is the device's name; call before listen.
std::error_code BindToAdapter(asio::ip::tcp::acceptor& acceptor, const std::string& adapter);

}  // namespace orv::engine
