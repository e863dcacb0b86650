// Opens an outgoing TCP connection or a connected UDP socket: resolves, runs
// the dial-control hook on each socket before it connects, tries the
// addresses in order.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "engine/dns/resolver.h"
#include "engine/transport/stream.h"

namespace orv::engine {

asio::awaitable<Result<asio::ip::tcp::socket>> ConnectTcp(const Resolver& resolver, std::string host,
                                                          std::uint16_t port, Families families);
asio::awaitable<Result<asio::ip::udp::socket>> ConnectUdp(const Resolver& resolver, std::string host,
                                                          std::uint16_t port, Families families);

}  // namespace orv::engine
