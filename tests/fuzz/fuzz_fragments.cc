// The reassembler on arbitrary packets arriving over time, as a hostile
// sender (a VM routed into the adapter) could write them: it never holds
// more than its memory limit, what it completes has consistent lengths, and
// a completed datagram cut again to an MTU reassembles to the same bytes.
//
// Input: two bytes choosing the MTU, then records of one byte of seconds
// passing, two bytes of length and the packet.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/netstack/fragments.h"

namespace {

using namespace orv::engine::netstack;

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t be16(const std::vector<std::uint8_t>& b, std::size_t at) { return std::size_t{b[at]} << 8 | b[at + 1]; }

void lengthsAgree(const std::vector<std::uint8_t>& out) {
  check(out.size() >= 20);
  if (out[0] >> 4 == 4) {
    check(be16(out, 2) == out.size() && out.size() <= 65535);
  } else {
    check(out[0] >> 4 == 6 && out.size() >= 40 && be16(out, 4) + 40 == out.size());
  }
}

// Cut to `mtu` and put together again by a reassembler of its own.
void cutsBack(const std::vector<std::uint8_t>& whole, std::size_t mtu) {
  std::vector<std::vector<std::uint8_t>> pieces;
  if (FragmentPacket(whole, mtu, 0x5a5a5a5a, pieces) || pieces.size() < 2) return;
  Reassembler again;
  std::vector<std::uint8_t> out;
  Reassembler::Verdict v = Reassembler::Verdict::kDropped;
  for (const auto& p : pieces) {
    check(p.size() <= mtu);
    v = again.Offer(p, {}, out);
  }
  check(v == Reassembler::Verdict::kComplete);
  std::vector<std::uint8_t> want = whole;
  if (want[0] >> 4 == 4) {
    for (int i : {4, 5, 6, 7, 10, 11}) want[i] = out[i] = 0;
  }
  check(out == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t mtu = 576 + (std::size_t{data[0]} << 8 | data[1]) % 8500;
  Reassembler::Limits limits;
  limits.memory = 64 * 1024;
  limits.fragments = 16;
  Reassembler r(limits);
  Reassembler::Clock::time_point now{};
  std::vector<std::uint8_t> out;
  for (std::size_t at = 2; at + 3 <= size;) {
    now += std::chrono::seconds(data[at]);
    std::size_t n = std::min<std::size_t>(std::size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    std::vector<std::uint8_t> packet(data + at + 3, data + at + 3 + n);
    at += 3 + n;
    if (r.Offer(packet, now, out) == Reassembler::Verdict::kComplete) {
      lengthsAgree(out);
      cutsBack(out, mtu);
    }
    check(r.memory() <= limits.memory);
  }
  return 0;
}
