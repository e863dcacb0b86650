#include "engine/tun/tun_udp.h"

#include <algorithm>

#include "engine/transport/datagram_stream.h"
#include "engine/transport/page_buffer.h"
#include "engine/netstack/packet_build.h"
#include "engine/sniff/sniff.h"

namespace orv::engine {
namespace {

// A QUIC client sends its whole first flight at once; a ClientHello spread
// over several Initials arrives within a round of the app's own sending.
constexpr auto kSniffWait = std::chrono::milliseconds(100);
// A flow nothing answered is closed after this idle time: its app's next
// datagram opens it again.
constexpr auto kUnansweredIdle = std::chrono::seconds(5);
// When room is needed, a flow unanswered this long goes before older flows
// that were answered; a younger one may still be waiting for its answer.
constexpr auto kUnansweredGrace = std::chrono::seconds(1);

}  // namespace

void TunUdp::Handle(const netstack::Packet& packet, Clock::time_point now) {
  if (closed_) return;
  Key key{packet.source_endpoint(), packet.destination_endpoint()};
  auto payload = packet.payload();
  // An empty datagram cannot cross the streams that carry flows.
  if (payload.empty()) return;
  std::shared_ptr<Flow> flow;
  if (auto it = flows_.find(key); it != flows_.end()) {
    flow = it->second;
    touch(*flow, now);
  } else {
    if (!admit(key.client, now)) {
      ++shed_;
      return;
    }
    if (flows_.size() >= limits_.maxFlows) {
      ++evicted_;
      close(evictable(now));
    }
    // Evicting may have taken the source's last flow, and its entry.
    perSource_.try_emplace(key.client, source(now)).first->second.flows++;
    flow = std::make_shared<Flow>();
    flow->key = key;
    flow->lastSeen = now;
    flow->place = unanswered_.insert(unanswered_.end(), flow);
    flows_.emplace(key, flow);
    flow->queue.emplace_back(payload.begin(), payload.end());
    // Last: the opening may run (and end the flow) before this returns.
    asio::co_spawn(ex_, open(flow), asio::detached);
    return;
  }
  if (flow->queue.size() >= limits_.queuedPerFlow) return;
  flow->queue.emplace_back(payload.begin(), payload.end());
  if (flow->stream) startWriting(flow);
  if (flow->sniffWait) flow->sniffWait->cancel();
}

void TunUdp::startWriting(const std::shared_ptr<Flow>& flow) {
  if (flow->writing || flow->queue.empty()) return;
  flow->writing = true;
  asio::co_spawn(ex_, writeQueued(flow), asio::detached);
}

asio::awaitable<void> TunUdp::open(std::shared_ptr<Flow> flow) {
  auto self = shared_from_this();
  const Key& key = flow->key;
  Destination dest = DestinationOf(kNetUdp, key.destination.address, key.destination.port);
  FlowOrigin origin;
  origin.source = key.client.address;
  origin.sourcePort = key.client.port;
  if (sniffQuic_) {
    origin.name = co_await sniffQuic(*flow);
    if (!origin.name.empty()) origin.protocol = "quic";
  }
  if (flow->closed) co_return;
  auto opened = co_await host_.Open(dest, origin);
  if (flow->closed) {
    if (opened) (*opened)->Close();
    co_return;
  }
  if (!opened) {
    host_.Log().Info("tun: udp " + dest.Address() + ": " + opened.error().message());
    close(flow);
    co_return;
  }
  flow->stream = std::move(*opened);
  startWriting(flow);
  co_await readAnswers(flow);
}

asio::awaitable<std::string> TunUdp::sniffQuic(Flow& flow) {
  sniff::QuicSniffer sniffer;
  asio::steady_timer wait(ex_);
  auto deadline = Clock::now() + kSniffWait;
  std::size_t fed = 0;
  for (;;) {
    for (; fed < flow.queue.size(); ++fed) {
      sniff::Sniffed got = sniffer.Offer(flow.queue[fed]);
      if (got.verdict == sniff::Verdict::kFound) co_return got.name;
      if (got.verdict == sniff::Verdict::kNotThis) co_return std::string();
    }
    if (flow.closed || Clock::now() >= deadline) co_return std::string();
    wait.expires_at(deadline);
    flow.sniffWait = &wait;
    co_await wait.async_wait(kNoThrow);  // a new datagram cancels it
    flow.sniffWait = nullptr;
  }
}

asio::awaitable<void> TunUdp::writeQueued(std::shared_ptr<Flow> flow) {
  auto self = shared_from_this();
  while (!flow->closed && !flow->queue.empty()) {
    std::vector<std::uint8_t> datagram = std::move(flow->queue.front());
    flow->queue.pop_front();
    if (co_await flow->stream->Write(asio::buffer(datagram))) {
      close(flow);
      break;
    }
  }
  flow->writing = false;
}

asio::awaitable<void> TunUdp::readAnswers(std::shared_ptr<Flow> flow) {
  auto self = shared_from_this();
  // An idle flow's buffer costs only the pages its answers have touched.
  PageBuffer buf(kMaxDatagram);
  if (!buf.data()) co_return close(flow);
  std::vector<std::uint8_t> packet;
  for (;;) {
    auto [ec, n] = co_await flow->stream->ReadSome(asio::buffer(buf.data(), buf.size()));
    if (ec || flow->closed) break;
    touch(*flow, Clock::now(), true);
    // From the destination to the app, as if the destination answered.
    if (!netstack::BuildUdpPacket(flow->key.destination, flow->key.client, std::span(buf.data(), n), packet)) {
      port_.Write(packet);
    }
  }
  close(flow);
}

void TunUdp::close(std::shared_ptr<Flow> flow) {
  if (flow->closed) return;
  flow->closed = true;
  flow->queue.clear();
  if (flow->sniffWait) flow->sniffWait->cancel();
  if (flow->stream) flow->stream->Close();
  auto it = flows_.find(flow->key);
  if (it == flows_.end() || it->second != flow) return;
  flows_.erase(it);
  listOf(*flow).erase(flow->place);
  ++ended_;
  auto source = perSource_.find(flow->key.client);
  if (--source->second.flows == 0) perSource_.erase(source);
}

bool TunUdp::admit(const netstack::Endpoint& client, Clock::time_point now) {
  auto it = perSource_.find(client);
  if (it == perSource_.end()) {
    // Counted as holding the flow once opened.
    it = perSource_.emplace(client, source(now)).first;
  }
  return it->second.flows < limits_.flowsPerSource && it->second.newFlows.Take(now);
}

std::shared_ptr<TunUdp::Flow> TunUdp::evictable(Clock::time_point now) const {
  if (unanswered_.empty()) return answered_.front();  // a full table is never empty
  const auto& waiting = unanswered_.front();
  if (answered_.empty() || now - waiting->lastSeen >= kUnansweredGrace) return waiting;
  return waiting->lastSeen <= answered_.front()->lastSeen ? waiting : answered_.front();
}

void TunUdp::touch(Flow& flow, Clock::time_point now, bool answer) {
  flow.lastSeen = now;
  auto& from = listOf(flow);
  flow.answered = flow.answered || answer;
  auto& to = listOf(flow);
  to.splice(to.end(), from, flow.place);
}

void TunUdp::Sweep(Clock::time_point now) {
  for (auto [list, idle] : {std::pair{&unanswered_, std::min<Clock::duration>(kUnansweredIdle, limits_.idle)},
                            std::pair{&answered_, Clock::duration(limits_.idle)}}) {
    while (!list->empty() && now - list->front()->lastSeen >= idle) close(list->front());
  }
  if (evicted_ || shed_) {
    host_.Log().Info("tun: udp: " + std::to_string(evicted_) + " flows closed for new ones, " + std::to_string(shed_) +
                     " datagrams to new destinations dropped past their socket's share");
    evicted_ = shed_ = 0;
  }
}

void TunUdp::Close() {
  closed_ = true;
  for (auto* list : {&unanswered_, &answered_}) {
    while (!list->empty()) close(list->front());
  }
}

}  // namespace orv::engine
