// Learns the server name a flow is for from the first bytes its client sent:
// the Host of an HTTP/1.x request, the server_name of a TLS ClientHello, or the
// same inside a QUIC client Initial. Parsing never trusts a length: every read
// is checked against the buffer, work and memory are bounded by fixed caps, and
// anything odd is "not this" rather than a guess.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace orv::engine::sniff {

enum class Verdict { kFound, kNeedMore, kNotThis };

struct Sniffed {
  Verdict verdict = Verdict::kNotThis;
  std::string name;  // lower-case host name, no port, no trailing dot; only with kFound
};

// Bytes a client sent on a TCP flow, all of them so far: callers call again
// with more while the verdict is kNeedMore.
//
// HTTP/1.x request: the absolute-form target's host, else the Host header.
// kNeedMore until the header block ends; kNotThis past 8 KiB without its end.
Sniffed SniffHttp(std::span<const std::uint8_t> bytes);
// TLS ClientHello, possibly spread over several records; its server_name.
// kNotThis when the handshake message is over 16 KiB.
Sniffed SniffTls(std::span<const std::uint8_t> bytes);

// One UDP datagram a client sent: a QUIC v1 or v2 client Initial whose CRYPTO
// frames hold a whole ClientHello. kNeedMore when they hold only some of it
// (a QuicSniffer then takes the datagrams that follow).
Sniffed SniffQuic(std::span<const std::uint8_t> datagram);

// The client Initials of one QUIC flow, datagram by datagram, for a
// ClientHello that spans several. The connection ID and version of the first
// Initial decide the keys; later datagrams that do not decrypt under them are
// passed over. At most 64 KiB of CRYPTO data is held.
class QuicSniffer {
 public:
  QuicSniffer();
  ~QuicSniffer();
  QuicSniffer(QuicSniffer&&) noexcept;
  QuicSniffer& operator=(QuicSniffer&&) noexcept;

  // The verdict on everything offered so far. kFound and kNotThis are final:
  // once given, every later call gives them again without looking.
  Sniffed Offer(std::span<const std::uint8_t> datagram);

 private:
  struct Flow;
  std::unique_ptr<Flow> flow_;
};

}  // namespace orv::engine::sniff
