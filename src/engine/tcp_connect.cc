#include "engine/tcp_connect.h"

#include "engine/destination.h"
#include "engine/dial_control.h"

namespace orv::engine {

asio::awaitable<Result<asio::ip::tcp::socket>> ConnectTcp(const Resolver& resolver, std::string host,
                                                          std::uint16_t port, Families families) {
  auto addresses = co_await resolver.Resolve(host, families);
  if (!addresses) co_return addresses.error();
  auto executor = co_await asio::this_coro::executor;
  Error last;
  for (const auto& a : *addresses) {
    asio::ip::address ip;
    if (a.v6) {
      asio::ip::address_v6::bytes_type b;
      std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
      ip = asio::ip::address_v6(b);
    } else {
      ip = asio::ip::address_v4(asio::ip::address_v4::bytes_type{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
    }
    asio::ip::tcp::endpoint endpoint(ip, port);
    asio::ip::tcp::socket socket(executor);
    std::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      last = Error::New("socket: " + ec.message());
      continue;
    }
    std::string address = JoinHostPort(a.ToString(), port);
    // The hook's refusal ends this connection; no other address is tried.
    if (Error err = RunDialControl("tcp", address, socket.native_handle())) co_return err;
    auto [cec] = co_await socket.async_connect(endpoint, kNoThrow);
    if (!cec) {
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      co_return std::move(socket);
    }
    last = Error::New("dial tcp " + address + ": " + cec.message());
    if (cec == asio::error::operation_aborted) break;
  }
  co_return last;
}

}  // namespace orv::engine
