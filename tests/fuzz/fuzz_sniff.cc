// The sniffers on arbitrary bytes, as a hostile app could send them: no read
// outside the input, bounded work and memory, a name only when it is a
// plausible host name, and on a stream a verdict that more bytes never
// reverse. The input is also sealed as the frames of client Initials, so the
// frame walk and CRYPTO reassembly behind the packet protection are reached.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/sniff/host_name.h"
#include "engine/sniff/sniff.h"
#include "unit/engine/sniff_craft.h"

namespace {

using namespace orv::engine::sniff;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkName(const Sniffed& s) {
  if (s.verdict != Verdict::kFound) return check(s.name.empty());
  Sniffed again = FoundHost(s.name);
  check(again.verdict == Verdict::kFound && again.name == s.name);
}

// What a prefix gives is kNeedMore or what the whole gives.
void checkStream(Sniffed (*sniff)(std::span<const std::uint8_t>), std::span<const std::uint8_t> bytes,
                 std::size_t cut) {
  Sniffed whole = sniff(bytes);
  checkName(whole);
  Sniffed prefix = sniff(bytes.first(cut));
  check(prefix.verdict == Verdict::kNeedMore || (prefix.verdict == whole.verdict && prefix.name == whole.name));
}

// Two datagrams to one sniffer: a final verdict stays.
void checkSniffer(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  QuicSniffer sniffer;
  Sniffed a = sniffer.Offer(first);
  checkName(a);
  Sniffed b = sniffer.Offer(second);
  checkName(b);
  check(a.verdict == Verdict::kNeedMore || (b.verdict == a.verdict && b.name == a.name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  checkStream(SniffHttp, bytes, cut);
  checkStream(SniffTls, bytes, cut);
  checkName(SniffQuic(bytes));
  checkSniffer(bytes.first(cut), bytes.subspan(cut));

  namespace craft = orv::engine::sniff::craft;
  std::uint32_t version = size > 0 && (data[0] & 0x80) ? 0x6b3343cf : 1;
  checkName(SniffQuic(craft::Seal({.version = version, .frames = craft::Bytes(bytes.begin(), bytes.end())})));
  checkSniffer(craft::Seal({.version = version, .pn = 0, .frames = craft::Bytes(bytes.begin(), bytes.begin() + cut)}),
               craft::Seal({.version = version, .pn = 1, .frames = craft::Bytes(bytes.begin() + cut, bytes.end())}));
  return 0;
}
