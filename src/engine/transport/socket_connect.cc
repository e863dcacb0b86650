/*
 * Resolves a host and tries its addresses in turn until a socket connects; the TCP and UDP entry
 * points share one coroutine template. Each attempt opens a fresh socket, keeps it off the
 * adapter, runs the dial-control hook and then connects, in that order. A failed open or connect
 * moves on to the next address, while an error from either step between them ends the call. When
 * the addresses run out, the last error recorded is returned.
 */
#include "engine/transport/socket_connect.h"

#include "engine/config/destination.h"
#include "engine/transport/dial_control.h"
#include "engine/host/host_network.h"

namespace orv::engine {
namespace {

template <class Protocol>
asio::awaitable<Result<typename Protocol::socket>> connect(const Resolver& resolver, std::string host,
                                                           std::uint16_t port, Families families,
                                                           std::string_view network) {
  auto addresses = co_await resolver.Resolve(host, families);
  if (!addresses) co_return addresses.error();
  auto executor = co_await asio::this_coro::executor;
  Error last;
  for (const auto& a : *addresses) {
    typename Protocol::endpoint endpoint(ToAsio(a), port);
    typename Protocol::socket socket(executor);
    std::error_code ec;
    // Opened explicitly because the two steps before the connect need a system handle.
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      last = Error::New("socket: " + ec.message());
      continue;
    }
    std::string address = JoinHostPort(a.ToString(), port);
    // Kept off our own adapter, or the connection would come back to us.
    if (Error err = BypassAdapter(SocketHandleOf(socket))) co_return err;
    // The hook's refusal ends this connection; no other address is tried.
    if (Error err = RunDialControl(network, address, SocketHandleOf(socket))) co_return err;
    // For UDP this only sets the peer; it fails at once when the family is unusable.
    auto [cec] = co_await socket.async_connect(endpoint, kNoThrow);
    if (!cec) {
      // UDP has no such option, hence the compile-time branch. A failure to set it is ignored: the
      // connection works without it, only small writes may be delayed.
      if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) socket.set_option(asio::ip::tcp::no_delay(true), ec);
      co_return std::move(socket);
    }
    last = Error::New("dial " + std::string(network) + " " + address + ": " + cec.message());
    // An aborted connect was cancelled, which says nothing about the address, so the remaining
    // ones are not tried.
    if (cec == asio::error::operation_aborted) break;
  }
  co_return last;
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::socket>> ConnectTcp(const Resolver& resolver, std::string host,
                                                          std::uint16_t port, Families families) {
  return connect<asio::ip::tcp>(resolver, std::move(host), port, families, "tcp");
}

asio::awaitable<Result<asio::ip::udp::socket>> ConnectUdp(const Resolver& resolver, std::string host,
                                                          std::uint16_t port, Families families) {
  return connect<asio::ip::udp>(resolver, std::move(host), port, families, "udp");
}

}  // namespace orv::engine
