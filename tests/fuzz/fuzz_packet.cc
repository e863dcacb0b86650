// The packet layer on arbitrary bytes, as a hostile app could write them into
// the adapter: parsing never reads outside the buffer, a rewrite keeps valid
// checksums valid and lands where it was told, the translation table keeps
// them valid too, and replies built from a packet parse back and verify.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/netstack/packet.h"
#include "engine/netstack/packet_build.h"
#include "engine/netstack/tcp_nat.h"

namespace {

using namespace orv::engine;
using namespace orv::engine::netstack;

IpAddress address(bool v6, std::uint8_t last) {
  IpAddress a;
  a.v6 = v6;
  if (v6) {
    a.bytes[0] = 0xfd;
    a.bytes[15] = last;
  } else {
    a.bytes = {172, 19, 0, last};
  }
  return a;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void rewriteAndVerify(std::vector<std::uint8_t> bytes) {
  auto p = Packet::Parse(bytes);
  if (!p) return;
  bool valid = p->ChecksumsValid();
  Endpoint from{address(p->v6(), 2), 10001};
  Endpoint to{address(p->v6(), 1), 7000};
  if (p->has_ports()) {
    check(!p->SetSource(from) && !p->SetDestination(to));
    check(p->source_endpoint() == from && p->destination_endpoint() == to);
  } else {
    check(!p->SetSourceAddress(from.address) && !p->SetDestinationAddress(to.address));
    check(p->source() == from.address && p->destination() == to.address);
  }
  check(!valid || p->ChecksumsValid());
  auto again = Packet::Parse(bytes);
  check(again && again->protocol() == p->protocol() && again->bytes().size() == p->bytes().size());
}

void translateAndVerify(std::vector<std::uint8_t> bytes) {
  auto p = Packet::Parse(bytes);
  if (!p || p->protocol() != kProtoTcp) return;
  bool valid = p->ChecksumsValid();
  TcpNatConfig config;
  config.adapter = address(p->v6(), 1);
  config.peer = address(p->v6(), 2);
  config.listen_port = 7000;
  auto nat = TcpNat::Create(config);
  check(nat.ok());
  TcpNat::Clock::time_point now{};
  if (nat->Translate(*p, now) != TcpNatVerdict::kRewritten) return;
  check(!valid || p->ChecksumsValid());
  auto flow = nat->Lookup(p->source_endpoint());
  check(flow.has_value());
}

void repliesVerify(std::vector<std::uint8_t> bytes) {
  auto p = Packet::Parse(bytes);
  if (!p) return;
  std::vector<std::uint8_t> out;
  if (p->protocol() == kProtoUdp) {
    check(!BuildUdpReply(*p, p->payload(), out));
  } else if (BuildEchoReply(*p, out)) {
    return;
  }
  auto reply = Packet::Parse(out);
  check(reply && reply->ChecksumsValid() && reply->source() == p->destination());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  rewriteAndVerify(bytes);
  translateAndVerify(bytes);
  repliesVerify(bytes);
  return 0;
}
