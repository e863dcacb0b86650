#include "engine/tun/tun_inbound.h"

#include <algorithm>

#include "engine/netstack/packet_build.h"
#include "engine/tun/fragment_port.h"

namespace orv::engine {
namespace {

constexpr auto kSweepEvery = std::chrono::seconds(5);
// Room for the largest packet any MTU (or segmentation offload) allows, and
// the adapter's description of it.
constexpr std::size_t kReadBuffer = 65536 + 64;

}  // namespace

bool AnsweredAsDns(const TunHost& host, std::span<const IpAddress> dnsServers, const IpAddress& address,
                   std::uint16_t port) {
  return port == 53 && host.AnswersDns() && std::find(dnsServers.begin(), dnsServers.end(), address) != dnsServers.end();
}

Destination DestinationOf(Network network, const IpAddress& address, std::uint16_t port) {
  Destination d;
  d.network = network;
  d.host = address.ToString();
  d.ip = address;
  d.port = port;
  return d;
}

Result<std::shared_ptr<TunInbound>> TunInbound::Start(const asio::any_io_executor& ex, const TunConfig& config,
                                                      std::unique_ptr<PacketPort> port, TunHost& host) {
  // Fragments are reassembled and large answers cut below everything else.
  std::shared_ptr<TunInbound> self(
      new TunInbound(config, MakeFragmentPort(std::move(port), static_cast<std::size_t>(config.mtu)), host));
  for (const auto& p : config.gateway) self->adapterPrefixes_.Add(p);
  self->adapterPrefixes_.Seal();
  auto tcp = TunTcp::Create(ex, config, *self->port_, host, config.dns);
  if (!tcp) return tcp.error();
  self->tcp_ = std::move(*tcp);
  TunUdp::Limits limits;
  limits.idle = std::min(limits.idle, host.Limits().idle);
  self->udp_ = std::make_shared<TunUdp>(ex, *self->port_, host, limits, config.sniffing.Sniffs("quic"));
  self->sweepTimer_ = std::make_unique<asio::steady_timer>(ex);
  self->tcp_->Start();
  asio::co_spawn(ex, [self] { return self->readLoop(); }, asio::detached);
  asio::co_spawn(ex, [self] { return self->sweepLoop(); }, asio::detached);
  return self;
}

asio::awaitable<void> TunInbound::readLoop() {
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kReadBuffer]);
  for (;;) {
    auto n = co_await port_->Read(std::span(buf.get(), kReadBuffer));
    if (closed_) co_return;
    if (!n) {
      host_.Log().Warning("tun: " + n.error().message());
      co_return;
    }
    handle(n->bytes, n->offload, TunTcp::Clock::now());
  }
}

asio::awaitable<void> TunInbound::sweepLoop() {
  while (!closed_) {
    sweepTimer_->expires_after(kSweepEvery);
    auto [ec] = co_await sweepTimer_->async_wait(kNoThrow);
    if (ec || closed_) co_return;
    auto now = TunTcp::Clock::now();
    tcp_->Sweep(now);
    udp_->Sweep(now);
    freed_.Ended(tcp_->TakeEnded() + udp_->TakeEnded());
  }
}

void TunInbound::handle(std::span<std::uint8_t> bytes, const PacketOffload& offload, TunTcp::Clock::time_point now) {
  auto packet = netstack::Packet::Parse(bytes, offload.checksum);
  if (!packet) return;  // malformed or nothing we carry: dropped
  switch (packet->protocol()) {
    case netstack::kProtoTcp:
      tcp_->Handle(*packet, offload, now);
      return;
    case netstack::kProtoUdp:
      if (AnsweredAsDns(host_, config_.dns, packet->destination(), packet->destination_port())) {
        // Bounded by the dns outbound, per source and in all.
        auto b = packet->bytes();
        asio::co_spawn(sweepTimer_->get_executor(), answerDns(std::vector<std::uint8_t>(b.begin(), b.end())),
                       asio::detached);
        return;
      }
      udp_->Handle(*packet, now);
      return;
    case netstack::kProtoIcmp:
    case netstack::kProtoIcmpV6:
      // Echo requests to the adapter's own prefix; BuildEchoReply refuses
      // every other message, which is then dropped.
      if (adapterPrefixes_.Contains(packet->destination()) && !netstack::BuildEchoReply(*packet, out_)) port_->Write(out_);
      return;
    default:
      return;
  }
}

asio::awaitable<void> TunInbound::answerDns(std::vector<std::uint8_t> query) {
  auto self = shared_from_this();
  auto packet = netstack::Packet::Parse(query);
  if (packet) {
    auto payload = packet->payload();
    FlowOrigin origin;
    origin.source = packet->source();
    origin.sourcePort = packet->source_port();
    auto answer = co_await host_.ExchangeDns(std::string(payload.begin(), payload.end()), origin);
    std::vector<std::uint8_t> reply;
    if (answer && !closed_ &&
        !netstack::BuildUdpReply(*packet, std::span(reinterpret_cast<const std::uint8_t*>(answer->data()), answer->size()),
                                 reply)) {
      port_->Write(reply);
    }
  }
}

void TunInbound::Close() {
  if (closed_) return;
  closed_ = true;
  port_->Close();
  std::error_code ignored;
  sweepTimer_->cancel();
  tcp_->Close();
  udp_->Close();
}

}  // namespace orv::engine
