// freedom: connects straight to the destination (or to its redirect), a
// connected UDP socket for "udp:" destinations.
#include "base/quote.h"
#include "engine/transport/datagram_stream.h"
#include "engine/outbounds/outbound.h"
#include "engine/transport/socket_connect.h"

namespace orv::engine {
namespace {

class Freedom : public Outbound {
 public:
  Freedom(FreedomSettings s, OutboundEnv env) : s_(std::move(s)), env_(env) {}

  asio::awaitable<Result<StreamPtr>> Dial(const Destination& dest) override {
    std::string host = s_.redirectHost.empty() ? dest.host : s_.redirectHost;
    std::uint16_t port = s_.redirectHost.empty() ? dest.port : s_.redirectPort;
    Families f;
    if (s_.domainStrategy == DomainStrategy::UseIPv4) f.v6 = false;
    if (s_.domainStrategy == DomainStrategy::UseIPv6) f.v4 = false;
    if (dest.network == kNetUdp) {
      auto socket = co_await ConnectUdp(*env_.resolver, host, port, f);
      if (!socket) co_return socket.error();
      co_return StreamPtr(std::make_unique<UdpStream>(std::move(*socket)));
    }
    auto socket = co_await ConnectTcp(*env_.resolver, host, port, f);
    if (!socket) co_return socket.error();
    co_return StreamPtr(std::make_unique<SocketStream<asio::ip::tcp::socket>>(std::move(*socket)));
  }

 private:
  FreedomSettings s_;
  OutboundEnv env_;
};

// blackhole: every connection is refused.
class Blackhole : public Outbound {
 public:
  explicit Blackhole(std::string tag) : tag_(std::move(tag)) {}
  asio::awaitable<Result<StreamPtr>> Dial(const Destination& dest) override {
    co_return Error::New("blackhole: connection to " + dest.Address() + " refused by outbound " + GoQuote(tag_));
  }

 private:
  std::string tag_;
};

}  // namespace

std::unique_ptr<Outbound> MakeFreedom(const FreedomSettings& s, OutboundEnv env) {
  return std::make_unique<Freedom>(s, env);
}
std::unique_ptr<Outbound> MakeBlackhole(const std::string& tag) { return std::make_unique<Blackhole>(tag); }

}  // namespace orv::engine
